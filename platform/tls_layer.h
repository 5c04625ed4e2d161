// TLS over a transport, this side the server: what was queued before it began goes out in
// clear, then the handshake runs, then every byte goes through records. Its one read loop
// serves the socket's thread and the transfer pool's workers alike.
#pragma once

#include "platform/tls.h"
#include "platform/transport.h"

#include <cstddef>
#include <cstdint>
#include <string>

class TTlsLayer final : public TByteChannel {
public:
    enum class TState : std::uint8_t {
        Clear,     // the bytes queued before TLS began are still going out in clear
        Handshake, // nothing is read or written as data until it is done
        Open,
    };

    // ClearFirst: the bytes at the front of what the caller sends next that go out in clear.
    // Control: as TTlsConnection. Raises ETlsError.
    TTlsLayer(TTlsContext& Context, TTransport& Transport, bool Control, std::size_t ClearFirst);

    TState State() const { return FState; }
    bool Open() const { return FState == TState::Open; }
    // One step of the handshake: Done once it is open, a wait, or Failed.
    TIoResult Handshake();

    // In the clear state only the clear bytes go, through the transport; during the handshake
    // nothing goes.
    TIoResult Send(const char* Bytes, std::size_t Size) override;
    // Record after record while they fit, so that one call serves many of them; nothing before
    // the handshake is done.
    TIoResult Receive(char* Buffer, std::size_t Size) override;
    // Only where the kernel encrypts (kTLS).
    TIoResult SendFile(TFileHandle File, std::size_t Size) override;
    bool SendsFiles() const override { return FConnection.KernelSends(); }

    // Decrypted bytes waiting inside TLS, which no readiness report announces.
    bool Pending() const { return FConnection.Pending(); }
    // Sends close_notify when it can, without waiting for the peer's.
    void Shutdown() { FConnection.Shutdown(); }
    std::string Description() const { return FConnection.Description(); }
    void MarkTickets(const TTlsMark& Mark) { FConnection.MarkTickets(Mark); }
    bool Resumes(const TTlsLayer& Control) const {
        return FConnection.Resumes(Control.FConnection);
    }

private:
    TTransport& FTransport;
    TTlsConnection FConnection;
    TState FState;
    std::size_t FClearLeft;
};

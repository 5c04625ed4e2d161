// A non-blocking stream socket of the system (TCP over IPv4 and IPv6) and the calls that move
// its bytes, behind an interface that knows no system's types: transport_posix.cpp is the
// backend of POSIX systems, transport_win32.cpp the Winsock one. Error codes are errno values,
// which the Winsock backend maps its own onto, so that callers compare one set of codes.
#pragma once

#include "platform/file_handle.h"
#include "platform/socket_handle.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum TSocketShutdown { wsShutdownReceive = 0, wsShutdownSend = 1, wsShutdownBoth = 2 };

// An address as text ("127.0.0.1", "::1"): an IPv4 peer of a dual-stack socket is shown as
// IPv4, so one peer has one address whichever socket it came through.
struct TSocketAddress {
    std::string Host;
    std::uint16_t Port = 0;
    bool IsIPv6() const { return Host.find(':') != std::string::npos; }
};

// How a call that moves bytes ended, after the Count bytes it moved.
enum class TIoStatus : std::uint8_t {
    Done,      // it may go on at once
    WaitRead,  // nothing more until the connection is readable; a short read says so too
    WaitWrite, // nothing more until the connection is writable
    End,       // the peer has closed its sending side
    Failed,    // the connection is broken, with Error
    Refused,   // nothing moved, and this way never will: the caller moves the bytes itself
};

struct TIoResult {
    std::size_t Count = 0;
    TIoStatus Status = TIoStatus::Done;
    int Error = 0;
    bool Waits() const { return Status == TIoStatus::WaitRead || Status == TIoStatus::WaitWrite; }
    bool operator==(const TIoResult&) const = default;
};

// What carries the bytes of a connection: its transport, or TLS over it (tls_layer.h). The
// calls never block.
class TByteChannel {
public:
    virtual TIoResult Send(const char* Bytes, std::size_t Size) = 0;
    virtual TIoResult Receive(char* Buffer, std::size_t Size) = 0;
    // Sends up to Size bytes of an open file from its offset on, which advances by what went;
    // Refused when the file fails or ends, or when files cannot go this way (SendsFiles).
    virtual TIoResult SendFile(TFileHandle File, std::size_t Size) = 0;
    virtual bool SendsFiles() const = 0;

protected:
    ~TByteChannel() = default;
};

class TTransport : public TByteChannel {
public:
    // Whom readiness is reported to, on the thread that made the transport, through that
    // thread's registry (readiness.h).
    class TEvents {
    public:
        virtual void Readable() = 0;
        virtual void Writable() = 0;

    protected:
        ~TEvents() = default;
    };

    // A closed transport of this system.
    static std::unique_ptr<TTransport> Create(TEvents& Events);
    virtual ~TTransport() = default;

    // NoSocketHandle while closed.
    virtual TSocketHandle Handle() const = 0;

    // These raise ESocketException with the code, and a message of the system's own number
    // and text: "Error 98 in function bind\r\nAddress already in use" (10048 and Winsock's text
    // on Windows).
    // Listens on Addr, an IPv4 or IPv6 address ("::" on both families, IPv4 alone where there
    // is no IPv6), and a decimal Port.
    virtual void Listen(const std::string& Addr, const std::string& Port, int Backlog) = 0;
    // A connection from the backlog, which no transport has adopted yet.
    virtual TSocketHandle Accept() = 0;
    // Starts a connection: 0 when its outcome comes with writability (ConnectOutcome), or the
    // error of an attempt that failed at once.
    virtual int Connect(const std::string& Addr, const std::string& Port) = 0;
    virtual int ConnectOutcome() = 0;
    virtual TSocketAddress LocalAddress() const = 0;

    // Takes over a connected handle.
    virtual void Adopt(TSocketHandle Handle) = 0;
    // Ends the readiness reports, then closes the handle.
    virtual void Close() = 0;
    virtual void Shutdown(TSocketShutdown How) = 0;
    // "error" when there is none.
    virtual std::string PeerAddress() const = 0;

    virtual void SetNoDelay(bool Enabled) = 0;
    // The system paces what it sends to at most this many bytes a second; 0: as fast as it
    // can. False where the system cannot (the caller then goes unpaced).
    virtual bool SetPacingRate(std::uint64_t BytesPerSecond) = 0;
    virtual void SetLinger(bool Enabled, int Seconds) = 0;
    // 0 leaves a size as it is.
    virtual void SetBufferSizes(int Send, int Receive) = 0;

    virtual void WantRead(bool Enabled) = 0;
    virtual void WantWrite(bool Enabled) = 0;
    // For a worker that may wait a moment for a full socket.
    virtual bool WritableWithin(int Milliseconds) = 0;

    // Whether something can be read, without taking it: Done with a Count of 1, a wait, the end
    // or the failure.
    virtual TIoResult Peek() = 0;
    // As Receive, but the bytes go into an open file at its offset without passing through a
    // buffer; Stored of them reached it. What the file did not take is dropped. Refused where
    // the system cannot (ReceivesIntoFiles): the caller receives into a buffer instead.
    virtual TIoResult ReceiveIntoFile(TFileHandle File, std::size_t Size, std::size_t& Stored) = 0;
    virtual bool ReceivesIntoFiles() const = 0;

    // The number of a decimal port, or -1 for anything else.
    static int ResolvePort(const std::string& Port);
    // An IPv4 or IPv6 address written as this layer writes addresses ("::1" for
    // "0:0:0:0:0:0:0:1"); empty when Text is none.
    static std::string CanonicalAddress(const std::string& Text);
    // An address of a loopback, private (RFC 1918, unique local), shared (100.64.0.0/10) or
    // link-local network: one that is not reached across the internet.
    static bool IsPrivateNetworkAddress(const std::string& Text);
    // The peer address of a handle, "error" when there is none.
    static std::string PeerAddressOf(TSocketHandle Handle);
    // Closes a handle that no transport has adopted.
    static void CloseHandle(TSocketHandle Handle);
    // The largest listen backlog to ask for; the system caps it at its own limit.
    static int MaxListenBacklog();
    // The number the system's documentation gives an error code: the code itself on POSIX,
    // Winsock's (10054 for ECONNRESET) on Windows. For what a user reads, as in a reply.
    static int SystemErrorNumber(int Code);
};

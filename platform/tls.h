// TLS with OpenSSL for the socket layer: the server's certificate and settings, and the TLS
// state of one connection. Only this layer and tls.cpp know OpenSSL.
#pragma once

#include "platform/exception.h"
#include "platform/socket_handle.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

// What the sessions a connection makes are marked with, so that a data connection that
// resumes one can be told from a stranger's.
using TTlsMark = std::array<unsigned char, 16>;

// Raised when a certificate or key cannot be made, read or used; the message says which.
class ETlsError : public Exception {
public:
    using Exception::Exception;
};

// The server side of TLS 1.2 and 1.3 with one certificate (a chain is allowed) and its key.
class TTlsContext {
public:
    // Both files PEM; raises ETlsError when either cannot be read or they do not belong together.
    TTlsContext(const std::string& CertificateFile, const std::string& KeyFile);
    ~TTlsContext();
    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;

    // Writes a new self-signed certificate for Names (host names and addresses; the first is
    // its subject) and its key, the key readable by its owner only. Raises ETlsError.
    static void CreateSelfSigned(const std::string& CertificateFile, const std::string& KeyFile,
                                 const std::vector<std::string>& Names);

    // The SHA-256 of the certificate as "AB:CD:...", as clients show it.
    const std::string& Fingerprint() const { return FFingerprint; }
    // Its SHA-1 in the same form, which lftp shows and takes to trust it.
    const std::string& Sha1Fingerprint() const { return FSha1Fingerprint; }
    // The mark of Identity (a user at an address): the same for the same text while the
    // context lives, and nobody without the context's secret can make it.
    TTlsMark MarkOf(const std::string& Identity) const;
    ssl_ctx_st* Handle() const { return FContext; }

private:
    ssl_ctx_st* FContext = nullptr;
    std::string FFingerprint;
    std::string FSha1Fingerprint;
    std::array<unsigned char, 32> FSecret{};
};

// What a TLS operation needs to go on.
enum class TTlsWait { Nothing, Read, Write };

// The TLS state of one connection, this side the server.
class TTlsConnection {
public:
    // Control: the connection of a session's commands, whose TLS sessions its data connections
    // resume; a data connection issues no session tickets of its own.
    TTlsConnection(TTlsContext& Context, TSocketHandle Handle, bool Control);
    ~TTlsConnection();
    TTlsConnection(const TTlsConnection&) = delete;
    TTlsConnection& operator=(const TTlsConnection&) = delete;

    // One step of the handshake: true when it is done; false with Wait set while it goes on;
    // raises ETlsError when it failed.
    bool Handshake(TTlsWait& Wait);
    bool Open() const { return FOpen; }
    // Bytes read or written (> 0); 0 when the peer has closed; -1 with Wait set when the
    // operation must wait; raises ETlsError on a broken connection.
    long Read(void* Buffer, std::size_t Size, TTlsWait& Wait);
    long Write(const void* Buffer, std::size_t Size, TTlsWait& Wait);
    // Decrypted bytes waiting inside the TLS layer, which no readiness report announces.
    bool Pending() const;
    // Sends close_notify when it can, without waiting for the peer's.
    void Shutdown();
    // The kernel encrypts what goes out (kTLS): files can be sent without a buffer.
    bool KernelSends() const;
    // Sends Size bytes of the descriptor File from Offset through the kernel's TLS (Linux); as
    // Write.
    long SendFile(int File, long Offset, std::size_t Size, TTlsWait& Wait);
    // "TLSv1.3 TLS_AES_256_GCM_SHA384"
    std::string Description() const;
    // The tickets this control connection gives from now on carry Mark, and a new one goes
    // out with the next write (TLS 1.3), so data connections of the same user from any of
    // its control connections can resume them.
    void MarkTickets(const TTlsMark& Mark);
    // This connection resumed a TLS session that Control made, or that carries Control's
    // mark: the data connection of the same client, not a stranger who found the port.
    bool Resumes(const TTlsConnection& Control) const;

    // Marks a session the handshake of a control connection made (tls.cpp).
    void MarkSession() const;

private:
    ssl_st* FSsl = nullptr;
    bool FControl;
    bool FOpen = false;
    // Marks the sessions this connection's handshake makes, so its data connections can be
    // told from strangers'.
    TTlsMark FFirstMark{}; // of the sessions of the handshake
    TTlsMark FMark{};      // of the sessions of tickets given now
};

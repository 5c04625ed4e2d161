// A loopback test peer on a raw non-blocking socket: it pumps the event loop while it waits,
// so a server in the same thread keeps running. It can speak TLS as the client, and then every
// read and write goes through it.
#pragma once

#include "platform/socket_handle.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_session_st;

// A TLS session the client can resume on another connection.
using TTlsSession = std::shared_ptr<ssl_session_st>;

struct TTlsOptions {
    // Resumed when set (the control connection's, on a data connection); else a fresh one.
    TTlsSession Resume{};
    // The highest version offered (TLS1_2_VERSION); 0: any, or the version of Resume.
    int MaxVersion = 0;
    // Without, TLS 1.2 resumes by the session's id, from the server's cache.
    bool Tickets = true;
    // Sends the ClientHello and stops there, as a client that hangs in the handshake.
    bool HelloOnly = false;
    // The TLS 1.2 cipher suites offered (OpenSSL's list syntax); empty: the library's own.
    std::string Ciphers{};
};

class TTestClient {
public:
    TTestClient() = default;
    ~TTestClient();
    TTestClient(const TTestClient&) = delete;
    TTestClient& operator=(const TTestClient&) = delete;

    // Connects to 127.0.0.1:Port (::1 with IPv6); false when the connection fails within the
    // timeout. A ReceiveBuffer above 0 shrinks the socket's receive buffer, so the server's
    // output backs up.
    bool Connect(std::uint16_t Port, int TimeoutMs = 5000, int ReceiveBuffer = 0,
                 bool IPv6 = false);
    // The IPv4 loopback address the next Connect comes from ("127.0.0.2"): a client of
    // another address; empty: the system's choice.
    std::string SourceAddress;
    bool Send(const std::string& Bytes);
    // The next reply line without its CR LF, or "<timeout>" / "<closed>".
    std::string ReadLine(int TimeoutMs = 5000);
    // Sends one command line (CR LF added) and returns the next reply line.
    std::string Command(const std::string& Line, int TimeoutMs = 5000);
    // Sends one command line and returns every line of its reply, up to and with the one that
    // ends it ("211 End"), or up to "<timeout>" / "<closed>".
    std::vector<std::string> CommandLines(const std::string& Line, int TimeoutMs = 5000);
    // Waits until the server has closed the connection.
    bool WaitClosed(int TimeoutMs = 5000);
    // Everything received until the peer closes (for data connections).
    std::string ReadAll(int TimeoutMs = 10000);
    // Whatever arrives within Ms milliseconds.
    std::string Drain(int Ms = 50);
    void Close();
    // Ends the sending side only (an orderly close that still lets data in), under TLS with
    // close_notify.
    void ShutdownSend();
    // Takes over a connected socket handle.
    void Adopt(TSocketHandle Handle);
    // Closes with a reset instead of an orderly close.
    void Reset();
    TSocketHandle Handle() const { return FHandle; }
    std::uint16_t LocalPort() const;
    bool IsOpen() const { return FHandle != NoSocketHandle; }

    // The TLS handshake, this side the client (so also on a data connection the server made),
    // without checking the certificate; false when it fails or takes longer than TimeoutMs.
    // Called again after HelloOnly, it finishes the handshake begun.
    bool StartTls(const TTlsOptions& Options = {}, int TimeoutMs = 5000);
    // The session to resume on data connections. TLS 1.3 gives it in tickets after the
    // handshake: they are read first (bounded by TimeoutMs). Null when there is none.
    TTlsSession Session(int TimeoutMs = 2000);
    // This connection resumed the session it was given.
    bool TlsResumed() const;
    // "TLSv1.3", empty without TLS.
    std::string TlsVersion() const;
    // The peer ended TLS with close_notify (nothing was cut off), seen by a read.
    bool TlsClosedCleanly() const { return FCloseNotify; }
    ssl_st* Ssl() const { return FSsl; }

private:
    bool Fill(int TimeoutMs);
    // One read from the socket or through TLS into FPending: > 0 bytes, 0 closed, -1 nothing
    // yet.
    long ReadSome();
    long WriteSome(const char* Bytes, std::size_t Size);
    void FreeTls();
    TSocketHandle FHandle = NoSocketHandle;
    std::string FPending;
    bool FPeerClosed = false;
    ssl_st* FSsl = nullptr;
    bool FCloseNotify = false;
};

// A listening loopback socket (127.0.0.1 or ::1) for active-mode data connections.
class TTestListener {
public:
    explicit TTestListener(bool IPv6 = false);
    ~TTestListener();
    std::uint16_t Port() const { return FPort; }
    // Accepts one connection into Client; false on timeout.
    bool Accept(TTestClient& Client, int TimeoutMs = 5000);

private:
    TSocketHandle FHandle = NoSocketHandle;
    std::uint16_t FPort = 0;
};

// Whether the Windows build runs under Wine, which is not Windows in a few ways a test may meet:
// those tests say which, and skip that part there.
bool UnderWine();

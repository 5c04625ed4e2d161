// A loopback test peer on a raw non-blocking socket: it pumps the event loop while it waits,
// so a server in the same thread keeps running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    // Ends the sending side only (an orderly close that still lets data in).
    void ShutdownSend();
    // Takes over a connected socket handle.
    void Adopt(int Handle);
    // Closes with a reset instead of an orderly close.
    void Reset();
    int Handle() const { return FHandle; }
    std::uint16_t LocalPort() const;
    bool IsOpen() const { return FHandle >= 0; }

private:
    bool Fill(int TimeoutMs);
    int FHandle = -1;
    std::string FPending;
    bool FPeerClosed = false;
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
    int FHandle = -1;
    std::uint16_t FPort = 0;
};

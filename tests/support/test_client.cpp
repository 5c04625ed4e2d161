/*
 * Runs a loopback client and a listener in the same thread as the server under test, so no call
 * may block: each socket operation is tried and, when nothing can move yet, Pump lets the Qt event
 * loop serve the other side before the next try. Reads go through ReadSome into FPending, from
 * which ReadLine, ReadAll and Drain take their results, so bytes that arrive early wait for the
 * next caller. Once a handshake is finished, the same reads and writes pass through OpenSSL
 * instead of the bare socket. Connect or Adopt must supply a handle first, StartTls then works on
 * top of it, and Close returns the object to its empty state for reuse.
 */
#include "tests/support/test_client.h"

#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <openssl/err.h>
#include <openssl/ssl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <utility>

namespace {

// The few calls that differ between BSD sockets and Winsock.
#ifdef _WIN32

using TPollFd = WSAPOLLFD;
using TLength = int;
constexpr int NoSignal = 0;
constexpr int ShutSend = SD_SEND;

// Must be asked straight after the failing call, since another socket call may overwrite the error
// it reads.
bool WouldBlock() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

TSocketHandle NewSocket(bool IPv6) {
    // The server's transport starts Winsock; a client may come first.
    static const bool Started = [] {
        // The static initialiser runs this once per process, however many sockets are made.
        WSADATA Data;
        return WSAStartup(MAKEWORD(2, 2), &Data) == 0;
    }();
    (void)Started;
    const SOCKET Handle = ::socket(IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long On = 1;
    ioctlsocket(Handle, FIONBIO, &On);
    return Handle;
}

void MakeNonBlocking(TSocketHandle Handle) {
    u_long On = 1;
    ioctlsocket(Handle, FIONBIO, &On);
}

int PollOne(TPollFd& Poll, int TimeoutMs) {
    return WSAPoll(&Poll, 1, TimeoutMs);
}

TSocketHandle AcceptOne(TSocketHandle Listener) {
    return ::accept(Listener, nullptr, nullptr);
}

void CloseSocket(TSocketHandle Handle) {
    closesocket(Handle);
}

#else

using TPollFd = pollfd;
using TLength = socklen_t;
// Without this flag, sending to a peer that has closed would raise SIGPIPE and end the test
// process; with it, send just returns an error.
constexpr int NoSignal = MSG_NOSIGNAL;
constexpr int ShutSend = SHUT_WR;

bool WouldBlock() {
    // EINPROGRESS is what a non-blocking connect reports while the attempt is under way; Winsock
    // uses WSAEWOULDBLOCK for that too.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
}

TSocketHandle NewSocket(bool IPv6) {
    return ::socket(IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void MakeNonBlocking(TSocketHandle Handle) {
    fcntl(Handle, F_SETFL, fcntl(Handle, F_GETFL) | O_NONBLOCK);
}

int PollOne(TPollFd& Poll, int TimeoutMs) {
    return ::poll(&Poll, 1, TimeoutMs);
}

TSocketHandle AcceptOne(TSocketHandle Listener) {
    // The new socket does not inherit the listener's non-blocking mode here; TTestClient::Adopt
    // sets it.
    return ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void CloseSocket(TSocketHandle Handle) {
    ::close(Handle);
}

#endif

// 127.0.0.1 or ::1, and the length of the address.
std::pair<sockaddr_storage, TLength> Loopback(std::uint16_t Port, bool IPv6) {
    // Large enough for either address family; the returned length tells the socket calls how much
    // of it counts.
    sockaddr_storage Storage{};
    if (IPv6) {
        auto& Address = reinterpret_cast<sockaddr_in6&>(Storage);
        Address.sin6_family = AF_INET6;
        Address.sin6_port = htons(Port);
        Address.sin6_addr = in6addr_loopback;
        return {Storage, sizeof(sockaddr_in6)};
    }
    auto& Address = reinterpret_cast<sockaddr_in&>(Storage);
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return {Storage, sizeof(sockaddr_in)};
}

// Gives the server its turn. With AllEvents alone processEvents returns when nothing is pending,
// so the callers' loops keep checking their own time limits.
void Pump() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

// One for every client: sessions of one connection are resumed on another.
SSL_CTX* ClientContext() {
    static const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> Context(
        [] {
            SSL_CTX* Made = SSL_CTX_new(TLS_client_method());
            // The test certificate is made afresh for every run: nothing to check it against.
            SSL_CTX_set_verify(Made, SSL_VERIFY_NONE, nullptr);
            return Made;
        }(),
        SSL_CTX_free);
    return Context.get();
}

} // namespace

TTestClient::~TTestClient() {
    Close();
}

// A failed attempt leaves the handle in place, so IsOpen stays true until Close, which the next
// Connect and the destructor also call.
bool TTestClient::Connect(std::uint16_t Port, int TimeoutMs, int ReceiveBuffer, bool IPv6) {
    Close();
    FHandle = NewSocket(IPv6);
    // Set before connecting, because the TCP window scale is settled in the opening handshake.
    if (ReceiveBuffer > 0)
        setsockopt(FHandle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&ReceiveBuffer),
                   sizeof ReceiveBuffer);
    if (!SourceAddress.empty() && !IPv6) {
        // The port stays 0, so the system picks a free one on the chosen address.
        sockaddr_in Source{};
        Source.sin_family = AF_INET;
        inet_pton(AF_INET, SourceAddress.c_str(), &Source.sin_addr);
        if (::bind(FHandle, reinterpret_cast<const sockaddr*>(&Source), sizeof Source) != 0)
            return false;
    }
    const auto [Address, Length] = Loopback(Port, IPv6);
    if (::connect(FHandle, reinterpret_cast<const sockaddr*>(&Address), Length) == 0) return true;
    if (!WouldBlock()) return false;
    QElapsedTimer Timer;
    Timer.start();
    while (Timer.elapsed() < TimeoutMs) {
        TPollFd Poll{FHandle, POLLOUT, 0};
        if (PollOne(Poll, 1) == 1) {
            // Poll reports the socket once the attempt has ended, well or badly; SO_ERROR tells
            // which, with 0 for connected.
            int Error = 0;
            TLength Size = sizeof Error;
            getsockopt(FHandle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&Error), &Size);
            return Error == 0;
        }
        Pump();
    }
    return false;
}

void TTestClient::Adopt(TSocketHandle Handle) {
    Close();
    FHandle = Handle;
    MakeNonBlocking(FHandle);
}

// Partial writes advance Done until everything is taken. The ten-second limit counts from the
// start but is checked only when a write takes nothing.
bool TTestClient::Send(const std::string& Bytes) {
    std::size_t Done = 0;
    QElapsedTimer Timer;
    Timer.start();
    while (Done < Bytes.size()) {
        const long Sent = WriteSome(Bytes.data() + Done, Bytes.size() - Done);
        if (Sent > 0) {
            Done += static_cast<std::size_t>(Sent);
            continue;
        }
        if (Sent < 0) return false;
        if (Timer.elapsed() > 10000) return false;
        Pump();
    }
    return true;
}

// Returns the bytes taken, 0 for try again later, or -1 for failure. After a 0 under TLS, OpenSSL
// expects the same data again, which Send ensures by leaving Done unchanged.
long TTestClient::WriteSome(const char* Bytes, std::size_t Size) {
    if (!FSsl) {
        const long Sent = ::send(FHandle, Bytes, static_cast<int>(Size), NoSignal);
        if (Sent < 0) return WouldBlock() ? 0 : -1;
        return Sent;
    }
    // SSL_get_error also looks at the thread's error queue, so an old entry, even one left by the
    // server in this thread, could turn a plain retry into a failure.
    ERR_clear_error();
    std::size_t Sent = 0;
    if (SSL_write_ex(FSsl, Bytes, Size, &Sent) == 1) return static_cast<long>(Sent);
    const int Error = SSL_get_error(FSsl, 0);
    ERR_clear_error();
    return Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

long TTestClient::ReadSome() {
    if (FHandle == NoSocketHandle) return 0;
    char Buffer[65536];
    // A handshake left unfinished on purpose is not carried on by reading.
    if (!FSsl || !SSL_is_init_finished(FSsl)) {
        const long Got = ::recv(FHandle, Buffer, sizeof Buffer, 0);
        if (Got > 0) FPending.append(Buffer, static_cast<std::size_t>(Got));
        // An error such as a reset counts as closed, the same as an orderly end.
        if (Got < 0) return WouldBlock() ? -1 : 0;
        return Got;
    }
    ERR_clear_error();
    std::size_t Got = 0;
    if (SSL_read_ex(FSsl, Buffer, sizeof Buffer, &Got) == 1) {
        FPending.append(Buffer, Got);
        return static_cast<long>(Got);
    }
    const int Error = SSL_get_error(FSsl, 0);
    ERR_clear_error();
    if (Error == SSL_ERROR_WANT_READ || Error == SSL_ERROR_WANT_WRITE) return -1;
    // Only a received close_notify gives SSL_ERROR_ZERO_RETURN; a connection cut without it also
    // returns 0 but leaves the flag false.
    FCloseNotify = Error == SSL_ERROR_ZERO_RETURN;
    return 0;
}

// Tries one read before looking at the clock, so bytes already there are found even with a timeout
// of 0. FPeerClosed, once set, stays until Close.
bool TTestClient::Fill(int TimeoutMs) {
    QElapsedTimer Timer;
    Timer.start();
    for (;;) {
        const long Got = ReadSome();
        if (Got > 0) return true;
        if (Got == 0) {
            FPeerClosed = true;
            return false;
        }
        if (Timer.elapsed() > TimeoutMs) return false;
        Pump();
    }
}

std::string TTestClient::ReadLine(int TimeoutMs) {
    QElapsedTimer Timer;
    Timer.start();
    for (;;) {
        // Buffered lines are served before the closed check, so replies sent just before a close
        // are not lost. With "220 Hi\r\n331" pending, this returns "220 Hi" and keeps "331" until
        // its line feed arrives.
        const std::size_t Lf = FPending.find('\n');
        if (Lf != std::string::npos) {
            std::string Line = FPending.substr(0, Lf);
            FPending.erase(0, Lf + 1);
            if (!Line.empty() && Line.back() == '\r') Line.pop_back();
            return Line;
        }
        if (FPeerClosed) return "<closed>";
        const int Left = TimeoutMs - static_cast<int>(Timer.elapsed());
        if (Left <= 0) return "<timeout>";
        Fill(Left);
    }
}

std::string TTestClient::Command(const std::string& Line, int TimeoutMs) {
    if (!Send(Line + "\r\n")) return "<send failed>";
    return ReadLine(TimeoutMs);
}

std::vector<std::string> TTestClient::CommandLines(const std::string& Line, int TimeoutMs) {
    std::vector<std::string> Lines{Command(Line, TimeoutMs)};
    // For "211-Features", " UTF8", "211 End" the code is "211", and reading stops at the line
    // starting with "211 ". A one-line reply such as "200 OK" ends at once. The timeout applies to
    // each line separately.
    const std::string Code = Lines[0].substr(0, 3);
    while (Lines.back().rfind(Code + " ", 0) != 0 && Lines.back()[0] != '<')
        Lines.push_back(ReadLine(TimeoutMs));
    return Lines;
}

// What arrives during the wait stays in FPending for a later read.
bool TTestClient::WaitClosed(int TimeoutMs) {
    QElapsedTimer Timer;
    Timer.start();
    while (!FPeerClosed) {
        const int Left = TimeoutMs - static_cast<int>(Timer.elapsed());
        if (Left <= 0) return false;
        Fill(Left);
    }
    return true;
}

// On timeout it returns what has come so far; WaitClosed tells whether the peer really closed.
std::string TTestClient::ReadAll(int TimeoutMs) {
    WaitClosed(TimeoutMs);
    std::string All;
    All.swap(FPending);
    return All;
}

std::string TTestClient::Drain(int Ms) {
    QElapsedTimer Timer;
    Timer.start();
    while (Timer.elapsed() < Ms && !FPeerClosed)
        Fill(Ms - static_cast<int>(Timer.elapsed()));
    std::string All;
    All.swap(FPending);
    return All;
}

// The order matters: close_notify needs both the TLS object and the open socket, and SSL_free
// leaves a descriptor given by SSL_set_fd open, so the socket is closed separately. Unread input
// is dropped.
void TTestClient::Close() {
    // close_notify: the peer learns that nothing was cut off.
    if (FSsl && FHandle != NoSocketHandle && SSL_is_init_finished(FSsl)) SSL_shutdown(FSsl);
    FreeTls();
    if (FHandle != NoSocketHandle) CloseSocket(FHandle);
    FHandle = NoSocketHandle;
    FPending.clear();
    FPeerClosed = false;
    FCloseNotify = false;
}

void TTestClient::FreeTls() {
    SSL_free(FSsl);
    FSsl = nullptr;
    ERR_clear_error();
}

void TTestClient::ShutdownSend() {
    // The TLS object is kept, so later reads still decrypt what the peer sends.
    if (FSsl && FHandle != NoSocketHandle && SSL_is_init_finished(FSsl)) SSL_shutdown(FSsl);
    if (FHandle != NoSocketHandle) ::shutdown(FHandle, ShutSend);
}

void TTestClient::Reset() {
    if (FHandle == NoSocketHandle) return;
    // With the TLS object gone, Close has no close_notify to send ahead of the reset.
    FreeTls();
    // Linger on with zero seconds makes closing the socket discard unsent data and send a reset.
    linger Hard{1, 0};
    setsockopt(FHandle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&Hard), sizeof Hard);
    Close();
}

bool TTestClient::StartTls(const TTlsOptions& Options, int TimeoutMs) {
    if (FHandle == NoSocketHandle || (FSsl && SSL_is_init_finished(FSsl))) return false;
    // The session, version, ticket and cipher options take effect only when the TLS object is
    // made; a later call that continues the handshake uses just HelloOnly and the timeout.
    if (!FSsl) {
        FSsl = SSL_new(ClientContext());
        SSL_set_fd(FSsl, static_cast<int>(FHandle));
        int MaxVersion = Options.MaxVersion;
        if (Options.Resume) {
            SSL_set_session(FSsl, Options.Resume.get());
            // Offering a newer version than the session's would make a new session instead.
            if (MaxVersion == 0)
                MaxVersion = SSL_SESSION_get_protocol_version(Options.Resume.get());
        }
        // A TLS 1.2 session with MaxVersion 0 caps the offer at TLS 1.2; with no session and 0, no
        // cap is set here.
        if (MaxVersion != 0) SSL_set_max_proto_version(FSsl, MaxVersion);
        if (!Options.Tickets) SSL_set_options(FSsl, SSL_OP_NO_TICKET);
        if (!Options.Ciphers.empty()) SSL_set_cipher_list(FSsl, Options.Ciphers.c_str());
        SSL_set_connect_state(FSsl);
    }
    QElapsedTimer Timer;
    Timer.start();
    for (;;) {
        ERR_clear_error();
        const int Result = SSL_do_handshake(FSsl);
        if (Result == 1) return true;
        const int Error = SSL_get_error(FSsl, Result);
        ERR_clear_error();
        if (Error != SSL_ERROR_WANT_READ && Error != SSL_ERROR_WANT_WRITE) return false;
        // The first step has written the ClientHello and now waits on the peer; returning before
        // Pump leaves the handshake there.
        if (Options.HelloOnly) return true;
        if (Timer.elapsed() > TimeoutMs) return false;
        Pump();
    }
}

TTlsSession TTestClient::Session(int TimeoutMs) {
    if (!FSsl) return nullptr;
    QElapsedTimer Timer;
    Timer.start();
    // A TLS 1.3 session is resumable only with a ticket; what is read meanwhile stays for
    // ReadLine.
    while (SSL_version(FSsl) == TLS1_3_VERSION &&
           SSL_SESSION_is_resumable(SSL_get0_session(FSsl)) != 1 && !FPeerClosed &&
           Timer.elapsed() < TimeoutMs) {
        const long Got = ReadSome();
        if (Got == 0) FPeerClosed = true;
        if (Got < 0) Pump();
    }
    // This takes a reference of its own, which the shared pointer's deleter gives back, so the
    // session outlives the connection it came from.
    SSL_SESSION* Current = SSL_get1_session(FSsl);
    if (!Current) return nullptr;
    return TTlsSession(Current, SSL_SESSION_free);
}

bool TTestClient::TlsResumed() const {
    return FSsl && SSL_session_reused(FSsl) == 1;
}

std::string TTestClient::TlsVersion() const {
    return FSsl ? SSL_get_version(FSsl) : "";
}

std::uint16_t TTestClient::LocalPort() const {
    sockaddr_in Address{};
    TLength Size = sizeof Address;
    getsockname(FHandle, reinterpret_cast<sockaddr*>(&Address), &Size);
    return ntohs(Address.sin_port);
}

TTestListener::TTestListener(bool IPv6) {
    FHandle = NewSocket(IPv6);
    // Port 0 asks the system for a free port; getsockname below reads back the one it chose.
    auto [Address, Length] = Loopback(0, IPv6);
    ::bind(FHandle, reinterpret_cast<sockaddr*>(&Address), Length);
    ::listen(FHandle, 5);
    getsockname(FHandle, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(IPv6 ? reinterpret_cast<sockaddr_in6&>(Address).sin6_port
                       : reinterpret_cast<sockaddr_in&>(Address).sin_port);
}

TTestListener::~TTestListener() {
    if (FHandle != NoSocketHandle) CloseSocket(FHandle);
}

// The listener is non-blocking, so an empty queue fails at once and the loop pumps. On success
// Adopt first closes whatever Client held.
bool TTestListener::Accept(TTestClient& Client, int TimeoutMs) {
    QElapsedTimer Timer;
    Timer.start();
    while (Timer.elapsed() < TimeoutMs) {
        const TSocketHandle Handle = AcceptOne(FHandle);
        if (Handle != NoSocketHandle) {
            Client.Adopt(Handle);
            return true;
        }
        Pump();
    }
    return false;
}

bool UnderWine() {
#ifdef _WIN32
    // Wine's ntdll exports this function and the one in Windows does not, so finding it is enough
    // and it is never called.
    return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

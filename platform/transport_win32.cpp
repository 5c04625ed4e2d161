// The transport on Windows: Winsock 2, readiness through the thread's registry. The system moves
// no file bytes here: TransmitFile blocks on a socket without overlapped I/O and serves two
// transfers at a time on the desktop editions, so SendFile and ReceiveIntoFile refuse and the
// caller moves the bytes through a buffer.
#include "platform/transport.h"

#include "platform/exception.h"
#include "platform/readiness.h"
#include "platform/socket_address.h"
#include "platform/win32_sockets.h"
#include "platform/win32_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// The message names Winsock's own code, which is what its documentation lists; the exception
// carries the errno value the callers compare.
[[noreturn]] void Raise(const std::string& Operation, int WsaCode, int Errno) {
    throw ESocketException("Error " + std::to_string(WsaCode) + " in function " + Operation +
                               "\r\n" + SystemErrorText(static_cast<unsigned long>(WsaCode)),
                           Errno);
}

[[noreturn]] void Raise(const std::string& Operation, int WsaCode) {
    Raise(Operation, WsaCode, ErrnoOf(WsaCode));
}

// Non-blocking, and not inherited by the programs the process starts.
bool Prepare(SOCKET Handle) {
    u_long On = 1;
    SetHandleInformation(reinterpret_cast<HANDLE>(Handle), HANDLE_FLAG_INHERIT, 0);
    return ioctlsocket(Handle, FIONBIO, &On) == 0;
}

SOCKET NewSocket(int Family) {
    const SOCKET Handle = WSASocketW(Family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (Handle != INVALID_SOCKET && !Prepare(Handle)) {
        const int Code = WSAGetLastError();
        closesocket(Handle);
        WSASetLastError(Code);
        return INVALID_SOCKET;
    }
    return Handle;
}

void SetOption(SOCKET Handle, int Level, int Name, int Value) {
    setsockopt(Handle, Level, Name, reinterpret_cast<const char*>(&Value), sizeof Value);
}

// A listening socket bound to Local: "::" serves IPv6 and IPv4 alike, another IPv6 address
// IPv6 only. Nobody else may bind the port while it listens, not even with SO_REUSEADDR,
// which on Windows would let another program take over a port in use. Returns the socket,
// or INVALID_SOCKET with the code and the failed operation.
SOCKET BoundSocket(TSockaddr& Local, const char*& Failed, int& Code) {
    const SOCKET Handle = NewSocket(Local.Family());
    if (Handle == INVALID_SOCKET) {
        Code = WSAGetLastError();
        Failed = "socket";
        return INVALID_SOCKET;
    }
    SetOption(Handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
    if (Local.Family() == AF_INET6) {
        const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Local.Storage);
        SetOption(Handle, IPPROTO_IPV6, IPV6_V6ONLY,
                  IN6_IS_ADDR_UNSPECIFIED(&V6.sin6_addr) ? 0 : 1);
    }
    if (::bind(Handle, Local.Raw(), Local.Length) != 0) {
        Code = WSAGetLastError();
        closesocket(Handle);
        Failed = "bind";
        return INVALID_SOCKET;
    }
    return Handle;
}

// One call of send or recv moves at most this much.
int Part(std::size_t Size) {
    return static_cast<int>(std::min<std::size_t>(Size, INT_MAX));
}

// A call that got nothing: the end of the stream (0), a wait, or the connection's failure.
TIoResult Nothing(int Result, TIoStatus Wait) {
    if (Result == 0) return {0, TIoStatus::End};
    const int Code = WSAGetLastError();
    if (Code == WSAEWOULDBLOCK) return {0, Wait};
    return {0, TIoStatus::Failed, ErrnoOf(Code)};
}

// What a receive call took: a short read emptied the socket, and the next bytes are reported
// by readiness, which saves a read that would only say "nothing yet".
TIoResult Took(std::size_t Count, std::size_t Size) {
    return {Count, Count < Size ? TIoStatus::WaitRead : TIoStatus::Done};
}

class TWinsockTransport final : public TTransport {
public:
    explicit TWinsockTransport(TEvents& Events) : FEvents(Events) { StartWinsock(); }
    ~TWinsockTransport() override { Close(); }

    TSocketHandle Handle() const override { return FHandle; }

    void Listen(const std::string& Addr, const std::string& Port, int Backlog) override {
        TSockaddr Local;
        if (const char* Failed = ToSocketAddress(Addr, Port, Local)) Raise(Failed, WSAEINVAL);
        const char* Failed = nullptr;
        int Code = 0;
        SOCKET Handle = BoundSocket(Local, Failed, Code);
        // "::" on a machine without IPv6 serves IPv4 alone.
        if (Handle == INVALID_SOCKET && Addr == "::" &&
            (Code == WSAEAFNOSUPPORT || Code == WSAEADDRNOTAVAIL)) {
            ToSocketAddress("0.0.0.0", Port, Local);
            Handle = BoundSocket(Local, Failed, Code);
        }
        // Windows keeps no ports for the privileged: a bind refused with WSAEACCES met a port
        // that another socket holds exclusively (under Wine whenever one of the addresses is a
        // wildcard) or that the system keeps back, which to the caller is a port in use.
        if (Handle == INVALID_SOCKET)
            Raise(Failed, Code,
                  Code == WSAEACCES && std::string(Failed) == "bind" ? EADDRINUSE : ErrnoOf(Code));
        if (::listen(Handle, Backlog) != 0) {
            Code = WSAGetLastError();
            closesocket(Handle);
            Raise("listen", Code);
        }
        FHandle = Handle;
    }

    // Windows has no limit of open handles to run into, so the POSIX backend's reserve
    // descriptor has no counterpart here.
    TSocketHandle Accept() override {
        const SOCKET Handle = ::accept(FHandle, nullptr, nullptr);
        if (Handle == INVALID_SOCKET) Raise("accept", WSAGetLastError());
        if (!Prepare(Handle)) {
            const int Code = WSAGetLastError();
            closesocket(Handle);
            Raise("accept", Code);
        }
        return Handle;
    }

    int Connect(const std::string& Addr, const std::string& Port) override {
        TSockaddr Remote;
        if (const char* Failed = ToSocketAddress(Addr, Port, Remote)) Raise(Failed, WSAEINVAL);
        const SOCKET Handle = NewSocket(Remote.Family());
        if (Handle == INVALID_SOCKET) Raise("socket", WSAGetLastError());
        SetOption(Handle, SOL_SOCKET, SO_KEEPALIVE, 1);
        FHandle = Handle;
        if (::connect(Handle, Remote.Raw(), Remote.Length) == 0) return 0;
        const int Code = WSAGetLastError();
        return Code == WSAEWOULDBLOCK ? 0 : ErrnoOf(Code);
    }

    int ConnectOutcome() override {
        int Error = 0;
        int Size = sizeof Error;
        getsockopt(FHandle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&Error), &Size);
        return ErrnoOf(Error);
    }

    TSocketAddress LocalAddress() const override {
        if (FHandle == NoSocketHandle) Raise("getsockname", WSAENOTSOCK);
        sockaddr_storage Local{};
        int Size = sizeof Local;
        if (::getsockname(FHandle, reinterpret_cast<sockaddr*>(&Local), &Size) != 0)
            Raise("getsockname", WSAGetLastError());
        return FromSocketAddress(Local);
    }

    void Adopt(TSocketHandle Handle) override { FHandle = Handle; }

    void Close() override {
        if (FHandle == NoSocketHandle) return;
        // Before the handle closes: a new socket may get the same number at once.
        TReadiness::OfThisThread().Forget(std::move(FWatch));
        FWantRead = FWantWrite = false;
        closesocket(FHandle);
        FHandle = NoSocketHandle;
    }

    void Shutdown(TSocketShutdown How) override {
        if (FHandle == NoSocketHandle) return;
        ::shutdown(FHandle, How == wsShutdownReceive ? SD_RECEIVE
                            : How == wsShutdownSend  ? SD_SEND
                                                     : SD_BOTH);
    }

    std::string PeerAddress() const override { return PeerAddressOf(FHandle); }

    void SetNoDelay(bool Enabled) override {
        if (FHandle == NoSocketHandle) return;
        SetOption(FHandle, IPPROTO_TCP, TCP_NODELAY, Enabled ? 1 : 0);
    }

    // Winsock has no pacing of a socket's own.
    bool SetPacingRate(std::uint64_t) override { return false; }

    void SetLinger(bool Enabled, int Seconds) override {
        if (FHandle == NoSocketHandle) return;
        linger Value{};
        Value.l_onoff = Enabled ? 1 : 0;
        Value.l_linger = static_cast<u_short>(std::clamp(Seconds, 0, USHRT_MAX));
        setsockopt(FHandle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&Value),
                   sizeof Value);
    }

    void SetBufferSizes(int Send, int Receive) override {
        if (FHandle == NoSocketHandle) return;
        if (Send > 0) SetOption(FHandle, SOL_SOCKET, SO_SNDBUF, Send);
        if (Receive > 0) SetOption(FHandle, SOL_SOCKET, SO_RCVBUF, Receive);
    }

    void WantRead(bool Enabled) override {
        FWantRead = Enabled;
        UpdateWatch();
    }

    void WantWrite(bool Enabled) override {
        FWantWrite = Enabled;
        UpdateWatch();
    }

    bool WritableWithin(int Milliseconds) override {
        WSAPOLLFD Wait{FHandle, POLLWRNORM, 0};
        return WSAPoll(&Wait, 1, Milliseconds) > 0;
    }

    TIoResult Send(const char* Bytes, std::size_t Size) override {
        const int Sent = ::send(FHandle, Bytes, Part(Size), 0);
        if (Sent == SOCKET_ERROR) return Nothing(Sent, TIoStatus::WaitWrite);
        return {static_cast<std::size_t>(Sent)};
    }

    TIoResult Receive(char* Buffer, std::size_t Size) override {
        const int Got = ::recv(FHandle, Buffer, Part(Size), 0);
        if (Got <= 0) return Nothing(Got, TIoStatus::WaitRead);
        return Took(static_cast<std::size_t>(Got), Size);
    }

    TIoResult SendFile(TFileHandle, std::size_t) override { return {0, TIoStatus::Refused}; }
    bool SendsFiles() const override { return false; }

    TIoResult Peek() override {
        char Probe;
        const int Got = ::recv(FHandle, &Probe, 1, MSG_PEEK);
        if (Got <= 0) return Nothing(Got, TIoStatus::WaitRead);
        return {1};
    }

    TIoResult ReceiveIntoFile(TFileHandle, std::size_t, std::size_t& Stored) override {
        Stored = 0;
        return {0, TIoStatus::Refused};
    }
    bool ReceivesIntoFiles() const override { return false; }

private:
    void UpdateWatch() {
        if (!FWatch && (FWantRead || FWantWrite) && FHandle != NoSocketHandle)
            FWatch = std::make_unique<TReadiness::TWatch>(
                FHandle, [this] { FEvents.Readable(); }, [this] { FEvents.Writable(); });
        if (FWatch) TReadiness::OfThisThread().Want(*FWatch, FWantRead, FWantWrite);
    }

    TEvents& FEvents;
    TSocketHandle FHandle = NoSocketHandle;
    std::unique_ptr<TReadiness::TWatch> FWatch; // of FHandle, made at the first interest
    bool FWantRead = false;
    bool FWantWrite = false;
};

} // namespace

std::unique_ptr<TTransport> TTransport::Create(TEvents& Events) {
    return std::make_unique<TWinsockTransport>(Events);
}

bool ESocketException::AddressInUse() const noexcept {
    return FCode == EADDRINUSE;
}

std::string TTransport::PeerAddressOf(TSocketHandle Handle) {
    sockaddr_storage Peer{};
    int Size = sizeof Peer;
    if (Handle == NoSocketHandle ||
        ::getpeername(Handle, reinterpret_cast<sockaddr*>(&Peer), &Size) != 0)
        return "error";
    return FromSocketAddress(Peer).Host;
}

void TTransport::CloseHandle(TSocketHandle Handle) {
    if (Handle != NoSocketHandle) closesocket(Handle);
}

int TTransport::SystemErrorNumber(int Code) {
    return WsaCodeOf(Code);
}

int TTransport::MaxListenBacklog() {
    return SOMAXCONN;
}

#include "platform/wsocket.h"

#include "platform/tls.h"
#include "platform/transfer_pool.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A send that drained at once reports data-sent through the event loop, never from inside Send.
const QEvent::Type DataSentEventType = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type ConnectDoneEventType = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type ReadAgainEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class TGenerationEvent : public QEvent {
public:
    TGenerationEvent(QEvent::Type Kind, unsigned Generation)
        : QEvent(Kind), Generation(Generation) {}
    const unsigned Generation;
};

// How many times one readiness report may call the data handler before the loop gets a turn.
constexpr int MaxReadsPerReport = 64;

void IgnoreSigPipeOnce() {
    static const bool Done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)Done;
}

// A socket address of either family and its length.
struct TSockaddr {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    int Family() const { return Storage.ss_family; }
    sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&Storage); }
};

// Addr ("127.0.0.1", "::1", "::", "localhost") and a decimal Port as a socket address;
// nullptr, or the name of the lookup that failed.
const char* ToSocketAddress(const std::string& Addr, const std::string& Port, TSockaddr& Out) {
    const int PortNumber = TCustomWSocket::ResolvePort(Port);
    if (PortNumber < 0) return "getservbyname";
    Out = TSockaddr{};
    const auto PortBytes = htons(static_cast<std::uint16_t>(PortNumber));
    auto* V4 = reinterpret_cast<sockaddr_in*>(&Out.Storage);
    auto* V6 = reinterpret_cast<sockaddr_in6*>(&Out.Storage);
    if (Addr == "localhost" || inet_pton(AF_INET, Addr.c_str(), &V4->sin_addr) == 1) {
        if (Addr == "localhost") V4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        V4->sin_family = AF_INET;
        V4->sin_port = PortBytes;
        Out.Length = sizeof(sockaddr_in);
        return nullptr;
    }
    if (inet_pton(AF_INET6, Addr.c_str(), &V6->sin6_addr) == 1) {
        V6->sin6_family = AF_INET6;
        V6->sin6_port = PortBytes;
        Out.Length = sizeof(sockaddr_in6);
        return nullptr;
    }
    return "inet_addr";
}

// The text of an address; an IPv4 client of a dual-stack socket is shown as the IPv4 client it
// is ("127.0.0.1", not "::ffff:127.0.0.1").
TSocketAddress FromSocketAddress(const sockaddr_storage& Address) {
    char Text[INET6_ADDRSTRLEN] = {};
    TSocketAddress Result;
    if (Address.ss_family == AF_INET6) {
        const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
        if (IN6_IS_ADDR_V4MAPPED(&V6.sin6_addr))
            inet_ntop(AF_INET, V6.sin6_addr.s6_addr + 12, Text, sizeof Text);
        else
            inet_ntop(AF_INET6, &V6.sin6_addr, Text, sizeof Text);
        Result.Port = ntohs(V6.sin6_port);
    } else {
        const auto& V4 = reinterpret_cast<const sockaddr_in&>(Address);
        inet_ntop(AF_INET, &V4.sin_addr, Text, sizeof Text);
        Result.Port = ntohs(V4.sin_port);
    }
    Result.Host = Text;
    return Result;
}

// A listening socket bound to Local: "::" serves IPv6 and IPv4 alike, another IPv6 address
// IPv6 only. Returns the descriptor, or -1 with errno and the failed operation in Failed.
int BoundSocket(TSockaddr& Local, const char*& Failed) {
    const int Handle = ::socket(Local.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Handle < 0) {
        Failed = "socket";
        return -1;
    }
    const int One = 1;
    setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (Local.Family() == AF_INET6) {
        const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Local.Storage);
        const int V6Only = IN6_IS_ADDR_UNSPECIFIED(&V6.sin6_addr) ? 0 : 1;
        setsockopt(Handle, IPPROTO_IPV6, IPV6_V6ONLY, &V6Only, sizeof V6Only);
    }
    if (::bind(Handle, Local.Raw(), Local.Length) != 0) {
        const int Code = errno;
        ::close(Handle);
        errno = Code;
        Failed = "bind";
        return -1;
    }
    return Handle;
}

// A descriptor held in reserve lets a listener take a connection off its backlog and drop it
// when the process is out of descriptors; otherwise the listener would stay readable forever.
int& ReserveDescriptor() {
    static int Reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return Reserve;
}

// Failures of sendfile that lie with the file, not with the connection.
bool IsFileSideError(int Code) {
    return Code == EINVAL || Code == ENOSYS || Code == EIO || Code == EOVERFLOW || Code == ESPIPE ||
           Code == EBADF || Code == EOPNOTSUPP;
}

} // namespace

// A send on a worker: a file part, then bytes. The worker sends what the socket takes without
// waiting and leaves the rest here for the next turn.
struct TCustomWSocket::TOffload {
    int Handle = -1;
    TTlsConnection* Tls = nullptr;
    int File = -1;
    std::size_t FileLeft = 0;
    std::string Bytes;
    std::size_t Offset = 0;
    // What the worker found, read here once it has reported.
    int Error = 0;
    bool FileRefused = false;
    bool Waits = false; // the socket was full; the rest goes when it is writable

    bool Left() const { return FileLeft > 0 || Offset < Bytes.size(); }
    void Run();

private:
    static constexpr std::size_t EncryptedFilePart = 256 * 1024;
    void SendBytes(int& Failure, bool& Full);
};

namespace {

// A worker waits this long for a full socket before it hands the rest back: a client that
// reads keeps its worker, one that does not frees it for others.
constexpr int WorkerWriteWaitMs = 2;

bool WritableSoon(int Handle) {
    pollfd Wait{Handle, POLLOUT, 0};
    return ::poll(&Wait, 1, WorkerWriteWaitMs) > 0;
}

} // namespace

void TCustomWSocket::TOffload::Run() {
    int Failure = 0;
    bool Full = false, Refused = false, FileSent = false;
    while (FileLeft > 0 && !Tls && !Full && Failure == 0) {
        const long Sent = ::sendfile(Handle, File, nullptr, FileLeft);
        if (Sent > 0) {
            FileLeft -= static_cast<std::size_t>(Sent);
            FileSent = true;
        } else if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Full = !WritableSoon(Handle);
        } else if (Sent < 0 && !IsFileSideError(errno)) {
            Failure = errno;
        } else {
            // The file ended early or failed: the next read of it finds out.
            Refused = !FileSent;
            FileLeft = 0;
        }
    }
    for (;;) {
        SendBytes(Failure, Full);
        // Under TLS a file part is read here and encrypted from the buffer, a part at a time.
        if (FileLeft == 0 || Full || Failure != 0) break;
        Bytes.resize(std::min(FileLeft, EncryptedFilePart));
        Offset = 0;
        ssize_t Got = 0;
        do
            Got = ::read(File, Bytes.data(), Bytes.size());
        while (Got < 0 && errno == EINTR);
        if (Got <= 0) {
            Bytes.clear();
            Refused = !FileSent;
            FileLeft = 0;
            break;
        }
        Bytes.resize(static_cast<std::size_t>(Got));
        FileLeft -= static_cast<std::size_t>(Got);
        FileSent = true;
    }
    Error = Failure;
    FileRefused = FileRefused || Refused;
    Waits = Full;
}

void TCustomWSocket::TOffload::SendBytes(int& Failure, bool& Full) {
    while (Offset < Bytes.size() && !Full && Failure == 0) {
        long Sent = 0;
        if (Tls) {
            TTlsWait Wait = TTlsWait::Nothing;
            try {
                Sent = Tls->Write(Bytes.data() + Offset, Bytes.size() - Offset, Wait);
            } catch (const ETlsError&) {
                Failure = EPROTO;
                break;
            }
            if (Sent < 0) errno = EAGAIN;
        } else {
            Sent = ::send(Handle, Bytes.data() + Offset, Bytes.size() - Offset, MSG_NOSIGNAL);
        }
        if (Sent >= 0)
            Offset += static_cast<std::size_t>(Sent);
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            Full = !WritableSoon(Handle);
        else
            Failure = errno;
    }
}

namespace {

bool WriteAll(int File, const char* Bytes, std::size_t Size) {
    while (Size > 0) {
        const ssize_t Put = ::write(File, Bytes, Size);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) return false;
        Bytes += Put;
        Size -= static_cast<std::size_t>(Put);
    }
    return true;
}

} // namespace

// A block of an upload on a worker: from the socket into the pipe without waiting, then from
// the pipe into the file; under TLS decrypted into a buffer and written from there.
struct TCustomWSocket::TFileReceive {
    int Handle = -1;
    int PipeIn = -1;
    int PipeOut = -1;
    int File = -1;
    std::size_t Len = 0;
    TTlsConnection* Tls = nullptr;
    std::string Buffer;    // TLS: what was decrypted before comes first, then the buffer is reused
    std::size_t Ready = 0; // of Buffer, to be written before anything is read
    bool ReadMore = true;
    // What the worker found, read here once it has reported.
    bool Ended = false; // the peer closed after what it sent
    int Error = 0;      // of the connection
    bool FileFailed = false;
    bool WaitsForWrite = false; // TLS: the next read needs the socket to be writable
    std::size_t Written = 0;    // into the file

    void Run() {
        if (Tls)
            RunTls();
        else
            RunSplice();
    }

    // Block after block while the socket has them, as the read loop of this thread would.
    void RunSplice() {
        for (int Round = 0; Round < 16 && !FileFailed; ++Round) {
            const ssize_t Got =
                splice(Handle, nullptr, PipeOut, nullptr, Len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (Got == 0) Ended = true;
            if (Got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Error = errno;
            if (Got <= 0) return;
            for (std::size_t Left = static_cast<std::size_t>(Got); Left > 0;) {
                const ssize_t Put = splice(PipeIn, nullptr, File, nullptr, Left, SPLICE_F_MOVE);
                if (Put < 0 && errno == EINTR) continue;
                if (Put <= 0) {
                    FileFailed = true;
                    break;
                }
                Left -= static_cast<std::size_t>(Put);
                Written += static_cast<std::size_t>(Put);
            }
            if (static_cast<std::size_t>(Got) < Len) return; // the socket is empty for now
        }
    }

    void RunTls() {
        if (!WriteAll(File, Buffer.data(), Ready)) {
            FileFailed = true;
            return;
        }
        Written += Ready;
        if (!ReadMore) return;
        Buffer.resize(ReadAheadSize);
        for (std::size_t Total = 0; Total < 16 * Len;) {
            TTlsWait Wait = TTlsWait::Nothing;
            long Got = 0;
            try {
                Got = Tls->Read(Buffer.data(), Buffer.size(), Wait);
            } catch (const ETlsError&) {
                Error = EPROTO;
                return;
            }
            if (Got == 0) Ended = true;
            WaitsForWrite = Got < 0 && Wait == TTlsWait::Write;
            if (Got <= 0) return;
            if (!WriteAll(File, Buffer.data(), static_cast<std::size_t>(Got))) {
                FileFailed = true;
                return;
            }
            Written += static_cast<std::size_t>(Got);
            Total += static_cast<std::size_t>(Got);
        }
    }
};

// Records of a protected data connection decrypted on a worker, for the data handler here.
struct TCustomWSocket::TTlsReadAhead {
    TTlsConnection* Tls = nullptr;
    std::size_t Size = 0;
    // What the worker found, read here once it has reported.
    std::string Bytes;
    bool Ended = false; // close_notify came after Bytes
    int Error = 0;
    bool WaitsForWrite = false;

    void Run() {
        Bytes.resize(Size);
        std::size_t Got = 0;
        while (Got < Size) {
            TTlsWait Wait = TTlsWait::Nothing;
            long Part = 0;
            try {
                Part = Tls->Read(Bytes.data() + Got, Size - Got, Wait);
            } catch (const ETlsError&) {
                Error = EPROTO;
                break;
            }
            if (Part > 0) {
                Got += static_cast<std::size_t>(Part);
                continue;
            }
            if (Part == 0) Ended = true;
            WaitsForWrite = Part < 0 && Wait == TTlsWait::Write;
            break;
        }
        Bytes.resize(Got);
    }
};

TCustomWSocket::TCustomWSocket(QObject* Owner) : QObject(Owner) {
    IgnoreSigPipeOnce();
}

TCustomWSocket::~TCustomWSocket() {
    FDestroying = true;
    InternalClose(0, false);
}

// ---------------------------------------------------------------- settings

void TCustomWSocket::CheckClosed(const char* What, const std::string& Old,
                                 const std::string& Value) {
    if (Old != Value && FState != wsClosed && FState != wsInvalidState)
        throw ESocketException(std::string("Cannot change ") + What + " if not closed");
}

void TCustomWSocket::SetAddr(const std::string& Value) {
    CheckClosed("Addr", FAddr, Value);
    FAddr = Value;
}

void TCustomWSocket::SetPort(const std::string& Value) {
    CheckClosed("Port", FPort, Value);
    FPort = Value;
}

void TCustomWSocket::SetProto(const std::string& Value) {
    CheckClosed("Proto", FProto, Value);
    FProto = Value;
}

void TCustomWSocket::RaiseSocketError(const std::string& Operation, int Code) {
    throw ESocketException("Error " + std::to_string(Code) + " in function " + Operation + "\r\n" +
                               std::strerror(Code),
                           Code);
}

// ---------------------------------------------------------------- state

void TCustomWSocket::ChangeState(TSocketState NewState) {
    const TSocketState OldState = FState;
    FState = NewState;
    if (OldState != NewState && !FDestroying) TriggerChangeState(OldState, NewState);
}

template <typename F> bool TCustomWSocket::Guarded(F&& Call) {
    try {
        Call();
        return true;
    } catch (...) {
        Abort();
        return false;
    }
}

void TCustomWSocket::TriggerChangeState(TSocketState OldState, TSocketState NewState) {
    if (OnChangeState) OnChangeState(this, OldState, NewState);
}

bool TCustomWSocket::TriggerDataAvailable(std::uint16_t Error) {
    if (!OnDataAvailable) return false;
    OnDataAvailable(this, Error);
    return true;
}

void TCustomWSocket::TriggerSessionConnected(std::uint16_t Error) {
    if (OnSessionConnected) OnSessionConnected(this, Error);
}

void TCustomWSocket::TriggerSessionClosed(std::uint16_t Error) {
    if (OnSessionClosed) OnSessionClosed(this, Error);
}

void TCustomWSocket::TriggerDataSent(std::uint16_t Error) {
    if (OnDataSent) OnDataSent(this, Error);
}

void TCustomWSocket::TriggerSessionAvailable(std::uint16_t Error) {
    if (OnSessionAvailable) OnSessionAvailable(this, Error);
}

void TCustomWSocket::TriggerTlsReady(std::uint16_t Error) {
    if (OnTlsReady) OnTlsReady(this, Error);
}

// ---------------------------------------------------------------- handles and notifiers

void TCustomWSocket::SetReadNotify(bool Enabled) {
    FWantRead = Enabled;
    UpdateWatch();
}

void TCustomWSocket::SetWriteNotify(bool Enabled) {
    FWantWrite = Enabled;
    UpdateWatch();
}

void TCustomWSocket::UpdateWatch() {
    if (!FWatch && (FWantRead || FWantWrite) && FHSocket != INVALID_SOCKET)
        FWatch = std::make_unique<TReadiness::TWatch>(
            FHSocket, [this] { HandleReadReady(); }, [this] { HandleWriteReady(); });
    if (FWatch) TReadiness::OfThisThread().Want(*FWatch, FWantRead, FWantWrite);
}

void TCustomWSocket::AttachHandle(TSocketHandle Handle, TSocketState NewState) {
    FHSocket = Handle;
    ++FGeneration;
    FSendQueue.clear();
    FSendOffset = 0;
    FFileLeft = 0;
    FPeerClosed = false;
    FReadError = 0;
    FReadPaused = false;
    FTls.reset();
    FClearLeft = 0;
    FTlsReadWaitsForWrite = false;
    ChangeState(NewState);
}

void TCustomWSocket::ApplyLinger() {
    if (FHSocket == INVALID_SOCKET || LingerOnOff == wsLingerNoSet) return;
    linger Value{};
    Value.l_onoff = LingerOnOff == wsLingerOn ? 1 : 0;
    Value.l_linger = LingerTimeout;
    setsockopt(FHSocket, SOL_SOCKET, SO_LINGER, &Value, sizeof Value);
}

void TCustomWSocket::SetHSocket(TSocketHandle Value) {
    if (Value == INVALID_SOCKET) {
        InternalClose(0, true);
        return;
    }
    if (FHSocket != INVALID_SOCKET) InternalClose(0, true);
    AttachHandle(Value, wsConnected);
    ApplyLinger();
    SetReadNotify(true);
}

// ---------------------------------------------------------------- listen, accept, connect

void TCustomWSocket::Listen() {
    if (FState == wsListening) throw ESocketException("listen: socket is already listening");
    if (FState != wsClosed && FState != wsInvalidState)
        throw ESocketException("listen: socket is already in use");
    TSockaddr Local;
    if (const char* Failed = ToSocketAddress(FAddr, FPort, Local)) RaiseSocketError(Failed, EINVAL);

    ReserveDescriptor();
    const char* Failed = nullptr;
    int Handle = BoundSocket(Local, Failed);
    // "::" on a machine without IPv6 serves IPv4 alone.
    if (Handle < 0 && FAddr == "::" && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
        ToSocketAddress("0.0.0.0", FPort, Local);
        Handle = BoundSocket(Local, Failed);
    }
    if (Handle < 0) RaiseSocketError(Failed, errno);
    if (::listen(Handle, ListenBacklog) != 0) {
        const int Code = errno;
        ::close(Handle);
        RaiseSocketError("listen", Code);
    }
    AttachHandle(Handle, wsBound);
    ChangeState(wsListening);
    SetReadNotify(true);
}

TSocketHandle TCustomWSocket::Accept() {
    if (FState != wsListening) throw ESocketException("accept: socket is not listening");
    int& Reserve = ReserveDescriptor();
    const int Handle = ::accept4(FHSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (Handle >= 0) return Handle;
    const int Code = errno;
    if ((Code == EMFILE || Code == ENFILE) && Reserve >= 0) {
        ::close(Reserve);
        const int Dropped = ::accept4(FHSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (Dropped >= 0) ::close(Dropped);
        Reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    RaiseSocketError("accept", Code);
}

void TCustomWSocket::Connect() {
    if (FState != wsClosed && FState != wsInvalidState)
        throw ESocketException("Connect: Socket already in use");
    if (FPort.empty()) throw ESocketException("Connect: No Port Specified");
    if (FAddr.empty()) throw ESocketException("Connect: No IP Address Specified");
    TSockaddr Remote;
    if (const char* Failed = ToSocketAddress(FAddr, FPort, Remote))
        RaiseSocketError(Failed, EINVAL);

    const int Handle = ::socket(Remote.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Handle < 0) RaiseSocketError("socket", errno);
    const int One = 1;
    setsockopt(Handle, SOL_SOCKET, SO_KEEPALIVE, &One, sizeof One);
    setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    AttachHandle(Handle, wsConnecting);
    ApplyLinger();
    if (::connect(Handle, Remote.Raw(), Remote.Length) == 0 || errno == EINPROGRESS) {
        SetWriteNotify(true);
        return;
    }
    // Even an immediate refusal is reported later, as the outcome of the attempt.
    FPendingConnectError = errno;
    QCoreApplication::postEvent(this, new TGenerationEvent(ConnectDoneEventType, FGeneration));
}

void TCustomWSocket::FinishConnect(int Error) {
    if (FState != wsConnecting) return;
    if (Error == 0) {
        ChangeState(wsConnected);
        SetWriteNotify(false);
        SetReadNotify(true);
        Guarded([&] { TriggerSessionConnected(0); });
        return;
    }
    SetWriteNotify(false);
    const QPointer<TCustomWSocket> Alive(this);
    const unsigned Generation = FGeneration;
    Guarded([&] { TriggerSessionConnected(static_cast<std::uint16_t>(Error)); });
    if (Alive && Generation == FGeneration) InternalClose(0, true);
}

// ---------------------------------------------------------------- close

void TCustomWSocket::InternalClose(std::uint16_t Error, bool FireClosed) {
    if (FHSocket == INVALID_SOCKET) return;
    const TSocketHandle Handle = FHSocket;
    const bool WasConnected = FState == wsConnected;
    FHSocket = INVALID_SOCKET;
    ++FGeneration;
    WaitForOffload();
    // Before the handle closes: a new socket may get the same number at once.
    TReadiness::OfThisThread().Forget(std::move(FWatch));
    FWantRead = FWantWrite = false;
    FSendQueue.clear();
    FSendOffset = 0;
    FFileLeft = 0;
    CloseSplicePipe();
    // The peer learns that nothing was cut off: close_notify before the end of the stream.
    if (FTls && WasConnected && !FSendEnded) FTls->Shutdown();
    FTls.reset();
    FClearLeft = 0;
    if (WasConnected && !FSendEnded) ::shutdown(Handle, SHUT_WR);
    FSendEnded = false;
    ::close(Handle);
    ChangeState(wsClosed);
    if (FireClosed && !FDestroying) {
        try {
            TriggerSessionClosed(Error);
        } catch (...) {
            // the socket is closed already; nothing is left to abort
        }
    }
}

void TCustomWSocket::Close() {
    InternalClose(0, true);
}

void TCustomWSocket::Abort() {
    InternalClose(0, true);
}

void TCustomWSocket::ShutDown(TSocketShutdown How) {
    if (FHSocket == INVALID_SOCKET) return;
    ::shutdown(FHSocket, How == wsShutdownReceive ? SHUT_RD
                         : How == wsShutdownSend  ? SHUT_WR
                                                  : SHUT_RDWR);
}

void TCustomWSocket::EndSending() {
    if (FState != wsConnected || FSendEnded) return;
    if (FTls) FTls->Shutdown();
    ::shutdown(FHSocket, SHUT_WR);
    FSendEnded = true;
    FReadPaused = false;
    SetReadNotify(true);
}

void TCustomWSocket::DropInput() {
    char Discard[4096];
    for (int Round = 0; Round < MaxReadsPerReport; ++Round) {
        const ssize_t Got = ::recv(FHSocket, Discard, sizeof Discard, 0);
        if (Got > 0) continue;
        if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        InternalClose(Got == 0 ? 0 : static_cast<std::uint16_t>(errno), true);
        return;
    }
}

// ---------------------------------------------------------------- sending

int TCustomWSocket::Send(const void* Data, int Len) {
    if (FState != wsConnected || FSendEnded || Len < 0) return -1;
    if (Len == 0) return 0;
    const char* Bytes = static_cast<const char*>(Data);
    if (!AllSent()) {
        FSendQueue.append(Bytes, static_cast<std::size_t>(Len));
        return Len;
    }
    FSendQueue.clear();
    FSendOffset = 0;
    if (FPool && (!FTls || FTls->Open())) {
        FSendQueue.assign(Bytes, static_cast<std::size_t>(Len));
        // While a worker reads the TLS connection, this goes when it reports.
        if (!FReading) OffloadSendQueue();
        return Len;
    }
    // During the handshake the bytes wait for it.
    const long Sent = FTls && !FTls->Open() ? (errno = EAGAIN, -1)
                                            : WriteOut(Bytes, static_cast<std::size_t>(Len));
    if (Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        InternalClose(static_cast<std::uint16_t>(errno), true);
        return -1;
    }
    const int Taken = Sent < 0 ? 0 : static_cast<int>(Sent);
    if (Taken == Len) {
        PostDataSent();
        return Len;
    }
    FSendQueue.assign(Bytes + Taken, static_cast<std::size_t>(Len - Taken));
    if (!FTls || FTls->Open()) SetWriteNotify(true);
    return Len;
}

long TCustomWSocket::WriteOut(const char* Bytes, std::size_t Size) {
    if (!FTls) return ::send(FHSocket, Bytes, Size, MSG_NOSIGNAL);
    TTlsWait Wait = TTlsWait::Nothing;
    try {
        const long Sent = FTls->Write(Bytes, Size, Wait);
        if (Sent < 0) errno = EAGAIN; // a write that waits for reading waits for the peer too
        return Sent;
    } catch (const ETlsError&) {
        errno = EPROTO;
        return -1;
    }
}

long TCustomWSocket::SendFilePart(int File, std::size_t Size) {
    if (!FTls) return ::sendfile(FHSocket, File, nullptr, Size);
    // Only when the kernel encrypts: SSL_sendfile takes the offset, ours is the file's own.
    const off_t Offset = ::lseek(File, 0, SEEK_CUR);
    if (Offset < 0) return -1;
    TTlsWait Wait = TTlsWait::Nothing;
    try {
        const long Sent = FTls->SendFile(File, static_cast<long>(Offset), Size, Wait);
        if (Sent < 0) {
            errno = EAGAIN;
            return -1;
        }
        ::lseek(File, Offset + Sent, SEEK_SET);
        return Sent;
    } catch (const ETlsError&) {
        errno = EPROTO;
        return -1;
    }
}

int TCustomWSocket::SendFile(int FileHandle, int Len) {
    if (FState != wsConnected || Len < 0) return -1;
    if (Len == 0 || !AllSent()) return 0;
    // Under TLS a file goes out without a buffer of the caller's only where the kernel
    // encrypts it, or where a worker reads and encrypts it.
    const bool WorkerSends = FPool && (!FTls || (FTls->Open() && !FTls->KernelSends()));
    if (FTls && !FTls->KernelSends() && !WorkerSends) return 0;
    if (FSendFileRefused) {
        FSendFileRefused = false;
        return 0;
    }
    if (WorkerSends) {
        FOffload = std::make_shared<TOffload>();
        FOffload->File = FileHandle;
        FOffload->FileLeft = static_cast<std::size_t>(Len);
        // A worker that reads the TLS connection starts it when it reports.
        if (!FReading) StartOffload();
        return Len;
    }
    const long Sent = SendFilePart(FileHandle, static_cast<std::size_t>(Len));
    if (Sent == 0) return 0;
    if (Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (IsFileSideError(errno)) return 0;
        InternalClose(static_cast<std::uint16_t>(errno), true);
        return -1;
    }
    const int Taken = Sent < 0 ? 0 : static_cast<int>(Sent);
    // A file block is reported through a posted event, also when its rest goes out later: Qt's
    // own event loop (headless) then serves the sockets that became ready meanwhile before the
    // handler sends the next block, not after it.
    if (Taken == Len) {
        PostDataSent();
        return Len;
    }
    FFileHandle = FileHandle;
    FFileLeft = static_cast<std::size_t>(Len - Taken);
    SetWriteNotify(true);
    return Len;
}

void TCustomWSocket::StartOffload() {
    FOffload->Handle = FHSocket;
    FOffload->Tls = FTls.get();
    FOffloadRunning = true;
    SetWriteNotify(false);
    // Reading waits for the worker: TLS reads would race its writes, and the peer's reset is
    // its error to report (the next read would only see the end of the stream).
    SetReadNotify(false);
    RunOnPool([Job = FOffload] { Job->Run(); }, &TCustomWSocket::FinishOffload);
}

void TCustomWSocket::RunOnPool(std::function<void()> Work, void (TCustomWSocket::*Finish)()) {
    // A close in between forgets the report (WaitForOffload), and a new handle changes the
    // generation.
    FPool->Run(this, std::move(Work), [this, Finish, Generation = FGeneration] {
        if (Generation == FGeneration) (this->*Finish)();
    });
}

void TCustomWSocket::FinishOffload() {
    FOffloadRunning = false;
    if (FOffload->Error != 0) {
        InternalClose(static_cast<std::uint16_t>(FOffload->Error), true);
        return;
    }
    if (FOffload->Waits && FOffload->Left()) {
        ResumeReading();
        SetWriteNotify(true);
        return;
    }
    FSendFileRefused = FOffload->FileRefused && FOffload->Bytes.empty();
    FOffload.reset();
    // What was sent meanwhile goes the same way.
    if (OffloadSendQueue()) return;
    const unsigned Generation = FGeneration;
    Guarded([&] { TriggerDataSent(0); });
    // The handler mostly hands the next block over at once: reading resumes only when it did
    // not, which spares the registry two changes for every block.
    if (Generation == FGeneration && FState == wsConnected && !FOffloadRunning) ResumeReading();
}

void TCustomWSocket::ResumeReading() {
    SetReadNotify(!FReadPaused);
    if (FTls && !FReadPaused && FTls->Pending()) PostReadAgain();
}

bool TCustomWSocket::OffloadSendQueue() {
    if (FSendOffset == FSendQueue.size()) return false;
    FOffload = std::make_shared<TOffload>();
    FOffload->Bytes = std::move(FSendQueue);
    FOffload->Offset = FSendOffset;
    FSendQueue.clear();
    FSendOffset = 0;
    StartOffload();
    return true;
}

void TCustomWSocket::WaitForOffload() {
    if (FOffloadRunning || FReceiving || FReading) FPool->Forget(this);
    FOffloadRunning = false;
    FOffload.reset();
    FReceiving.reset();
    FReceiveFileFailed = false;
    FReading.reset();
    FIntoFile = false;
    FReadAhead.clear();
    FReadAheadOffset = 0;
    FReadAheadEnded = false;
    FReadAheadError = 0;
}

void TCustomWSocket::StartReadAhead() {
    SetReadNotify(false);
    FReading = std::make_shared<TTlsReadAhead>();
    FReading->Tls = FTls.get();
    FReading->Size = ReadAheadSize;
    RunOnPool([Job = FReading] { Job->Run(); }, &TCustomWSocket::FinishReadAhead);
}

void TCustomWSocket::FinishReadAhead() {
    const std::shared_ptr<TTlsReadAhead> Job = std::move(FReading);
    FReadAhead = std::move(Job->Bytes);
    FReadAheadOffset = 0;
    FReadAheadEnded = Job->Ended;
    FReadAheadError = Job->Error;
    if (Job->WaitsForWrite) {
        FTlsReadWaitsForWrite = true;
        SetWriteNotify(true);
    }
    if (FOffload && !FOffloadRunning)
        StartOffload();
    else if (!FOffload)
        OffloadSendQueue();
    if (!FOffloadRunning) SetReadNotify(!FReadPaused);
    // Nothing whole arrived yet: the next readiness starts the next read.
    if (FReadAhead.empty() && !FReadAheadEnded && FReadAheadError == 0) return;
    if (!FOffloadRunning) HandleReadReady();
}

int TCustomWSocket::StartReceiveIntoFile(int FileHandle, int Len, bool& FileFailed) {
    // The file failed in the block before: its caller learns it now.
    if (FReceiveFileFailed) {
        FReceiveFileFailed = false;
        FileFailed = true;
        return 0;
    }
    // The read loop ends here; the worker's report brings the next turn.
    FDrained = true;
    if (FReceiving) return -1;
    FReceiving = std::make_shared<TFileReceive>();
    FReceiving->Handle = FHSocket;
    FReceiving->PipeIn = FSplicePipe[0];
    FReceiving->PipeOut = FSplicePipe[1];
    FReceiving->File = FileHandle;
    FReceiving->Len = static_cast<std::size_t>(Len);
    if (FTls) {
        // What a read-ahead decrypted and nobody took yet goes first.
        FIntoFile = true;
        FReceiving->Tls = FTls.get();
        FReceiving->Buffer = std::move(FReadAhead);
        FReceiving->Buffer.erase(0, FReadAheadOffset);
        FReceiving->Ready = FReceiving->Buffer.size();
        FReadAhead.clear();
        FReadAheadOffset = 0;
        // The end was found already: only the rest is written, then the close follows.
        FReceiving->ReadMore = !FReadAheadEnded && FReadAheadError == 0;
        FReceiving->Ended = FReadAheadEnded;
        FReceiving->Error = FReadAheadError;
        FReadAheadEnded = false;
        FReadAheadError = 0;
    }
    SetReadNotify(false);
    RunOnPool([Job = FReceiving] { Job->Run(); }, &TCustomWSocket::FinishReceiveIntoFile);
    return 0;
}

void TCustomWSocket::FinishReceiveIntoFile() {
    const std::shared_ptr<TFileReceive> Job = std::move(FReceiving);
    FBytesIntoFiles += static_cast<std::int64_t>(Job->Written);
    if (Job->FileFailed) {
        // The bytes the file did not take must not reach it later.
        CloseSplicePipe();
        FReceiveFileFailed = true;
        const unsigned Generation = FGeneration;
        Guarded([&] { TriggerDataAvailable(0); });
        if (Generation != FGeneration || FState != wsConnected) return;
    }
    if (Job->Ended || Job->Error != 0) {
        FPeerClosed = Job->Ended;
        InternalClose(static_cast<std::uint16_t>(Job->Error), true);
        return;
    }
    FReadAhead = std::move(Job->Buffer); // its storage serves the next read
    FReadAhead.clear();
    if (Job->WaitsForWrite) {
        FTlsReadWaitsForWrite = true;
        SetWriteNotify(true);
    }
    if (FTls && !FOffload) OffloadSendQueue();
    if (FOffloadRunning) return;
    ResumeReading();
}

void TCustomWSocket::PostDataSent() {
    // Nobody listens: no event, and no wake-up of the event loop for it.
    if (!OnDataSent) return;
    QCoreApplication::postEvent(this, new TGenerationEvent(DataSentEventType, FGeneration));
}

bool TCustomWSocket::FlushSendQueue() {
    // A file part is only ever queued on an empty queue, so it goes first.
    while (FFileLeft > 0) {
        const long Sent = SendFilePart(FFileHandle, FFileLeft);
        if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (Sent < 0 && !IsFileSideError(errno)) {
            InternalClose(static_cast<std::uint16_t>(errno), true);
            return false;
        }
        // The file ended early or failed: what was not sent stays at the file's offset, where
        // the next read of the file finds it, or its error.
        if (Sent <= 0)
            FFileLeft = 0;
        else
            FFileLeft -= static_cast<std::size_t>(Sent);
    }
    while (FSendOffset < FSendQueue.size()) {
        const bool Clear = FClearLeft > 0;
        // What came after the start of TLS waits for the handshake.
        if (FTls && !Clear && !FTls->Open()) return true;
        const std::size_t Size = Clear ? FClearLeft : FSendQueue.size() - FSendOffset;
        const long Sent =
            Clear ? ::send(FHSocket, FSendQueue.data() + FSendOffset, Size, MSG_NOSIGNAL)
                  : WriteOut(FSendQueue.data() + FSendOffset, Size);
        if (Sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            InternalClose(static_cast<std::uint16_t>(errno), true);
            return false;
        }
        FSendOffset += static_cast<std::size_t>(Sent);
        if (Clear) {
            FClearLeft -= static_cast<std::size_t>(Sent);
            if (FClearLeft == 0) ContinueHandshake();
            if (FState != wsConnected) return false;
        }
    }
    FSendQueue.clear();
    FSendOffset = 0;
    return true;
}

void TCustomWSocket::HandleWriteReady() {
    if (FState == wsConnecting) {
        int Error = 0;
        socklen_t Size = sizeof Error;
        getsockopt(FHSocket, SOL_SOCKET, SO_ERROR, &Error, &Size);
        FinishConnect(Error);
        return;
    }
    if (FState != wsConnected) return;
    if (FTls && !FTls->Open() && FClearLeft == 0) {
        ContinueHandshake();
        return;
    }
    if (FOffload) {
        // A worker reading the TLS connection starts it when it reports.
        if (!FOffloadRunning && !FReading) StartOffload();
        return;
    }
    if (FTlsReadWaitsForWrite) {
        FTlsReadWaitsForWrite = false;
        PostReadAgain();
    }
    const bool FilePart = FFileLeft > 0;
    if (!FlushSendQueue()) return;
    if (!AllSent()) return;
    // A handshake that waits for the clear bytes still needs write readiness for its own.
    if (FTls && !FTls->Open()) return;
    SetWriteNotify(false);
    if (FilePart)
        PostDataSent();
    else
        Guarded([&] { TriggerDataSent(0); });
}

bool TCustomWSocket::event(QEvent* Event) {
    if (Event->type() == DataSentEventType) {
        const auto* Posted = static_cast<TGenerationEvent*>(Event);
        if (Posted->Generation == FGeneration && FState == wsConnected && AllSent())
            Guarded([&] { TriggerDataSent(0); });
        return true;
    }
    if (Event->type() == ReadAgainEventType) {
        const auto* Posted = static_cast<TGenerationEvent*>(Event);
        if (Posted->Generation == FGeneration) HandleReadReady();
        return true;
    }
    if (Event->type() == ConnectDoneEventType) {
        const auto* Posted = static_cast<TGenerationEvent*>(Event);
        if (Posted->Generation == FGeneration) FinishConnect(FPendingConnectError);
        return true;
    }
    return QObject::event(Event);
}

// ---------------------------------------------------------------- receiving

int TCustomWSocket::Receive(void* Buffer, int Len) {
    FReceiveCalled = true;
    FIntoFile = false;
    if (FHSocket == INVALID_SOCKET || Len <= 0) return -1;
    if (FTls) return ReceiveTls(static_cast<char*>(Buffer), static_cast<std::size_t>(Len));
    const ssize_t Got = ::recv(FHSocket, Buffer, static_cast<std::size_t>(Len), 0);
    if (Got <= 0) return NothingReceived(Got);
    // A short read emptied the socket: the next bytes are reported by the notifier, which
    // saves a read that would only say "nothing yet".
    if (Got < Len) FDrained = true;
    return static_cast<int>(Got);
}

int TCustomWSocket::ReceiveTls(char* Buffer, std::size_t Size) {
    if (!FTls->Open()) {
        FDrained = true;
        return -1;
    }
    if (FPool) {
        // What a worker decrypted; the end of the stream or an error after the last of it.
        const std::size_t Left = FReadAhead.size() - FReadAheadOffset;
        if (Left > 0) {
            const std::size_t Part = std::min(Size, Left);
            std::memcpy(Buffer, FReadAhead.data() + FReadAheadOffset, Part);
            FReadAheadOffset += Part;
            if (FReadAheadOffset == FReadAhead.size() && !FReadAheadEnded && FReadAheadError == 0)
                FDrained = true;
            return static_cast<int>(Part);
        }
        FDrained = true;
        if (FReadAheadError != 0) FReadError = FReadAheadError;
        if (FReadAheadEnded) FPeerClosed = true;
        return FReadAheadEnded ? 0 : -1;
    }
    // Record after record while they fit: one data handler call for many of them.
    std::size_t Got = 0;
    while (Got < Size) {
        TTlsWait Wait = TTlsWait::Nothing;
        long Part = 0;
        try {
            Part = FTls->Read(Buffer + Got, Size - Got, Wait);
        } catch (const ETlsError&) {
            FReadError = EPROTO;
            break;
        }
        if (Part > 0) {
            Got += static_cast<std::size_t>(Part);
            continue;
        }
        if (Part == 0) {
            if (Got == 0) FPeerClosed = true;
        } else {
            FDrained = true;
            if (Wait == TTlsWait::Write) {
                FTlsReadWaitsForWrite = true;
                SetWriteNotify(true);
            }
        }
        break;
    }
    if (Got == 0 && !FPeerClosed) return -1;
    return static_cast<int>(Got);
}

int TCustomWSocket::NothingReceived(long Result) {
    if (Result == 0) {
        FPeerClosed = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        FDrained = true;
    else if (errno != EINTR)
        FReadError = errno;
    return -1;
}

int TCustomWSocket::ReceiveIntoFile(int FileHandle, int Len, bool& FileFailed) {
    FReceiveCalled = true;
    FileFailed = false;
    if (FHSocket == INVALID_SOCKET || Len <= 0) return -1;
    // Encrypted bytes reach a file only through a worker that decrypts them; without one,
    // callers read them with Receive.
    if (FTls) {
        if (!FPool || !FTls->Open()) {
            FReadError = EOPNOTSUPP;
            return -1;
        }
        return StartReceiveIntoFile(FileHandle, Len, FileFailed);
    }
    if (FSplicePipe[0] < 0) {
        if (pipe2(FSplicePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            FSplicePipe[0] = FSplicePipe[1] = -1;
            FReadError = errno;
            return -1;
        }
        // A pipe as large as the block takes a block in one move; the default is 64 KiB.
        fcntl(FSplicePipe[1], F_SETPIPE_SZ, Len);
    }
    if (FPool) return StartReceiveIntoFile(FileHandle, Len, FileFailed);
    const ssize_t Got = splice(FHSocket, nullptr, FSplicePipe[1], nullptr,
                               static_cast<std::size_t>(Len), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (Got <= 0) return NothingReceived(Got);
    if (Got < Len) FDrained = true;
    std::size_t Left = static_cast<std::size_t>(Got);
    while (Left > 0) {
        const ssize_t Put =
            splice(FSplicePipe[0], nullptr, FileHandle, nullptr, Left, SPLICE_F_MOVE);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) {
            FileFailed = true;
            // The bytes the file did not take must not reach it later.
            CloseSplicePipe();
            break;
        }
        Left -= static_cast<std::size_t>(Put);
        FBytesIntoFiles += Put;
    }
    return static_cast<int>(Got);
}

void TCustomWSocket::CloseSplicePipe() {
    for (int& End : FSplicePipe) {
        if (End >= 0) ::close(End);
        End = -1;
    }
}

void TCustomWSocket::PauseReceiving() {
    FReadPaused = true;
}

void TCustomWSocket::SetNoDelay(bool Enabled) {
    if (FHSocket == INVALID_SOCKET) return;
    const int Value = Enabled ? 1 : 0;
    setsockopt(FHSocket, IPPROTO_TCP, TCP_NODELAY, &Value, sizeof Value);
}

void TCustomWSocket::ResumeReceiving() {
    if (!FReadPaused) return;
    FReadPaused = false;
    if (FState != wsConnected) return;
    SetReadNotify(true);
    if (FTls && FTls->Open() && FTls->Pending()) PostReadAgain();
}

void TCustomWSocket::PostReadAgain() {
    QCoreApplication::postEvent(this, new TGenerationEvent(ReadAgainEventType, FGeneration));
}

// ---------------------------------------------------------------- TLS

void TCustomWSocket::StartTls(TTlsContext& Context, bool Control) {
    if (FState != wsConnected || FTls) throw ESocketException("StartTls: socket not ready");
    try {
        FTls = std::make_unique<TTlsConnection>(Context, FHSocket, Control);
    } catch (const ETlsError& E) {
        throw ESocketException(E.Message());
    }
    // What was queued before (the reply that allowed TLS) still goes out in clear; the client's
    // first TLS bytes wait in the system until then. The handshake itself runs from the loop,
    // so OnTlsReady never fires inside this call, not even when a slow turn of ours lets the
    // client finish its part first: the caller is still in the command that asked for TLS.
    FClearLeft = QueuedBytes();
    SetReadNotify(FClearLeft == 0);
    SetWriteNotify(FClearLeft > 0);
}

void TCustomWSocket::ContinueHandshake() {
    TTlsWait Wait = TTlsWait::Nothing;
    bool Done = false;
    try {
        Done = FTls->Handshake(Wait);
    } catch (const ETlsError&) {
        InternalClose(EPROTO, true);
        return;
    }
    if (!Done) {
        SetReadNotify(Wait == TTlsWait::Read);
        SetWriteNotify(Wait == TTlsWait::Write);
        return;
    }
    SetWriteNotify(!AllSent());
    SetReadNotify(!FReadPaused);
    const QPointer<TCustomWSocket> Alive(this);
    const unsigned Generation = FGeneration;
    Guarded([&] { TriggerTlsReady(0); });
    if (!Alive || Generation != FGeneration || FState != wsConnected) return;
    // Bytes that came with the end of the handshake are already inside TLS.
    if (!FReadPaused && FTls->Pending()) PostReadAgain();
}

bool TCustomWSocket::TlsOpen() const {
    return FTls && FTls->Open();
}

std::string TCustomWSocket::TlsDescription() const {
    return TlsOpen() ? FTls->Description() : std::string();
}

void TCustomWSocket::TlsMarkTickets(const std::array<unsigned char, 16>& Mark) {
    if (TlsOpen()) FTls->MarkTickets(Mark);
}

bool TCustomWSocket::TlsResumes(const TCustomWSocket& Control) const {
    return TlsOpen() && Control.TlsOpen() && FTls->Resumes(*Control.FTls);
}

void TCustomWSocket::HandleReadReady() {
    // A worker has the connection; its report turns reading back on.
    if (FOffloadRunning || FReading || FReceiving) return;
    if (FState == wsListening) {
        Guarded([&] { TriggerSessionAvailable(0); });
        return;
    }
    if (FState != wsConnected) return;
    if (FSendEnded) {
        DropInput();
        return;
    }
    if (FTls && !FTls->Open()) {
        if (FClearLeft == 0) ContinueHandshake();
        return;
    }
    const QPointer<TCustomWSocket> Alive(this);
    const unsigned Generation = FGeneration;
    // Protected data is decrypted on a worker first, unless something of it waits here or the
    // handler has it decrypted into a file.
    if (FPool && FTls && !FIntoFile && !FReadPaused && FReadAheadOffset == FReadAhead.size() &&
        !FReadAheadEnded && FReadAheadError == 0) {
        // A send that waits for the socket has the TLS connection first; reading resumes
        // when it is done.
        if (FOffload)
            SetReadNotify(false);
        else if (!FReading)
            StartReadAhead();
        return;
    }
    if (FReadPaused) {
        char Probe;
        const ssize_t Got = ::recv(FHSocket, &Probe, 1, MSG_PEEK);
        if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            InternalClose(Got == 0 ? 0 : static_cast<std::uint16_t>(errno), true);
        else if (Got > 0)
            SetReadNotify(false); // wait for ResumeReceiving
        return;
    }
    for (int Round = 0; Round < MaxReadsPerReport; ++Round) {
        FReceiveCalled = FDrained = false;
        bool Handled = false;
        if (!Guarded([&] { Handled = TriggerDataAvailable(0); })) return;
        if (!Alive || Generation != FGeneration || FState != wsConnected) return;
        if (!Handled) {
            char Discard[4096];
            Receive(Discard, sizeof Discard);
        }
        if (FPeerClosed || FReadError != 0) {
            InternalClose(static_cast<std::uint16_t>(FReadError), true);
            return;
        }
        if (!FReceiveCalled || FDrained || FReadPaused) return;
    }
    // The loop's turn is over; what TLS holds already is read on the next one.
    if (FTls && FTls->Pending()) PostReadAgain();
}

// ---------------------------------------------------------------- addresses

std::string TCustomWSocket::GetPeerAddr() {
    return PeerAddrOfHandle(FHSocket);
}

TSocketAddress TCustomWSocket::GetSockName() {
    sockaddr_storage Local{};
    socklen_t Size = sizeof Local;
    if (FHSocket == INVALID_SOCKET)
        throw ESocketException("Error " + std::to_string(EBADF) + " in function getsockname\r\n" +
                               std::strerror(EBADF));
    if (::getsockname(FHSocket, reinterpret_cast<sockaddr*>(&Local), &Size) != 0)
        RaiseSocketError("getsockname", errno);
    return FromSocketAddress(Local);
}

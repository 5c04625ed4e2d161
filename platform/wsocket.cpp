#include "platform/wsocket.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A send that drained at once reports data-sent through the event loop, never from inside Send.
const QEvent::Type DataSentEventType = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type ConnectDoneEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class TGenerationEvent : public QEvent {
public:
    TGenerationEvent(QEvent::Type Kind, unsigned Generation)
        : QEvent(Kind), Generation(Generation) {}
    const unsigned Generation;
};

// Reports readiness straight to its handler instead of through a signal: no connection to keep
// per socket, and no signal emission on every report.
class TReadinessNotifier final : public QSocketNotifier {
public:
    TReadinessNotifier(TSocketHandle Handle, Type Kind, QObject* Parent,
                       std::function<void()> OnReady)
        : QSocketNotifier(Handle, Kind, Parent), FOnReady(std::move(OnReady)) {}

protected:
    bool event(QEvent* Event) override {
        if (Event->type() != QEvent::SockAct && Event->type() != QEvent::SockClose)
            return QSocketNotifier::event(Event);
        FOnReady();
        return true;
    }

private:
    const std::function<void()> FOnReady;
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

bool ParseIPv4(const std::string& Text, in_addr& Out) {
    if (Text == "localhost") {
        Out.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    return inet_pton(AF_INET, Text.c_str(), &Out) == 1;
}

// Addr and Port as a socket address; nullptr, or the name of the lookup that failed.
const char* ToSocketAddress(const std::string& Addr, const std::string& Port, sockaddr_in& Out) {
    const int PortNumber = TCustomWSocket::ResolvePort(Port);
    if (PortNumber < 0) return "getservbyname";
    Out = sockaddr_in{};
    Out.sin_family = AF_INET;
    Out.sin_port = htons(static_cast<std::uint16_t>(PortNumber));
    return ParseIPv4(Addr, Out.sin_addr) ? nullptr : "inet_addr";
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

std::string DottedText(const in_addr& Address) {
    char Text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &Address, Text, sizeof Text);
    return Text;
}

} // namespace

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

int TCustomWSocket::ResolvePort(const std::string& Port) {
    if (Port.empty() || Port.size() > 5) return -1;
    int Value = 0;
    for (char C : Port) {
        if (C < '0' || C > '9') return -1;
        Value = Value * 10 + (C - '0');
    }
    return Value <= 65535 ? Value : -1;
}

void TCustomWSocket::RaiseSocketError(const std::string& Operation, int Code) {
    throw ESocketException("Error " + std::to_string(Code) + " in function " + Operation + "\r\n" +
                           std::strerror(Code));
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

// ---------------------------------------------------------------- handles and notifiers

void TCustomWSocket::SetReadNotify(bool Enabled) {
    if (Enabled && !FReadNotifier && FHSocket != INVALID_SOCKET)
        FReadNotifier = new TReadinessNotifier(FHSocket, QSocketNotifier::Read, this,
                                               [this] { HandleReadReady(); });
    if (FReadNotifier) FReadNotifier->setEnabled(Enabled);
}

void TCustomWSocket::SetWriteNotify(bool Enabled) {
    if (Enabled && !FWriteNotifier && FHSocket != INVALID_SOCKET)
        FWriteNotifier = new TReadinessNotifier(FHSocket, QSocketNotifier::Write, this,
                                                [this] { HandleWriteReady(); });
    if (FWriteNotifier) FWriteNotifier->setEnabled(Enabled);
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
    sockaddr_in Local{};
    if (const char* Failed = ToSocketAddress(FAddr, FPort, Local)) RaiseSocketError(Failed, EINVAL);

    ReserveDescriptor();
    const int Handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Handle < 0) RaiseSocketError("socket", errno);
    const int One = 1;
    setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (::bind(Handle, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0) {
        const int Code = errno;
        ::close(Handle);
        RaiseSocketError("bind", Code);
    }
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
    sockaddr_in Remote{};
    if (const char* Failed = ToSocketAddress(FAddr, FPort, Remote))
        RaiseSocketError(Failed, EINVAL);

    const int Handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Handle < 0) RaiseSocketError("socket", errno);
    const int One = 1;
    setsockopt(Handle, SOL_SOCKET, SO_KEEPALIVE, &One, sizeof One);
    setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    const int LocalPortNumber = ResolvePort(LocalPort);
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    Local.sin_port = htons(static_cast<std::uint16_t>(LocalPortNumber > 0 ? LocalPortNumber : 0));
    if ((LocalPortNumber > 0 || LocalAddr != "0.0.0.0") && ParseIPv4(LocalAddr, Local.sin_addr) &&
        ::bind(Handle, reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0) {
        const int Code = errno;
        ::close(Handle);
        RaiseSocketError("bind", Code);
    }
    AttachHandle(Handle, wsConnecting);
    ApplyLinger();
    if (::connect(Handle, reinterpret_cast<sockaddr*>(&Remote), sizeof Remote) == 0 ||
        errno == EINPROGRESS) {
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
    for (QSocketNotifier** Notifier : {&FReadNotifier, &FWriteNotifier}) {
        if (!*Notifier) continue;
        (*Notifier)->setEnabled(false);
        // The notifier may be the one whose report is running right now; when the socket is
        // being destroyed, its children go with it.
        if (!FDestroying) (*Notifier)->deleteLater();
        *Notifier = nullptr;
    }
    FSendQueue.clear();
    FSendOffset = 0;
    FFileLeft = 0;
    CloseSplicePipe();
    if (WasConnected) ::shutdown(Handle, SHUT_WR);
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

// ---------------------------------------------------------------- sending

int TCustomWSocket::Send(const void* Data, int Len) {
    if (FState != wsConnected || Len < 0) return -1;
    if (Len == 0) return 0;
    const char* Bytes = static_cast<const char*>(Data);
    if (!AllSent()) {
        FSendQueue.append(Bytes, static_cast<std::size_t>(Len));
        return Len;
    }
    FSendQueue.clear();
    FSendOffset = 0;
    const ssize_t Sent = ::send(FHSocket, Bytes, static_cast<std::size_t>(Len), MSG_NOSIGNAL);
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
    SetWriteNotify(true);
    return Len;
}

int TCustomWSocket::SendFile(int FileHandle, int Len) {
    if (FState != wsConnected || Len < 0) return -1;
    if (Len == 0 || !AllSent()) return 0;
    const ssize_t Sent = ::sendfile(FHSocket, FileHandle, nullptr, static_cast<std::size_t>(Len));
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

void TCustomWSocket::PostDataSent() {
    // Nobody listens: no event, and no wake-up of the event loop for it.
    if (!OnDataSent) return;
    QCoreApplication::postEvent(this, new TGenerationEvent(DataSentEventType, FGeneration));
}

bool TCustomWSocket::FlushSendQueue() {
    // A file part is only ever queued on an empty queue, so it goes first.
    while (FFileLeft > 0) {
        const ssize_t Sent = ::sendfile(FHSocket, FFileHandle, nullptr, FFileLeft);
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
        const ssize_t Sent = ::send(FHSocket, FSendQueue.data() + FSendOffset,
                                    FSendQueue.size() - FSendOffset, MSG_NOSIGNAL);
        if (Sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            InternalClose(static_cast<std::uint16_t>(errno), true);
            return false;
        }
        FSendOffset += static_cast<std::size_t>(Sent);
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
    const bool FilePart = FFileLeft > 0;
    if (!FlushSendQueue()) return;
    if (!AllSent()) return;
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
    if (FHSocket == INVALID_SOCKET || Len <= 0) return -1;
    const ssize_t Got = ::recv(FHSocket, Buffer, static_cast<std::size_t>(Len), 0);
    if (Got <= 0) return NothingReceived(Got);
    // A short read emptied the socket: the next bytes are reported by the notifier, which
    // saves a read that would only say "nothing yet".
    if (Got < Len) FDrained = true;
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
    if (FSplicePipe[0] < 0) {
        if (pipe2(FSplicePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            FSplicePipe[0] = FSplicePipe[1] = -1;
            FReadError = errno;
            return -1;
        }
        // A pipe as large as the block takes a block in one move; the default is 64 KiB.
        fcntl(FSplicePipe[1], F_SETPIPE_SZ, Len);
    }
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

int TCustomWSocket::MaxListenBacklog() {
    return SOMAXCONN;
}

void TCustomWSocket::ResumeReceiving() {
    if (!FReadPaused) return;
    FReadPaused = false;
    if (FState == wsConnected) SetReadNotify(true);
}

void TCustomWSocket::HandleReadReady() {
    if (FState == wsListening) {
        Guarded([&] { TriggerSessionAvailable(0); });
        return;
    }
    if (FState != wsConnected) return;
    const QPointer<TCustomWSocket> Alive(this);
    const unsigned Generation = FGeneration;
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
}

// ---------------------------------------------------------------- addresses

std::string TCustomWSocket::PeerAddrOfHandle(TSocketHandle Handle) {
    sockaddr_in Peer{};
    socklen_t Size = sizeof Peer;
    if (Handle == INVALID_SOCKET ||
        ::getpeername(Handle, reinterpret_cast<sockaddr*>(&Peer), &Size) != 0)
        return "error";
    return DottedText(Peer.sin_addr);
}

void TCustomWSocket::CloseHandle(TSocketHandle Handle) {
    if (Handle != INVALID_SOCKET) ::close(Handle);
}

std::string TCustomWSocket::GetPeerAddr() {
    return PeerAddrOfHandle(FHSocket);
}

std::string TCustomWSocket::GetPeerPort() {
    sockaddr_in Peer{};
    socklen_t Size = sizeof Peer;
    if (FHSocket == INVALID_SOCKET ||
        ::getpeername(FHSocket, reinterpret_cast<sockaddr*>(&Peer), &Size) != 0)
        return "error";
    return std::to_string(ntohs(Peer.sin_port));
}

TSocketAddress TCustomWSocket::GetSockName() {
    sockaddr_in Local{};
    socklen_t Size = sizeof Local;
    if (FHSocket == INVALID_SOCKET)
        throw ESocketException("Error " + std::to_string(EBADF) + " in function getsockname\r\n" +
                               std::strerror(EBADF));
    if (::getsockname(FHSocket, reinterpret_cast<sockaddr*>(&Local), &Size) != 0)
        RaiseSocketError("getsockname", errno);
    TSocketAddress Result;
    std::memcpy(Result.Bytes.data(), &Local.sin_addr.s_addr, 4);
    Result.Port = ntohs(Local.sin_port);
    return Result;
}

std::string TCustomWSocket::GetXAddr() {
    const TSocketAddress Local = GetSockName();
    return std::to_string(Local.Bytes[0]) + "." + std::to_string(Local.Bytes[1]) + "." +
           std::to_string(Local.Bytes[2]) + "." + std::to_string(Local.Bytes[3]);
}

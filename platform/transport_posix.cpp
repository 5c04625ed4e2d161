// The transport on POSIX systems: BSD sockets, sendfile and splice (Linux), readiness through
// the thread's epoll set.
#include "platform/transport.h"

#include "platform/exception.h"
#include "platform/readiness.h"
#include "platform/socket_address.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SIGPIPE is ignored for the whole process, since sendfile has no counterpart to MSG_NOSIGNAL:
// writing to a connection the peer has closed would otherwise end the process instead of returning
// EPIPE. The static makes it happen once, however many transports are created.
void IgnoreSigPipeOnce() {
    static const bool Done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)Done;
}

[[noreturn]] void Raise(const std::string& Operation, int Code) {
    throw ESocketException("Error " + std::to_string(Code) + " in function " + Operation + "\r\n" +
                               std::strerror(Code),
                           Code);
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
    // Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    if (Local.Family() == AF_INET6) {
        const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Local.Storage);
        // Set either way, as the default is a system setting, and before bind, after which it can
        // no longer change.
        const int V6Only = IN6_IS_ADDR_UNSPECIFIED(&V6.sin6_addr) ? 0 : 1;
        setsockopt(Handle, IPPROTO_IPV6, IPV6_V6ONLY, &V6Only, sizeof V6Only);
    }
    if (::bind(Handle, Local.Raw(), Local.Length) != 0) {
        // Saved because close may overwrite errno, which Listen reads to choose the IPv4 fallback
        // and to word its exception.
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
    // One reserve serves every listener of the process. It is returned by reference so that Accept
    // can give it up and store its replacement.
    static int Reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return Reserve;
}

// Failures of sendfile that lie with the file, not with the connection.
bool IsFileSideError(int Code) {
    return Code == EINVAL || Code == ENOSYS || Code == EIO || Code == EOVERFLOW || Code == ESPIPE ||
           Code == EBADF || Code == EOPNOTSUPP;
}

bool WouldBlock(int Code) {
    return Code == EAGAIN || Code == EWOULDBLOCK;
}

// A call that got nothing: the end of the stream (0), a wait, or the connection's failure.
TIoResult Nothing(long Result, TIoStatus Wait) {
    // Tested before errno, which a call that returned 0 has not set. The sending calls pass only
    // negative results, so they never report End.
    if (Result == 0) return {0, TIoStatus::End};
    if (WouldBlock(errno)) return {0, Wait};
    return {0, TIoStatus::Failed, errno};
}

// What a receive call took: a short read emptied the socket, and the next bytes are reported
// by readiness, which saves a read that would only say "nothing yet".
TIoResult Took(std::size_t Count, std::size_t Size) {
    // For a buffer of 4096, 1000 bytes give WaitRead, while a full 4096 give Done, as more may be
    // waiting.
    return {Count, Count < Size ? TIoStatus::WaitRead : TIoStatus::Done};
}

// Owns one socket together with its readiness watch and splice pipe. Listen, Connect or Adopt
// supplies the handle, and Close takes all three down. Option setters do nothing while it is
// closed, and apart from the pacing rate a refused option goes unreported.
class TPosixTransport final : public TTransport {
public:
    explicit TPosixTransport(TEvents& Events) : FEvents(Events) { IgnoreSigPipeOnce(); }
    ~TPosixTransport() override { Close(); }

    TSocketHandle Handle() const override { return FHandle; }

    void Listen(const std::string& Addr, const std::string& Port, int Backlog) override {
        TSockaddr Local;
        if (const char* Failed = ToSocketAddress(Addr, Port, Local)) Raise(Failed, EINVAL);
        // Called for its effect alone: the reserve is opened now, while descriptors are still to
        // be had.
        ReserveDescriptor();
        const char* Failed = nullptr;
        int Handle = BoundSocket(Local, Failed);
        // "::" on a machine without IPv6 serves IPv4 alone.
        if (Handle < 0 && Addr == "::" && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
            ToSocketAddress("0.0.0.0", Port, Local);
            Handle = BoundSocket(Local, Failed);
        }
        if (Handle < 0) Raise(Failed, errno);
        if (::listen(Handle, Backlog) != 0) {
            const int Code = errno;
            ::close(Handle);
            Raise("listen", Code);
        }
        FHandle = Handle;
    }

    TSocketHandle Accept() override {
        int& Reserve = ReserveDescriptor();
        const int Handle = ::accept4(FHandle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (Handle >= 0) return Handle;
        const int Code = errno;
        // Closing the reserve frees one descriptor, the waiting connection takes it and is
        // dropped, and the reserve is opened again. The caller still gets the original error. If
        // the reopening fails, Reserve is -1 and later calls skip this step.
        if ((Code == EMFILE || Code == ENFILE) && Reserve >= 0) {
            ::close(Reserve);
            const int Dropped = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC);
            if (Dropped >= 0) ::close(Dropped);
            Reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        Raise("accept", Code);
    }

    int Connect(const std::string& Addr, const std::string& Port) override {
        TSockaddr Remote;
        if (const char* Failed = ToSocketAddress(Addr, Port, Remote)) Raise(Failed, EINVAL);
        const int Handle = ::socket(Remote.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (Handle < 0) Raise("socket", errno);
        const int One = 1;
        setsockopt(Handle, SOL_SOCKET, SO_KEEPALIVE, &One, sizeof One);
        setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
        // Stored before the attempt, so that Close also frees the socket of a connection that
        // failed at once.
        FHandle = Handle;
        // A connection made at once returns 0 as well, so the caller has one path: wait for
        // writability, then ask ConnectOutcome.
        if (::connect(Handle, Remote.Raw(), Remote.Length) == 0 || errno == EINPROGRESS) return 0;
        return errno;
    }

    int ConnectOutcome() override {
        int Error = 0;
        socklen_t Size = sizeof Error;
        // Reading SO_ERROR also clears it, so the outcome should be asked for once and kept; 0
        // means connected.
        getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &Error, &Size);
        return Error;
    }

    TSocketAddress LocalAddress() const override {
        if (FHandle == NoSocketHandle) Raise("getsockname", EBADF);
        sockaddr_storage Local{};
        socklen_t Size = sizeof Local;
        if (::getsockname(FHandle, reinterpret_cast<sockaddr*>(&Local), &Size) != 0)
            Raise("getsockname", errno);
        return FromSocketAddress(Local);
    }

    // Sets no flags: the handle must already be non-blocking, as those from Accept are. A handle
    // held before is not closed.
    void Adopt(TSocketHandle Handle) override { FHandle = Handle; }

    void Close() override {
        if (FHandle == NoSocketHandle) return;
        // Before the handle closes: a new socket may get the same number at once.
        TReadiness::OfThisThread().Forget(std::move(FWatch));
        // A handle adopted later starts without the interests of this one.
        FWantRead = FWantWrite = false;
        CloseSplicePipe();
        ::close(FHandle);
        FHandle = NoSocketHandle;
    }

    void Shutdown(TSocketShutdown How) override {
        if (FHandle == NoSocketHandle) return;
        ::shutdown(FHandle, How == wsShutdownReceive ? SHUT_RD
                            : How == wsShutdownSend  ? SHUT_WR
                                                     : SHUT_RDWR);
    }

    std::string PeerAddress() const override { return PeerAddressOf(FHandle); }

    void SetNoDelay(bool Enabled) override {
        if (FHandle == NoSocketHandle) return;
        const int Value = Enabled ? 1 : 0;
        setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &Value, sizeof Value);
    }

    // A rate of 0 becomes all ones, the kernel's value for no limit; 1000000 is passed on
    // unchanged.
    bool SetPacingRate(std::uint64_t BytesPerSecond) override {
        if (FHandle == NoSocketHandle) return false;
        // TCP paces a socket with a rate by itself, without a pacing queueing discipline.
        const unsigned long Rate = BytesPerSecond == 0 ? ~0UL : BytesPerSecond;
        return setsockopt(FHandle, SOL_SOCKET, SO_MAX_PACING_RATE, &Rate, sizeof Rate) == 0;
    }

    void SetLinger(bool Enabled, int Seconds) override {
        if (FHandle == NoSocketHandle) return;
        // Enabled with 0 seconds, close drops unsent data and resets the connection instead of
        // ending it in order.
        linger Value{};
        Value.l_onoff = Enabled ? 1 : 0;
        Value.l_linger = Seconds;
        setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &Value, sizeof Value);
    }

    void SetBufferSizes(int Send, int Receive) override {
        if (FHandle == NoSocketHandle) return;
        if (Send > 0) setsockopt(FHandle, SOL_SOCKET, SO_SNDBUF, &Send, sizeof Send);
        if (Receive > 0) setsockopt(FHandle, SOL_SOCKET, SO_RCVBUF, &Receive, sizeof Receive);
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
        // Polls the socket directly, so a worker needs no readiness registry of its own. An error
        // or hang-up also counts as more than 0: true means that a send will not wait, not that it
        // will succeed.
        pollfd Wait{FHandle, POLLOUT, 0};
        return ::poll(&Wait, 1, Milliseconds) > 0;
    }

    TIoResult Send(const char* Bytes, std::size_t Size) override {
        ssize_t Sent = 0;
        do
            Sent = ::send(FHandle, Bytes, Size, MSG_NOSIGNAL);
        while (Sent < 0 && errno == EINTR);
        if (Sent < 0) return Nothing(Sent, TIoStatus::WaitWrite);
        // A partial send is still Done; the caller offers the rest, and a full socket then answers
        // WaitWrite.
        return {static_cast<std::size_t>(Sent)};
    }

    TIoResult Receive(char* Buffer, std::size_t Size) override {
        ssize_t Got = 0;
        do
            Got = ::recv(FHandle, Buffer, Size, 0);
        while (Got < 0 && errno == EINTR);
        if (Got <= 0) return Nothing(Got, TIoStatus::WaitRead);
        return Took(static_cast<std::size_t>(Got), Size);
    }

    TIoResult SendFile(TFileHandle File, std::size_t Size) override {
        // The null offset makes sendfile read from the file's own offset and advance it.
        const ssize_t Sent = ::sendfile(FHandle, File, nullptr, Size);
        if (Sent > 0) return {static_cast<std::size_t>(Sent)};
        // Decided before Nothing is asked, which would take 0 for the peer's end and a file error
        // for a broken connection. Here 0 means that the file has no more bytes.
        if (Sent == 0 || IsFileSideError(errno)) return {0, TIoStatus::Refused};
        return Nothing(Sent, TIoStatus::WaitWrite);
    }

    bool SendsFiles() const override { return true; }

    TIoResult Peek() override {
        char Probe;
        ssize_t Got = 0;
        do
            Got = ::recv(FHandle, &Probe, 1, MSG_PEEK);
        while (Got < 0 && errno == EINTR);
        if (Got <= 0) return Nothing(Got, TIoStatus::WaitRead);
        return {1};
    }

    // Splice needs a pipe on one side, so bytes go from the socket to the pipe and from there to
    // the file. The pipe is kept between calls and is empty at the start of each, because the loop
    // either drains it or closes it.
    TIoResult ReceiveIntoFile(TFileHandle File, std::size_t Size, std::size_t& Stored) override {
        Stored = 0;
        if (FSplicePipe[0] < 0) {
            if (pipe2(FSplicePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
                // Keeps the pipe marked as not made, so the next call tries again.
                FSplicePipe[0] = FSplicePipe[1] = -1;
                return {0, TIoStatus::Failed, errno};
            }
            // A pipe as large as the block takes a block in one move; the default is 64 KiB.
            fcntl(FSplicePipe[1], F_SETPIPE_SZ, static_cast<int>(Size));
        }
        ssize_t Got = 0;
        do
            Got = splice(FHandle, nullptr, FSplicePipe[1], nullptr, Size,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        while (Got < 0 && errno == EINTR);
        // With the pipe empty beforehand, EAGAIN speaks of the socket, and waiting for readability
        // is right.
        if (Got <= 0) return Nothing(Got, TIoStatus::WaitRead);
        // The file may take the bytes in several parts. If 65536 arrived and it fails after 40000,
        // Stored is 40000 and the remaining 25536 go with the pipe.
        for (std::size_t Left = static_cast<std::size_t>(Got); Left > 0;) {
            const ssize_t Put = splice(FSplicePipe[0], nullptr, File, nullptr, Left, SPLICE_F_MOVE);
            if (Put < 0 && errno == EINTR) continue;
            if (Put <= 0) {
                // The bytes the file did not take must not reach it later.
                CloseSplicePipe();
                break;
            }
            Left -= static_cast<std::size_t>(Put);
            Stored += static_cast<std::size_t>(Put);
        }
        // Counts what left the socket, not what was stored; a smaller Stored is how the caller
        // learns that the file failed.
        return Took(static_cast<std::size_t>(Got), Size);
    }

    bool ReceivesIntoFiles() const override { return true; }

private:
    // Interest declared without a handle is only remembered, and takes effect at the next WantRead
    // or WantWrite after one is set. Once made, the watch stays registered with both interests off
    // until Close.
    void UpdateWatch() {
        if (!FWatch && (FWantRead || FWantWrite) && FHandle != NoSocketHandle)
            FWatch = std::make_unique<TReadiness::TWatch>(
                FHandle, [this] { FEvents.Readable(); }, [this] { FEvents.Writable(); });
        if (FWatch) TReadiness::OfThisThread().Want(*FWatch, FWantRead, FWantWrite);
    }

    void CloseSplicePipe() {
        for (int& End : FSplicePipe) {
            if (End >= 0) ::close(End);
            // The -1 prevents a second close of a number that may since belong to another
            // descriptor, and lets ReceiveIntoFile make a new pipe.
            End = -1;
        }
    }

    // Must outlive the watch, whose callbacks call it.
    TEvents& FEvents;
    TSocketHandle FHandle = NoSocketHandle;
    std::unique_ptr<TReadiness::TWatch> FWatch; // of FHandle, made at the first interest
    bool FWantRead = false;
    bool FWantWrite = false;
    // The kernel pipe ReceiveIntoFile moves bytes through; made at its first use.
    int FSplicePipe[2] = {-1, -1};
};

} // namespace

std::unique_ptr<TTransport> TTransport::Create(TEvents& Events) {
    return std::make_unique<TPosixTransport>(Events);
}

bool ESocketException::AddressInUse() const noexcept {
    return FCode == EADDRINUSE;
}

std::string TTransport::PeerAddressOf(TSocketHandle Handle) {
    sockaddr_storage Peer{};
    socklen_t Size = sizeof Peer;
    // A peer that is already gone makes getpeername fail too, so the address of a broken
    // connection also reads "error".
    if (Handle == NoSocketHandle ||
        ::getpeername(Handle, reinterpret_cast<sockaddr*>(&Peer), &Size) != 0)
        return "error";
    return FromSocketAddress(Peer).Host;
}

void TTransport::CloseHandle(TSocketHandle Handle) {
    if (Handle != NoSocketHandle) ::close(Handle);
}

int TTransport::SystemErrorNumber(int Code) {
    return Code;
}

int TTransport::MaxListenBacklog() {
    return SOMAXCONN;
}

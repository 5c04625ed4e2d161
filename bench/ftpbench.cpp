// The benchmark client: one FTP server on loopback, measured by a client that reads and writes
// with 1 MiB buffers. Prints one "name value" line per figure.
//
//   ftpbench [--tls] PORT USER PASSWORD FIGURE [ARG...]
//
// FIGURE: retr FILE [PID] | retr-discard FILE [PID] | stor SIZE_MIB NAME [PID] | list FOLDER/ |
//         nlst FOLDER/ | noop COUNT | noop-during-retr FILE |
//         burst CLIENTS | idle SESSIONS PID (PSS of PID and all its descendants) |
//         held SESSIONS NOOPS | par-retr CLIENTS FILE | par-stor CLIENTS SIZE_MIB PREFIX |
//         noop-during-par-retr CLIENTS FILE SECONDS |
//         probe (with --tls: what the server negotiates; exit status 3 when FEAT offers no
//         AUTH TLS)
// A transfer given the server's PID also tells the CPU time of PID and all its descendants per
// GiB moved.
// --tls: every figure over explicit FTPS (AUTH TLS, then PBSZ 0 and PROT P after the login),
// named with a leading "tls_". The client offers TLS 1.3 with TLS_AES_128_GCM_SHA256 alone (a
// server without TLS 1.3 gets ECDHE-RSA- or ECDHE-ECDSA-AES128-GCM-SHA256 of TLS 1.2), so that
// every server runs the same cipher. Data connections resume the control connection's session
// and end with close_notify both ways. No certificate is verified: the bench makes its own.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t Buffer = 1 << 20;
int Port = 0;
std::string User, Password;
bool Tls = false;
std::string Prefix; // of every figure's name: "tls_" over FTPS
SSL_CTX* TlsContext = nullptr;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point Since) {
    return std::chrono::duration<double>(Clock::now() - Since).count();
}

[[noreturn]] void Fail(const std::string& What) {
    throw std::runtime_error(What);
}

int ConnectTo(int ToPort) {
    const int S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<std::uint16_t>(ToPort));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (S < 0 || connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0)
        Fail("connect: " + std::string(std::strerror(errno)));
    return S;
}

// Why a TLS call that returned Result failed.
std::string TlsFailure(SSL* Ssl, int Result) {
    const int Kind = SSL_get_error(Ssl, Result);
    if (Kind == SSL_ERROR_ZERO_RETURN) return "closed by the server";
    const unsigned long Code = ERR_get_error();
    ERR_clear_error();
    if (Code == 0) return Kind == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : "closed";
    char Text[256];
    ERR_error_string_n(Code, Text, sizeof Text);
    return Text;
}

void SetBlocking(int Socket, bool Blocking) {
    const int Flags = fcntl(Socket, F_GETFL);
    fcntl(Socket, F_SETFL, Blocking ? Flags & ~O_NONBLOCK : Flags | O_NONBLOCK);
}

double CpuSeconds() {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
           static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

// A blocking control connection; Secure: over TLS from AUTH TLS on.
class TControl {
public:
    explicit TControl(bool Secure = Tls) : FSocket(ConnectTo(Port)) {
        const int One = 1;
        setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        Expect(Reply(), "220");
        if (Secure) StartTls();
    }
    ~TControl() {
        if (FSsl) {
            SSL_shutdown(FSsl);
            SSL_free(FSsl);
        }
        if (FSession) SSL_SESSION_free(FSession);
        close(FSocket);
    }
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    void StartTls() {
        Expect(Command("AUTH TLS"), "234");
        if (!FIn.empty()) Fail("the server sent more before the TLS handshake");
        FSsl = SSL_new(TlsContext);
        if (!FSsl) Fail("SSL_new failed");
        SSL_set_fd(FSsl, FSocket);
        SSL_set_app_data(FSsl, this);
        const int Result = SSL_connect(FSsl);
        if (Result != 1) Fail("TLS handshake: " + TlsFailure(FSsl, Result));
    }
    bool Secure() const { return FSsl != nullptr; }
    std::string Negotiated() const {
        return std::string(SSL_get_version(FSsl)) + " " +
               SSL_CIPHER_get_name(SSL_get_current_cipher(FSsl));
    }
    // The latest session ticket of this connection, for data connections to resume: with TLS
    // 1.3 tickets come after the handshake, with the first replies.
    SSL_SESSION* Session() const { return FSession ? FSession : SSL_get0_session(FSsl); }
    static int KeepSession(SSL* Ssl, SSL_SESSION* Session) {
        auto* Control = static_cast<TControl*>(SSL_get_app_data(Ssl));
        if (!Control) return 0; // a data connection's own tickets are not needed
        if (Control->FSession) SSL_SESSION_free(Control->FSession);
        Control->FSession = Session;
        return 1;
    }

    std::string Line() {
        for (;;) {
            const std::size_t Lf = FIn.find('\n');
            if (Lf != std::string::npos) {
                std::string L = FIn.substr(0, Lf);
                FIn.erase(0, Lf + 1);
                if (!L.empty() && L.back() == '\r') L.pop_back();
                return L;
            }
            char Chunk[4096];
            const ssize_t Got =
                FSsl ? SSL_read(FSsl, Chunk, sizeof Chunk) : recv(FSocket, Chunk, sizeof Chunk, 0);
            if (Got <= 0) Fail("control connection closed");
            FIn.append(Chunk, static_cast<std::size_t>(Got));
        }
    }
    // One reply; a multi-line reply counts as its last line. All gets every line.
    std::string Reply(std::vector<std::string>* All = nullptr) {
        std::string L = Line();
        if (All) All->push_back(L);
        if (L.size() > 3 && L[3] == '-') {
            const std::string End = L.substr(0, 3) + " ";
            while (L.compare(0, 4, End) != 0) {
                L = Line();
                if (All) All->push_back(L);
            }
        }
        return L;
    }
    // Whether a reply can be read without waiting for the socket.
    bool ReplyWaiting() const {
        return FIn.find('\n') != std::string::npos || (FSsl && SSL_has_pending(FSsl));
    }
    int Socket() const { return FSocket; }
    void Send(const std::string& Text) {
        const std::string Out = Text + "\r\n";
        const auto Size = static_cast<ssize_t>(Out.size());
        if ((FSsl ? SSL_write(FSsl, Out.data(), static_cast<int>(Size))
                  : send(FSocket, Out.data(), Out.size(), MSG_NOSIGNAL)) != Size)
            Fail("send failed");
    }
    std::string Command(const std::string& Text) {
        Send(Text);
        return Reply();
    }
    static void Expect(const std::string& Reply, const char* Code) {
        if (Reply.compare(0, 3, Code) != 0) Fail("unexpected reply: " + Reply);
    }
    void Login() {
        Expect(Command("USER " + User), "331");
        Expect(Command("PASS " + Password), "230");
        Expect(Command("TYPE I"), "200");
        if (FSsl) {
            Expect(Command("PBSZ 0"), "200");
            Expect(Command("PROT P"), "200");
        }
    }
    int Passive() {
        const std::string A = Command("PASV");
        Expect(A, "227");
        int N[6];
        if (std::sscanf(A.c_str() + A.find('(') + 1, "%d,%d,%d,%d,%d,%d", &N[0], &N[1], &N[2],
                        &N[3], &N[4], &N[5]) != 6)
            Fail("bad PASV reply: " + A);
        return ConnectTo(N[4] * 256 + N[5]);
    }

private:
    int FSocket;
    std::string FIn;
    SSL* FSsl = nullptr;
    SSL_SESSION* FSession = nullptr;
};

// A data connection after PASV, for a transfer that Command starts; over TLS when the control
// connection is.
class TData {
public:
    TData(TControl& Control, const std::string& Command) : FSocket(Control.Passive()) {
        if (!Control.Secure()) {
            TControl::Expect(Control.Command(Command), "150");
            return;
        }
        FSsl = SSL_new(TlsContext);
        if (!FSsl) Fail("SSL_new failed");
        SSL_set_fd(FSsl, FSocket);
        SSL_set_session(FSsl, Control.Session());
        SSL_set_read_ahead(FSsl, 1);
        SSL_set_default_read_buffer_len(FSsl, Buffer);
        Control.Send(Command);
        Handshake(Control, Command);
        if (!FResumed)
            std::fprintf(stderr, "ftpbench: the data connection did not resume the session\n");
    }
    ~TData() { Close(); }
    TData(const TData&) = delete;
    TData& operator=(const TData&) = delete;

    bool Resumed() const { return FResumed; }
    // 0 at the end of the data. With Discard the kernel drops plain data without copying it
    // (MSG_TRUNC): the server's own ceiling, beyond the client's.
    ssize_t Read(char* To, std::size_t Size, bool Discard) {
        if (!FSsl) return recv(FSocket, To, Size, Discard ? MSG_TRUNC : 0);
        const int Got = SSL_read(FSsl, To, static_cast<int>(std::min<std::size_t>(Size, INT_MAX)));
        if (Got > 0) return Got;
        if (SSL_get_error(FSsl, Got) == SSL_ERROR_ZERO_RETURN)
            FCloseNotified = true;
        else
            FCutShort = TlsFailure(FSsl, Got);
        return 0;
    }
    void Write(const char* From, std::size_t Size) {
        std::size_t Done = 0;
        while (Done < Size) {
            const std::size_t Part = std::min<std::size_t>(Size - Done, INT_MAX);
            const ssize_t Put = FSsl ? SSL_write(FSsl, From + Done, static_cast<int>(Part))
                                     : send(FSocket, From + Done, Part, MSG_NOSIGNAL);
            if (Put <= 0) Fail("data send failed");
            Done += static_cast<std::size_t>(Put);
        }
    }
    // Over TLS a download ends with the server's close_notify and then ours; an upload with
    // ours, the end of our stream for a server that waits for that instead, and then the
    // server's close_notify or its close.
    void Close() {
        if (FSocket < 0) return;
        if (FSsl) {
            if (!FCutShort.empty())
                std::fprintf(stderr,
                             "ftpbench: the data connection ended without close_notify: %s\n",
                             FCutShort.c_str());
            else if (FCloseNotified)
                SSL_shutdown(FSsl);
            else if (SSL_shutdown(FSsl) == 0) {
                shutdown(FSocket, SHUT_WR);
                SSL_shutdown(FSsl);
            }
            SSL_free(FSsl);
            FSsl = nullptr;
        }
        close(FSocket);
        FSocket = -1;
    }

private:
    // Some servers shake hands before their 150, others after it: the hello goes out first, and
    // then whichever the server sends first is answered.
    void Handshake(TControl& Control, const std::string& Command) {
        SetBlocking(FSocket, false);
        int Shook = SSL_connect(FSsl);
        while (Shook != 1) {
            if (SSL_get_error(FSsl, Shook) != SSL_ERROR_WANT_READ)
                Fail("TLS handshake on the data connection: " + TlsFailure(FSsl, Shook));
            if (Control.ReplyWaiting()) break;
            pollfd Ready[2] = {{Control.Socket(), POLLIN, 0}, {FSocket, POLLIN, 0}};
            if (poll(Ready, 2, 20000) <= 0) Fail("no answer to " + Command);
            if (Ready[0].revents) break;
            Shook = SSL_connect(FSsl);
        }
        SetBlocking(FSocket, true);
        TControl::Expect(Control.Reply(), "150");
        if (Shook != 1 && (Shook = SSL_connect(FSsl)) != 1)
            Fail("TLS handshake on the data connection: " + TlsFailure(FSsl, Shook));
        FResumed = SSL_session_reused(FSsl) == 1;
    }

    int FSocket;
    SSL* FSsl = nullptr;
    bool FResumed = false;
    bool FCloseNotified = false;
    std::string FCutShort; // why a TLS download ended without close_notify
};

// A plain data connection read to its end, then closed.
std::int64_t Drain(int Data) {
    std::vector<char> Buf(Buffer);
    std::int64_t Total = 0;
    for (;;) {
        const ssize_t Got = recv(Data, Buf.data(), Buf.size(), 0);
        if (Got <= 0) break;
        Total += Got;
    }
    close(Data);
    return Total;
}

std::int64_t Drain(TData& Data, bool Discard = false) {
    std::vector<char> Buf(Buffer);
    std::int64_t Total = 0;
    for (;;) {
        const ssize_t Got = Data.Read(Buf.data(), Buf.size(), Discard);
        if (Got <= 0) break;
        Total += Got;
    }
    Data.Close();
    return Total;
}

// A process and all its descendants.
// The fields of /proc/PID/stat from the third (the state) on; empty when PID is gone. The
// command name before them may hold blanks and parentheses.
std::istringstream StatFields(int Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    const std::string Text((std::istreambuf_iterator<char>(Stat)), {});
    const std::size_t Paren = Text.rfind(')');
    return std::istringstream(Paren == std::string::npos ? "" : Text.substr(Paren + 2));
}

std::vector<int> ProcessTree(int Root) {
    std::map<int, int> Parent;
    if (DIR* Proc = opendir("/proc")) {
        while (dirent* E = readdir(Proc)) {
            const int Pid = std::atoi(E->d_name);
            if (Pid <= 0) continue;
            std::istringstream Rest = StatFields(Pid);
            std::string State;
            int PPid = 0;
            if (Rest >> State >> PPid) Parent[Pid] = PPid;
        }
        closedir(Proc);
    }
    std::vector<int> Tree;
    for (const auto& [Pid, PPid] : Parent) {
        int P = Pid;
        while (P > 1 && P != Root)
            P = Parent.count(P) ? Parent[P] : 0;
        if (P == Root) Tree.push_back(Pid);
    }
    return Tree;
}

// CPU seconds, user and system, of a process and all its descendants, and of the children they
// have reaped: a session process that ends counts in its parent's times from then on. A live
// process is read to the nanosecond, where /proc counts in ticks of 10 ms.
double TreeCpuSeconds(int Root) {
    const auto Tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double Total = 0;
    for (const int Pid : ProcessTree(Root)) {
        std::istringstream Rest = StatFields(Pid);
        std::string Skipped;
        for (int Field = 3; Field <= 13; ++Field)
            Rest >> Skipped;
        long long Own = 0, System = 0, Children = 0, ChildrenSystem = 0;
        Rest >> Own >> System >> Children >> ChildrenSystem;
        Total += static_cast<double>(Children + ChildrenSystem) / Tick;
        clockid_t Cpu;
        timespec T{};
        if (clock_getcpuclockid(Pid, &Cpu) == 0 && clock_gettime(Cpu, &T) == 0)
            Total += static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
        else
            Total += static_cast<double>(Own + System) / Tick;
    }
    return Total;
}

void PrintServerCpu(const std::string& Name, double Seconds, std::int64_t Bytes) {
    std::printf("%s_cpu_s_per_gib %.3f\n", Name.c_str(),
                Seconds / (static_cast<double>(Bytes) / (1 << 30)));
}

// ServerPid: 0, or the server whose CPU time is measured too.
void Retr(const std::string& File, bool Discard, int ServerPid) {
    TControl C;
    C.Login();
    const double ServerCpu = ServerPid ? TreeCpuSeconds(ServerPid) : 0;
    const auto Start = Clock::now();
    const double Cpu = CpuSeconds();
    TData Data(C, "RETR " + File);
    const std::int64_t Got = Drain(Data, Discard);
    TControl::Expect(C.Reply(), "226");
    const double Elapsed = Seconds(Start);
    const std::string Name = Prefix + (Discard ? "retr_discard" : "retr");
    std::printf("%s_mbs %.1f\n%s_client_cpu %.0f\n", Name.c_str(),
                static_cast<double>(Got) / Elapsed / 1e6, Name.c_str(),
                100 * (CpuSeconds() - Cpu) / Elapsed);
    if (ServerPid) PrintServerCpu(Name, TreeCpuSeconds(ServerPid) - ServerCpu, Got);
    C.Command("QUIT");
}

// Not all zeros, so that nothing on the way can take a shortcut.
std::vector<char> Pattern() {
    std::vector<char> Chunk(Buffer);
    for (std::size_t I = 0; I < Chunk.size(); ++I)
        Chunk[I] = static_cast<char>(I * 7919 >> 3);
    return Chunk;
}

void Stor(long Mib, const std::string& Name, int ServerPid) {
    TControl C;
    C.Login();
    std::vector<char> Chunk(Buffer);
    for (std::size_t I = 0; I < Chunk.size(); ++I)
        Chunk[I] = static_cast<char>(I * 7919 >> 3);
    const double ServerCpu = ServerPid ? TreeCpuSeconds(ServerPid) : 0;
    const auto Start = Clock::now();
    const double Cpu = CpuSeconds();
    TData Data(C, "STOR " + Name);
    for (long I = 0; I < Mib; ++I)
        Data.Write(Chunk.data(), Chunk.size());
    Data.Close();
    TControl::Expect(C.Reply(), "226");
    const double Elapsed = Seconds(Start);
    const std::string Figure = Prefix + "stor";
    std::printf("%s_mbs %.1f\n%s_client_cpu %.0f\n", Figure.c_str(),
                static_cast<double>(Mib << 20) / Elapsed / 1e6, Figure.c_str(),
                100 * (CpuSeconds() - Cpu) / Elapsed);
    if (ServerPid) PrintServerCpu(Figure, TreeCpuSeconds(ServerPid) - ServerCpu, Mib << 20);
    C.Command("QUIT");
}

// Command is "LIST" or "NLST"; the figures are named after it.
void List(const std::string& Command, const std::string& Folder) {
    TControl C;
    C.Login();
    const auto Start = Clock::now();
    TData Data(C, Command + " " + Folder);
    const std::int64_t Got = Drain(Data);
    TControl::Expect(C.Reply(), "226");
    const std::string Name = Prefix + (Command == "LIST" ? "list" : "nlst");
    std::printf("%s_s %.4f\n%s_bytes %lld\n", Name.c_str(), Seconds(Start), Name.c_str(),
                static_cast<long long>(Got));
    C.Command("QUIT");
}

double Percentile(std::vector<double> Values, double P) {
    if (Values.empty()) return 0;
    std::sort(Values.begin(), Values.end());
    const auto I = static_cast<std::size_t>(P * static_cast<double>(Values.size() - 1) + 0.5);
    return Values[std::min(I, Values.size() - 1)];
}

// Prefix names the figures.
void Noop(int Count, const std::string& Prefix = "") {
    TControl C;
    C.Login();
    std::vector<double> Us;
    for (int I = 0; I < Count + 50; ++I) {
        const auto Start = Clock::now();
        TControl::Expect(C.Command("NOOP"), "200");
        if (I >= 50) Us.push_back(Seconds(Start) * 1e6); // the first ones warm up both sides
    }
    std::printf("%snoop_p50_us %.1f\n%snoop_p99_us %.1f\n", Prefix.c_str(), Percentile(Us, 0.5),
                Prefix.c_str(), Percentile(Us, 0.99));
    C.Command("QUIT");
}

// Given two or more CPUs, the reader gets the first and the NOOP sender the second, so that a
// reply is not kept waiting for the client's own busy reader.
void SplitCpus(std::thread& Reader) {
    cpu_set_t Allowed;
    if (sched_getaffinity(0, sizeof Allowed, &Allowed) != 0 || CPU_COUNT(&Allowed) < 2) return;
    int Cpus[2], Found = 0;
    for (int Cpu = 0; Cpu < CPU_SETSIZE && Found < 2; ++Cpu)
        if (CPU_ISSET(Cpu, &Allowed)) Cpus[Found++] = Cpu;
    cpu_set_t One;
    CPU_ZERO(&One);
    CPU_SET(Cpus[0], &One);
    pthread_setaffinity_np(Reader.native_handle(), sizeof One, &One);
    CPU_ZERO(&One);
    CPU_SET(Cpus[1], &One);
    pthread_setaffinity_np(pthread_self(), sizeof One, &One);
}

// NOOPs every 2 ms on the control connection while another thread drains the download.
void NoopDuringRetr(const std::string& File) {
    TControl C;
    C.Login();
    TData Data(C, "RETR " + File);
    bool Done = false;
    std::thread Reader([&] {
        Drain(Data);
        __atomic_store_n(&Done, true, __ATOMIC_RELEASE);
    });
    SplitCpus(Reader);
    std::vector<double> Us;
    bool Ended = false;
    while (!__atomic_load_n(&Done, __ATOMIC_ACQUIRE)) {
        const auto Start = Clock::now();
        C.Send("NOOP");
        for (;;) {
            const std::string L = C.Reply();
            if (L.compare(0, 3, "226") == 0) {
                Ended = true;
                continue;
            }
            TControl::Expect(L, "200");
            break;
        }
        Us.push_back(Seconds(Start) * 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Reader.join();
    if (!Ended) TControl::Expect(C.Reply(), "226");
    const char* P = Prefix.c_str();
    std::printf("%snoop_during_retr_max_us %.1f\n%snoop_during_retr_p50_us "
                "%.1f\n%snoop_during_retr_n %zu\n",
                P, Us.empty() ? 0.0 : *std::max_element(Us.begin(), Us.end()), P,
                Percentile(Us, 0.5), P, Us.size());
    C.Command("QUIT");
}

// Every client connects at the same moment and logs in, over TLS after AUTH TLS and the
// handshake; a session fails when it is refused, closed, answered with anything unexpected or
// not logged in within 10 s.
void Burst(int Count) {
    enum EStep { Connecting, Banner, AuthSent, Handshake, UserSent, PassSent, Done, Dropped };
    const char* const Awaited[] = {"the connection",    "the banner",         "234",
                                   "the TLS handshake", "the answer to USER", "the answer to PASS"};
    struct TClient {
        int Socket = -1;
        SSL* Ssl = nullptr;
        EStep Step = Connecting;
        bool WantWrite = false; // the handshake waits to write rather than to read
        std::string In;
        std::string Why;
        double LoggedInAfter = 0;
    };
    std::vector<TClient> Clients(static_cast<std::size_t>(Count));
    const auto Start = Clock::now();
    for (auto& K : Clients) {
        K.Socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(static_cast<std::uint16_t>(Port));
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(K.Socket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 &&
            errno != EINPROGRESS) {
            K.Step = Dropped;
            K.Why = std::strerror(errno);
        }
    }
    auto Drop = [](TClient& K, const std::string& Why) {
        K.Step = Dropped;
        K.Why = Why;
    };
    auto Say = [&](TClient& K, const std::string& Text) {
        const std::string Out = Text + "\r\n";
        const auto Size = static_cast<ssize_t>(Out.size());
        if ((K.Ssl ? SSL_write(K.Ssl, Out.data(), static_cast<int>(Size))
                   : send(K.Socket, Out.data(), Out.size(), MSG_NOSIGNAL)) != Size)
            Drop(K, "send failed");
    };
    auto Shake = [&](TClient& K) {
        const int Result = SSL_connect(K.Ssl);
        if (Result == 1) {
            K.Step = UserSent;
            Say(K, "USER " + User);
            return;
        }
        const int Kind = SSL_get_error(K.Ssl, Result);
        if (Kind == SSL_ERROR_WANT_READ || Kind == SSL_ERROR_WANT_WRITE)
            K.WantWrite = Kind == SSL_ERROR_WANT_WRITE;
        else
            Drop(K, "TLS handshake: " + TlsFailure(K.Ssl, Result));
    };
    int Open = Count;
    while (Open > 0 && Seconds(Start) < 10) {
        std::vector<pollfd> Fds;
        std::vector<TClient*> Who;
        Open = 0;
        for (auto& K : Clients) {
            if (K.Step == Dropped || K.Step == Done) continue;
            ++Open;
            const bool Out = K.Step == Connecting || (K.Step == Handshake && K.WantWrite);
            Fds.push_back({K.Socket, static_cast<short>(Out ? POLLOUT : POLLIN), 0});
            Who.push_back(&K);
        }
        if (Open == 0 || poll(Fds.data(), Fds.size(), 100) <= 0) continue;
        for (std::size_t I = 0; I < Fds.size(); ++I) {
            TClient& K = *Who[I];
            if (!Fds[I].revents) continue;
            if (K.Step == Connecting) {
                int Error = 0;
                socklen_t Size = sizeof Error;
                getsockopt(K.Socket, SOL_SOCKET, SO_ERROR, &Error, &Size);
                if (Error)
                    Drop(K, std::strerror(Error));
                else
                    K.Step = Banner;
                continue;
            }
            if (K.Step == Handshake) {
                Shake(K);
                continue;
            }
            char Chunk[2048];
            if (K.Ssl) {
                const int Got = SSL_read(K.Ssl, Chunk, sizeof Chunk);
                if (Got <= 0) {
                    const int Kind = SSL_get_error(K.Ssl, Got);
                    if (Kind != SSL_ERROR_WANT_READ && Kind != SSL_ERROR_WANT_WRITE)
                        Drop(K, TlsFailure(K.Ssl, Got));
                    continue;
                }
                K.In.append(Chunk, static_cast<std::size_t>(Got));
            } else {
                const ssize_t Got = recv(K.Socket, Chunk, sizeof Chunk, 0);
                if (Got <= 0) {
                    if (Got == 0 || (errno != EAGAIN && errno != EINTR))
                        Drop(K, Got == 0 ? "closed" : std::strerror(errno));
                    continue;
                }
                K.In.append(Chunk, static_cast<std::size_t>(Got));
            }
            std::size_t Lf;
            while ((K.Step == Banner || K.Step == AuthSent || K.Step == UserSent ||
                    K.Step == PassSent) &&
                   (Lf = K.In.find('\n')) != std::string::npos) {
                const std::string L = K.In.substr(0, Lf);
                K.In.erase(0, Lf + 1);
                if (L.size() > 3 && L[3] == '-') continue;
                const char* Want = K.Step == Banner     ? "220"
                                   : K.Step == AuthSent ? "234"
                                   : K.Step == UserSent ? "331"
                                                        : "230";
                if (L.compare(0, 3, Want) != 0) {
                    Drop(K, L.substr(0, 40));
                    break;
                }
                if (K.Step == Banner && Tls) {
                    K.Step = AuthSent;
                    Say(K, "AUTH TLS");
                } else if (K.Step == Banner) {
                    K.Step = UserSent;
                    Say(K, "USER " + User);
                } else if (K.Step == AuthSent) {
                    if (!K.In.empty()) {
                        Drop(K, "the server sent more before the TLS handshake");
                        break;
                    }
                    K.Ssl = SSL_new(TlsContext);
                    if (!K.Ssl) {
                        Drop(K, "SSL_new failed");
                        break;
                    }
                    SSL_set_fd(K.Ssl, K.Socket);
                    K.Step = Handshake;
                    Shake(K);
                } else if (K.Step == UserSent) {
                    K.Step = PassSent;
                    Say(K, "PASS " + Password);
                } else {
                    K.Step = Done;
                    K.LoggedInAfter = Seconds(Start);
                }
            }
        }
    }
    int Failed = 0;
    std::vector<double> Times;
    std::map<std::string, int> Reasons;
    for (auto& K : Clients) {
        if (K.Step == Done) {
            Times.push_back(K.LoggedInAfter * 1e3);
            Say(K, "QUIT");
        } else {
            ++Failed;
            ++Reasons[K.Why.empty() ? std::string("timeout waiting for ") + Awaited[K.Step]
                                    : K.Why];
        }
    }
    for (const auto& [Why, N] : Reasons)
        std::fprintf(stderr, "burst: %d failed: %s\n", N, Why.c_str());
    for (auto& K : Clients) {
        if (K.Ssl) SSL_free(K.Ssl);
        close(K.Socket);
    }
    const char* P = Prefix.c_str();
    std::printf("%sburst_failed %d\n%sburst_slowest_ms %.1f\n%sburst_median_ms %.1f\n", P, Failed,
                P, Times.empty() ? 0.0 : *std::max_element(Times.begin(), Times.end()), P,
                Percentile(Times, 0.5));
}

// Proportional set size, in KiB, of a process and all its descendants.
double PssKib(int Root) {
    double Total = 0;
    for (const int Pid : ProcessTree(Root)) {
        std::ifstream Rollup("/proc/" + std::to_string(Pid) + "/smaps_rollup");
        std::string Line;
        while (std::getline(Rollup, Line))
            if (Line.rfind("Pss:", 0) == 0) Total += std::atof(Line.c_str() + 4);
    }
    return Total;
}

void Idle(int Count, int ServerPid) {
    const double Before = PssKib(ServerPid);
    std::vector<std::unique_ptr<TControl>> Sessions;
    for (int I = 0; I < Count; ++I) {
        Sessions.push_back(std::make_unique<TControl>());
        Sessions.back()->Login();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let forked helpers settle
    const double After = PssKib(ServerPid);
    std::printf("%sidle_kib_per_session %.2f\n", Prefix.c_str(), (After - Before) / Count);
    for (auto& S : Sessions)
        S->Send("QUIT");
}

// Whether the server offers explicit FTPS, and what it negotiates with this client, on the
// control connection and a data connection.
int Probe() {
    TControl C(false);
    C.Send("FEAT");
    std::vector<std::string> Features;
    TControl::Expect(C.Reply(&Features), "211");
    const bool Offered = std::any_of(Features.begin() + 1, Features.end(), [](std::string F) {
        for (char& Letter : F)
            Letter = static_cast<char>(std::toupper(static_cast<unsigned char>(Letter)));
        return F.find("AUTH") != std::string::npos && F.find("TLS") != std::string::npos;
    });
    if (!Offered) {
        std::fprintf(stderr, "ftpbench probe: FEAT lists no AUTH TLS\n");
        return 3;
    }
    C.StartTls();
    C.Login();
    TData Data(C, "LIST");
    Drain(Data);
    TControl::Expect(C.Reply(), "226");
    std::printf("%s, data connections %s\n", C.Negotiated().c_str(),
                Data.Resumed() ? "resume the session" : "do NOT resume the session");
    C.Command("QUIT");
    return 0;
}

// The same cipher for every server, so that they differ in how they run it, not in which.
SSL_CTX* MakeTlsContext() {
    SSL_CTX* Context = SSL_CTX_new(TLS_client_method());
    if (!Context || !SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION) ||
        !SSL_CTX_set_ciphersuites(Context, "TLS_AES_128_GCM_SHA256") ||
        !SSL_CTX_set_cipher_list(Context,
                                 "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256"))
        return nullptr;
    SSL_CTX_set_verify(Context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(Context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(Context, TControl::KeepSession);
    return Context;
}

// Logs in Count sessions over nonblocking sockets, at most Window of them between connect and
// 230 at a time: users arriving steadily, without overflowing either server's listen backlog
// (vsftpd's is 32), where a dropped SYN would time the kernel's one-second retry instead.
std::vector<int> LogInMany(int Count, int Window, double& Took) {
    struct TSlot {
        int Socket = -1;
        int Step = 0; // 1: banner awaited, 2: USER sent, 3: PASS sent
        std::string In;
    };
    const int Poll = epoll_create1(EPOLL_CLOEXEC);
    if (Poll < 0) Fail("epoll_create1: " + std::string(std::strerror(errno)));
    std::vector<TSlot> Slots(static_cast<std::size_t>(std::min(Count, Window)));
    std::vector<int> Done;
    Done.reserve(static_cast<std::size_t>(Count));
    int Started = 0;
    auto Open = [&](std::uint32_t I) {
        TSlot& K = Slots[I];
        K = TSlot{};
        K.Socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (K.Socket < 0) Fail("socket: " + std::string(std::strerror(errno)));
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(static_cast<std::uint16_t>(Port));
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(K.Socket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 &&
            errno != EINPROGRESS)
            Fail("connect: " + std::string(std::strerror(errno)));
        epoll_event E{};
        E.events = EPOLLIN;
        E.data.u32 = I;
        epoll_ctl(Poll, EPOLL_CTL_ADD, K.Socket, &E);
        K.Step = 1;
        ++Started;
    };
    auto Say = [](TSlot& K, const std::string& Text) {
        const std::string Out = Text + "\r\n";
        if (send(K.Socket, Out.data(), Out.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(Out.size()))
            Fail("send failed after " + std::to_string(K.Step) + " steps");
    };
    const auto Start = Clock::now();
    for (std::uint32_t I = 0; I < Slots.size(); ++I)
        Open(I);
    std::vector<epoll_event> Events(Slots.size());
    while (static_cast<int>(Done.size()) < Count) {
        const int Ready = epoll_wait(Poll, Events.data(), static_cast<int>(Events.size()), 10000);
        if (Ready == 0)
            Fail("logins stalled after " + std::to_string(Done.size()) + " sessions");
        for (int R = 0; R < Ready; ++R) {
            const std::uint32_t I = Events[static_cast<std::size_t>(R)].data.u32;
            TSlot& K = Slots[I];
            char Chunk[2048];
            const ssize_t Got = recv(K.Socket, Chunk, sizeof Chunk, 0);
            if (Got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (Got <= 0)
                Fail("session " + std::to_string(Done.size()) + " closed: " +
                     (Got == 0 ? std::string("EOF") : std::strerror(errno)));
            K.In.append(Chunk, static_cast<std::size_t>(Got));
            std::size_t Lf;
            while (K.Step > 0 && (Lf = K.In.find('\n')) != std::string::npos) {
                const std::string L = K.In.substr(0, Lf);
                K.In.erase(0, Lf + 1);
                if (L.size() > 3 && L[3] == '-') continue;
                const char* Want[] = {"", "220", "331", "230"};
                if (L.compare(0, 3, Want[K.Step]) != 0)
                    Fail("session " + std::to_string(Done.size()) + ": " + L.substr(0, 60));
                if (K.Step == 1) Say(K, "USER " + User);
                if (K.Step == 2) Say(K, "PASS " + Password);
                if (K.Step == 3) {
                    epoll_ctl(Poll, EPOLL_CTL_DEL, K.Socket, nullptr);
                    Done.push_back(K.Socket);
                    K.Step = 0;
                    if (Started < Count) Open(I);
                    break;
                }
                ++K.Step;
            }
        }
    }
    Took = Seconds(Start);
    close(Poll);
    return Done;
}

// Ends every session with QUIT and waits for the server to close each, so that the next step
// does not meet a server still tearing them down (vsftpd: two processes a session).
void QuitAll(const std::vector<int>& Sockets) {
    const int Poll = epoll_create1(EPOLL_CLOEXEC);
    std::size_t Open = 0;
    for (const int S : Sockets) {
        send(S, "QUIT\r\n", 6, MSG_NOSIGNAL);
        epoll_event E{};
        E.events = EPOLLIN | EPOLLRDHUP;
        E.data.fd = S;
        if (epoll_ctl(Poll, EPOLL_CTL_ADD, S, &E) == 0) ++Open;
        else close(S);
    }
    std::vector<epoll_event> Events(256);
    const auto Start = Clock::now();
    while (Open > 0 && Seconds(Start) < 30) {
        const int Ready = epoll_wait(Poll, Events.data(), static_cast<int>(Events.size()), 1000);
        for (int R = 0; R < Ready; ++R) {
            const int S = Events[static_cast<std::size_t>(R)].data.fd;
            char Chunk[512];
            ssize_t Got;
            while ((Got = recv(S, Chunk, sizeof Chunk, 0)) > 0) {
            }
            if (Got == 0 || (errno != EAGAIN && errno != EINTR)) {
                epoll_ctl(Poll, EPOLL_CTL_DEL, S, nullptr);
                close(S);
                --Open;
            }
        }
    }
    if (Open > 0) std::fprintf(stderr, "held: %zu sessions not closed by the server\n", Open);
    close(Poll); // the ones left are closed at exit
}

// NOOP round trips on one more session while Count logged-in sessions stay idle, and how long
// logging those in took.
void Held(int Count, int Noops) {
    double Took = 0;
    const std::vector<int> Sessions = LogInMany(Count, 32, Took);
    const std::string Prefix = "held" + std::to_string(Count) + "_";
    if (Count > 0) std::printf("%slogin_s %.3f\n", Prefix.c_str(), Took);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let forked helpers settle
    Noop(Noops, Prefix);
    QuitAll(Sessions);
}

// Clients sessions, each logged in with its data connection open, send RETR or STOR at the same
// moment; Transfer moves the data and returns the bytes moved. The figure is the bytes of all
// over the time from that moment to the last 226.
// MB/s of all of them together; with ServerPid, that server's CPU time per GiB as Figure.
double Parallel(int Clients, const std::function<std::string(int)>& Command,
                const std::function<std::int64_t(TData&, int)>& Transfer, int ServerPid,
                const std::string& Figure) {
    // Done: every transfer has ended, and the sessions wait for the CPU time to be read before
    // they quit: vsftpd's session processes end with the session, and a process that has ended
    // and is not reaped yet counts nowhere.
    std::latch Ready(Clients), Go(1), Done(Clients), Read(1);
    std::vector<std::int64_t> Bytes(static_cast<std::size_t>(Clients));
    std::vector<Clock::time_point> Ended(static_cast<std::size_t>(Clients));
    std::vector<std::string> Errors(static_cast<std::size_t>(Clients));
    std::vector<std::thread> Threads;
    for (int I = 0; I < Clients; ++I)
        Threads.emplace_back([&, I] {
            const auto K = static_cast<std::size_t>(I);
            bool Counted = false;
            try {
                TControl C;
                C.Login();
                Ready.count_down();
                Counted = true;
                Go.wait();
                {
                    TData Data(C, Command(I)); // over TLS from its handshake on
                    Bytes[K] = Transfer(Data, I);
                }
                TControl::Expect(C.Reply(), "226");
                Ended[K] = Clock::now();
                Done.count_down();
                Read.wait();
                C.Command("QUIT");
            } catch (const std::exception& E) {
                Errors[K] = E.what();
                if (!Counted) Ready.count_down();
                if (Ended[K] == Clock::time_point{}) Done.count_down();
            }
        });
    Ready.wait();
    const double ServerCpu = ServerPid ? TreeCpuSeconds(ServerPid) : 0;
    const auto Start = Clock::now();
    Go.count_down();
    Done.wait();
    const double ServerCpuAfter = ServerPid ? TreeCpuSeconds(ServerPid) : 0;
    Read.count_down();
    for (auto& T : Threads)
        T.join();
    for (const auto& E : Errors)
        if (!E.empty()) Fail(E);
    const auto Last = *std::max_element(Ended.begin(), Ended.end());
    std::int64_t Total = 0;
    for (const auto B : Bytes)
        Total += B;
    if (ServerPid) PrintServerCpu(Figure, ServerCpuAfter - ServerCpu, Total);
    return static_cast<double>(Total) / std::chrono::duration<double>(Last - Start).count() / 1e6;
}

void ParallelRetr(int Clients, const std::string& File, int ServerPid) {
    const std::string Figure = Prefix + "par_retr" + std::to_string(Clients);
    const double Mbs = Parallel(
        Clients, [&](int) { return "RETR " + File; },
        [](TData& Data, int) { return Drain(Data); }, ServerPid, Figure);
    std::printf("%s_mbs %.1f\n", Figure.c_str(), Mbs);
}

void ParallelStor(int Clients, long Mib, const std::string& NamePrefix, int ServerPid) {
    const std::string Figure = Prefix + "par_stor" + std::to_string(Clients);
    const std::vector<char> Chunk = Pattern();
    const double Mbs = Parallel(
        Clients, [&](int I) { return "STOR " + NamePrefix + std::to_string(I) + ".bin"; },
        [&](TData& Data, int) {
            for (long I = 0; I < Mib; ++I)
                Data.Write(Chunk.data(), Chunk.size());
            return static_cast<std::int64_t>(Mib) * static_cast<std::int64_t>(Chunk.size());
        },
        ServerPid, Figure);
    std::printf("%s_mbs %.1f\n", Figure.c_str(), Mbs);
}

// NOOPs every 2 ms on one more session while Clients sessions download File over and over for
// Duration seconds, all at once.
void NoopDuringParallelRetr(int Clients, const std::string& File, double Duration) {
    TControl Probe;
    Probe.Login();
    std::latch Ready(Clients);
    std::atomic<bool> Stop = false;
    std::atomic<int> Running = Clients;
    std::vector<std::string> Errors(static_cast<std::size_t>(Clients));
    std::vector<std::thread> Threads;
    for (int I = 0; I < Clients; ++I)
        Threads.emplace_back([&, I] {
            bool Counted = false;
            try {
                TControl C;
                C.Login();
                Ready.count_down();
                Counted = true;
                while (!Stop) {
                    const int Data = C.Passive();
                    TControl::Expect(C.Command("RETR " + File), "150");
                    Drain(Data);
                    TControl::Expect(C.Reply(), "226");
                }
                C.Command("QUIT");
            } catch (const std::exception& E) {
                Errors[static_cast<std::size_t>(I)] = E.what();
                if (!Counted) Ready.count_down();
            }
            --Running;
        });
    Ready.wait();
    std::vector<double> Us;
    const auto Start = Clock::now();
    // Only while every download still runs: the last ones finishing alone measure less.
    while (Seconds(Start) < Duration && Running == Clients) {
        const auto Sent = Clock::now();
        TControl::Expect(Probe.Command("NOOP"), "200");
        Us.push_back(Seconds(Sent) * 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Stop = true;
    for (auto& T : Threads)
        T.join();
    for (const auto& E : Errors)
        if (!E.empty()) Fail(E);
    std::printf("noop_during_par%d_p50_us %.1f\nnoop_during_par%d_p99_us %.1f\n"
                "noop_during_par%d_max_us %.1f\nnoop_during_par%d_n %zu\n",
                Clients, Percentile(Us, 0.5), Clients, Percentile(Us, 0.99), Clients,
                Us.empty() ? 0.0 : *std::max_element(Us.begin(), Us.end()), Clients, Us.size());
    Probe.Command("QUIT");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--tls") == 0) {
        Tls = true;
        Prefix = "tls_";
        --argc;
        ++argv;
        // OpenSSL writes with write(), which raises SIGPIPE on a connection the server closed.
        std::signal(SIGPIPE, SIG_IGN);
        TlsContext = MakeTlsContext();
        if (!TlsContext) {
            std::fprintf(stderr, "ftpbench: no TLS context\n");
            return 1;
        }
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: ftpbench [--tls] PORT USER PASSWORD FIGURE [ARG...]\n");
        return 2;
    }
    Port = std::atoi(argv[1]);
    User = argv[2];
    Password = argv[3];
    const std::string Figure = argv[4];
    const std::string Arg = argc > 5 ? argv[5] : "";
    const int ServerPid = argc > 6 ? std::atoi(argv[6]) : 0;
    try {
        if (Figure == "retr")
            Retr(Arg, false, ServerPid);
        else if (Figure == "retr-discard")
            Retr(Arg, true, ServerPid);
        else if (Figure == "stor" && argc > 6)
            Stor(std::atol(Arg.c_str()), argv[6], argc > 7 ? std::atoi(argv[7]) : 0);
        else if (Figure == "list")
            List("LIST", Arg);
        else if (Figure == "nlst")
            List("NLST", Arg);
        else if (Figure == "noop")
            Noop(std::atoi(Arg.c_str()));
        else if (Figure == "noop-during-retr")
            NoopDuringRetr(Arg);
        else if (Figure == "burst")
            Burst(std::atoi(Arg.c_str()));
        else if (Figure == "idle" && argc > 6)
            Idle(std::atoi(Arg.c_str()), ServerPid);
        else if (Figure == "held" && argc > 6)
            Held(std::atoi(Arg.c_str()), std::atoi(argv[6]));
        else if (Figure == "par-retr" && argc > 6)
            ParallelRetr(std::atoi(Arg.c_str()), argv[6], argc > 7 ? std::atoi(argv[7]) : 0);
        else if (Figure == "par-stor" && argc > 7)
            ParallelStor(std::atoi(Arg.c_str()), std::atol(argv[6]), argv[7],
                         argc > 8 ? std::atoi(argv[8]) : 0);
        else if (Figure == "cpu")
            std::printf("%.6f\n", TreeCpuSeconds(std::atoi(Arg.c_str())));
        else if (Figure == "noop-during-par-retr" && argc > 7)
            NoopDuringParallelRetr(std::atoi(Arg.c_str()), argv[6], std::atof(argv[7]));
        else if (Figure == "probe" && Tls)
            return Probe();
        else {
            std::fprintf(stderr, "ftpbench: unknown figure %s\n", Figure.c_str());
            return 2;
        }
    } catch (const std::exception& E) {
        std::fprintf(stderr, "ftpbench %s: %s\n", Figure.c_str(), E.what());
        return 1;
    }
    return 0;
}

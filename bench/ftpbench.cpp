// The benchmark client: one FTP server on loopback, measured by a client that reads and writes
// with 1 MiB buffers. Prints one "name value" line per figure.
//
//   ftpbench PORT USER PASSWORD FIGURE [ARG]
//
// FIGURE: retr FILE | retr-discard FILE | stor SIZE_MIB NAME | list FOLDER/ | nlst FOLDER/ |
//         noop COUNT | noop-during-retr FILE |
//         burst CLIENTS | idle SESSIONS PID (PSS of PID and all its descendants) |
//         held SESSIONS NOOPS | par-retr CLIENTS FILE | par-stor CLIENTS SIZE_MIB PREFIX |
//         noop-during-par-retr CLIENTS FILE SECONDS
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

double CpuSeconds() {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
           static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

// A blocking control connection.
class TControl {
public:
    TControl() : FSocket(ConnectTo(Port)) {
        const int One = 1;
        setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        Expect(Reply(), "220");
    }
    ~TControl() { close(FSocket); }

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
            const ssize_t Got = recv(FSocket, Chunk, sizeof Chunk, 0);
            if (Got <= 0) Fail("control connection closed");
            FIn.append(Chunk, static_cast<std::size_t>(Got));
        }
    }
    // One reply; a multi-line reply counts as its last line.
    std::string Reply() {
        std::string L = Line();
        if (L.size() > 3 && L[3] == '-') {
            const std::string End = L.substr(0, 3) + " ";
            while (L.compare(0, 4, End) != 0)
                L = Line();
        }
        return L;
    }
    void Send(const std::string& Text) {
        const std::string Out = Text + "\r\n";
        if (send(FSocket, Out.data(), Out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Out.size()))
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
};

// With Discard the kernel drops the data without copying it (MSG_TRUNC): the server's own
// ceiling, beyond the client's.
std::int64_t Drain(int Data, bool Discard = false) {
    std::vector<char> Buf(Buffer);
    std::int64_t Total = 0;
    for (;;) {
        const ssize_t Got = recv(Data, Buf.data(), Buf.size(), Discard ? MSG_TRUNC : 0);
        if (Got <= 0) break;
        Total += Got;
    }
    close(Data);
    return Total;
}

void Retr(const std::string& File, bool Discard) {
    TControl C;
    C.Login();
    const auto Start = Clock::now();
    const double Cpu = CpuSeconds();
    const int Data = C.Passive();
    TControl::Expect(C.Command("RETR " + File), "150");
    const std::int64_t Got = Drain(Data, Discard);
    TControl::Expect(C.Reply(), "226");
    const double Elapsed = Seconds(Start);
    const char* Name = Discard ? "retr_discard" : "retr";
    std::printf("%s_mbs %.1f\n%s_client_cpu %.0f\n", Name, static_cast<double>(Got) / Elapsed / 1e6,
                Name, 100 * (CpuSeconds() - Cpu) / Elapsed);
    C.Command("QUIT");
}

// Not all zeros, so that nothing on the way can take a shortcut.
std::vector<char> Pattern() {
    std::vector<char> Chunk(Buffer);
    for (std::size_t I = 0; I < Chunk.size(); ++I)
        Chunk[I] = static_cast<char>(I * 7919 >> 3);
    return Chunk;
}

// Sends Mib times Chunk and closes the data connection.
std::int64_t Send(int Data, const std::vector<char>& Chunk, long Mib) {
    for (long I = 0; I < Mib; ++I) {
        std::size_t Done = 0;
        while (Done < Chunk.size()) {
            const ssize_t Put = send(Data, Chunk.data() + Done, Chunk.size() - Done, MSG_NOSIGNAL);
            if (Put <= 0) Fail("data send failed");
            Done += static_cast<std::size_t>(Put);
        }
    }
    close(Data);
    return static_cast<std::int64_t>(Mib) * static_cast<std::int64_t>(Chunk.size());
}

void Stor(long Mib, const std::string& Name) {
    TControl C;
    C.Login();
    const std::vector<char> Chunk = Pattern();
    const auto Start = Clock::now();
    const double Cpu = CpuSeconds();
    const int Data = C.Passive();
    TControl::Expect(C.Command("STOR " + Name), "150");
    Send(Data, Chunk, Mib);
    TControl::Expect(C.Reply(), "226");
    const double Elapsed = Seconds(Start);
    std::printf("stor_mbs %.1f\nstor_client_cpu %.0f\n",
                static_cast<double>(Mib << 20) / Elapsed / 1e6,
                100 * (CpuSeconds() - Cpu) / Elapsed);
    C.Command("QUIT");
}

// Command is "LIST" or "NLST"; the figures are named after it.
void List(const std::string& Command, const std::string& Folder) {
    TControl C;
    C.Login();
    const auto Start = Clock::now();
    const int Data = C.Passive();
    TControl::Expect(C.Command(Command + " " + Folder), "150");
    const std::int64_t Got = Drain(Data);
    TControl::Expect(C.Reply(), "226");
    const char* Name = Command == "LIST" ? "list" : "nlst";
    std::printf("%s_s %.4f\n%s_bytes %lld\n", Name, Seconds(Start), Name,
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
    const int Data = C.Passive();
    TControl::Expect(C.Command("RETR " + File), "150");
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
    std::printf(
        "noop_during_retr_max_us %.1f\nnoop_during_retr_p50_us %.1f\nnoop_during_retr_n %zu\n",
        Us.empty() ? 0.0 : *std::max_element(Us.begin(), Us.end()), Percentile(Us, 0.5), Us.size());
    C.Command("QUIT");
}

// Every client connects at the same moment and logs in; a session fails when it is refused,
// closed, answered with anything unexpected or not logged in within 10 s.
void Burst(int Count) {
    struct TClient {
        int Socket = -1;
        int Step = 0; // 0: connecting, 1: banner, 2: USER sent, 3: PASS sent, 4: done, -1 failed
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
            errno != EINPROGRESS)
            K.Step = -1;
    }
    auto Say = [](TClient& K, const std::string& Text) {
        const std::string Out = Text + "\r\n";
        if (send(K.Socket, Out.data(), Out.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(Out.size()))
            K.Step = -1;
    };
    int Open = Count;
    while (Open > 0 && Seconds(Start) < 10) {
        std::vector<pollfd> Fds;
        std::vector<TClient*> Who;
        Open = 0;
        for (auto& K : Clients) {
            if (K.Step < 0 || K.Step == 4) continue;
            ++Open;
            Fds.push_back({K.Socket, static_cast<short>(K.Step == 0 ? POLLOUT : POLLIN), 0});
            Who.push_back(&K);
        }
        if (Open == 0 || poll(Fds.data(), Fds.size(), 100) <= 0) continue;
        for (std::size_t I = 0; I < Fds.size(); ++I) {
            TClient& K = *Who[I];
            if (!Fds[I].revents) continue;
            if (K.Step == 0) {
                int Error = 0;
                socklen_t Size = sizeof Error;
                getsockopt(K.Socket, SOL_SOCKET, SO_ERROR, &Error, &Size);
                K.Step = Error ? -1 : 1;
                if (Error) K.Why = std::strerror(Error);
                continue;
            }
            char Chunk[2048];
            const ssize_t Got = recv(K.Socket, Chunk, sizeof Chunk, 0);
            if (Got <= 0) {
                if (Got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    K.Why = Got == 0 ? "closed" : std::strerror(errno);
                    K.Step = -1;
                }
                continue;
            }
            K.In.append(Chunk, static_cast<std::size_t>(Got));
            std::size_t Lf;
            while (K.Step > 0 && K.Step < 4 && (Lf = K.In.find('\n')) != std::string::npos) {
                const std::string L = K.In.substr(0, Lf);
                K.In.erase(0, Lf + 1);
                if (L.size() > 3 && L[3] == '-') continue;
                const char* Want[] = {"", "220", "331", "230"};
                if (L.compare(0, 3, Want[K.Step]) != 0) {
                    K.Why = L.substr(0, 40);
                    K.Step = -1;
                    break;
                }
                if (K.Step == 1) Say(K, "USER " + User);
                if (K.Step == 2) Say(K, "PASS " + Password);
                if (K.Step == 3) K.LoggedInAfter = Seconds(Start);
                if (K.Step > 0) ++K.Step;
            }
        }
    }
    int Failed = 0;
    std::vector<double> Times;
    std::map<std::string, int> Reasons;
    for (auto& K : Clients) {
        if (K.Step == 4) {
            Times.push_back(K.LoggedInAfter * 1e3);
            send(K.Socket, "QUIT\r\n", 6, MSG_NOSIGNAL);
        } else {
            ++Failed;
            ++Reasons[K.Why.empty() ? "timeout at step " + std::to_string(K.Step) : K.Why];
        }
    }
    for (const auto& [Why, N] : Reasons)
        std::fprintf(stderr, "burst: %d failed: %s\n", N, Why.c_str());
    for (auto& K : Clients)
        close(K.Socket);
    std::printf("burst_failed %d\nburst_slowest_ms %.1f\nburst_median_ms %.1f\n", Failed,
                Times.empty() ? 0.0 : *std::max_element(Times.begin(), Times.end()),
                Percentile(Times, 0.5));
}

// Proportional set size, in KiB, of a process and all its descendants.
double PssKib(int Root) {
    std::map<int, int> Parent;
    if (DIR* Proc = opendir("/proc")) {
        while (dirent* E = readdir(Proc)) {
            const int Pid = std::atoi(E->d_name);
            if (Pid <= 0) continue;
            std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
            std::string Text((std::istreambuf_iterator<char>(Stat)), {});
            const std::size_t Paren = Text.rfind(')');
            if (Paren == std::string::npos) continue;
            std::istringstream Rest(Text.substr(Paren + 2));
            std::string State;
            int PPid = 0;
            Rest >> State >> PPid;
            Parent[Pid] = PPid;
        }
        closedir(Proc);
    }
    double Total = 0;
    for (const auto& [Pid, PPid] : Parent) {
        int P = Pid;
        while (P > 1 && P != Root)
            P = Parent.count(P) ? Parent[P] : 0;
        if (P != Root) continue;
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
    std::printf("idle_kib_per_session %.2f\n", (After - Before) / Count);
    for (auto& S : Sessions)
        S->Send("QUIT");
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
double Parallel(int Clients, const std::function<std::string(int)>& Command,
                const std::function<std::int64_t(int, int)>& Transfer) {
    std::latch Ready(Clients), Go(1);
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
                const int Data = C.Passive();
                Ready.count_down();
                Counted = true;
                Go.wait();
                TControl::Expect(C.Command(Command(I)), "150");
                Bytes[K] = Transfer(Data, I);
                TControl::Expect(C.Reply(), "226");
                Ended[K] = Clock::now();
                C.Command("QUIT");
            } catch (const std::exception& E) {
                Errors[K] = E.what();
                if (!Counted) Ready.count_down();
            }
        });
    Ready.wait();
    const auto Start = Clock::now();
    Go.count_down();
    for (auto& T : Threads)
        T.join();
    for (const auto& E : Errors)
        if (!E.empty()) Fail(E);
    const auto Last = *std::max_element(Ended.begin(), Ended.end());
    std::int64_t Total = 0;
    for (const auto B : Bytes)
        Total += B;
    return static_cast<double>(Total) / std::chrono::duration<double>(Last - Start).count() / 1e6;
}

void ParallelRetr(int Clients, const std::string& File) {
    const double Mbs = Parallel(
        Clients, [&](int) { return "RETR " + File; },
        [](int Data, int) { return Drain(Data); });
    std::printf("par_retr%d_mbs %.1f\n", Clients, Mbs);
}

void ParallelStor(int Clients, long Mib, const std::string& Prefix) {
    const std::vector<char> Chunk = Pattern();
    const double Mbs = Parallel(
        Clients, [&](int I) { return "STOR " + Prefix + std::to_string(I) + ".bin"; },
        [&](int Data, int) { return Send(Data, Chunk, Mib); });
    std::printf("par_stor%d_mbs %.1f\n", Clients, Mbs);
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
    if (argc < 5) {
        std::fprintf(stderr, "usage: ftpbench PORT USER PASSWORD FIGURE [ARG...]\n");
        return 2;
    }
    Port = std::atoi(argv[1]);
    User = argv[2];
    Password = argv[3];
    const std::string Figure = argv[4];
    const std::string Arg = argc > 5 ? argv[5] : "";
    try {
        if (Figure == "retr")
            Retr(Arg, false);
        else if (Figure == "retr-discard")
            Retr(Arg, true);
        else if (Figure == "stor" && argc > 6)
            Stor(std::atol(Arg.c_str()), argv[6]);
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
            Idle(std::atoi(Arg.c_str()), std::atoi(argv[6]));
        else if (Figure == "held" && argc > 6)
            Held(std::atoi(Arg.c_str()), std::atoi(argv[6]));
        else if (Figure == "par-retr" && argc > 6)
            ParallelRetr(std::atoi(Arg.c_str()), argv[6]);
        else if (Figure == "par-stor" && argc > 7)
            ParallelStor(std::atoi(Arg.c_str()), std::atol(argv[6]), argv[7]);
        else if (Figure == "noop-during-par-retr" && argc > 7)
            NoopDuringParallelRetr(std::atoi(Arg.c_str()), argv[6], std::atof(argv[7]));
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

// Many sessions transferring at once while the bytes move on worker threads: every byte
// arrives, every reply comes in order, and one transfer's end leaves the others alone. The
// clients are threads with blocking sockets, so the server's loop runs here undisturbed.
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include "platform/socket_handle.h"

#include <atomic>
#include <functional>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
constexpr int NoSignal = 0;
constexpr int SendingSide = SD_SEND;
void CloseSocket(TSocketHandle Socket) { closesocket(Socket); }
void BoundWaits(TSocketHandle Socket, int Seconds) {
    const DWORD Ms = static_cast<DWORD>(Seconds) * 1000;
    setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&Ms), sizeof Ms);
    setsockopt(Socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&Ms), sizeof Ms);
}
#else
constexpr int NoSignal = MSG_NOSIGNAL;
constexpr int SendingSide = SHUT_WR;
void CloseSocket(TSocketHandle Socket) { close(Socket); }
void BoundWaits(TSocketHandle Socket, int Seconds) {
    const timeval Bound{Seconds, 0};
    setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Bound, sizeof Bound);
    setsockopt(Socket, SOL_SOCKET, SO_SNDTIMEO, &Bound, sizeof Bound);
}
#endif

// One FTP session on a blocking socket, for a client thread.
class TBlockingSession {
public:
    explicit TBlockingSession(std::uint16_t Port) : FControl(Connect(Port)) { Reply(); }
    ~TBlockingSession() {
        if (FControl != NoSocketHandle) CloseSocket(FControl);
    }
    TBlockingSession(const TBlockingSession&) = delete;
    TBlockingSession& operator=(const TBlockingSession&) = delete;

    std::string Command(const std::string& Line) {
        const std::string Bytes = Line + "\r\n";
        if (send(FControl, Bytes.data(), Bytes.size(), NoSignal) < 0) return "<closed>";
        return Reply();
    }
    std::string Reply() {
        for (;;) {
            const std::size_t End = FIn.find("\r\n");
            if (End != std::string::npos) {
                std::string Line = FIn.substr(0, End);
                FIn.erase(0, End + 2);
                if (Line.size() >= 4 && Line[3] == '-') continue; // not the last line
                return Line;
            }
            char Chunk[512];
            const ssize_t Got = recv(FControl, Chunk, sizeof Chunk, 0);
            if (Got <= 0) return "<closed>";
            FIn.append(Chunk, static_cast<std::size_t>(Got));
        }
    }
    // PASV, then Command over the data connection it names; returns the bytes that came (a
    // download) after sending Upload (an upload), and the two replies.
    std::string Transfer(const std::string& Command, const std::string& Upload,
                         std::vector<std::string>& Replies) {
        const std::uint16_t Port = PassivePortOf(this->Command("PASV"));
        if (Port == 0) return {};
        const TSocketHandle Data = Connect(Port);
        Replies.push_back(this->Command(Command));
        std::string Received;
        if (!Upload.empty()) {
            for (std::size_t Sent = 0; Sent < Upload.size();) {
                const ssize_t Part =
                    send(Data, Upload.data() + Sent, Upload.size() - Sent, NoSignal);
                if (Part <= 0) break;
                Sent += static_cast<std::size_t>(Part);
            }
            shutdown(Data, SendingSide);
        }
        char Chunk[65536];
        for (ssize_t Got; (Got = recv(Data, Chunk, sizeof Chunk, 0)) > 0;)
            Received.append(Chunk, static_cast<std::size_t>(Got));
        CloseSocket(Data);
        Replies.push_back(Reply());
        return Received;
    }

private:
    static TSocketHandle Connect(std::uint16_t Port) {
        const TSocketHandle Socket = socket(AF_INET, SOCK_STREAM, 0);
        BoundWaits(Socket, 10); // every wait of a client is bounded
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(Port);
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
        return Socket;
    }

    TSocketHandle FControl;
    std::string FIn;
};

class ParallelTransfers : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        Server->Stop();
        Server->TransferThreads = 4;
        Server->Start();
        ASSERT_TRUE(Server->Active());
    }
};

} // namespace

// A transfer that ends early while a worker moves its bytes ends as it does without workers.
TEST_F(ParallelTransfers, EarlyEndsWhileAWorkerSends) {
    WriteFile("home/big.bin", RandomBytes(64 * 1024 * 1024));
    WriteFile("home/small.txt", "one block");
    const struct {
        const char* Name;
        std::function<void(TTestClient& Client, TTestClient& Data)> End;
        std::vector<std::string> Replies;
    } Cases[] = {
        {"reset",
         [](TTestClient&, TTestClient& Data) { Data.Reset(); },
         {ResetReply}},
        {"ABOR",
         [](TTestClient& Client, TTestClient&) { ASSERT_TRUE(Client.Send("ABOR\r\n")); },
         {"426 Connection closed; ABORT requested by client.", "225 ABOR command successful."}},
    };
    for (const auto& Case : Cases) {
        TTestClient Client;
        Login(Client);
        // A small receive buffer, so that the file cannot all be on its way when the end comes.
        TTestClient Data;
        ASSERT_TRUE(Data.Connect(PassivePortOf(Client.Command("PASV")), 5000, 64 * 1024));
        ASSERT_EQ(Client.Command("RETR big.bin"), "150 Opening data connection for big.bin.");
        // The first bytes, then no more reading: the rest waits in the worker's hands.
        ASSERT_TRUE(WaitUntil([&] { return !Data.Drain(1).empty(); })) << Case.Name;
        Case.End(Client, Data);
        std::vector<std::string> Replies;
        for (std::size_t I = 0; I < Case.Replies.size(); ++I)
            Replies.push_back(Client.ReadLine());
        if (Replies[0] == "426 Connection closed; transfer aborted. Error #32")
            Replies[0] = Case.Replies[0]; // the reset seen by a send rather than a read
        if (UnderWine() && Case.Replies[0] == ResetReply && Replies[0] == "226 File sent ok")
            Replies[0] = Case.Replies[0]; // Wine's recv reports a reset by the peer as the end
        EXPECT_EQ(Replies, Case.Replies) << Case.Name;
        EXPECT_LT(OnlySession()->DataChannel.ByteCount, 64 * 1024 * 1024) << Case.Name;
        // The session goes on, and the next transfer gets every byte.
        EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR small.txt"), "one block") << Case.Name;
        Client.Close();
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    }
}

// A worker keeps a whole file and reports its progress in batches: the host still hears of
// every block once, never before the block has gone, and the counts add up to the file.
TEST_F(ParallelTransfers, WholeFileOnAWorkerFiresRetrDataSentOncePerBlock) {
    const std::int64_t Block = TDataChannel::SendFileBlockSize();
    int Events = 0;
    std::int64_t Early = -1;
    Server->OnRetrDataSent = [&](TFtpServer*, TFtpCtrlSocket* Session, TWSocket*, std::uint16_t) {
        ++Events;
        const std::int64_t Sent = Session->DataChannel.TransferBytes();
        if (Sent < std::min<std::int64_t>(Events * Block, Session->DataChannel.TransferSize))
            Early = Events;
    };
    TTestClient Client;
    Login(Client);
    for (const std::int64_t Size :
         {std::int64_t{1}, Block, Block + 1, 3 * Block + 5, 40 * Block + 3}) {
        const std::string Content = RandomBytes(static_cast<std::size_t>(Size));
        WriteFile("home/b.bin", Content);
        Events = 0;
        Early = -1;
        std::vector<std::string> Replies;
        EXPECT_TRUE(Download(Client, TDataMode::Passive, "RETR b.bin", &Replies) == Content)
            << Size;
        EXPECT_EQ(Replies.back(), "226 File sent ok");
        EXPECT_EQ(Events, (Size + Block - 1) / Block) << Size;
        EXPECT_EQ(Early, -1) << Size << ": the event of a block that had not gone yet";
        EXPECT_EQ(OnlySession()->DataChannel.TransferBytes(), Size);
    }
}

TEST_F(ParallelTransfers, SixteenSessionsDownloadAndUploadAtOnce) {
    constexpr int Sessions = 16;
    const std::string Content = RandomBytes(3 * 1024 * 1024 + 17);
    WriteFile("home/big.bin", Content);
    std::atomic<int> Finished = 0;
    std::vector<std::string> Failures(Sessions);
    std::vector<std::thread> Clients;
    const std::uint16_t ServerPort = Port();
    for (int Number = 0; Number < Sessions; ++Number) {
        Clients.emplace_back([&, Number] {
            std::string& Failure = Failures[static_cast<std::size_t>(Number)];
            TBlockingSession Session(ServerPort);
            if (Session.Command("USER bob") != "331 Password required for bob." ||
                Session.Command("PASS secret") != "230 User bob logged in.") {
                Failure = "no login";
            } else {
                const std::string Name = "up" + std::to_string(Number) + ".bin";
                std::vector<std::string> Replies;
                // The odd ones upload first, so downloads and uploads overlap.
                if (Number % 2) Session.Transfer("STOR " + Name, Content, Replies);
                const std::string Got = Session.Transfer("RETR big.bin", {}, Replies);
                if (Number % 2 == 0) Session.Transfer("STOR " + Name, Content, Replies);
                if (Got != Content) Failure = "download of " + std::to_string(Got.size());
                for (const std::string& Reply : Replies)
                    if (Reply.rfind("150 ", 0) != 0 && Reply.rfind("226 ", 0) != 0)
                        Failure += " reply " + Reply;
            }
            ++Finished;
        });
    }
    const bool AllDone = WaitUntil([&] { return Finished == Sessions; }, 60000);
    for (std::thread& Client : Clients)
        Client.join();
    ASSERT_TRUE(AllDone);
    for (int Number = 0; Number < Sessions; ++Number) {
        EXPECT_EQ(Failures[static_cast<std::size_t>(Number)], "") << Number;
        EXPECT_EQ(ReadFile("home/up" + std::to_string(Number) + ".bin"), Content) << Number;
    }
}

// Listening, admission, session names and the end of sessions.
#include "tests/support/event_loop.h"
#include "tests/support/server_fixture.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// The fixture logs every connect and disconnect by session name. The handlers are attached after
// the base SetUp, because the server object they are set on comes from there.
class Server : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        ServerObject()->OnClientConnect = [this](TFtpServer*, TFtpCtrlSocket* Client,
                                                 std::uint16_t Error) {
            EXPECT_EQ(Error, 0);
            Connected.push_back(Client->Name + "/" + Client->DataChannel.Socket->Name);
        };
        ServerObject()->OnClientDisconnect = [this](TFtpServer* Sender, TFtpCtrlSocket* Client,
                                                    std::uint16_t) {
            // The name is copied into the log at the time of the event, so the tests can compare
            // it after the session is gone.
            Disconnected.push_back(Client->Name);
            EXPECT_EQ(std::count(Sender->ClientList().begin(), Sender->ClientList().end(), Client),
                      0)
                << "the session has left the list before the event";
        };
    }
    // Within this class the name Server means the class itself and hides the fixture's member,
    // hence the qualified name here and the use of this accessor in the tests.
    TFtpServer* ServerObject() { return ServerFixture::Server.get(); }
    std::vector<std::string> Connected;
    std::vector<std::string> Disconnected;
};

#ifndef _WIN32
int OpenDescriptors() {
    int Count = 0;
    if (DIR* Dir = opendir("/proc/self/fd")) {
        while (readdir(Dir))
            ++Count;
        closedir(Dir);
    }
    return Count - 3; // ".", ".." and the directory itself
}
#endif

} // namespace

TEST_F(Server, MaxClientsRefusesTheNextAndAdmitsAgainLater) {
    ServerObject()->MaxClients = 2;
    TTestClient A, B, C, D;
    Connect(A);
    Connect(B);
    // C connects directly and not through the fixture's Connect, since the first line it gets is
    // the refusal.
    ASSERT_TRUE(C.Connect(Port()));
    EXPECT_EQ(C.ReadLine(), "421 Too many users connected.");
    EXPECT_TRUE(C.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return ServerObject()->ClientCount() == 2; }));
    // A refused client is still a session for a moment: it takes the third name and raises both
    // events, so there are three connects although only two clients were admitted.
    EXPECT_EQ(Connected.size(), 3u);
    EXPECT_EQ(Disconnected, std::vector<std::string>{"ClientWSocket3"});
    A.Close();
    ASSERT_TRUE(WaitUntil([&] { return ServerObject()->ClientCount() == 1; }));
    Connect(D);
    EXPECT_EQ(D.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(Server, NoLimitWhenMaxClientsIsZeroOrNegative) {
    for (int Limit : {0, -1}) {
        ServerObject()->MaxClients = Limit;
        std::vector<std::unique_ptr<TTestClient>> Clients;
        for (int I = 0; I < 8; ++I) {
            Clients.push_back(std::make_unique<TTestClient>());
            Connect(*Clients.back());
        }
        EXPECT_EQ(ServerObject()->ClientCount(), 8);
        Clients.clear();
        // The first round must be empty before the second begins, or its leftovers would spoil the
        // exact count of 8.
        ASSERT_TRUE(WaitUntil([&] { return ServerObject()->ClientCount() == 0; }));
    }
}

TEST_F(Server, NamesRunOnAcrossDisconnects) {
    for (int I = 0; I < 3; ++I) {
        TTestClient Client;
        Connect(Client);
        EXPECT_EQ(Client.Command("QUIT"), "221 Goodbye.");
        EXPECT_TRUE(Client.WaitClosed());
        // Waiting for zero sessions means no two of them overlap, so a number given back on
        // disconnect would show up as a repeated ClientWSocket1.
        ASSERT_TRUE(WaitUntil([&] { return ServerObject()->ClientCount() == 0; }));
    }
    EXPECT_EQ(Connected, (std::vector<std::string>{"ClientWSocket1/DataWSocket1",
                                                   "ClientWSocket2/DataWSocket2",
                                                   "ClientWSocket3/DataWSocket3"}));
    EXPECT_EQ(Disconnected.size(), 3u);
}

TEST_F(Server, QuitClosesOnlyAfterEveryQueuedAnswerHasLeft) {
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port(), 5000, 4096));
    ASSERT_EQ(Client.ReadLine(), "220 Test server ready");
    const std::string Filler(2000, 'f');
    std::string Burst;
    // Each command is 2007 bytes, so the burst is about 6 MB and its answers slightly more. The
    // client reads none of them yet, so they pile up on the server.
    for (int I = 0; I < 3000; ++I)
        Burst += "NOOP " + Filler + "\r\n";
    Burst += "QUIT\r\n";
    ASSERT_TRUE(Client.Send(Burst));
    // Without a proven backlog the test would pass even if QUIT dropped queued answers. The list
    // is checked first because front() on an empty list is undefined.
    ASSERT_TRUE(WaitUntil([&] {
        return !ServerObject()->ClientList().empty() &&
               !ServerObject()->ClientList().front()->AllSent();
    })) << "the answers never backed up";
    int Answers = 0;
    std::string Line;
    // A connection that closes too early ends the loop as well: ReadLine then gives "<closed>",
    // which fails the assertion instead of looping on.
    while ((Line = Client.ReadLine()) != "221 Goodbye.") {
        ASSERT_EQ(Line, "200 Ok. Parameter was '" + Filler + "'.");
        ++Answers;
    }
    EXPECT_EQ(Answers, 3000);
    EXPECT_TRUE(Client.WaitClosed());
}

TEST_F(Server, APeerThatVanishesWithAnswersQueuedEndsOnce) {
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port(), 5000, 4096));
    ASSERT_EQ(Client.ReadLine(), "220 Test server ready");
    std::string Burst;
    for (int I = 0; I < 3000; ++I)
        Burst += "NOOP " + std::string(2000, 'v') + "\r\n";
    ASSERT_TRUE(Client.Send(Burst));
    // The greeting has been read, so the session is already in the list and front() is valid.
    ASSERT_TRUE(WaitUntil([&] { return !ServerObject()->ClientList().front()->AllSent(); }));
    Client.Reset();
    ASSERT_TRUE(WaitUntil([&] { return ServerObject()->ClientCount() == 0; }));
    // The extra turn of the event loop gives a second disconnect event time to appear, and the
    // exact comparison would then catch it.
    PumpEvents(50);
    EXPECT_EQ(Disconnected, std::vector<std::string>{"ClientWSocket1"});
}

TEST_F(Server, StopKeepsSessionsAndDisconnectAllEndsThem) {
    int Starts = 0, Stops = 0;
    ServerObject()->OnStart = [&](TFtpServer*) { ++Starts; };
    ServerObject()->OnStop = [&](TFtpServer*) { ++Stops; };
    // The fixture has already started the server, so this is a second Start and the new OnStart
    // handler must stay silent.
    ServerObject()->Start();
    EXPECT_EQ(Starts, 0) << "Start on a listening server does nothing";
    TTestClient A, B;
    Connect(A);
    Connect(B);
    ServerObject()->Stop();
    EXPECT_EQ(Stops, 1);
    EXPECT_FALSE(ServerObject()->Active());
    // Stop ends listening only: a session that was already open still gets its answers.
    EXPECT_EQ(A.Command("NOOP"), "200 Ok. Parameter was ''.");
    ServerObject()->DisconnectAll();
    EXPECT_EQ(ServerObject()->ClientCount(), 0);
    EXPECT_TRUE(A.WaitClosed());
    EXPECT_TRUE(B.WaitClosed());
    // The count is zero as soon as DisconnectAll returns, but the events are waited for, since
    // they may come later from the loop.
    ASSERT_TRUE(WaitUntil([&] { return Disconnected.size() == 2; }));
    PumpEvents(30);
    EXPECT_EQ(Disconnected.size(), 2u);
    // Port 0 lets the system choose a free port, so the restart does not depend on the old one
    // being available.
    ServerObject()->Port = "0";
    ServerObject()->Start();
    EXPECT_EQ(Starts, 1);
    EXPECT_TRUE(ServerObject()->Active());
}

TEST_F(Server, AHostThatClosesTheSessionOnConnectSendsNoGreeting) {
    ServerObject()->OnClientConnect = [](TFtpServer*, TFtpCtrlSocket* Client, std::uint16_t) {
        Client->Close();
    };
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port()));
    // "<closed>" as the very first line shows that no greeting went out before the close made in
    // the handler.
    EXPECT_EQ(Client.ReadLine(), "<closed>");
    EXPECT_TRUE(WaitUntil([&] { return ServerObject()->ClientCount() == 0; }));
    EXPECT_EQ(Disconnected, std::vector<std::string>{"ClientWSocket1"});
}

#ifndef _WIN32
TEST_F(Server, AFailedAcceptDropsOneConnectionAndKeepsListening) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to report anything";
#endif
    // The client sockets exist before the limit leaves the server no descriptor to accept with.
    int Raw[2];
    for (int& Handle : Raw)
        Handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit Saved{};
    getrlimit(RLIMIT_NOFILE, &Saved);
    rlimit Tight = Saved;
    // The limit is set a little above what is open now, and the dup loop uses up the rest until it
    // fails. From then on accept has no descriptor to hand out.
    Tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Tight), 0);
    std::vector<int> Fillers;
    for (int Handle; (Handle = ::dup(0)) >= 0;)
        Fillers.push_back(Handle);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port());
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TTestClient Dropped[2];
    for (int I = 0; I < 2; ++I) {
        // The system completes a loopback connection from the listen queue before the server
        // accepts it, so connect succeeds here. Using two shows that the listener goes on to the
        // next connection after the first failure.
        ASSERT_EQ(::connect(Raw[I], reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
        Dropped[I].Adopt(Raw[I]);
    }
    for (TTestClient& Client : Dropped)
        EXPECT_TRUE(Client.WaitClosed(3000));
    for (int Handle : Fillers)
        ::close(Handle);
    // The fillers are closed and the old limit is restored before the last client connects, since
    // that connection needs new descriptors on both sides.
    setrlimit(RLIMIT_NOFILE, &Saved);
    EXPECT_TRUE(ServerObject()->Active());
    EXPECT_EQ(ServerObject()->ClientCount(), 0);
    TTestClient Late;
    Connect(Late);
    EXPECT_EQ(Late.Command("NOOP"), "200 Ok. Parameter was ''.");
}
#endif

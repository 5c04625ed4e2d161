// The limits against hostile and forgotten clients: wrong passwords and bans, sessions per
// address, the four timeouts, replies nobody reads, and the passive port range.
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include <memory>
#include <random>

namespace {

using std::chrono::milliseconds;

// A typical test fills a TFtpLimits with the few limits it is about, lets Restart put them in
// force, and then compares the replies seen by the clients with the limits the server reported in
// Reached.
class Limits : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        Server->OnLimitReached = [this](TFtpServer*, TFtpCtrlSocket*, TFtpLimit Limit) {
            Reached.push_back(Limit);
        };
    }

    // The limits are read when the server starts.
    void Restart(const TFtpLimits& Given) {
        // Fields a test leaves alone keep the defaults of TFtpLimits. Restart comes before the
        // clients connect, so that no session runs under the old limits.
        Server->Limits = Given;
        Server->Stop();
        Server->Start();
        ASSERT_TRUE(Server->Active());
    }

    void ConnectFrom(TTestClient& Client, const std::string& Address) {
        // The source must be set before Connect, which also takes the greeting off the connection;
        // where another first line is expected, the tests call the client's own Connect.
        Client.SourceAddress = Address;
        Connect(Client);
    }

    std::vector<TFtpLimit> Reached;
};

} // namespace

TEST_F(Limits, WrongPasswordsAreAnsweredLaterEachTimeAndEndTheConnection) {
    TFtpLimits Given;
    // The wait doubles with each wrong password: 150 ms, then 300, then 600. The silent reads of
    // 50, 150 and 300 ms below each end well inside the wait they test.
    Given.LoginFailureDelay = milliseconds(150);
    Given.MaxLoginFailures = 3;
    Restart(Given);
    TTestClient Guesser, Other;
    Connect(Guesser);
    Login(Other);
    ASSERT_EQ(Guesser.Command("USER bob"), "331 Password required for bob.");

    ASSERT_TRUE(Guesser.Send("PASS wrong-1\r\n"));
    EXPECT_EQ(Other.Command("NOOP"), "200 Ok. Parameter was ''.") << "nobody else waits";
    EXPECT_EQ(Guesser.ReadLine(50), "<timeout>");
    EXPECT_EQ(Guesser.ReadLine(2000), "530 Login incorrect.");

    // What follows a wrong password waits for its answer.
    ASSERT_TRUE(Guesser.Send("USER bob\r\nPASS wrong-2\r\nNOOP\r\n"));
    EXPECT_EQ(Guesser.ReadLine(), "331 Password required for bob.");
    EXPECT_EQ(Guesser.ReadLine(150), "<timeout>") << "twice as long as the first";
    EXPECT_EQ(Guesser.ReadLine(2000), "530 Login incorrect.");
    EXPECT_EQ(Guesser.ReadLine(), "200 Ok. Parameter was ''.");

    ASSERT_EQ(Guesser.Command("USER bob"), "331 Password required for bob.");
    ASSERT_TRUE(Guesser.Send("PASS wrong-3\r\n"));
    EXPECT_EQ(Guesser.ReadLine(300), "<timeout>");
    EXPECT_EQ(Guesser.ReadLine(3000), "530 Login incorrect.");
    EXPECT_TRUE(Guesser.WaitClosed());
    EXPECT_EQ(Reached, std::vector<TFtpLimit>{TFtpLimit::LoginFailures});

    // A login in between starts the count afresh.
    TTestClient Typist;
    Connect(Typist);
    // Four wrong passwords in all, one more than MaxLoginFailures, but never more than two without
    // a right one between them. The time limit of 3000 ms leaves room for the delays.
    for (const char* Password : {"typo", "typo", "secret", "typo", "typo", "secret"}) {
        ASSERT_EQ(Typist.Command("USER bob"), "331 Password required for bob.");
        EXPECT_EQ(Typist.Command(std::string("PASS ") + Password, 3000),
                  Password == std::string("secret") ? "230 User bob logged in."
                                                    : "530 Login incorrect.");
    }
    EXPECT_EQ(Typist.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(Limits, GuessesSentAtOnceEndWithTheLastOneAllowed) {
    TFtpLimits Given;
    Given.MaxLoginFailures = 2;
    Restart(Given);
    TTestClient Guesser;
    Connect(Guesser);
    std::string Burst;
    for (const char* Password : {"a", "b", "c", "d"})
        Burst += std::string("USER bob\r\nPASS ") + Password + "\r\n";
    ASSERT_TRUE(Guesser.Send(Burst));
    for (const char* Reply : {"331 Password required for bob.", "530 Login incorrect.",
                              "331 Password required for bob.", "530 Login incorrect."})
        EXPECT_EQ(Guesser.ReadLine(), Reply);
    // The guesses c and d were already sent, yet get no reply: once the second failure ends the
    // session, the commands still waiting are dropped.
    EXPECT_EQ(Guesser.ReadLine(), "<closed>");
}

TEST_F(Limits, AnAddressThatGuessesTooOftenIsBannedForAWhileAndNoOtherIs) {
    TFtpLimits Given;
    // Two failures are still tolerated; the third, PASS c, exceeds the number and brings the ban.
    // The window of 60 s is far longer than the test needs, so all three count together.
    Given.BanFailures = 2;
    Given.BanWindow = milliseconds(60000);
    // Short, so that the end of the ban can be awaited, yet long enough for Again to connect while
    // it holds.
    Given.BanTime = milliseconds(400);
    Restart(Given);
    TTestClient Guesser, Bystander;
    ConnectFrom(Guesser, "127.0.0.1");
    Bystander.SourceAddress = "127.0.0.1";
    Login(Bystander);
    Converse(Guesser, {{"USER bob", "331 Password required for bob."},
                       {"PASS a", "530 Login incorrect."},
                       {"USER bob", "331 Password required for bob."},
                       {"PASS b", "530 Login incorrect."},
                       {"USER bob", "331 Password required for bob."},
                       {"PASS c", "530 Login incorrect."}});
    for (TTestClient* Closed : {&Guesser, &Bystander}) {
        EXPECT_EQ(Closed->ReadLine(),
                  "421 Too many failed logins from your address, try again later.");
        EXPECT_TRUE(Closed->WaitClosed()) << "a banned address keeps no connection";
    }
    EXPECT_EQ(Reached, std::vector<TFtpLimit>{TFtpLimit::AddressBanned});

    TTestClient Again;
    Again.SourceAddress = "127.0.0.1";
    ASSERT_TRUE(Again.Connect(Port()));
    EXPECT_EQ(Again.ReadLine(), "421 Too many failed logins from your address, try again later.");
    EXPECT_TRUE(Again.WaitClosed());
    // AddressBanned reports the start of a ban, BannedAddress a connection that comes in while it
    // lasts.
    EXPECT_EQ(Reached.back(), TFtpLimit::BannedAddress);

    TTestClient Neighbour;
    ConnectFrom(Neighbour, "127.0.0.2");
    EXPECT_EQ(Neighbour.Command("USER bob"), "331 Password required for bob.");
    EXPECT_EQ(Neighbour.Command("PASS secret"), "230 User bob logged in.");

    // The ban runs out.
    EXPECT_TRUE(WaitUntil(
        [&] {
            TTestClient Later;
            Later.SourceAddress = "127.0.0.1";
            return Later.Connect(Port()) && Later.ReadLine() == "220 Test server ready";
        },
        3000));
}

TEST_F(Limits, GuessesOnHundredsOfConnectionsAtOnceEndInOneBanThatClosesThemAll) {
    // Each case from an address of its own: a ban outlives the restart between them. Without
    // a delay a right password sent after a guess logs in before the ban, as it may; behind a
    // guess that waits for its answer it comes too late.
    const struct {
        const char* Address;
        milliseconds Delay;
        const char* Behind;
    } Cases[] = {{"127.0.0.3", milliseconds(0), ""},
                 {"127.0.0.4", milliseconds(5000), "USER bob\r\nPASS secret\r\n"}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Address);
        TFtpLimits Given;
        Given.BanFailures = 10;
        Given.BanWindow = milliseconds(60000);
        Given.BanTime = milliseconds(60000);
        Given.LoginFailureDelay = Case.Delay;
        Restart(Given);
        Reached.clear();
        TTestClient Neighbour;
        ConnectFrom(Neighbour, "127.0.0.2");
        std::vector<std::unique_ptr<TTestClient>> Guessers(300);
        for (auto& Guesser : Guessers) {
            Guesser = std::make_unique<TTestClient>();
            ConnectFrom(*Guesser, Case.Address);
            // A failed assertion in ConnectFrom only leaves that helper; this check ends the test
            // as well.
            ASSERT_FALSE(HasFatalFailure());
        }
        // All sent before the server reads any of them.
        for (std::size_t I = 0; I < Guessers.size(); ++I)
            ASSERT_TRUE(Guessers[I]->Send("USER bob\r\nPASS wrong-" + std::to_string(I) + "\r\n" +
                                          Case.Behind));
        // Only Neighbour may be left: all 300 guessers have to go, also those whose guess was
        // never answered.
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 1; }, 20000))
            << Server->ClientCount() << " sessions left";

        int Refused = 0;
        for (auto& Guesser : Guessers) {
            std::vector<std::string> Lines;
            // The client's markers for a closed connection or a timeout begin with '<', which no
            // reply does, so they end the loop; otherwise it stops at eight lines.
            while (Lines.size() < 8 && (Lines.empty() || Lines.back()[0] != '<'))
                Lines.push_back(Guesser->ReadLine(5000));
            // Two lines at least, or the unsigned index Lines.size() - 2 would wrap round.
            ASSERT_GE(Lines.size(), 2u);
            EXPECT_EQ(Lines.back(), "<closed>");
            EXPECT_EQ(Lines[Lines.size() - 2],
                      "421 Too many failed logins from your address, try again later.");
            for (const std::string& Line : Lines) {
                EXPECT_NE(Line, "230 User bob logged in.") << "the ban came first";
                Refused += Line == "530 Login incorrect.";
            }
        }
        // At most 11 answers among 300 guesses: the ten that BanFailures allows and the one that
        // brings the ban.
        EXPECT_LE(Refused, Given.BanFailures + 1);
        // With a delay of 5 s the ban can come before the first answer is due, so only the case
        // without delay has a lower bound.
        if (Case.Delay.count() == 0) {
            EXPECT_GE(Refused, 1) << "answered at once until the ban";
        }
        EXPECT_EQ(Reached, std::vector<TFtpLimit>{TFtpLimit::AddressBanned});

        TTestClient Later;
        Later.SourceAddress = Case.Address;
        ASSERT_TRUE(Later.Connect(Port()));
        EXPECT_EQ(Later.ReadLine(),
                  "421 Too many failed logins from your address, try again later.");
        EXPECT_TRUE(Later.WaitClosed());
        EXPECT_EQ(Neighbour.Command("USER bob"), "331 Password required for bob.");
        EXPECT_EQ(Neighbour.Command("PASS secret"), "230 User bob logged in.");
    }
}

TEST_F(Limits, GuessesOnSeveralConnectionsOfOneAddressAreAnsweredOneDelayAfterTheOther) {
    TFtpLimits Given;
    // Counted from First's guess, First is answered at 500 ms. Second guesses at about 100 ms,
    // waits until First has its answer and then 1000 ms more, so its own comes at about 1500.
    // Neighbour's address has a line of its own and is answered at about 600.
    Given.LoginFailureDelay = milliseconds(500);
    Given.BanWindow = milliseconds(60000);
    Restart(Given);
    TTestClient First, Second, Neighbour, Colleague;
    for (TTestClient* Client : {&First, &Second}) {
        ConnectFrom(*Client, "127.0.0.1");
        ASSERT_EQ(Client->Command("USER bob"), "331 Password required for bob.");
    }
    ConnectFrom(Neighbour, "127.0.0.2");
    ASSERT_EQ(Neighbour.Command("USER bob"), "331 Password required for bob.");

    ASSERT_TRUE(First.Send("PASS a\r\n"));
    // Also makes sure that the server has dealt with First's guess before Second sends; the order
    // decides who waits for whom.
    EXPECT_EQ(First.ReadLine(100), "<timeout>");
    ASSERT_TRUE(Second.Send("PASS b\r\n"));
    ASSERT_TRUE(Neighbour.Send("PASS c\r\n"));
    // A right password from the same address does not wait in the line of wrong ones.
    Colleague.SourceAddress = "127.0.0.1";
    Login(Colleague);
    EXPECT_EQ(First.ReadLine(50), "<timeout>");

    EXPECT_EQ(First.ReadLine(3000), "530 Login incorrect.");
    EXPECT_EQ(Neighbour.ReadLine(3000), "530 Login incorrect.") << "its own first delay only";
    // The second guess of the address waits for the first one's delay, then twice as long.
    EXPECT_EQ(Second.ReadLine(600), "<timeout>");
    // The silent read before this ran from about 600 to 1200 ms. Had Second waited 1000 ms from
    // its own guess instead of from First's answer, the reply would have come at about 1100,
    // inside that time.
    EXPECT_EQ(Second.ReadLine(5000), "530 Login incorrect.");
    EXPECT_EQ(Colleague.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_TRUE(Reached.empty());
}

TEST_F(Limits, SessionsFromOneAddressAreCounted) {
    TFtpLimits Given;
    Given.MaxClientsPerAddress = 2;
    Restart(Given);
    TTestClient First, Second, Neighbour;
    ConnectFrom(First, "127.0.0.1");
    ConnectFrom(Second, "127.0.0.1");
    ConnectFrom(Neighbour, "127.0.0.2");
    TTestClient Third;
    Third.SourceAddress = "127.0.0.1";
    ASSERT_TRUE(Third.Connect(Port()));
    EXPECT_EQ(Third.ReadLine(), "421 Too many connections from your address.");
    EXPECT_TRUE(Third.WaitClosed());
    EXPECT_EQ(Reached, std::vector<TFtpLimit>{TFtpLimit::AddressBusy});

    EXPECT_EQ(First.Command("QUIT"), "221 Goodbye.");
    ASSERT_TRUE(First.WaitClosed());
    // The client may see the connection close before the server has let go of the session. Without
    // waiting for the count to fall to two, Second and Neighbour, Later could be turned away as
    // one too many.
    ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 2; }));
    TTestClient Later;
    ConnectFrom(Later, "127.0.0.1");
}

TEST_F(Limits, ALoginAndAnIdleSessionTimeOut) {
    TFtpLimits Given;
    Given.LoginTimeout = milliseconds(150);
    Given.IdleTimeout = milliseconds(300);
    Restart(Given);
    TTestClient Silent, Busy;
    Connect(Silent);
    Login(Busy);
    EXPECT_EQ(Silent.ReadLine(3000), "421 No login in time, closing control connection.");
    EXPECT_TRUE(Silent.WaitClosed());

    // Commands keep a session, and so does a transfer that takes longer than the timeout.
    for (int I = 0; I < 3; ++I) {
        // Three pauses of 100 ms add up to the whole idle timeout, so the session lasts only if a
        // NOOP starts the time anew.
        PumpEvents(100);
        EXPECT_EQ(Busy.Command("NOOP"), "200 Ok. Parameter was ''.");
    }
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Busy, TDataMode::Passive, "STOR slow.txt", Data, Listener));
    // Six bytes over 600 ms, twice the idle timeout, with nothing sent on the control connection.
    for (int I = 0; I < 6; ++I) {
        ASSERT_TRUE(Data.Send("x"));
        PumpEvents(100);
    }
    Data.Close();
    EXPECT_EQ(Busy.ReadLine(), "226 File received ok");
    EXPECT_EQ(ReadFile("home/slow.txt"), "xxxxxx");
    EXPECT_EQ(Busy.ReadLine(3000), "421 Idle too long, closing control connection.");
    EXPECT_TRUE(Busy.WaitClosed());
    EXPECT_EQ(Reached, (std::vector<TFtpLimit>{TFtpLimit::LoginTimeout, TFtpLimit::IdleTimeout}));
}

TEST_F(Limits, ATimeoutGivenWhileTheServerRunsTakesEffect) {
    TTestClient Client;
    Login(Client);
    Server->Limits.IdleTimeout = milliseconds(200);
    // Tells the running server to take up the new value, here for a session that logged in under
    // the old one.
    Server->LimitsChanged();
    EXPECT_EQ(Client.ReadLine(3000), "421 Idle too long, closing control connection.");
    EXPECT_TRUE(Client.WaitClosed());
}

TEST_F(Limits, ADataConnectionThatIsNotMadeIsGivenUp) {
    TFtpLimits Given;
    Given.DataConnectTimeout = milliseconds(150);
    Restart(Given);
    TTestClient Client;
    Login(Client);
    const std::uint16_t Unused = PassivePortOf(Client.Command("PASV"));
    ASSERT_NE(Unused, 0);
    // Nobody connects to the port, and no transfer command is waiting either, so the client is
    // sent nothing: the report is the only sign that the time has passed.
    ASSERT_TRUE(WaitUntil([&] { return !Reached.empty(); }, 3000));
    TTestClient Late;
    EXPECT_FALSE(Late.Connect(Unused, 500)) << "the port is closed";
    EXPECT_EQ(Client.Command("RETR a.txt"),
              "425 Can't open data connection: use PORT or PASV first.");

    WriteFile("home/a.txt", "never sent");
    ASSERT_NE(PassivePortOf(Client.Command("PASV")), 0);
    // Now the transfer has been announced before the time runs out, so the same limit has to end
    // it with a 426 as well as be reported.
    EXPECT_EQ(Client.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    EXPECT_EQ(Client.ReadLine(3000), "426 Connection closed; data connection timed out.");
    EXPECT_EQ(Reached, (std::vector<TFtpLimit>{TFtpLimit::DataConnectTimeout,
                                               TFtpLimit::DataConnectTimeout}));
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.") << "the session goes on";
}

TEST_F(Limits, ATransferThatMovesNothingIsAborted) {
    TFtpLimits Given;
    Given.StallTimeout = milliseconds(200);
    Restart(Given);
    // 16 MiB is more than the socket buffers are expected to take, so the server gets stuck when
    // the client does not read.
    WriteFile("home/big.bin", RandomBytes(16 * 1024 * 1024));
    TTestClient Client;
    Login(Client);
    {
        // A reader that stopped reading.
        const std::uint16_t DataPort = PassivePortOf(Client.Command("PASV"));
        TTestClient Data;
        ASSERT_TRUE(Data.Connect(DataPort, 5000, 4096));
        EXPECT_EQ(Client.Command("RETR big.bin"), "150 Opening data connection for big.bin.");
        EXPECT_EQ(Client.ReadLine(5000), "426 Connection closed; transfer timed out.");
    }
    {
        // A writer that sends nothing.
        TTestClient Data;
        TTestListener Listener;
        ASSERT_TRUE(StartTransfer(Client, TDataMode::Passive, "STOR up.bin", Data, Listener));
        EXPECT_EQ(Client.ReadLine(5000), "426 Connection closed; transfer timed out.");
    }
    EXPECT_EQ(Reached,
              (std::vector<TFtpLimit>{TFtpLimit::TransferStalled, TFtpLimit::TransferStalled}));
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(Limits, AClientThatDoesNotReadItsRepliesIsDisconnected) {
    TFtpLimits Given;
    Given.MaxReplyBacklog = 64 * 1024;
    Restart(Given);
    std::size_t QueuedAtTheEnd = 0;
    // Replaces the fixture's handler to read the length of the queue at the very moment the limit
    // is reached, while the session still exists.
    Server->OnLimitReached = [&](TFtpServer*, TFtpCtrlSocket* Client, TFtpLimit Limit) {
        Reached.push_back(Limit);
        QueuedAtTheEnd = Client->QueuedBytes();
    };
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Port(), 5000, 4096));
    ASSERT_EQ(Client.ReadLine(), "220 Test server ready");
    const std::string Filler(1000, 'f');
    std::string Burst;
    // NOOP repeats its argument in the reply, so 3000 lines of 1000 letters ask for some 3 MB of
    // replies that nobody reads, far above the 64 KiB allowed.
    for (int I = 0; I < 3000; ++I)
        Burst += "NOOP " + Filler + "\r\n";
    Client.Send(Burst); // may stop half-way: the server goes away
    ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    EXPECT_EQ(Reached, std::vector<TFtpLimit>{TFtpLimit::ReplyBacklog});
    // The queue may pass the limit by the one reply that broke it: 1000 letters plus a margin of
    // 100 for the words around them, 66636 bytes in all.
    EXPECT_LE(QueuedAtTheEnd, Given.MaxReplyBacklog + Filler.size() + 100);
}

TEST_F(Limits, PassivePortsComeFromTheRangeAndComeBack) {
    // Below the ports the system gives outgoing connections (from 32768 on), which linger in
    // TIME-WAIT after the other tests; another program may hold ports: then another range.
    std::mt19937 Random(std::random_device{}());
    for (int Attempt = 0; Attempt < 10; ++Attempt) {
        // Gives 20000 to 31999, so that the second port, at most 32000, also stays below 32768.
        const auto First = static_cast<std::uint16_t>(20000 + Random() % 12000);
        Server->PassivePorts.SetRange(First, static_cast<std::uint16_t>(First + 1));
        TTestClient A, B, C;
        Login(A);
        Login(B);
        Login(C);
        const std::uint16_t PortA = PassivePortOf(A.Command("PASV"));
        const std::uint16_t PortB = ExtendedPassivePortOf(B.Command("EPSV"));
        // Zero stands for a reply without a port, as when another program holds one of the two;
        // the next attempt draws a new range.
        if (PortA == 0 || PortB == 0) continue;
        EXPECT_NE(PortA, PortB);
        for (const std::uint16_t Port : {PortA, PortB}) {
            EXPECT_GE(Port, First);
            EXPECT_LE(Port, First + 1);
        }
        // PASV and EPSV share the range: A and B hold both ports, so the third client goes
        // without.
        EXPECT_EQ(C.Command("PASV"), "425 Can't open data connection: every passive port from " +
                                         std::to_string(First) + " to " +
                                         std::to_string(First + 1) + " is in use.");
        // Once A's client has connected, its port is free for the next PASV.
        WriteFile("home/a.txt", "abc");
        TTestClient Data;
        ASSERT_TRUE(Data.Connect(PortA));
        EXPECT_EQ(A.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
        EXPECT_EQ(Data.ReadAll(), "abc");
        EXPECT_EQ(A.ReadLine(), "226 File sent ok");
        // B still holds the other port, so the one that came back is the only one C can get.
        EXPECT_EQ(PassivePortOf(C.Command("PASV")), PortA);
        return;
    }
    FAIL() << "no free range of two ports found";
}

TEST_F(Limits, APassiveAddressIsForClientsOutsideOurNetworks) {
    Server->PassiveAddress = "203.0.113.9";
    TTestClient Client;
    Login(Client);
    // rfind from position 0 tests for a prefix; the two numbers left out are the port and change
    // from run to run.
    EXPECT_EQ(Client.Command("PASV").rfind("227 Entering Passive Mode (127,0,0,1,", 0), 0u)
        << "a client on loopback reaches the local address";
}

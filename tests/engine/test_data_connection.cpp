// PORT, PASV and claiming the one data connection of a session.
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"


namespace {

// Drives PORT, PASV, EPSV and EPRT through a real client connection and checks both the reply text
// and the session's DataChannel, which the tests read and write directly. A port command prepares
// the channel, the next transfer command claims it, and the channel must be Idle again before
// another can start. The class adds nothing to TransferFixture and only gives the suite its name.
class DataConnection : public TransferFixture {};

} // namespace

TEST_F(DataConnection, PortParsingAndTheClientAddressRule) {
    // The last two numbers form the port as p1 * 256 + p2. So 4,1 is 1025, a missing p2 gives 4 *
    // 256 + 0 = 1024, the lowest port accepted, 3,255 is 1023 and 256,0 is 65536.
    const std::pair<std::string, std::string> Cases[] = {
        {"127,0,0,1,4,1", "200 Port command successful."},
        {"127, 0 ,0,1,\t4,1", "200 Port command successful."},
        {"127,0,0,1,4", "200 Port command successful."},      // missing p2 counts as 0
        {"127,0,0,1,4,1,99", "200 Port command successful."}, // the rest is ignored
        {"127,000,0,01,4,1", "200 Port command successful."}, // leading zeros disappear
        {"10,0,0,1,4,1", "501 Invalid PORT command."},        // not the client's address
        {"127,0,0,1,3,255", "501 Invalid PORT command."},     // below 1024
        {"127,0,0,1,4,1x", "501 Invalid PORT command."},
        {"a,b,c,d,e,f", "501 Invalid PORT command."},
        {"127,0,0,1,256,0", "501 Invalid PORT command."}, // beyond 65535
    };
    TTestClient Client;
    Login(Client);
    TFtpCtrlSocket* Session = OnlySession();
    for (const auto& [Argument, Reply] : Cases) {
        // The marker is written again for each row, so an accepted PORT must store the address
        // anew and cannot pass on what an earlier row left there.
        Session->DataChannel.DataAddr = "unchanged";
        EXPECT_EQ(Client.Command("PORT " + Argument), Reply) << Argument;
        if (Reply[0] == '2') {
            EXPECT_EQ(Session->DataChannel.DataAddr, "127.0.0.1");
        } else {
            EXPECT_EQ(Session->DataChannel.DataAddr, "unchanged")
                << "a refused PORT changes nothing";
        }
    }
    // The table ends with refused rows and the loop checks only the address, so a good PORT is
    // sent once more to see the port: 4 * 256 + 1 is kept as the decimal text "1025".
    Client.Command("PORT 127,0,0,1,4,1");
    EXPECT_EQ(Session->DataChannel.DataPortName, "1025");
}

TEST_F(DataConnection, PasvAnnouncesTheControlAddressAndAFreshPort) {
    TTestClient Client;
    Login(Client);
    const std::string First = Client.Command("PASV");
    // Only the start of the reply is fixed, because the last two numbers carry a port that changes
    // from run to run. rfind with position 0 is a starts-with test.
    ASSERT_EQ(First.rfind("227 Entering Passive Mode (127,0,0,1,", 0), 0u) << First;
    const std::uint16_t FirstPort = PassivePortOf(First);
    // The announced port must be the one the listening socket is bound to, or the client would
    // connect to nothing.
    EXPECT_EQ(FirstPort, OnlySession()->DataChannel.Socket->GetSockName().Port);
    // Two PASV in a row: only the second port is served.
    const std::uint16_t SecondPort = PassivePortOf(Client.Command("PASV"));
    EXPECT_NE(SecondPort, FirstPort);
    TTestClient Stale;
    // The second PASV must have closed the first listener, so connecting to its port has to fail,
    // not hang in a queue that nobody serves.
    EXPECT_FALSE(Stale.Connect(FirstPort, 1000));
    WriteFile("home/a.txt", "passive");
    TTestClient Data;
    ASSERT_TRUE(Data.Connect(SecondPort));
    EXPECT_EQ(Client.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    // Reading to the end of the data connection comes before the 226, which is the next line on
    // the control connection.
    EXPECT_EQ(Data.ReadAll(), "passive");
    EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
}

TEST_F(DataConnection, PasvThenPortStillWaitsForThePassiveConnection) {
    WriteFile("home/a.txt", "still passive");
    TTestClient Client;
    Login(Client);
    const std::uint16_t PassivePort = PassivePortOf(Client.Command("PASV"));
    // A real listener stands behind the PORT command. If the server took the active route after
    // all, the connect would succeed and the passive client below would get nothing.
    TTestListener Listener;
    EXPECT_EQ(Client.Command(PortCommandFor(Listener.Port())), "200 Port command successful.");
    EXPECT_EQ(Client.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    TTestClient Data;
    // The client connects only after the 150, so the transfer has to wait on the passive port and
    // start when the connection arrives.
    ASSERT_TRUE(Data.Connect(PassivePort));
    EXPECT_EQ(Data.ReadAll(), "still passive");
    EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
}

TEST_F(DataConnection, ATransferWithoutPortOrPasvIsRefusedAtOnce) {
    WriteFile("home/a.txt", "a");
    TTestClient Client;
    Login(Client);
    // All five commands run on one session, so each refusal must also leave it fit to answer the
    // next command.
    for (const char* Command : {"RETR a.txt", "STOR b.txt", "APPE b.txt", "LIST", "NLST"})
        EXPECT_EQ(Client.Command(Command),
                  "425 Can't open data connection: use PORT or PASV first.")
            << Command;
    // STOR and APPE must be refused before the target is opened, otherwise an empty b.txt would be
    // left behind.
    EXPECT_FALSE(Exists("home/b.txt"));
}

TEST_F(DataConnection, EachTransferTakesItsOwnPortOrPasvAndTheOffsetGoesWithIt) {
    WriteFile("home/a.txt", "0123456789");
    for (TDataMode Mode : {TDataMode::Active, TDataMode::Passive}) {
        TTestClient Client;
        Login(Client);
        EXPECT_EQ(Client.Command("REST 4"),
                  "350 REST supported. Ready to resume at byte offset 4.");
        // Offset 4 in "0123456789" skips "0123", so the download starts at "4".
        EXPECT_EQ(Download(Client, Mode, "RETR a.txt"), "456789");
        TFtpCtrlSocket* Session = OnlySession();
        // The offset belongs to one transfer. If it stayed at 4, the next download would silently
        // lose its first four bytes.
        EXPECT_EQ(Session->DataChannel.RestartOffset, 0);
        EXPECT_EQ(Session->DataChannel.State(), TDataState::Idle);
        // No connection to a default port of the client's: it asks for one again.
        EXPECT_EQ(Client.Command("RETR a.txt"),
                  "425 Can't open data connection: use PORT or PASV first.");
        Client.Close();
        // The server notices the close only when it handles the event, so the old session must be
        // gone before the next round logs in and asks for the only session.
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    }
}

// The match is exact and case-sensitive: "ftp" becomes "21", while other text such as "2121" or
// "FTP" comes back unchanged.
TEST(FtpServicePort, TheNameInTheSettingsIsPort21) {
    EXPECT_EQ(FtpServicePort("ftp"), "21");
    EXPECT_EQ(FtpServicePort("2121"), "2121");
    EXPECT_EQ(FtpServicePort("FTP"), "FTP");
}

TEST_F(DataConnection, ThePassivePortAdmitsOnlyTheClient) {
    WriteFile("home/a.txt", "for the client only");
    TTestClient Client;
    Login(Client);
    const std::uint16_t PassivePort = PassivePortOf(Client.Command("PASV"));
    // A stranger from another loopback address is turned away; the port keeps waiting.
    TTestClient Thief;
    Thief.SourceAddress = "127.0.0.2";
    // The connect itself succeeds, since the system completes the TCP handshake before the server
    // can look at the peer's address. The refusal therefore shows up as a close right after it.
    ASSERT_TRUE(Thief.Connect(PassivePort));
    EXPECT_TRUE(Thief.WaitClosed());
    // The state must still be Listening: turning the stranger away may neither use up the prepared
    // port nor count as the client's connection.
    EXPECT_EQ(OnlySession()->DataChannel.State(), TDataState::Listening);
    EXPECT_EQ(Client.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    TTestClient Data;
    ASSERT_TRUE(Data.Connect(PassivePort));
    EXPECT_EQ(Data.ReadAll(), "for the client only");
    EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
}

TEST_F(DataConnection, ASecondTransferCommandIsRefusedAndLeavesTheFirstAlone) {
    // Large enough that the transfer stalls while the client does not read.
    const std::string Content(32 << 20, 'a');
    WriteFile("home/a.txt", Content);
    for (const char* Second : {"RETR a.txt", "LIST", "NLST", "STOR b.txt", "APPE b.txt"}) {
        TTestClient Client;
        Login(Client);
        const std::uint16_t PassivePort = PassivePortOf(Client.Command("PASV"));
        // Nobody has connected to the passive port yet, so the 150 leaves this transfer pending,
        // which is the first of the two states the second command is tried in.
        EXPECT_EQ(Client.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
        // Pending (not yet connected) counts as running too.
        EXPECT_EQ(Client.Command(Second),
                  "425 Can't open data connection: a transfer is already in progress.");
        TTestClient Data;
        ASSERT_TRUE(Data.Connect(PassivePort));
        // A finished connect on the client's side does not mean the server has accepted it yet, so
        // the test waits for Open before trying the second command again.
        ASSERT_TRUE(
            WaitUntil([&] { return OnlySession()->DataChannel.State() == TDataState::Open; }));
        EXPECT_EQ(Client.Command(Second),
                  "425 Can't open data connection: a transfer is already in progress.");
        // The comparison sits inside EXPECT_TRUE so that a mismatch does not print 32 MiB of text.
        EXPECT_TRUE(Data.ReadAll(20000) == Content) << Second;
        // A 226 as the very next line shows that the first transfer ended normally and the refused
        // commands queued no further reply.
        EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
        EXPECT_FALSE(Exists("home/b.txt"));
        Client.Close();
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    }
}

TEST_F(DataConnection, APassiveConnectionClosedBeforeTheCommandDoesNotLeaveItWaiting) {
    TTestClient Client;
    Login(Client);
    const std::uint16_t PassivePort = PassivePortOf(Client.Command("PASV"));
    TTestClient Data;
    ASSERT_TRUE(Data.Connect(PassivePort));
    // Waiting for Accepted makes sure the close below hits a connection the server already holds,
    // not one still waiting in the listen queue.
    ASSERT_TRUE(
        WaitUntil([&] { return OnlySession()->DataChannel.State() == TDataState::Accepted; }));
    Data.Close();
    // The server must notice the close although no command has claimed the connection, and fall
    // back to Idle. From there RETR is refused at once instead of answering 150 and waiting for a
    // client that has gone.
    ASSERT_TRUE(WaitUntil([&] { return OnlySession()->DataChannel.State() == TDataState::Idle; }));
    EXPECT_EQ(Client.Command("RETR a.txt"),
              "425 Can't open data connection: use PORT or PASV first.");
}

TEST_F(DataConnection, EarlyBytesOnAPassiveConnectionReachTheUploadThatClaimsIt) {
    WriteFile("home/old.txt", "old upload");
    TTestClient Client;
    Login(Client);
    // An earlier upload leaves TargetPath naming it.
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR old.txt", "first"),
              (std::vector<std::string>{"150 Opening data connection for old.txt.",
                                        "226 File received ok"}));
    const std::uint16_t PassivePort = PassivePortOf(Client.Command("PASV"));
    TTestClient Data;
    ASSERT_TRUE(Data.Connect(PassivePort));
    ASSERT_TRUE(Data.Send("early bytes"));
    // Gives the server time to see the bytes while no upload has claimed the connection.
    PumpEvents(50);
    // The early bytes must not be written through the path left over from the finished upload.
    EXPECT_EQ(ReadFile("home/old.txt"), "first");
    EXPECT_EQ(Client.Command("STOR new.txt"), "150 Opening data connection for new.txt.");
    // Closing the data connection marks the end of an upload, so the 226 can only follow after it.
    Data.Close();
    EXPECT_EQ(Client.ReadLine(), "226 File received ok");
    // Bytes that arrived before STOR belong to the upload that claims the connection, and none may
    // be lost.
    EXPECT_EQ(ReadFile("home/new.txt"), "early bytes");
    EXPECT_EQ(ReadFile("home/old.txt"), "first");
}

TEST_F(DataConnection, EpsvTakesTheProtocolOfTheControlConnection) {
    TTestClient Client;
    Login(Client);
    EXPECT_NE(ExtendedPassivePortOf(Client.Command("EPSV")), 0);
    EXPECT_NE(ExtendedPassivePortOf(Client.Command("EPSV 1")), 0);
    // Protocol 1 is IPv4 and 2 is IPv6. A well-formed number that does not fit the control
    // connection gets 522 with the usable one in brackets, while an argument that is no number
    // gets 501.
    Converse(Client, {
                         {"EPSV 2", "522 Network protocol not supported, use (1)"},
                         {"EPSV 3", "522 Network protocol not supported, use (1)"},
                         {"EPSV x", "501 Invalid EPSV command."},
                     });
}

TEST_F(DataConnection, EprtFollowsTheRulesOfPort) {
    // The first character sets the delimiter, which must also close the argument with nothing
    // after it. An unknown protocol number such as 3 gets 522; a known one whose address is of the
    // wrong family or not the client's gets 501.
    const std::pair<std::string, std::string> Cases[] = {
        {"|1|127.0.0.1|2000|", "200 EPRT command successful."},
        {"!1!127.0.0.1!2001!", "200 EPRT command successful."}, // any delimiter
        {"|1|0.0.0.0|2000|", "200 EPRT command successful."},   // no address: the client's
        {"|1|10.0.0.1|2000|", "501 Invalid EPRT command."},     // not the client's address
        {"|1|127.0.0.1|1023|", "501 Invalid EPRT command."},    // below 1024
        {"|1|127.0.0.1|65536|", "501 Invalid EPRT command."},
        {"|2|::1|2000|", "501 Invalid EPRT command."}, // this client came over IPv4
        {"|2|127.0.0.1|2000|", "501 Invalid EPRT command."},
        {"|3|127.0.0.1|2000|", "522 Network protocol not supported, use (1,2)"},
        {"|1|127.0.0.1|2000", "501 Invalid EPRT command."},
        {"1|1|127.0.0.1|2000|", "501 Invalid EPRT command."},
        {"|1|127.0.0.1|2000|x", "501 Invalid EPRT command."},
        {"|1|127.0.0.1|20a0|", "501 Invalid EPRT command."},
        {"|1|localhost|2000|", "501 Invalid EPRT command."},
        {"||127.0.0.1|2000|", "501 Invalid EPRT command."},
    };
    TTestClient Client;
    Login(Client);
    TFtpCtrlSocket* Session = OnlySession();
    for (const auto& [Argument, Reply] : Cases) {
        Session->DataChannel.DataPortName = "unchanged";
        EXPECT_EQ(Client.Command("EPRT " + Argument), Reply) << Argument;
        const std::string Expected =
            Reply[0] == '2' ? Argument.substr(Argument.size() - 5, 4) : "unchanged";
        EXPECT_EQ(Session->DataChannel.DataPortName, Expected) << Argument;
        if (Reply[0] == '2') {
            EXPECT_EQ(Session->DataChannel.DataAddr, "127.0.0.1") << Argument;
        }
    }
}

TEST_F(DataConnection, AfterEpsvAllOnlyEpsvPreparesAConnection) {
    WriteFile("home/a.txt", "only over EPSV");
    TTestClient Client;
    Login(Client);
    Converse(Client, {
                         {"EPSV ALL", "200 EPSV ALL ok."},
                         {"PASV", "503 Only EPSV is accepted after EPSV ALL."},
                         {PortCommandFor(2000), "503 Only EPSV is accepted after EPSV ALL."},
                         {"EPRT |1|127.0.0.1|2000|", "503 Only EPSV is accepted after EPSV ALL."},
                     });
    // The refusals must leave EPSV itself working on the same session.
    EXPECT_EQ(Download(Client, TDataMode::ExtendedPassive, "RETR a.txt"), "only over EPSV");
}

namespace {

// The server on "::": IPv6 and IPv4 clients alike.
class DualStack : public TransferFixture {
protected:
    // The server is stopped before its address changes and started again on "::". The probe then
    // finds out whether the machine has an IPv6 loopback; if not, the skip in SetUp keeps the test
    // body from running.
    void SetUp() override {
        TransferFixture::SetUp();
        Server->Stop();
        Server->Addr = "::";
        Server->Start();
        ASSERT_TRUE(Server->Active());
        TTestClient Probe;
        if (!Probe.Connect(Port(), 1000, 0, true)) GTEST_SKIP() << "no IPv6 loopback here";
        Probe.Close();
        // The probe counts as a client until the server has handled its close, and the tests
        // expect to find a single session.
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
        WriteFile("home/a.txt", "over either protocol");
    }

    // The greeting is read before USER, or each later reply would be off by one. A failing ASSERT
    // returns from this helper only, not from the test that called it.
    void LoginIPv6(TTestClient& Client) {
        ASSERT_TRUE(Client.Connect(Port(), 5000, 0, true));
        ASSERT_EQ(Client.ReadLine(), "220 Test server ready");
        ASSERT_EQ(Client.Command("USER bob"), "331 Password required for bob.");
        ASSERT_EQ(Client.Command("PASS secret"), "230 User bob logged in.");
    }
};

} // namespace

TEST_F(DualStack, AnIPv6ClientTransfersOverEpsvAndEprt) {
    TTestClient Client;
    LoginIPv6(Client);
    EXPECT_EQ(OnlySession()->PeerAddrCache, "::1");
    // The long form 0:0:0:0:0:0:0:1 is accepted for a client shown as ::1, so addresses are
    // compared by value and not as text.
    Converse(
        Client,
        {
            {"PASV", "425 Can't open data connection: PASV names IPv4 addresses only, use EPSV."},
            {PortCommandFor(2000), "501 Invalid PORT command."},
            {"EPSV 1", "522 Network protocol not supported, use (2)"},
            {"EPRT |1|127.0.0.1|2000|", "501 Invalid EPRT command."},
            {"EPRT |2|0:0:0:0:0:0:0:1|2000|", "200 EPRT command successful."},
        });
    // The data connections that the fixture opens from here on must use IPv6 as well, to match the
    // control connection.
    UseIPv6 = true;
    for (TDataMode Mode : {TDataMode::ExtendedPassive, TDataMode::ExtendedActive}) {
        EXPECT_EQ(Download(Client, Mode, "RETR a.txt"), "over either protocol");
        EXPECT_EQ(Upload(Client, Mode, "STOR b.txt", "up over IPv6").back(),
                  "226 File received ok");
        EXPECT_EQ(ReadFile("home/b.txt"), "up over IPv6");
    }
}

TEST_F(DualStack, EprtNamingNoAddressConnectsToTheClientItself) {
    // lftp names "::" when its data socket listens on every interface.
    TTestClient Client;
    LoginIPv6(Client);
    TTestListener Listener(true);
    // "::" is no address one can connect to, so the server has to put the client's own address in
    // its place and keep only the port.
    EXPECT_EQ(Client.Command("EPRT |2|::|" + std::to_string(Listener.Port()) + "|"),
              "200 EPRT command successful.");
    EXPECT_EQ(Client.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    TTestClient Data;
    // The accept succeeds only if the server really connected back to the client's listener.
    ASSERT_TRUE(Listener.Accept(Data));
    EXPECT_EQ(Data.ReadAll(), "over either protocol");
    EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
}

TEST_F(DualStack, AnIPv4ClientIsShownAndServedAsTheIPv4ClientItIs) {
    TTestClient Client;
    Login(Client);
    // A socket listening on "::" reports IPv4 peers in the mapped form. It must be reduced to
    // plain IPv4, because PASV has to announce four decimal numbers.
    EXPECT_EQ(OnlySession()->PeerAddrCache, "127.0.0.1") << "not ::ffff:127.0.0.1";
    EXPECT_EQ(Client.Command("PASV").rfind("227 Entering Passive Mode (127,0,0,1,", 0), 0u);
    for (TDataMode Mode : {TDataMode::Passive, TDataMode::Active, TDataMode::ExtendedPassive,
                           TDataMode::ExtendedActive})
        EXPECT_EQ(Download(Client, Mode, "RETR a.txt"), "over either protocol")
            << DataModeName(Mode);
}

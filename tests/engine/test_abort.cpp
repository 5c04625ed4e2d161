// ABOR in every state, and the order of replies for every early end of a transfer.
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

namespace {

// Checks how a session ends a transfer early, by ABOR, by a new PASV, by a failing handler or by a
// vanished client, and in which order the replies come. An ended transfer is answered with 426
// before the reply to the command that ended it, whereas ABOR without a running transfer gets 225
// alone. Several tests send commands in one piece so that ABOR is served while a close or abort is
// still posted. Most then issue another command or transfer, which would reveal a surplus reply or
// leftover state. Tests declared with TEST_P run in both data modes.
class Abort : public TransferFixture, public testing::WithParamInterface<TDataMode> {};

} // namespace

INSTANTIATE_IN_BOTH_MODES(Abort);

TEST_F(Abort, WithNothingRunningOrBeforeLogin) {
    TTestClient Client;
    Connect(Client);
    EXPECT_EQ(Client.Command("ABOR"), "225 ABOR command successful.");
    Client.Command("USER bob");
    Client.Command("PASS secret");
    EXPECT_EQ(Client.Command("ABOR"), "225 ABOR command successful.");
    // ABOR without a transfer must not record a result for one.
    EXPECT_EQ(OnlySession()->DataChannel.XferResult, "");
}

TEST_P(Abort, DuringADownloadThenTheNextTransferWorks) {
    // Far more than the connection's buffers are expected to take at once, so the download is
    // still running when ABOR arrives.
    WriteFile("home/big.bin", std::string(64 * 1024 * 1024, 'b'));
    WriteFile("home/small.txt", "small");
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Client, GetParam(), "RETR big.bin", Data, Listener));
    // Receiving some bytes first proves that the abort meets a transfer in progress, not one that
    // is about to start.
    EXPECT_FALSE(Data.Drain(20).empty());
    // The two bytes are Telnet's IAC and Interrupt Process, which clients may send ahead of ABOR;
    // the server has to skip them. The literal is split because A and B are hex digits and would
    // otherwise be taken into the escape.
    EXPECT_EQ(Client.Command("\xFF\xF4"
                             "ABOR"),
              "426 Connection closed; ABORT requested by client.");
    EXPECT_EQ(Client.ReadLine(), "225 ABOR command successful.");
    // Empties the aborted connection up to its end before the next transfer begins.
    Data.ReadAll();
    EXPECT_EQ(Download(Client, GetParam(), "RETR small.txt"), "small");
    // Result and abort flag belong to the last transfer: the small download must end as "Transfer
    // Ok" and not inherit the abort of the one before.
    EXPECT_EQ(OnlySession()->DataChannel.XferResult, "Transfer Ok");
    EXPECT_FALSE(OnlySession()->DataChannel.AbortRequested);
}

TEST_P(Abort, DuringAnUploadTheFileKeepsWhatArrived) {
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Client, GetParam(), "STOR part.bin", Data, Listener));
    ASSERT_TRUE(Data.Send("what arrived"));
    ASSERT_TRUE(WaitUntil([&] { return HasArrived("home/part.bin", "what arrived"); }));
    EXPECT_EQ(Client.Command("ABOR"), "426 Connection closed; ABORT requested by client.");
    EXPECT_EQ(Client.ReadLine(), "225 ABOR command successful.");
    EXPECT_EQ(ReadFile("home/part.bin"), "what arrived");
    EXPECT_EQ(Upload(Client, GetParam(), "STOR next.bin", "next").back(), "226 File received ok");
}

TEST_F(Abort, AfterPasvWithoutAConnectionThePortKeepsListening) {
    WriteFile("home/a.txt", "after abort");
    TTestClient Client;
    Login(Client);
    const std::uint16_t PassivePort = PassivePortOf(Client.Command("PASV"));
    // The 150 comes although nobody has connected yet, so the transfer is pending, not running.
    EXPECT_EQ(Client.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    // No 426 here: with no open data connection there is nothing to close. The pending RETR
    // survives and is served as soon as the client connects below.
    EXPECT_EQ(Client.Command("ABOR"), "225 ABOR command successful.");
    TTestClient Data;
    ASSERT_TRUE(Data.Connect(PassivePort));
    EXPECT_EQ(Data.ReadAll(), "after abort");
    EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
}

TEST_F(Abort, RightAfterTheLastBlockTheAbortReplyReplacesThe226) {
    WriteFile("home/a.txt", "one block");
    TTestClient Client;
    Login(Client);
    // ABOR arrives in the same read as RETR: the block is handed over inside RETR, the close
    // is still posted when ABOR is served.
    TTestClient Data;
    TTestListener Unused;
    ASSERT_TRUE(PrepareData(Client, TDataMode::Passive, Data, Unused, true));
    ASSERT_TRUE(Client.Send("RETR a.txt\r\nABOR\r\n"));
    EXPECT_EQ(Client.ReadLine(), "150 Opening data connection for a.txt.");
    EXPECT_EQ(Client.ReadLine(), "426 Connection closed; ABORT requested by client.");
    EXPECT_EQ(Client.ReadLine(), "225 ABOR command successful.");
    // The block had been handed over before the abort, so the client still receives it although
    // the reply says 426.
    EXPECT_EQ(Data.ReadAll(), "one block");
    // A surplus 226 would be read here in place of the reply to NOOP.
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.") << "no late 226";
}

TEST_F(Abort, TheCloseOfAnAbortedDownloadLeavesTheNextPassivePortOpen) {
    WriteFile("home/empty.txt", "");
    WriteFile("home/b.txt", "next");
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Unused;
    ASSERT_TRUE(PrepareData(Client, TDataMode::Passive, Data, Unused, true));
    // The empty file's end is posted inside RETR; ABOR and PASV are served before it comes.
    ASSERT_TRUE(Client.Send("RETR empty.txt\r\nABOR\r\nPASV\r\n"));
    EXPECT_EQ(Client.ReadLine(), "150 Opening data connection for empty.txt.");
    EXPECT_EQ(Client.ReadLine(), "426 Connection closed; ABORT requested by client.");
    EXPECT_EQ(Client.ReadLine(), "225 ABOR command successful.");
    const std::uint16_t PassivePort = PassivePortOf(Client.ReadLine());
    ASSERT_NE(PassivePort, 0);
    // Gives the posted end of the old transfer time to arrive. If it acted on the new passive
    // socket, the connection below would fail.
    PumpEvents(50);
    TTestClient Next;
    ASSERT_TRUE(Next.Connect(PassivePort, 1000));
    EXPECT_EQ(Client.Command("RETR b.txt"), "150 Opening data connection for b.txt.");
    EXPECT_EQ(Next.ReadAll(), "next");
    EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
}

TEST_P(Abort, PasvDuringATransferEndsItAsAborted) {
    WriteFile("home/big.bin", std::string(64 * 1024 * 1024, 'b'));
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Client, GetParam(), "RETR big.bin", Data, Listener));
    EXPECT_FALSE(Data.Drain(20).empty());
    // One command, two replies: the 426 for the running download comes first, then the 227 with
    // the new port.
    EXPECT_EQ(Client.Command("PASV"), "426 Connection closed; transfer aborted.");
    EXPECT_NE(PassivePortOf(Client.ReadLine()), 0);
}

TEST_F(Abort, PasvWhileATransferWaitsForItsConnectionEndsItAsAborted) {
    WriteFile("home/a.txt", "never sent");
    TTestClient Client;
    Login(Client);
    ASSERT_NE(PassivePortOf(Client.Command("PASV")), 0);
    // Each PASV that ends a waiting transfer also prepares the port for the next command, which is
    // why the first one is sent before the loop.
    for (const char* Command : {"RETR a.txt", "STOR b.txt"}) {
        EXPECT_EQ(Client.Command(Command).substr(0, 4), "150 ") << Command;
        EXPECT_EQ(Client.Command("PASV"), "426 Connection closed; transfer aborted.");
        EXPECT_NE(PassivePortOf(Client.ReadLine()), 0);
    }
    // STOR got its 150, but without a data connection it must not have created the file.
    EXPECT_FALSE(Exists("home/b.txt"));
}

TEST_F(Abort, ALateDeferredAbortFindsNothingToClose) {
    WriteFile("home/a.txt", "refused when the connection opens");
    // Throws when the data connection opens for RETR, which is after the command itself was
    // accepted with 150.
    Server->OnRetrSessionConnected = [](TFtpServer*, TFtpCtrlSocket*, TWSocket*, std::uint16_t) {
        throw Exception("refused late");
    };
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Unused;
    ASSERT_TRUE(PrepareData(Client, TDataMode::Passive, Data, Unused, true));
    // The failure posts a deferred abort; ABOR closes first, the abort then finds it closed.
    ASSERT_TRUE(Client.Send("RETR a.txt\r\nABOR\r\n"));
    EXPECT_EQ(Client.ReadLine(), "150 Opening data connection for a.txt.");
    EXPECT_EQ(Client.ReadLine(), "426 Connection closed; ABORT requested by client.");
    EXPECT_EQ(Client.ReadLine(), "225 ABOR command successful.");
    // Both the failure and ABOR want to end the transfer, but the client may see one 426.
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.") << "no second reply";
}

TEST_F(Abort, AClosedSessionDropsItsPendingDataNotifications) {
    WriteFile("home/a.txt", "x");
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Unused;
    ASSERT_TRUE(PrepareData(Client, TDataMode::Passive, Data, Unused, true));
    ASSERT_TRUE(Client.Send("RETR a.txt\r\n"));
    // Drops the control connection right behind the command, so the session can go away with data
    // notifications still queued for it.
    Client.Reset();
    ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    // Lets the queued events run after the session is gone; one still delivered to it would act on
    // a session that no longer exists.
    PumpEvents(50);
    // A second client logs in and gets an answer, which shows that the server kept working.
    TTestClient Next;
    Login(Next);
    EXPECT_EQ(Next.Command("NOOP"), "200 Ok. Parameter was ''.");
}

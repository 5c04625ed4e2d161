// The end of the server: every session hears 421 before its connection closes, a transfer
// under way gets its closing reply first, and an upload that did not end normally is reported
// as failed, however its session ended.
#include "platform/tls.h"
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

// This is the default grace for ShutDown. Only the test of a client that reads nothing passes its
// own, 100 ms.
constexpr auto LongGrace = std::chrono::seconds(20);

// The fixture keeps two records for the tests: Actions holds one line for each finished upload or
// download with its outcome, and Done counts how often the server reported the end of the
// shutdown.
class Shutdown : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        Server->OnActionDone = [this](TFtpServer*, TFtpCtrlSocket*, TFtpAction Action,
                                      const std::string& Path, const std::string&, bool Succeeded) {
            // Other actions are left out, so the tests can compare the whole list exactly, for
            // example with "upload C:\home\part.bin failed".
            if (Action == TFtpAction::Upload || Action == TFtpAction::Download)
                Actions.push_back((Action == TFtpAction::Upload ? "upload " : "download ") + Path +
                                  (Succeeded ? " done" : " failed"));
        };
    }
    void ShutDown(std::chrono::milliseconds Grace = LongGrace) {
        // Done is a counter and not a flag, so a callback that came twice would be noticed.
        Server->ShutDownSessions(Grace, [this] { ++Done; });
    }
    // A client whose replies back up: it sends many commands and reads nothing.
    void Backlog(TTestClient& Client) {
        ASSERT_TRUE(Client.Connect(Port(), 5000, 4096));
        ASSERT_EQ(Client.ReadLine(), "220 Test server ready");
        std::string Burst;
        // At 2007 bytes a command this makes about 6 MB, and the echoed text makes the replies at
        // least as large.
        for (int I = 0; I < 3000; ++I)
            Burst += "NOOP " + Filler + "\r\n";
        ASSERT_TRUE(Client.Send(Burst));
        ASSERT_TRUE(WaitUntil([&] {
            // back() is the newest session, the one just connected. Waiting for unsent data makes
            // sure that the shutdown really meets a queue.
            return !Server->ClientList().empty() && !Server->ClientList().back()->AllSent();
        })) << "the replies never backed up";
    }

    const std::string Filler = std::string(2000, 'f');
    std::vector<std::string> Actions;
    int Done = 0;
};

// Without workers, and with the bytes of transfers on worker threads.
class ShutdownDuringTransfers : public Shutdown, public testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override {
        Shutdown::SetUp();
        // The thread count is set between Stop and Start, and the handler attached by the base
        // SetUp stays on the same server object.
        Server->Stop();
        Server->TransferThreads = GetParam();
        Server->Start();
        ASSERT_TRUE(Server->Active());
    }
};

// Every line a client read up to the server's close; then the client closes its side too, as
// the server waits for.
std::vector<std::string> LinesUntilClosed(TTestClient& Client) {
    // Lines that arrived before the close can still be read afterwards, so waiting first loses
    // nothing. The loop then reads up to the "<closed>" marker, and an empty result means the
    // connection ended without another word.
    EXPECT_TRUE(Client.WaitClosed());
    std::vector<std::string> Lines;
    for (std::string Line; (Line = Client.ReadLine(100)) != "<closed>";)
        Lines.push_back(Line);
    Client.Close();
    return Lines;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Threads, ShutdownDuringTransfers, testing::Values(0u, 2u),
                         [](const auto& Info) {
                             return Info.param == 0 ? "OnTheMainThread" : "OnWorkers";
                         });

TEST_P(ShutdownDuringTransfers, EverySessionHears421AfterTheClosingReplyOfItsTransfer) {
    // At 64 MiB the download is still under way when the shutdown comes. The three clients cover a
    // session not logged in, one logged in and idle, and one in a transfer.
    WriteFile("home/big.bin", std::string(64 * 1024 * 1024, 'b'));
    TTestClient Greeted, Idle, Downloading;
    Connect(Greeted);
    Login(Idle);
    Login(Downloading);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Downloading, TDataMode::Passive, "RETR big.bin", Data, Listener));
    // Some bytes must have arrived first, so that the shutdown interrupts a running transfer and
    // not one still being set up.
    EXPECT_FALSE(Data.Drain(20).empty());

    ShutDown();
    EXPECT_EQ(LinesUntilClosed(Greeted), std::vector<std::string>{"421 Server shutting down."});
    EXPECT_EQ(LinesUntilClosed(Idle), std::vector<std::string>{"421 Server shutting down."});
    EXPECT_EQ(LinesUntilClosed(Downloading),
              (std::vector<std::string>{"426 Connection closed; server shutting down.",
                                        "421 Server shutting down."}));
    // Fewer bytes than the file holds show that the transfer was cut off, in line with the 426 and
    // the "failed" record.
    EXPECT_LT(Data.ReadAll().size(), 64u * 1024 * 1024);
    ASSERT_TRUE(WaitUntil([&] { return Done == 1 && Server->ClientCount() == 0; }));
    EXPECT_EQ(Actions, std::vector<std::string>{"download C:\\home\\big.bin failed"});
}

TEST_P(ShutdownDuringTransfers, AnUploadThatDidNotEndNormallyIsReportedAsFailed) {
    // Each row ends the same half-done upload in another way. DisconnectAll sends the 426 without
    // a 421, as the server itself goes on. Only the last row ends the data connection normally,
    // and only that one is reported as done.
    const struct {
        const char* Name;
        std::function<void(TTestClient& Control, TTestClient& Data)> End;
        // The replies after the 150; none when the client went away.
        std::vector<std::string> Replies;
        const char* Reported;
    } Cases[] = {
        {"the server shuts down",
         [this](TTestClient&, TTestClient&) { ShutDown(); },
         {"426 Connection closed; server shutting down.", "421 Server shutting down."},
         "failed"},
        {"the server disconnects everyone",
         [this](TTestClient&, TTestClient&) { Server->DisconnectAll(); },
         {"426 Connection closed; disconnected by the server."},
         "failed"},
        {"the client closes its control connection",
         [](TTestClient& Control, TTestClient&) { Control.Close(); },
         {},
         "failed"},
        {"the client resets its control connection",
         [](TTestClient& Control, TTestClient&) { Control.Reset(); },
         {},
         "failed"},
        {"the client ends the data connection",
         [](TTestClient& Control, TTestClient& Data) {
             // In this transfer the end of the data marks the end of the file, so closing just the
             // sending side is a normal finish. The control connection is closed after the 226,
             // because the row must also end its session.
             Data.ShutdownSend();
             EXPECT_EQ(Control.ReadLine(), "226 File received ok");
             Control.Close();
         },
         {},
         "done"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The record and the file of the row before are removed, or the waits below could be
        // satisfied by old results.
        Actions.clear();
        std::remove(HostPath("home/part.bin").c_str());
        TTestClient Control, Data;
        TTestListener Listener;
        Login(Control);
        ASSERT_TRUE(StartTransfer(Control, TDataMode::Passive, "STOR part.bin", Data, Listener));
        ASSERT_TRUE(Data.Send("what arrived"));
        // The bytes must be on disk before the session is ended, otherwise the check for the kept
        // partial file would depend on timing.
        ASSERT_TRUE(WaitUntil([&] { return HasArrived("home/part.bin", "what arrived"); }));
        Case.End(Control, Data);
        // In the rows without replies the client has already closed its own control connection, so
        // there is nothing left to read.
        if (!Case.Replies.empty()) {
            EXPECT_EQ(LinesUntilClosed(Control), Case.Replies);
        }
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0 && !Actions.empty(); }));
        // Whatever the client does with its data connection now changes nothing.
        Data.Close();
        // Events caused by closing the data connection get time to arrive. A second report for the
        // same upload would make the list differ.
        PumpEvents(50);
        EXPECT_EQ(Actions, std::vector<std::string>{std::string("upload C:\\home\\part.bin ") +
                                                    Case.Reported});
        EXPECT_EQ(ReadFile("home/part.bin"), "what arrived") << "a partial upload is kept";
        // After a shutdown the server turns newcomers away until it is started again, so the next
        // row needs this restart to log in.
        Server->Stop();
        Server->Start();
    }
}

TEST_F(Shutdown, QueuedRepliesLeaveBeforeThe421AndNewcomersAreTurnedAway) {
    TTestClient Backlogged;
    Backlog(Backlogged);
    ShutDown();
    TTestClient Newcomer;
    // The unread replies of the first client hold the shutdown open, so the newcomer meets a
    // server that is still ending its sessions.
    ASSERT_TRUE(Newcomer.Connect(Port()));
    EXPECT_EQ(LinesUntilClosed(Newcomer), std::vector<std::string>{"421 Server shutting down."});

    std::string Line;
    int Answers = 0;
    // The loop stops at the first line that is not a full reply, and that line must be the 421.
    // The number of replies is left open, since the shutdown may come before all 3000 commands
    // were answered.
    while ((Line = Backlogged.ReadLine()) == "200 Ok. Parameter was '" + Filler + "'.")
        ++Answers;
    EXPECT_GT(Answers, 0);
    EXPECT_EQ(Line, "421 Server shutting down.");
    // The 421 has been read already, so only the close remains. This call also closes the client's
    // side, which lets the server finish and call Done.
    EXPECT_EQ(LinesUntilClosed(Backlogged), std::vector<std::string>{});
    ASSERT_TRUE(WaitUntil([&] { return Done == 1; }));

    // The next start admits everyone again.
    Server->Stop();
    Server->Start();
    TTestClient Later;
    Connect(Later);
    EXPECT_EQ(Later.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(Shutdown, ASecuredSessionHearsItOverTlsAndTheTlsEndsCleanly) {
    QTemporaryDir Folder;
    // The certificate and key live in a temporary folder that is deleted with its contents when
    // the test ends.
    const std::string Certificate = Folder.filePath("cert.pem").toStdString();
    const std::string Key = Folder.filePath("key.pem").toStdString();
    TTlsContext::CreateSelfSigned(Certificate, Key, {"127.0.0.1"});
    // The context is set before the client connects, so the session has it at hand when AUTH TLS
    // arrives.
    Server->Tls = std::make_shared<TTlsContext>(Certificate, Key);
    TTestClient Client;
    Connect(Client);
    ASSERT_EQ(Client.Command("AUTH TLS"), "234 AUTH TLS successful.");
    ASSERT_TRUE(Client.StartTls());
    ASSERT_EQ(Client.Command("USER bob"), "331 Password required for bob.");
    ASSERT_EQ(Client.Command("PASS secret"), "230 User bob logged in.");
    ShutDown();
    ASSERT_TRUE(Client.WaitClosed());
    // A clean end means that the server closed the TLS session itself before the connection went
    // down, so the client can tell it from a cut line. It is asked before LinesUntilClosed closes
    // the client.
    EXPECT_TRUE(Client.TlsClosedCleanly());
    EXPECT_EQ(LinesUntilClosed(Client), std::vector<std::string>{"421 Server shutting down."});
    ASSERT_TRUE(WaitUntil([&] { return Done == 1; }));
}

TEST_F(Shutdown, AClientThatReadsNothingIsClosedAfterTheGrace) {
    TTestClient Stuck;
    Backlog(Stuck);
    // The client never reads, so its queue cannot drain and only the end of the grace can finish
    // this shutdown.
    ShutDown(std::chrono::milliseconds(100));
    ASSERT_TRUE(WaitUntil([&] { return Done == 1; }));
    EXPECT_EQ(Server->ClientCount(), 0);
    EXPECT_TRUE(Stuck.WaitClosed(10000));
    // This waits past another full grace of 100 ms, so a timer that fired again would raise Done
    // to 2.
    PumpEvents(200);
    EXPECT_EQ(Done, 1) << "told once";
}

TEST_F(Shutdown, WithoutSessionsDoneComesFromTheLoop) {
    ShutDown();
    // Even with nothing to wait for, the callback does not run inside ShutDownSessions, so a
    // caller can finish its own work before it is called. WaitUntil then runs the loop that
    // delivers it.
    EXPECT_EQ(Done, 0);
    ASSERT_TRUE(WaitUntil([&] { return Done == 1; }));
}

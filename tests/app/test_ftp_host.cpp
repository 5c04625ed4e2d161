// The host without any window, on a QCoreApplication: it starts, serves a login from its user
// store and logs through its sink, reloads, and ends its run; a start-up that fails ends a run
// without a window, and a second host on the same data folder leaves it alone.
#include "app/ftp_host.h"
#include "tests/app/host_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <chrono>

namespace {

class FtpHost : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        DriveC = Temp.filePath("c");
        ASSERT_TRUE(QDir().mkpath(DriveC + "/pub"));
        WriteSettings("[Drives]\nC=" + DriveC.toStdString() + "\n");
    }

    void LogIn(TTestClient& Client, const TFtpHost& Host, const std::string& Name,
               const std::string& Password, const std::string& Reply) {
        ASSERT_TRUE(Client.Connect(ListeningPort(Host)));
        ASSERT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
        ASSERT_EQ(Client.Command("USER " + Name).substr(0, 4), "331 ");
        EXPECT_EQ(Client.Command("PASS " + Password), Reply);
    }

    QString DriveC;
};

} // namespace

TEST_F(FtpHost, NeedsNoGuiApplication) {
    EXPECT_EQ(QCoreApplication::instance()->metaObject()->className(),
              std::string("QCoreApplication"));
}

TEST_F(FtpHost, StartsServesALoginFromItsStoreReloadsAndEndsItsRun) {
    TUserTable Table{};
    SetUser(Table, 1, "anna", "geheim", "C:\\pub\\", "r");
    WriteUserFile(Table);
    auto Host = NewHost();
    QSignalSpy States(Host.get(), &TFtpHost::ServerStateChanged);
    QSignalSpy Counts(Host.get(), &TFtpHost::ClientCountChanged);
    StartUp(*Host);
    ASSERT_TRUE(Host->Server().Active());
    EXPECT_FALSE(Host->StartFailed());
    ASSERT_FALSE(States.isEmpty());
    EXPECT_TRUE(States.back().at(0).toBool());
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> ! Velbrost FTP Server started"));
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> ! Listening on port " +
                                      std::to_string(ListeningPort(*Host)) +
                                      " (127.0.0.1), data folder " + DataDir.toStdString() +
                                      ", 1 user in FTPUSERS.DAT"));
    EXPECT_EQ(Setting("Data/Port"), "ftp") << "written at the start-up";

    // The store's users log in; the sink makes each line one line of plain text.
    TTestClient Anna;
    LogIn(Anna, *Host, "anna", "geheim", "230 User anna logged in.");
    EXPECT_EQ(Counts.back().at(0).toInt(), 1);
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> User: anna IP: 127.0.0.1 logged in."));
    TTestClient Evil;
    LogIn(Evil, *Host, "evil\x1b[2J", "x", "530 Login incorrect.");
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> User: evil?[2J IP: 127.0.0.1 rejected."));

    // A user added to the file and a limit changed come in at a reload; the sessions go on.
    SetUser(Table, 2, "otto", "otto-pw", "C:\\pub\\", "a");
    WriteUserFile(Table);
    WriteSettings("[Drives]\nC=" + DriveC.toStdString() + "\n[Limits]\nIdleTimeout=60\n");
    Host->Reload();
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> ! Reloaded FTPUSERS.DAT: 1 user added (otto)"));
    EXPECT_TRUE(
        LogHasLine(*Host, "<stamp> ! Reloaded ftpserv.ini: [Limits] IdleTimeout 900 -> 60"));
    EXPECT_EQ(Host->Server().Limits.IdleTimeout, std::chrono::seconds(60));
    EXPECT_EQ(Host->Users().Record(1).Name(), "otto");
    TTestClient Otto;
    LogIn(Otto, *Host, "otto", "otto-pw", "230 User otto logged in.");
    EXPECT_EQ(Anna.Command("NOOP"), "200 Ok. Parameter was ''.");

    // The end: every session closed, the server stopped, the users and the settings written,
    // the data folder free for the next host.
    QSignalSpy Ended(Host.get(), &TFtpHost::CloseRequested);
    Host->Close();
    EXPECT_TRUE(Anna.WaitClosed());
    EXPECT_TRUE(Otto.WaitClosed());
    EXPECT_FALSE(Host->Server().Active());
    EXPECT_FALSE(States.back().at(0).toBool());
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> ! Velbrost FTP Server stopped"));
    TUserTable OnDisk{};
    LoadUserTable(OnDisk, UserFile().toStdString());
    EXPECT_EQ(OnDisk[1].Name(), "otto");
    const std::pair<const char*, const char*> Written[] = {
        {"Window/Top", "244"},    {"Window/Left", "0"},         {"Window/Width", "392"},
        {"Window/Height", "273"}, {"Window/RunMinimized", "0"}, {"Data/Port", "ftp"},
    };
    for (const auto& [Key, Value] : Written)
        EXPECT_EQ(Setting(Key), Value) << Key;
    EXPECT_TRUE(Ended.isEmpty()) << "a close asked for is no request to close";
    auto Next = NewHost();
    StartUp(*Next);
    EXPECT_TRUE(Next->Server().Active());
    EXPECT_TRUE(Messages.empty());
}

TEST_F(FtpHost, AStartUpThatFailsEndsARunWithoutAWindow) {
    const std::unique_ptr<TWSocket> Blocker = TakenPort();
    auto Host = NewHost(std::to_string(Blocker->GetSockName().Port));
    Host->EndWhenStartFails = true;
    StartUp(*Host);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Messages[0].Title, "Hollimer-FTP-Server");
    EXPECT_TRUE(Messages[0].Text.startsWith("cannot listen on port " +
                                            QString::number(Blocker->GetSockName().Port) +
                                            " at 127.0.0.1: another program uses it"))
        << Messages[0].Text.toStdString();
    EXPECT_TRUE(Host->StartFailed());
    EXPECT_TRUE(WaitUntil([&] { return Host->Closed(); }));
    EXPECT_EQ(Setting("Window/Width"), "392") << "ended through the close";
}

TEST_F(FtpHost, ASecondHostOnTheSameDataFolderWritesNothing) {
    auto First = NewHost();
    StartUp(*First);
    ASSERT_TRUE(First->Server().Active());
    const std::string Users = ReadBytes(UserFile());
    UseConfigFolder("other");

    auto Second = NewHost();
    QSignalSpy Ended(Second.get(), &TFtpHost::CloseRequested);
    StartUp(*Second);
    EXPECT_TRUE(WaitUntil([&] { return Second->Closed(); }));
    EXPECT_EQ(Ended.size(), 1);
    EXPECT_TRUE(Second->StartFailed());
    EXPECT_FALSE(Second->Server().Active());
    EXPECT_TRUE(LogLines(*Second).isEmpty());
    // A copy that may have a window says so in a box too, naming the running process.
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text,
              QString("Der Server läuft schon: the data folder %1 is in use by process %2. Sein "
                      "Fenster ist nach vorn geholt.")
                  .arg(QDir(DataDir).absolutePath())
                  .arg(QCoreApplication::applicationPid()));
    EXPECT_EQ(ReadBytes(UserFile()), Users);
    EXPECT_FALSE(QFile::exists(SettingsFile()));
    EXPECT_TRUE(First->Server().Active());
}

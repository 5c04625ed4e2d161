// The access policy in normal and anonymous mode: logins, the folder confinement, the rights
// letters, and the exact log line of every decision.
#include "tests/app/host_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QPlainTextEdit>

namespace {

// Passwords that appear nowhere else, so a leak into the log shows.
const std::string BobPassword = "s3cr3t-b";

class AccessPolicy : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        Fresh();
    }

    // A new window with the table below, an empty log and normal mode.
    void Fresh() {
        AnonymousAllowed = false;
        Form = NewForm();
        TUserTable& T = Form->UserTable;
        SetUser(T, 1, "bob", BobPassword, "D:\\FTP\\BOB\\", "r");
        SetUser(T, 2, "Bob", BobPassword, "D:\\FTP\\BIGBOB\\", "a");
        SetUser(T, 3, "anonymous", "h1dd3n-an", "D:\\FTP\\PUB\\", "w");
        SetUser(T, 4, "writer", "wr1t3-pw", "D:\\FTP\\W\\", "w");
        SetUser(T, 5, "admin", "4dm1n-pw", "D:\\FTP\\", "A");
        SetUser(T, 6, "nopath", "n0p4th-pw", "", "a");
        SetUser(T, 7, "two", "tw0-pw", "D:\\FTP\\TWO\\", "rw");
        SetUser(T, 8, "bob", "0th3r-b", "D:\\FTP\\BOB2\\", "a");
        SetUser(T, 9, " ", "", "D:\\FTP\\BLANK\\", "a");
        SetUser(T, 10, "umlaut", "uml4ut-pw", "D:\\FTP\\ÄRGER\\", "r");
        SetUser(T, 11, "short", "sh0rt-pw", "D:\\FTP", "r");
        Session.PeerAddrCache = "10.0.0.7";
        Session.HomePath = "C:\\virtual";
    }

    void RemoveAnonymousRecord() { SetUser(Form->UserTable, 3, "", "", "", "r"); }

    QString LastLogLine() const {
        const QStringList Lines = LogLines(*Form);
        return Lines.isEmpty() ? QString() : Lines.back();
    }

    std::unique_ptr<TFtpServerForm> Form;
    TFtpCtrlSocket Session{nullptr};
};

struct LoginCase {
    bool Anonymous;
    bool NoAnonymousRecord;
    std::string UserName;
    std::string Password;
    bool Authenticated;
    std::string HomePath;
    std::string LogLine;
};

} // namespace

TEST_F(AccessPolicy, Logins) {
    const std::string At = " IP: 10.0.0.7 ";
    const LoginCase Cases[] = {
        {false, false, "bob", BobPassword, true, "D:\\FTP\\BOB\\",
         "<stamp> User: bob" + At + "logged in."},
        {false, false, "Bob", BobPassword, true, "D:\\FTP\\BIGBOB\\",
         "<stamp> User: Bob" + At + "logged in."},
        // The second record named bob admits its own password.
        {false, false, "bob", "0th3r-b", true, "D:\\FTP\\BOB2\\",
         "<stamp> User: bob" + At + "logged in."},
        {false, false, "bob", "wrong", false, "C:\\virtual",
         "<stamp> User: bob" + At + "rejected."},
        {false, false, "BOB", BobPassword, false, "C:\\virtual",
         "<stamp> User: BOB" + At + "rejected."},
        {false, false, "bob", BobPassword + " ", false, "C:\\virtual",
         "<stamp> User: bob" + At + "rejected."},
        {false, false, "anonymous", "h1dd3n-an", false, "C:\\virtual",
         "<stamp> User: anonymous" + At + "rejected."},
        {false, false, "AnonyMous", "h1dd3n-an", false, "C:\\virtual",
         "<stamp> User: AnonyMous" + At + "rejected."},
        // The free slots have empty names and passwords; a blank name is no name either.
        {false, false, "", "", false, "", "<stamp> User: " + At + "rejected."},
        {false, false, " ", "", false, "D:\\FTP\\BLANK\\", "<stamp> User:  " + At + "rejected."},
        {false, false, "nopath", "n0p4th-pw", true, "", "<stamp> User: nopath" + At + "logged in."},
        // Anonymous mode admits any name and password into the anonymous record's folder.
        {true, false, "bob", BobPassword, true, "D:\\FTP\\PUB\\",
         "<stamp> User: bob" + At + "logged in."},
        {true, false, "guest", "whatever", true, "D:\\FTP\\PUB\\",
         "<stamp> User: guest" + At + "logged in."},
        {true, false, "", "", true, "D:\\FTP\\PUB\\", "<stamp> User: " + At + "logged in."},
        {true, true, "guest", "whatever", false, "C:\\virtual",
         "<stamp> User: guest" + At + "tried to log in but no path specified"},
    };
    for (const LoginCase& C : Cases) {
        SCOPED_TRACE(C.UserName + " / " + C.Password + (C.Anonymous ? " anonymous" : ""));
        Fresh();
        if (C.NoAnonymousRecord) RemoveAnonymousRecord();
        AnonymousAllowed = C.Anonymous;
        bool Authenticated = true;
        Form->FtpServer1Authenticate(Form->FtpServer1.get(), &Session, C.UserName, C.Password,
                                     Authenticated);
        EXPECT_EQ(Authenticated, C.Authenticated);
        EXPECT_EQ(Session.HomePath, C.HomePath);
        EXPECT_EQ(LogLines(*Form).size(), 1);
        EXPECT_TRUE(IsLogLine(LastLogLine(), C.LogLine));
        if (!C.Password.empty()) {
            EXPECT_FALSE(LastLogLine().contains(QString::fromStdString(C.Password)));
        }
    }
}

TEST_F(AccessPolicy, ANameWithALineBreakCannotForgeALogLine) {
    bool Authenticated = true;
    Form->FtpServer1Authenticate(Form->FtpServer1.get(), &Session,
                                 "eve\r01.01.25/10:00:00 UTC User: admin IP: 1.2.3.4 logged in.",
                                 "x", Authenticated);
    ASSERT_EQ(LogLines(*Form).size(), 1);
    EXPECT_TRUE(IsLogLine(LastLogLine(), "<stamp> User: eve?01.01.25/10:00:00 UTC User: admin IP: "
                                         "1.2.3.4 logged in. IP: 10.0.0.7 rejected."));
}

TEST_F(AccessPolicy, FoldersInsideTheUsersPath) {
    struct Case {
        bool Anonymous;
        std::string UserName;
        std::string Path;
        bool Inside;
    } Cases[] = {
        {false, "bob", "D:\\FTP\\BOB\\", true},
        {false, "bob", "d:\\ftp\\bob\\sub\\", true},
        {false, "bob", "D:\\FTP\\BOB\\sub\\..\\", true},
        {false, "bob", "D:\\FTP\\BOBBY\\", false},
        {false, "bob", "D:\\FTP\\BOB\\..\\", false},
        {false, "bob", "D:\\FTP\\BOB\\..\\BOB\\", true},
        {false, "bob", "D:\\FTP\\BOB2\\x\\", true}, // every record named bob is tried
        {false, "bob", "C:\\FTP\\BOB\\", false},
        {false, "Bob", "D:\\FTP\\BOB\\", false},
        {false, "Bob", "D:\\FTP\\BIGBOB\\", true},
        {false, "nopath", "D:\\", false},
        {false, "nopath", "", false},
        {false, "stranger", "D:\\FTP\\BOB\\", false},
        {false, "short", "D:\\FTP\\x\\", true}, // a folder without its closing backslash
        {false, "short", "D:\\FTP2\\", false},
        {false, "umlaut", "D:\\ftp\\ÄRGER\\", true},
        {false, "umlaut", "D:\\FTP\\äRGER\\", false}, // only ASCII letters ignore case
        {true, "bob", "D:\\FTP\\PUB\\sub\\", true},
        {true, "bob", "D:\\FTP\\BOB\\", false},
        {true, "whoever", "d:\\ftp\\pub\\", true},
    };
    for (const Case& C : Cases) {
        AnonymousAllowed = C.Anonymous;
        Session.UserName = C.UserName;
        EXPECT_EQ(Form->InsideUserPath(&Session, C.Path), C.Inside)
            << C.UserName << " in " << C.Path << (C.Anonymous ? " (anonymous)" : "");
    }
    AnonymousAllowed = true;
    RemoveAnonymousRecord();
    EXPECT_FALSE(Form->InsideUserPath(&Session, "D:\\FTP\\PUB\\"));
}

TEST_F(AccessPolicy, DirectoryChangesFollowTheNewCurrentDirectory) {
    Session.UserName = "bob";
    bool Allowed = true;
    Session.CurrentDir = "D:\\FTP\\BOB\\sub\\";
    Form->FtpServer1ChangeDirectory(Form->FtpServer1.get(), &Session, Session.CurrentDir, Allowed);
    EXPECT_TRUE(Allowed);
    EXPECT_TRUE(IsLogLine(LastLogLine(), "<stamp> User: bob entered D:\\FTP\\BOB\\sub\\"));

    Session.CurrentDir = "D:\\FTP\\";
    Form->FtpServer1ChangeDirectory(Form->FtpServer1.get(), &Session, Session.CurrentDir, Allowed);
    EXPECT_FALSE(Allowed);
    EXPECT_TRUE(IsLogLine(LastLogLine(), "<stamp> User: bob IP: 10.0.0.7 tried to enter D:\\FTP\\ "
                                         "but has no permission"));

    Session.UserName = "nopath";
    Allowed = true;
    Session.CurrentDir = "C:\\";
    Form->FtpServer1ChangeDirectory(Form->FtpServer1.get(), &Session, Session.CurrentDir, Allowed);
    EXPECT_FALSE(Allowed);
}

TEST_F(AccessPolicy, TransfersDeletesAndNewFoldersFollowTheRightsLetter) {
    struct Case {
        bool Anonymous;
        bool NoAnonymousRecord;
        std::string UserName;
        bool Get, Put, Dele, Mkd;
    } Cases[] = {
        {false, false, "bob", true, false, false, false},      // "r", first of the two bobs
        {false, false, "writer", false, true, false, true},    // "w"
        {false, false, "Bob", true, true, true, true},         // "a"
        {false, false, "admin", true, true, true, true},       // "A"
        {false, false, "two", false, false, false, false},     // "rw" is no letter
        {false, false, "stranger", true, false, false, false}, // not in the table: "r"
        {true, false, "bob", false, true, false, true},        // the anonymous record's "w"
        {true, true, "bob", false, false, false, false},       // no anonymous record any more
    };
    const std::string File = "D:\\FTP\\x.txt";
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.UserName + (C.Anonymous ? " anonymous" : ""));
        Fresh();
        if (C.NoAnonymousRecord) RemoveAnonymousRecord();
        AnonymousAllowed = C.Anonymous;
        Session.UserName = C.UserName;
        const std::string Who = "<stamp> User: " + C.UserName;
        std::string Path = File;
        bool Allowed = true;

        Form->FtpServer1ValidateGet(Form->FtpServer1.get(), &Session, Path, Allowed);
        EXPECT_EQ(Allowed, C.Get);
        EXPECT_TRUE(IsLogLine(LastLogLine(),
                              C.Get ? Who + " loaded " + File + " from Server"
                                    : Who + "  tried to load " + File + " but has no permission"));
        Allowed = true;
        Form->FtpServer1ValidatePut(Form->FtpServer1.get(), &Session, Path, Allowed);
        EXPECT_EQ(Allowed, C.Put);
        EXPECT_TRUE(IsLogLine(LastLogLine(),
                              C.Put ? Who + " wrote " + File + " on Server"
                                    : Who + "  tried to write " + File + " but has no permission"));
        Allowed = true;
        Form->FtpServer1ValidateDele(Form->FtpServer1.get(), &Session, Path, Allowed);
        EXPECT_EQ(Allowed, C.Dele);
        EXPECT_TRUE(IsLogLine(LastLogLine(), C.Dele ? Who + " deleted " + File
                                                    : Who + "  tried to delete " + File +
                                                          " but has no permission"));
        Allowed = true;
        const int LinesBefore = static_cast<int>(LogLines(*Form).size());
        Form->FtpServer1MakeDirectory(Form->FtpServer1.get(), &Session, "D:\\FTP\\new", Allowed);
        EXPECT_EQ(Allowed, C.Mkd);
        EXPECT_EQ(LogLines(*Form).size(), LinesBefore) << "directory creation is not logged";
        EXPECT_EQ(Path, File) << "no handler changes the path";
    }
}

// Login and directory changes over a real connection to the window's running server.
TEST_F(AccessPolicy, ARealClientLogsInAndStaysInsideItsFolder) {
    Form.reset();
    TUserTable Table{};
    SetUser(Table, 1, "bob", BobPassword, "D:\\FTP\\BOB\\", "r");
    SetUser(Table, 2, "anonymous", "h1dd3n-an", "D:\\FTP\\PUB\\", "r");
    Form = StartedForm(Table);
    ASSERT_TRUE(Form->FtpServer1->Active());

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Form)));
    EXPECT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
    const std::pair<std::string, std::string> Script[] = {
        {"USER Bob", "331 Password required for Bob."},
        {"PASS " + BobPassword, "530 Login incorrect."},
        {"USER anonymous", "331 Password required for anonymous."},
        {"PASS h1dd3n-an", "530 Login incorrect."},
        {"USER bob", "331 Password required for bob."},
        {"PASS " + BobPassword, "230 User bob logged in."},
        {"PWD", "257 \"D:/FTP/BOB/\" is current directory."},
        {"CWD sub", "250 CWD command successful. \"D:/FTP/BOB/sub/\" is current directory."},
        {"CDUP", "250 CWD command successful. \"D:/FTP/BOB/\" is current directory."},
        {"CDUP", "501 CWD failed. No permission"},
        {"CWD /FTP/BOBBY", "501 CWD failed. No permission"},
        {"PWD", "257 \"D:/FTP/BOB/\" is current directory."},
        {"QUIT", "221 Goodbye."},
    };
    for (const auto& [Line, Answer] : Script)
        EXPECT_EQ(Client.Command(Line), Answer) << Line;
    EXPECT_TRUE(Client.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return Form->FtpServer1->ClientCount() == 0; }));

    const std::string At = " IP: 127.0.0.1 ";
    const std::vector<std::string> Expected = {
        "<stamp> ! Velbrost FTP Server started",
        "<stamp> ! 127.0.0.1 connected",
        "<stamp> User: Bob" + At + "rejected.",
        "<stamp> User: anonymous" + At + "rejected.",
        "<stamp> User: bob" + At + "logged in.",
        "<stamp> User: bob entered D:\\FTP\\BOB\\sub\\",
        "<stamp> User: bob entered D:\\FTP\\BOB\\",
        "<stamp> User: bob" + At + "tried to enter D:\\FTP\\ but has no permission",
        "<stamp> User: bob" + At + "tried to enter D:\\FTP\\BOBBY\\ but has no permission",
        "<stamp> ! User: bob" + At + "disconnected",
    };
    const QStringList Lines = LogLines(*Form);
    ASSERT_EQ(Lines.size(), Expected.size()) << Lines.join('\n').toStdString();
    for (std::size_t I = 0; I < Expected.size(); ++I)
        EXPECT_TRUE(IsLogLine(Lines[I], Expected[I]));
    EXPECT_FALSE(Form->InfoMemo->toPlainText().contains(QString::fromStdString(BobPassword)));
    EXPECT_FALSE(Form->InfoMemo->toPlainText().contains("h1dd3n-an"));
}

TEST_F(AccessPolicy, ARealClientInAnonymousModeGetsTheAnonymousFolder) {
    Form.reset();
    TUserTable Table{};
    SetUser(Table, 1, "Anonymous", "", "D:\\FTP\\PUB\\", "r");
    Form = StartedForm(Table);
    AnonymousAllowed = true;

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Form)));
    EXPECT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
    EXPECT_EQ(Client.Command("USER guest"), "331 Password required for guest.");
    EXPECT_EQ(Client.Command("PASS guest@example.org"), "230 User guest logged in.");
    EXPECT_EQ(Client.Command("PWD"), "257 \"D:/FTP/PUB/\" is current directory.");
    EXPECT_EQ(Client.Command("CWD \\"), "501 CWD failed. No permission");
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> User: guest IP: 127.0.0.1 logged in."));
}

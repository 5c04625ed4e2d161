// The access policy in normal and anonymous mode: logins, the folder confinement, the rights
// letters, and the exact log line of every decision.
#include "app/access_policy.h"
#include "tests/app/host_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QDir>

namespace {

// Passwords that appear nowhere else, so a leak into the log shows.
const std::string BobPassword = "s3cr3t-b";

// The policy on its own, over a table of users, without a host.
class AccessPolicy : public testing::Test {
protected:
    void SetUp() override { Fresh(); }

    // The table below and normal mode.
    void Fresh() {
        // The records are chosen to collide: two named bob with different passwords, folders and
        // rights, one Bob that differs only in case, one without a path, one whose path lacks the
        // closing backslash, and one whose rights are two letters. The slots after 11 stay empty.
        // Session keeps its UserName and CurrentDir, which the tests set themselves.
        Users = TUserTable{};
        SetUser(Users, 1, "bob", BobPassword, "D:\\FTP\\BOB\\", "r");
        SetUser(Users, 2, "Bob", BobPassword, "D:\\FTP\\BIGBOB\\", "a");
        SetUser(Users, 3, "anonymous", "h1dd3n-an", "D:\\FTP\\PUB\\", "w");
        SetUser(Users, 4, "writer", "wr1t3-pw", "D:\\FTP\\W\\", "w");
        SetUser(Users, 5, "admin", "4dm1n-pw", "D:\\FTP\\", "A");
        SetUser(Users, 6, "nopath", "n0p4th-pw", "", "a");
        SetUser(Users, 7, "two", "tw0-pw", "D:\\FTP\\TWO\\", "rw");
        SetUser(Users, 8, "bob", "0th3r-b", "D:\\FTP\\BOB2\\", "a");
        SetUser(Users, 9, " ", "", "D:\\FTP\\BLANK\\", "a");
        SetUser(Users, 10, "umlaut", "uml4ut-pw", "D:\\FTP\\ÄRGER\\", "r");
        SetUser(Users, 11, "short", "sh0rt-pw", "D:\\FTP", "r");
        // HomePath below starts at a folder no record holds, so a login that leaves it alone can
        // be told from one that sets it.
        Policy.SetAnonymousAllowed(false);
        Session.PeerAddrCache = "10.0.0.7";
        Session.HomePath = "C:\\virtual";
    }

    // Blanks slot 3 in place, so the numbers of the other records do not shift.
    void RemoveAnonymousRecord() { SetUser(Users, 3, "", "", "", "r"); }

    // Users must be declared before Policy, which is constructed from it; members are initialised
    // in the order of declaration. Fresh refills this same table instead of building a new policy.
    TUserTable Users{};
    TAccessPolicy Policy{Users};
    TFtpCtrlSocket Session{nullptr};
};

// The policy as the host wires it to its server and its log, with drive D: a folder
// of the test's holding D:\FTP\BOB\sub\, D:\FTP\BOBBY\ and D:\FTP\PUB\.
class PolicyInTheHost : public HostFixture {
protected:
    // The base class comes first because it creates the folders used here. The skip leaves SetUp
    // and keeps the test body from running. The settings are written here, before a test makes its
    // host, and map D: to the folder just filled.
    void SetUp() override {
        HostFixture::SetUp();
        const QString DriveD = TestDrive(Temp, "d");
        if (DriveD.isEmpty()) GTEST_SKIP() << "needs a C: drive of its own";
        for (const char* Folder : {"/FTP/BOB/sub", "/FTP/BOBBY", "/FTP/PUB"})
            ASSERT_TRUE(QDir().mkpath(DriveD + Folder));
        // Its replies are checked with the drive paths the policy decides on.
        WriteSettings("[Drives]\n" + DriveLine('D', DriveD) + "[Data]\nPathStyle=drive\n");
    }

    // Text naming drive D:, as the server names it: on Windows the folders are on C:.
    static std::string OnD(std::string Text) {
#ifdef _WIN32
        // Each hit is overwritten with C, so the search from the same place moves on and the loop
        // ends.
        for (std::size_t At = Text.find("D:"); At != std::string::npos; At = Text.find("D:", At))
            Text[At] = 'C';
#endif
        return Text;
    }
};

// One login attempt and what it must leave behind. HomePath is the session's folder afterwards,
// for refused logins too, and NoAnonymousRecord empties slot 3 before the attempt.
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
    // Names and passwords are compared exactly in normal mode: "BOB" and a password with a
    // trailing space are refused, and so is the name anonymous in any case, even with its right
    // password. Most refusals leave the home path at C:\virtual; the two blank names are refused
    // as well, yet the path of the slot they match is expected in the session.
    const LoginCase Cases[] = {
        {false, false, "bob", BobPassword, true, "D:\\FTP\\BOB\\", "User: bob" + At + "logged in."},
        {false, false, "Bob", BobPassword, true, "D:\\FTP\\BIGBOB\\",
         "User: Bob" + At + "logged in."},
        // The second record named bob admits its own password.
        {false, false, "bob", "0th3r-b", true, "D:\\FTP\\BOB2\\", "User: bob" + At + "logged in."},
        {false, false, "bob", "wrong", false, "C:\\virtual", "User: bob" + At + "rejected."},
        {false, false, "BOB", BobPassword, false, "C:\\virtual", "User: BOB" + At + "rejected."},
        {false, false, "bob", BobPassword + " ", false, "C:\\virtual",
         "User: bob" + At + "rejected."},
        {false, false, "anonymous", "h1dd3n-an", false, "C:\\virtual",
         "User: anonymous" + At + "rejected."},
        {false, false, "AnonyMous", "h1dd3n-an", false, "C:\\virtual",
         "User: AnonyMous" + At + "rejected."},
        // The free slots have empty names and passwords; a blank name is no name either.
        {false, false, "", "", false, "", "User: " + At + "rejected."},
        {false, false, " ", "", false, "D:\\FTP\\BLANK\\", "User:  " + At + "rejected."},
        {false, false, "nopath", "n0p4th-pw", true, "", "User: nopath" + At + "logged in."},
        // Anonymous mode admits any name and password into the anonymous record's folder.
        {true, false, "bob", BobPassword, true, "D:\\FTP\\PUB\\", "User: bob" + At + "logged in."},
        {true, false, "guest", "whatever", true, "D:\\FTP\\PUB\\",
         "User: guest" + At + "logged in."},
        {true, false, "", "", true, "D:\\FTP\\PUB\\", "User: " + At + "logged in."},
        {true, true, "guest", "whatever", false, "C:\\virtual",
         "User: guest" + At + "tried to log in but no path specified"},
    };
    // Fresh comes first in each round, because an earlier login has changed HomePath and because
    // it switches anonymous mode off; the mode of the case is set after it.
    for (const LoginCase& C : Cases) {
        SCOPED_TRACE(C.UserName + " / " + C.Password + (C.Anonymous ? " anonymous" : ""));
        Fresh();
        if (C.NoAnonymousRecord) RemoveAnonymousRecord();
        Policy.SetAnonymousAllowed(C.Anonymous);
        const TPolicyDecision Decision = Policy.Authenticate(Session, C.UserName, C.Password);
        EXPECT_EQ(Decision.Allowed, C.Authenticated);
        EXPECT_EQ(Session.HomePath, C.HomePath);
        EXPECT_EQ(Decision.LogLine, C.LogLine);
        // An empty password is left out because find("") succeeds at position 0 in any string, so
        // the check would fail without a leak.
        if (!C.Password.empty()) {
            EXPECT_EQ(Decision.LogLine.find(C.Password), std::string::npos);
        }
    }
}

// The host turns the policy's lines into log lines; a line break in a name stays in one.
TEST_F(PolicyInTheHost, ANameWithALineBreakCannotForgeALogLine) {
    // The host is never started. The server's authentication handler is called directly, which
    // gets a carriage return into the name without a network line being split at it.
    const auto Host = NewHost();
    TFtpCtrlSocket Session(nullptr);
    Session.PeerAddrCache = "10.0.0.7";
    // Starts as true so that the false expected below can only come from the handler.
    bool Authenticated = true;
    Host->Server().OnAuthenticate(&Host->Server(), &Session,
                                  "eve\r01.01.25/10:00:00 UTC User: admin IP: 1.2.3.4 logged in.",
                                  "x", Authenticated);
    EXPECT_FALSE(Authenticated);
    // A count of exactly one shows that the name did not open a second line, and guards back()
    // against an empty list. The expected text has "?" where the carriage return stood.
    ASSERT_EQ(LogLines(*Host).size(), 1);
    EXPECT_TRUE(IsLogLine(LogLines(*Host).back(),
                          "<stamp> User: eve?01.01.25/10:00:00 UTC User: admin IP: 1.2.3.4 "
                          "logged in. IP: 10.0.0.7 rejected."));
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
    // No Fresh is needed between these cases, as they change only the mode and the user name and
    // both are set each time.
    for (const Case& C : Cases) {
        Policy.SetAnonymousAllowed(C.Anonymous);
        Session.UserName = C.UserName;
        EXPECT_EQ(Policy.InsideUserPath(Session, C.Path), C.Inside)
            << C.UserName << " in " << C.Path << (C.Anonymous ? " (anonymous)" : "");
    }
    // Emptying the record comes last because the anonymous rows above depend on it. Without it,
    // the very folder it used to open is refused.
    Policy.SetAnonymousAllowed(true);
    RemoveAnonymousRecord();
    EXPECT_FALSE(Policy.InsideUserPath(Session, "D:\\FTP\\PUB\\"));
}

// EnterDirectory takes no path: it judges Session.CurrentDir, which therefore already holds the
// folder being entered when the policy is asked. The test sets that field by hand in the caller's
// place.
TEST_F(AccessPolicy, DirectoryChangesFollowTheNewCurrentDirectory) {
    Session.UserName = "bob";
    Session.CurrentDir = "D:\\FTP\\BOB\\sub\\";
    TPolicyDecision Decision = Policy.EnterDirectory(Session);
    EXPECT_TRUE(Decision.Allowed);
    EXPECT_EQ(Decision.LogLine, "") << "logged once the folder is entered";

    // The parent of bob's own folder, so this is the step a CDUP from his home would take.
    Session.CurrentDir = "D:\\FTP\\";
    Decision = Policy.EnterDirectory(Session);
    EXPECT_FALSE(Decision.Allowed);
    EXPECT_EQ(Decision.LogLine,
              "User: bob IP: 10.0.0.7 tried to enter D:\\FTP\\ but has no permission");

    // A user without a path may log in, as the login cases show, but no directory is open to that
    // user.
    Session.UserName = "nopath";
    Session.CurrentDir = "C:\\";
    EXPECT_FALSE(Policy.EnterDirectory(Session).Allowed);
}

TEST_F(AccessPolicy, TransfersDeletesAndNewFoldersFollowTheRightsLetter) {
    // The four flags are the expected decisions. Put and Dele serve twice: Replace follows Dele by
    // default and Put once SetWriteMayReplace is on.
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
    // This file lies outside bob's folder and his download is still allowed: these decisions look
    // at the rights letter alone, and the folder check is a separate call.
    const std::string File = "D:\\FTP\\x.txt";
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.UserName + (C.Anonymous ? " anonymous" : ""));
        // Restores the anonymous record that the last case removes, and switches the mode off
        // before the case sets its own.
        Fresh();
        if (C.NoAnonymousRecord) RemoveAnonymousRecord();
        Policy.SetAnonymousAllowed(C.Anonymous);
        Session.UserName = C.UserName;
        const std::string Who = "User: " + C.UserName;

        // An allowed action is logged once it has happened (ActionLine); a refusal at once.
        const auto Refusal = [&](bool Allowed, const std::string& Tried) {
            // The two spaces after the name are part of the line, which carries no IP here, unlike
            // the refusal to enter a folder: "User: writer  tried to load D:\FTP\x.txt but has no
            // permission".
            return Allowed ? std::string() : Who + "  tried to " + Tried + " but has no permission";
        };
        TPolicyDecision Decision = Policy.Download(Session, File);
        EXPECT_EQ(Decision.Allowed, C.Get);
        EXPECT_EQ(Decision.LogLine, Refusal(C.Get, "load " + File));
        Decision = Policy.Upload(Session, File);
        EXPECT_EQ(Decision.Allowed, C.Put);
        EXPECT_EQ(Decision.LogLine, Refusal(C.Put, "write " + File));
        Decision = Policy.Delete(Session, File);
        EXPECT_EQ(Decision.Allowed, C.Dele);
        EXPECT_EQ(Decision.LogLine, Refusal(C.Dele, "delete " + File));
        // Changing a file that exists takes what deleting it takes: "w" only makes new files.
        Decision = Policy.Replace(Session, File);
        EXPECT_EQ(Decision.Allowed, C.Dele);
        EXPECT_EQ(Decision.LogLine, Refusal(C.Dele, "replace " + File));
        // The switch matters for "w" alone: writer may now replace, while bob with "r" still may
        // not and Bob with "a" could before. It has to be off again before the sum of rights
        // below, which expects frReplace only together with frDelete.
        Policy.SetWriteMayReplace(true);
        EXPECT_EQ(Policy.Replace(Session, File).Allowed, C.Put);
        EXPECT_EQ(Policy.Rights(Session) & frReplace, C.Put ? frReplace : 0);
        Policy.SetWriteMayReplace(false);
        Decision = Policy.MakeDirectory(Session, "D:\\FTP\\new");
        EXPECT_EQ(Decision.Allowed, C.Mkd);
        EXPECT_EQ(Decision.LogLine, Refusal(C.Mkd, "create D:\\FTP\\new"));
        // What MLSD and MLST show as "perm" agrees with the decisions.
        EXPECT_EQ(Policy.Rights(Session), (C.Get ? frDownload : 0) | (C.Put ? frUpload : 0) |
                                              (C.Dele ? frReplace | frDelete : 0));
    }
}

// ActionLine only puts words together: the outcome is handed in as a flag, and the paths are plain
// text that is not looked up. G appears in the rename lines alone, although it is passed every
// time.
TEST_F(AccessPolicy, ActionsAreLoggedAsTheyEnded) {
    Session.UserName = "bob";
    const std::string F = "D:\\FTP\\BOB\\x.txt";
    const std::string G = "D:\\FTP\\BOB\\y.txt";
    struct Case {
        TFtpAction Action;
        bool Succeeded;
        std::string Line;
    } Cases[] = {
        {TFtpAction::EnterDirectory, true, "User: bob entered " + F},
        {TFtpAction::EnterDirectory, false, "User: bob failed to enter " + F},
        {TFtpAction::Download, true, "User: bob loaded " + F + " from Server"},
        {TFtpAction::Download, false, "User: bob failed to load " + F + " from Server"},
        {TFtpAction::Upload, true, "User: bob wrote " + F + " on Server"},
        {TFtpAction::Upload, false, "User: bob failed to write " + F + " on Server"},
        {TFtpAction::Delete, true, "User: bob deleted " + F},
        {TFtpAction::RemoveDirectory, false, "User: bob failed to delete " + F},
        {TFtpAction::MakeDirectory, true, "User: bob created " + F},
        {TFtpAction::MakeDirectory, false, "User: bob failed to create " + F},
        {TFtpAction::Rename, true, "User: bob renamed " + F + " to " + G},
        {TFtpAction::Rename, false, "User: bob failed to rename " + F + " to " + G},
    };
    // Line is compared whole, so the small differences in wording are fixed too, such as "loaded
    // ... from Server" against "wrote ... on Server".
    for (const Case& C : Cases)
        EXPECT_EQ(Policy.ActionLine(Session, C.Action, F, G, C.Succeeded), C.Line);
}

// Login and directory changes over a real connection to the host's running server.
TEST_F(PolicyInTheHost, ARealClientLogsInAndStaysInsideItsFolder) {
    // The paths go through OnD here, and so do the script and the expected lines, so that all of
    // them name the same drive.
    TUserTable Table{};
    SetUser(Table, 1, "bob", BobPassword, OnD("D:\\FTP\\BOB\\"), "r");
    SetUser(Table, 2, "anonymous", "h1dd3n-an", OnD("D:\\FTP\\PUB\\"), "r");
    const auto Host = StartedHost(Table);
    // Stops here if the start-up failed, since there would be no port to connect to.
    ASSERT_TRUE(Host->Server().Active());

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Host)));
    // The greeting arrives unasked, so it is read before the script; otherwise replies and
    // commands would be one line apart.
    EXPECT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
    // The order matters, as each answer depends on the session the lines before it left. The first
    // CDUP leads from sub back to the home folder, the second would leave it and is refused, and
    // the failed changes keep the current directory. "CWD /" leads to the user's home and not to
    // the root of the drive, which the PWD after it confirms.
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
        {"CDUP", "550 CWD failed. No permission"},
        {"CWD D:/FTP/BOBBY", "550 CWD failed. No permission"},
        {"CWD nope", "550 CWD failed. No such directory"},
        {"CWD /", "250 CWD command successful. \"D:/FTP/BOB/\" is current directory."},
        {"PWD", "257 \"D:/FTP/BOB/\" is current directory."},
        {"QUIT", "221 Goodbye."},
    };
    for (const auto& [Line, Answer] : Script)
        EXPECT_EQ(Client.Command(OnD(Line)), OnD(Answer)) << Line;
    EXPECT_TRUE(Client.WaitClosed());
    // The server notices the closed connection through the event loop, so the test waits until the
    // client is gone before it reads the log; the "disconnected" line has to be in it.
    ASSERT_TRUE(WaitUntil([&] { return Host->Server().ClientCount() == 0; }));

    const std::string At = " IP: 127.0.0.1 ";
    // USER and PWD leave no line, so the log is shorter than the dialogue. The refused folders are
    // logged with the address, while the missing one was permitted and then failed, so it takes
    // the wording without an address. The home folder is entered twice, by the first CDUP and by
    // "CWD /".
    const std::vector<std::string> Expected = {
        "<stamp> ! Velbrost FTP Server started",
        "<stamp> ! Listening on port <rest>",
        "<stamp> ! 127.0.0.1 connected",
        "<stamp> User: Bob" + At + "rejected.",
        "<stamp> User: anonymous" + At + "rejected.",
        "<stamp> User: bob" + At + "logged in.",
        "<stamp> User: bob entered D:\\FTP\\BOB\\sub\\",
        "<stamp> User: bob entered D:\\FTP\\BOB\\",
        "<stamp> User: bob" + At + "tried to enter D:\\FTP\\ but has no permission",
        "<stamp> User: bob" + At + "tried to enter D:\\FTP\\BOBBY\\ but has no permission",
        "<stamp> User: bob failed to enter D:\\FTP\\BOB\\nope\\",
        "<stamp> User: bob entered D:\\FTP\\BOB\\",
        "<stamp> ! User: bob" + At + "disconnected",
    };
    // The start tells of the certificate first.
    const QStringList All = LogLines(*Host);
    ASSERT_GE(All.size(), 2);
    EXPECT_TRUE(All[0].contains(" ! TLS: made the self-signed certificate "))
        << All[0].toStdString();
    EXPECT_TRUE(All[1].contains(", SHA-256 fingerprint ")) << All[1].toStdString();
    EXPECT_TRUE(All[2].contains(" ! lftp trusts it with: set ssl:ca-file ")) << All[2].toStdString();
    // Drops the three certificate lines, so that what remains can be compared one to one.
    const QStringList Lines = All.mid(3);
    // Equal sizes make an extra or missing line fail, and stop the loop below from indexing past
    // the end.
    ASSERT_EQ(Lines.size(), Expected.size()) << Lines.join('\n').toStdString();
    for (std::size_t I = 0; I < Expected.size(); ++I)
        EXPECT_TRUE(IsLogLine(Lines[I], OnD(Expected[I])));
    // Searches the joined log, certificate lines included, for both passwords: one was used in a
    // good login and the other in a refused one.
    EXPECT_FALSE(All.join('\n').contains(QString::fromStdString(BobPassword)));
    EXPECT_FALSE(All.join('\n').contains("h1dd3n-an"));
}

TEST_F(PolicyInTheHost, ARealClientInAnonymousModeGetsTheAnonymousFolder) {
    TUserTable Table{};
    // The record is found although its name starts with a capital, and its empty password plays no
    // part in the login below.
    SetUser(Table, 1, "Anonymous", "", "D:\\FTP\\PUB\\", "r");
    const auto Host = StartedHost(Table);
    // Switched on after the start and before the client connects, so the login shows that the
    // running server follows the change.
    Host->Policy().SetAnonymousAllowed(true);

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Host)));
    EXPECT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
    EXPECT_EQ(Client.Command("USER guest"), "331 Password required for guest.");
    // No record is named guest, yet the reply and the log keep the name the client gave and not
    // that of the record whose folder it gets.
    EXPECT_EQ(Client.Command("PASS guest@example.org"), "230 User guest logged in.");
    EXPECT_EQ(Client.Command("PWD"), "257 \"D:/FTP/PUB/\" is current directory.");
    // The answer has to be "No permission" and not "No such directory": the root is refused
    // because it lies above the anonymous folder.
    EXPECT_EQ(Client.Command("CWD D:\\"), "550 CWD failed. No permission");
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> User: guest IP: 127.0.0.1 logged in."));
}

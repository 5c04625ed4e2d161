// The virtual folder C:\VIRTUAL\ over real connections to the host's server: its listings,
// its made-up files, the refused FORBIDEN, and the host's streams released afterwards.
#include "tests/app/host_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"
#include "tests/support/transfer_fixture.h"

#include <QDir>
#include <QFile>

namespace {

const std::string DetailedListing =
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 FORBIDEN\r\n"
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 TEST\r\n"
    "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 SOME DIR\r\n";
// NLST names the two files and leaves out the directory SOME DIR, which the detailed listing does
// contain.
const std::string NamesListing = "FORBIDEN\r\nTEST\r\n";

// Path is echoed in the last line exactly as the server built it, with backslashes and the letter
// case of the request, so the content also proves which path was resolved.
std::string FileText(const std::string& Path) {
    return "Herzlichen Gückwunsch. Sie haben ein noch nicht implementiertes\r\n"
           "Feature des Velbrost FTP Servers gefunden. \r\n"
           "An dieser Stelle entsteht eine Schnittstelle zu Velbrost Datenbanken. \r\n"
           "The request was: '" +
           Path + "'\r\n";
}

class VirtualFolder : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Drive C is a folder of the test; its VIRTUAL folder has a real subfolder.
        DriveC = TestDrive(Temp, "c");
        if (DriveC.isEmpty()) GTEST_SKIP() << "needs a C: drive of its own";
        ASSERT_TRUE(QDir().mkpath(DriveC + "/VIRTUAL/SUB"));
        WriteBytes(DriveC + "/VIRTUAL/SUB/disk.txt", "from the disk\r\n");
        ASSERT_TRUE(QDir().mkpath(DriveC + "/other"));
        WriteBytes(DriveC + "/other/real.txt", "a file on the disk\r\n");
        WriteBytes(DriveC + "/VIRTUAL/TEST", "a real file the listing hides\r\n");
        WriteSettings("[Drives]\n" + DriveLine('C', DriveC) + "[Data]\nPathStyle=drive\n");
        TUserTable Table{};
        SetUser(Table, 1, "virt", "v1rt-pw", "C:\\", "r");
        Host = StartedHost(Table);
        ASSERT_TRUE(Host->Server().Active());
        ASSERT_TRUE(Control.Connect(ListeningPort(*Host)));
        ASSERT_EQ(Control.ReadLine(), "220 Hollimer FTP Server ready");
        ASSERT_EQ(Control.Command("USER virt"), "331 Password required for virt.");
        ASSERT_EQ(Control.Command("PASS v1rt-pw"), "230 User virt logged in.");
        ASSERT_EQ(Control.Command("CWD /VIRTUAL"),
                  "250 CWD command successful. \"C:/VIRTUAL/\" is current directory.");
    }

    // Runs Command over a passive data connection; returns what arrived on it, with the
    // transfer's replies in Replies: its 150 and its closing reply, or its refusal alone.
    std::string Transfer(const std::string& Command, std::vector<std::string>& Replies) {
        return Transfer(Control, Command, Replies);
    }
    std::string Transfer(TTestClient& Client, const std::string& Command,
                         std::vector<std::string>& Replies) {
        Replies.clear();
        const std::uint16_t Port = PassivePortOf(Client.Command("PASV"));
        EXPECT_NE(Port, 0);
        TTestClient Data;
        EXPECT_TRUE(Data.Connect(Port));
        Replies.push_back(Client.Command(Command));
        if (Replies[0].rfind("150 ", 0) != 0) return "";
        const std::string Content = Data.ReadAll();
        Replies.push_back(Client.ReadLine());
        return Content;
    }

    TFtpCtrlSocket* Session() const {
        const auto& Clients = Host->Server().ClientList();
        return Clients.empty() ? nullptr : Clients.front();
    }

    // After a transfer no stream of the host is left behind.
    void ExpectReleased() {
        // Polls, because the client can have read the closing reply before the server's side of
        // the data channel is done. Session() is fetched anew on each pass and may be null.
        ASSERT_TRUE(WaitUntil([&] { return Session() && !Session()->DataChannel.Busy(); }));
        EXPECT_EQ(Session()->DataChannel.XferStream(), nullptr);
    }

    int LogCount(const QString& Line) const {
        return static_cast<int>(LogLines(*Host).count(Line));
    }

    QString DriveC;
    std::unique_ptr<TTestHost> Host;
    TTestClient Control;
};

} // namespace

TEST_F(VirtualFolder, ListingsInEitherLetterCase) {
    std::vector<std::string> Replies;
    // The second round uses lower case for the same folder and must give the same names in the
    // same upper case.
    for (const std::string Folder : {"C:\\VIRTUAL\\", "c:\\virtual\\"}) {
        SCOPED_TRACE(Folder);
        ASSERT_EQ(Control.Command("CWD " + Folder).substr(0, 4), "250 ");
        EXPECT_EQ(Transfer("LIST", Replies), DetailedListing);
        EXPECT_EQ(Replies,
                  (std::vector<std::string>{"150 Opening data connection for directory list.",
                                            "226 File sent ok"}));
        ExpectReleased();
        EXPECT_EQ(Transfer("NLST", Replies), NamesListing);
        EXPECT_EQ(Replies[1], "226 File sent ok");
        ExpectReleased();
        // Whatever the argument, the folder's own listing.
        EXPECT_EQ(Transfer("LIST -la SUB", Replies), DetailedListing);
        ExpectReleased();
    }
    // Two folders with three listings each make six lines; a listing read from the disk would
    // leave the count short.
    EXPECT_EQ(LogCount("! VIRTUAL DIR"), 6);
}

TEST_F(VirtualFolder, MlsdGivesTheThreeEntriesAsFacts) {
    std::vector<std::string> Replies;
    EXPECT_EQ(Transfer("MLSD", Replies), "type=file;size=0;perm=r; FORBIDEN\r\n"
                                         "type=file;size=0;perm=r; TEST\r\n"
                                         "type=dir;perm=el; SOME DIR\r\n");
    EXPECT_EQ(Replies[1], "226 File sent ok");
    ExpectReleased();
    // SUB exists on the disk, so its listing has to come from there and not from the made-up
    // entries.
    ASSERT_EQ(Control.Command("CWD SUB").substr(0, 4), "250 ");
    const std::string Below = Transfer("MLSD", Replies);
    // Matches just the end of the line, as the facts before the name depend on the real file.
    EXPECT_NE(Below.find("; disk.txt\r\n"), std::string::npos) << Below;
    EXPECT_EQ(Below.find("FORBIDEN"), std::string::npos) << Below;
    // Still 1 after two listings: the one of SUB added no line.
    EXPECT_EQ(LogCount("! VIRTUAL DIR"), 1);
}

TEST_F(VirtualFolder, ASubfolderIsListedFromTheDisk) {
    std::vector<std::string> Replies;
    ASSERT_EQ(Control.Command("CWD SUB"),
              "250 CWD command successful. \"C:/VIRTUAL/SUB/\" is current directory.");
    const std::string Listing = Transfer("LIST", Replies);
    EXPECT_NE(Listing.find(" disk.txt\r\n"), std::string::npos) << Listing;
    EXPECT_EQ(Listing.find("FORBIDEN"), std::string::npos) << Listing;
    EXPECT_EQ(Replies[1], "226 File sent ok");
    // TEST exists in the parent folder both on the disk and as a made-up entry, so finding it here
    // would mean that the wrong folder was listed.
    EXPECT_EQ(Transfer("NLST", Replies).find("TEST"), std::string::npos);
    ExpectReleased();
    EXPECT_EQ(LogCount("! VIRTUAL DIR"), 0);
}

TEST_F(VirtualFolder, AfterAVirtualTransferTheDiskIsReadAgain) {
    std::vector<std::string> Replies;
    EXPECT_EQ(Transfer("NLST", Replies), NamesListing);
    // The disk has a TEST too, with other content; the made-up text must win.
    EXPECT_EQ(Transfer("RETR TEST", Replies), FileText("C:\\VIRTUAL\\TEST"));
    ASSERT_EQ(Control.Command("CWD /other").substr(0, 4), "250 ");
    // The session has just served made-up streams. This transfer shows that nothing of them is
    // reused once the folder is left.
    EXPECT_EQ(Transfer("RETR real.txt", Replies), "a file on the disk\r\n");
    EXPECT_EQ(Replies[1], "226 File sent ok");
    EXPECT_NE(Transfer("NLST", Replies).find("real.txt"), std::string::npos);
    ExpectReleased();
    // One virtual listing and one virtual download; the two transfers from /other add to neither
    // count.
    EXPECT_EQ(LogCount("! VIRTUAL DIR"), 1);
    EXPECT_EQ(LogCount("! VIRTUAL FILE"), 1);
}

TEST_F(VirtualFolder, DownloadsAreMadeUpAndFORBIDENIsRefused) {
    struct Case {
        std::string Folder;
        std::string Name;
        std::string Content; // empty: refused
    } Cases[] = {
        {"C:\\VIRTUAL\\", "TEST", FileText("C:\\VIRTUAL\\TEST")},
        // The path as the server built it, not upper-cased.
        {"c:\\virtual\\", "test", FileText("c:\\virtual\\test")},
        {"C:\\VIRTUAL\\", "ANYTHING", FileText("C:\\VIRTUAL\\ANYTHING")},
        {"C:\\VIRTUAL\\", "SOME DIR", FileText("C:\\VIRTUAL\\SOME DIR")},
        // Below the folder too, although its listing comes from the disk.
        {"C:\\VIRTUAL\\SUB\\", "disk.txt", FileText("C:\\VIRTUAL\\SUB\\disk.txt")},
        {"C:\\VIRTUAL\\", "FORBIDEN", ""},
        {"C:\\VIRTUAL\\", "FORBIDEN.TXT", ""},
        {"c:\\virtual\\", "forbiden", ""},
        {"C:\\VIRTUAL\\", "FORBIDENX", ""},
    };
    std::vector<std::string> Replies;
    int Made = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Folder + C.Name);
        ASSERT_EQ(Control.Command("CWD " + C.Folder).substr(0, 4), "250 ");
        const std::string Content = Transfer("RETR " + C.Name, Replies);
        if (C.Content.empty()) {
            // Refused before any data connection is used.
            EXPECT_EQ(Content, "");
            EXPECT_EQ(Replies, std::vector<std::string>{"550 Cannot RETR. Access prohibed !"});
        } else {
            ASSERT_EQ(Replies.size(), 2u);
            EXPECT_EQ(Replies[0], "150 Opening data connection for " + C.Name + ".");
            ++Made;
            EXPECT_EQ(Content, C.Content);
            EXPECT_EQ(Replies[1], "226 File sent ok");
        }
        ExpectReleased();
    }
    EXPECT_EQ(LogCount("! VIRTUAL FILE"), Made);
    EXPECT_EQ(LogCount("! VIRTUAL DIR"), 0);
    // The refusals are the server's reply only; the host logs nothing else for them.
    for (const QString& Line : LogLines(*Host))
        EXPECT_FALSE(Line.startsWith("! 127.0.0.1")) << Line.toStdString();
}

TEST_F(VirtualFolder, TheFolderNeedsNoFolderOnTheDisk) {
    // Removes the real folder while the session is in it. The step to the root afterwards makes
    // the next CWD enter the folder anew.
    ASSERT_TRUE(QDir(DriveC + "/VIRTUAL").removeRecursively());
    ASSERT_EQ(Control.Command("CWD /"),
              "250 CWD command successful. \"C:/\" is current directory.");
    EXPECT_EQ(Control.Command("CWD /VIRTUAL"),
              "250 CWD command successful. \"C:/VIRTUAL/\" is current directory.");
    std::vector<std::string> Replies;
    EXPECT_EQ(Transfer("LIST", Replies), DetailedListing);
    // Downloads do not need the folder on the disk either, since their content depends on the path
    // alone.
    EXPECT_EQ(Transfer("RETR TEST", Replies), FileText("C:\\VIRTUAL\\TEST"));
    EXPECT_EQ(Replies.back(), "226 File sent ok");
    // Only the folder itself is made up.
    EXPECT_EQ(Control.Command("CWD SOME DIR"), "550 CWD failed. No such directory");
}

// The generated folder as a user's own folder, as it is meant: no folder on the disk, and
// named in any letter case.
TEST_F(VirtualFolder, AUserWhoseFolderIsTheGeneratedOneEntersItInAnyCase) {
    ASSERT_TRUE(QDir(DriveC + "/VIRTUAL").removeRecursively());
    TUserTable Table{};
    SetUser(Table, 1, "gen", "g3n-pw", "C:\\virtual\\", "r");
    Host.reset();
    Host = StartedHost(Table);
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Host)));
    ASSERT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
    ASSERT_EQ(Client.Command("USER gen"), "331 Password required for gen.");
    ASSERT_EQ(Client.Command("PASS g3n-pw"), "230 User gen logged in.");
    for (const char* Folder : {"C:\\VIRTUAL\\", "c:/virtual", "/"})
        EXPECT_EQ(Client.Command(std::string("CWD ") + Folder).substr(0, 4), "250 ") << Folder;
    std::vector<std::string> Replies;
    EXPECT_EQ(Transfer(Client, "NLST", Replies), NamesListing);
    // Every refusal is logged, the host's and the server's own.
    EXPECT_EQ(Client.Command("CWD C:\\other"), "550 CWD failed. No permission");
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> User: gen IP: 127.0.0.1 tried to enter C:\\other\\ "
                                  "but has no permission"));
    EXPECT_EQ(Client.Command("CWD //srv/share"), "501 CWD failed. Cannot accept UNC path");
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> User: gen failed to enter \\\\srv\\share"));
}

// DELE, SIZE, RNFR, RNTO, MKD and RMD against a temporary drive, and CWD/CDUP/PWD around them.
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// A host that refuses whatever names "locked", and records what it was asked.
class FileCommands : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        // Logs before it decides, so a refused request is in Asked too. Allowed is only ever
        // cleared; for other paths the value the server passed in stands.
        auto Decide = [this](const std::string& What, const std::string& Path, bool& Allowed) {
            Asked.push_back(What + " " + Path);
            if (Path.find("locked") != std::string::npos) Allowed = false;
        };
        // The handlers outlive SetUp, so each captures by value and keeps its own copy of Decide;
        // a reference to that local would dangle by the time a client sends a command.
        Server->OnValidateDele = [=](TFtpServer*, TFtpCtrlSocket*, std::string& Path,
                                     bool& Allowed) { Decide("dele", Path, Allowed); };
        Server->OnMakeDirectory = [=](TFtpServer*, TFtpCtrlSocket*, const std::string& Path,
                                      bool& Allowed) { Decide("mkd", Path, Allowed); };
        Server->OnChangeDirectory = [=](TFtpServer*, TFtpCtrlSocket*, const std::string& Path,
                                        bool& Allowed) { Decide("cwd", Path, Allowed); };
        WriteFile("home/a.txt", "aaaa");
        WriteFile("home/b.txt", "bb");
        MakeDir("home/sub");
        // Keeps sub from being empty, so RMD fails on it but succeeds on empty.
        WriteFile("home/sub/inner.txt", "i");
        MakeDir("home/empty");
    }
    std::vector<std::string> Asked;
};

} // namespace

// The second DELE a.txt finds nothing because the first one worked. A folder is answered like a
// missing file, a pattern is refused instead of deleting its matches, and ../x leads from C:\home
// to C:\x, outside the home.
TEST_F(FileCommands, Dele) {
    TTestClient Client;
    Login(Client);
    Converse(Client,
             {
                 {"DELE a.txt", "250 File 'C:\\home\\a.txt' deleted."},
                 {"DELE a.txt", "550 'C:\\home\\a.txt': no such file or directory."},
                 {"DELE sub", "550 'C:\\home\\sub': no such file or directory."},
                 {"DELE *.txt", "450 File 'C:\\home\\*.txt' can't be deleted."},
                 {"DELE locked.txt", "550 Cannot DELE."},
                 {"DELE", "501 Syntax error in parameter."},
                 {"DELE ../x", "550 No permission"},
                 {"DELE C:/etc/passwd", "550 No permission"},
                 // "/" is the home when the drive's root lies outside it.
                 {"DELE /etc/passwd", "550 'C:\\home\\etc\\passwd': no such file or directory."},
             });
    EXPECT_FALSE(Exists("home/a.txt"));
}

// The host is never asked about an empty argument, so its log cannot report a deletion or a
// new folder that does not happen.
TEST_F(FileCommands, AnEmptyArgumentIsRefusedBeforeTheHostIsAsked) {
    TTestClient Client;
    Login(Client);
    // The blank after the keyword leaves an argument of no bytes. RNTO gets 501 here with no RNFR
    // before it, where RNTO c.txt gets 503, so the argument is checked before the order of
    // commands.
    for (const char* Keyword : {"DELE", "RMD", "XRMD", "MKD", "XMKD", "SIZE", "RNTO"})
        EXPECT_EQ(Client.Command(std::string(Keyword) + " "), "501 Syntax error in parameter.")
            << Keyword;
    EXPECT_EQ(Client.Command("RNFR"), "501 Syntax error is parameter.");
    // Holds for the login as well: had it asked about the starting folder through these handlers,
    // the log would not be empty.
    EXPECT_EQ(Asked, std::vector<std::string>{});
    EXPECT_TRUE(Exists("home/a.txt"));
}

TEST_F(FileCommands, Size) {
    // 3221225472 is 3 GiB, more than the 2147483647 a signed 32-bit number can hold, so a size
    // squeezed through one would come out wrong. Changing the length spares the test from writing
    // that much data.
    std::filesystem::resize_file(HostPath("home/b.txt"), 3221225472LL);
    TTestClient Client;
    Login(Client);
    // Names are found whatever their case, and a pattern answers for the file it matches, so a.*
    // gives the 4 bytes of a.txt.
    Converse(Client, {
                         {"SIZE a.txt", "213 4"},
                         {"SIZE b.txt", "213 3221225472"},
                         {"SIZE A.TXT", "213 4"},
                         {"SIZE a.*", "213 4"},
                         {"SIZE sub", "550 Command failed: File not found."},
                         {"SIZE none", "550 Command failed: File not found."},
                         {"SIZE", "501 Syntax error in parameter."},
                         {"SIZE ../a.txt", "550 No permission"},
                     });
}

// Follows one session through, so the order of the lines matters. A pending RNFR does not survive
// another command, not even NOOP, and a finished rename uses it up. a.txt ends up in sub, and sub
// then moves into empty.
TEST_F(FileCommands, RenameFromAndTo) {
    TTestClient Client;
    Login(Client);
    // RNTO locked.txt succeeds although the host refuses that name elsewhere: the refusal falls on
    // taking a name away, not on giving it. So the next pair gets 350 for RNFR locked.txt and 450
    // only at RNTO.
    Converse(
        Client,
        {
            // An RNTO names the new name of what the RNFR right before it named.
            {"RNTO c.txt", "503 RNFR required first."},
            {"RNFR missing.txt", "550 'C:\\home\\missing.txt': no such file or directory."},
            {"RNTO c.txt", "503 RNFR required first."},
            {"RNFR a.txt", "350 File exists, ready for destination name."},
            {"NOOP", "200 Ok. Parameter was ''."},
            {"RNTO c.txt", "503 RNFR required first."},
            {"RNFR", "501 Syntax error is parameter."},
            {"RNFR a.txt", "350 File exists, ready for destination name."},
            {"RNTO b.txt", "553 'C:\\home\\b.txt': file already exists."},
            {"RNFR a.txt", "350 File exists, ready for destination name."},
            {"RNTO sub", "553 'C:\\home\\sub': file already exists."},
            {"RNFR a.txt", "350 File exists, ready for destination name."},
            {"RNTO sub/moved.txt",
             "250 File 'C:\\home\\a.txt' renamed to 'C:\\home\\sub\\moved.txt'."},
            {"RNTO again.txt", "503 RNFR required first."},
            {"RNFR b.txt", "350 File exists, ready for destination name."},
            {"RNTO", "501 Syntax error in parameter."},
            {"RNFR b.txt", "350 File exists, ready for destination name."},
            {"RNTO ../b.txt", "550 No permission"},
            {"RNFR b.txt", "350 File exists, ready for destination name."},
            {"RNTO locked.txt", "250 File 'C:\\home\\b.txt' renamed to 'C:\\home\\locked.txt'."},
            {"RNFR locked.txt", "350 File exists, ready for destination name."},
            {"RNTO free.txt", "450 File 'C:\\home\\locked.txt' can't be renamed."},
            // Folders are renamed and moved as files are, with all they hold.
            {"RNFR sub", "350 File exists, ready for destination name."},
            {"RNTO empty/moved-sub",
             "250 File 'C:\\home\\sub' renamed to 'C:\\home\\empty\\moved-sub'."},
            {"RNFR .", "550 'C:\\home\\.': no such file or directory."},
        });
    EXPECT_EQ(ReadFile("home/empty/moved-sub/moved.txt"), "aaaa");
    EXPECT_TRUE(Exists("home/locked.txt"));
    EXPECT_NE(std::find(Asked.begin(), Asked.end(), "dele C:\\home\\locked.txt"), Asked.end())
        << "the name taken away is checked";
}

TEST_F(FileCommands, MakeDirectory) {
#ifdef _WIN32
    // Windows allows no quote in a name.
    const std::string Quoted = "550 'C:\\home\\say\"hi\"': can't create directory.";
#else
    // Inside the quoted path each quote is doubled, so that a client can find the end: say"hi"
    // turns into say""hi"", and the closing quote makes it three in a row.
    const std::string Quoted = "257 \"C:/home/say\"\"hi\"\"\" directory created.";
#endif
    TTestClient Client;
    Login(Client);
    // The second line needs the folder made by the first. Only one level is created at a time, so
    // no/parent fails for want of its parent. Where the path itself can't be resolved, the reason
    // stands in its place.
    Converse(Client, {
                         {"MKD new", "257 \"C:/home/new\" directory created."},
                         {"XMKD new/deeper", "257 \"C:/home/new/deeper\" directory created."},
                         {"MKD say\"hi\"", Quoted},
                         {"MKD new", "550 'C:\\home\\new': file or directory already exists."},
                         {"MKD a.txt", "550 'C:\\home\\a.txt': file or directory already exists."},
                         {"MKD no/parent", "550 'C:\\home\\no\\parent': can't create directory."},
                         {"MKD locked", "550 'C:\\home\\locked': can't create directory."},
                         {"MKD", "501 Syntax error in parameter."},
                         {"MKD ../outside", "550 'No permission': can't create directory."},
                         {"MKD D:x", "550 'No current dir for 'D:'': can't create directory."},
                     });
    EXPECT_TRUE(Exists("home/new/deeper"));
    EXPECT_FALSE(Exists("outside"));
}

TEST_F(FileCommands, RemoveDirectory) {
    TTestClient Client;
    Login(Client);
    // locked was not created by the fixture, yet it is not answered "no such directory" as the
    // removed empty is: the host's refusal is settled before the folder is looked for.
    Converse(Client, {
                         {"RMD empty", "250 'C:\\home\\empty': directory removed."},
                         {"XRMD empty", "550 'C:\\home\\empty': no such directory."},
                         {"RMD sub", "550 'C:\\home\\sub': can't remove directory."},
                         {"RMD a.txt", "550 'C:\\home\\a.txt': can't remove directory."},
                         {"RMD locked", "550 'C:\\home\\locked': can't remove directory."},
                         {"RMD", "501 Syntax error in parameter."},
                         {"RMD ..", "550 No permission"},
                     });
    EXPECT_FALSE(Exists("home/empty"));
    EXPECT_TRUE(Exists("home/sub/inner.txt"));
}

TEST_F(FileCommands, CaseVariantSiblingsOfTheHomeStayOutOfReach) {
    // On Windows "home" and "HOME" are one folder; on this disk they are two.
    MakeDir("HOME");
    WriteFile("HOME/secret.txt", "not bob's");
    TTestClient Client;
    Login(Client);
#ifdef _WIN32
    // There HOME is the home itself, and so is what it holds.
    Converse(Client, {
                         {"SIZE /HOME/secret.txt", "213 9"},
                         {"DELE C:/HOME/secret.txt", "250 File 'C:\\HOME\\secret.txt' deleted."},
                         {"SIZE /home/a.txt", "213 4"},
                     });
    EXPECT_FALSE(Exists("home/secret.txt"));
#else
    // Inside the home SIZE A.TXT finds a.txt, but the border of the home is compared with regard
    // to case. The last line makes sure that an absolute path in the right spelling still passes.
    Converse(Client, {
                         {"SIZE /HOME/secret.txt", "550 No permission"},
                         {"DELE C:/HOME/secret.txt", "550 No permission"},
                         {"SIZE /home/a.txt", "213 4"},
                     });
    EXPECT_TRUE(Exists("HOME/secret.txt"));
#endif
}

TEST_F(FileCommands, Navigation) {
    TTestClient Client;
    Login(Client);
    // Each line starts from the folder the one before left. ../home/./sub/.. goes from C:/home to
    // C:/, back to C:/home, into sub and out again. missing/.. would come to the same place on
    // paper, but is refused because missing can't be entered.
    Converse(
        Client,
        {
            {"PWD", "257 \"C:/home/\" is current directory."},
            {"CWD sub", "250 CWD command successful. \"C:/home/sub/\" is current directory."},
            {"XPWD", "257 \"C:/home/sub/\" is current directory."},
            {"CDUP", "250 CWD command successful. \"C:/home/\" is current directory."},
            // Only an existing folder can be entered; the current one stays.
            {"CWD missing", "550 CWD failed. No such directory"},
            {"CWD a.txt", "550 CWD failed. No such directory"},
            {"PWD", "257 \"C:/home/\" is current directory."},
            {"CWD /home", "250 CWD command successful. \"C:/home/\" is current directory."},
            {"CWD ../home/./sub/..", "250 CWD command successful. \"C:/home/\" is current directory."},
            {"CWD //srv/share", "501 CWD failed. Cannot accept UNC path"},
            {"CWD locked", "550 CWD failed. No permission"},
            {"PWD", "257 \"C:/home/\" is current directory."},
            // The current folder is kept normalised; a ".." steps out of a folder only.
            {"CWD sub/..", "250 CWD command successful. \"C:/home/\" is current directory."},
            {"CWD missing/..", "550 CWD failed. No such directory"},
            {"CWD locked", "550 CWD failed. No permission"},
            {"PWD", "257 \"C:/home/\" is current directory."},
            {"CWD", "250 CWD command successful. \"C:/home/\" is current directory."},
            // The argument is every byte after the one blank: here a name with blanks.
            {"CWD   sub  ", "550 CWD failed. No such directory"},
            {"CWD sub", "250 CWD command successful. \"C:/home/sub/\" is current directory."},
            {"CWD ..", "250 CWD command successful. \"C:/home/\" is current directory."},
            // "/" is the home when the drive's root lies outside it.
            {"CWD /", "250 CWD command successful. \"C:/home/\" is current directory."},
            {"CWD C:/", "250 CWD command successful. \"C:/\" is current directory."},
            {"CWD ..", "250 CWD command successful. \"C:/\" is current directory."},
        });
    // From the root, .. has nowhere to go, and the host is asked about the root itself.
    EXPECT_EQ(Asked.back(), "cwd C:\\");
}

TEST_F(FileCommands, ACurrentFolderThatGrowsWithEveryCwdIsNoLongerPossible) {
    TTestClient Client;
    Login(Client);
    // Were the argument appended unresolved, each round would add 204 bytes: 200 letters, /.. and
    // a slash. After 50 rounds that is 10200, far beyond the limit of 4096.
    const std::string Long(200, 'a');
    MakeDir("home/" + Long);
    for (int Round = 0; Round < 50; ++Round) {
        ASSERT_EQ(Client.Command("CWD " + Long + "/.."),
                  "250 CWD command successful. \"C:/home/\" is current directory.");
        ASSERT_EQ(Client.Command("CWD " + std::string(2000, 'b') + "/.."),
                  "550 CWD failed. No such directory");
    }
    if (UnderWine())
        GTEST_SKIP() << "Wine's GetFinalPathNameByHandleW fails on a path beyond MAX_PATH";
    // Step by step, each line short enough, down to where the next step would be too long.
    std::string Seven = Long;
    // Seven names of 200 bytes and the six slashes between them make 1406 bytes.
    for (int Level = 1; Level < 7; ++Level)
        Seven += "/" + Long;
    // Fourteen levels are enough for two steps of seven. The third step is refused for its length
    // before the disk is asked, else the reply would be "No such directory".
    std::string Folder = "home";
    for (int Level = 0; Level < 14; ++Level)
        MakeDir(Folder += "/" + Long);
    // C:/home/ has 8 bytes; the first step brings the current folder to 8 + 1406 + 1 = 1415, the
    // second to 2822. A third would need 4228, over 4096. Only the code is compared because the
    // reply carries the long path.
    ASSERT_EQ(Client.Command("CWD " + Seven).substr(0, 4), "250 ");
    ASSERT_EQ(Client.Command("CWD " + Seven).substr(0, 4), "250 ");
    Converse(Client, {
                         {"CWD " + Seven, "501 CWD failed. Path too long (more than 4096 bytes)"},
                         {"SIZE " + Seven, "501 Path too long (more than 4096 bytes)"},
                     });
}

TEST_F(FileCommands, AnExceptionFromTheHostUndoesTheChange) {
    // Replaces the handler from SetUp. Since sub exists and could be entered, the exception is the
    // only reason left for the refusal.
    Server->OnChangeDirectory = [](TFtpServer*, TFtpCtrlSocket*, const std::string&, bool&) {
        throw Exception("policy broke");
    };
    TTestClient Client;
    Login(Client);
    Converse(Client, {{"CWD sub", "501 CWD failed. policy broke"},
                      {"PWD", "257 \"C:/home/\" is current directory."}});
}

TEST_F(FileCommands, MdtmTellsAndMfmtSetsTheTimeOfAFile) {
    // 2026-01-01 00:00:00 UTC.
    SetModified("home/a.txt", 1767225600);
    WriteFile("home/ro.txt", "read only");
    ::chmod(HostPath("home/ro.txt").c_str(), 0444);
    Server->OnValidatePut = [this](TFtpServer*, TFtpCtrlSocket*, std::string& Path, bool& Allowed) {
        Asked.push_back("put " + Path);
        if (Path.find("locked") != std::string::npos) Allowed = false;
    };
    TTestClient Client;
    Login(Client);
    // MDTM after MFMT reads the new time back. A fraction such as .125 is accepted and dropped;
    // ten digits are too few. 29 February 2024 is a date, 31 February 2025 is not.
    Converse(
        Client,
        {
            {"MDTM a.txt", "213 20260101000000"},
            {"MDTM sub", "550 Command failed: File not found."},
            {"MDTM missing.txt", "550 Command failed: File not found."},
            {"MDTM ../x", "550 No permission"},
            {"MFMT 20250704120000 a.txt", "213 Modify=20250704120000; a.txt"},
            {"MDTM a.txt", "213 20250704120000"},
            {"MFMT 20240229235959.125 a.txt", "213 Modify=20240229235959; a.txt"},
            {"MFMT 2025070412 a.txt", "501 Syntax error in parameter."},
            {"MFMT 20250231120000 a.txt", "501 Syntax error in parameter."},
            {"MFMT 20250704120000", "501 Syntax error in parameter."},
            {"MFMT 20250704120000 missing.txt", "550 'C:\\home\\missing.txt': can't set its time."},
            {"MFMT 20250704120000 sub", "550 'C:\\home\\sub': can't set its time."},
            {"MFMT 20250704120000 ro.txt", "550 'C:\\home\\ro.txt': can't set its time."},
            {"MFMT 20250704120000 locked.txt", "550 Cannot MFMT."},
            {"MFMT 20250704120000 ../x", "550 No permission"},
        });
    struct stat Info {};
    ASSERT_EQ(::stat(HostPath("home/a.txt").c_str(), &Info), 0);
    // This is the last time that was set with success, so none of the refused lines after it
    // touched the file. stat asks the disk directly, past the server.
    EXPECT_EQ(Info.st_mtime, 1709251199) << "2024-02-29 23:59:59 UTC";
    // The line after locked.txt, with ../x, left no entry: a path outside the home is refused
    // before the host is asked.
    EXPECT_EQ(Asked.back(), "put C:\\home\\locked.txt") << "MFMT asks as an upload does";
}

TEST_F(FileCommands, TheProgramsOwnFilesAreOutOfReachWhateverTheHome) {
    // A home that holds the data folder and the settings file, as a shared home on a desktop.
    MakeDir("home/data");
    WriteFile("home/data/FTPUSERS.DAT", "every password");
    WriteFile("home/data/notes.txt", "free");
    // Takes host paths, not paths on the drive. ftpserv.ini does not exist: a protected name must
    // be refused for creating as well as for reading.
    Server->FileSystem.ProtectHostFiles(
        {HostPath("home/data/FTPUSERS.DAT"), HostPath("home/ftpserv.ini")});
    TTestClient Client;
    Login(Client);
    // notes.txt lies beside the protected file and stays usable, so it is the files and not their
    // folder that are closed. data itself passes RNFR, and RNTO is what stops the move.
    const Exchange Script[] = {
        {"SIZE data/FTPUSERS.DAT", "550 No permission"},
        {"SIZE data/ftpusers.dat", "550 No permission"},
        {"MDTM data/FTPUSERS.DAT", "550 No permission"},
        {"DELE data/FTPUSERS.DAT", "550 No permission"},
        {"RNFR data/FTPUSERS.DAT", "550 No permission"},
        {"RNFR data/notes.txt", "350 File exists, ready for destination name."},
        {"RNTO ftpserv.ini", "550 No permission"},
        {"MKD ftpserv.ini", "550 'No permission': can't create directory."},
        {"MFMT 20250704120000 data/FTPUSERS.DAT", "550 No permission"},
        {"MLST data/FTPUSERS.DAT", "550 No permission"},
        // Moving the folder would let a new file take the old one's place.
        {"RNFR data", "350 File exists, ready for destination name."},
        {"RNTO moved", "450 File 'C:\\home\\data' can't be renamed."},
        {"RMD data", "550 'C:\\home\\data': can't remove directory."},
        {"SIZE data/notes.txt", "213 4"},
    };
    Converse(Client, {std::begin(Script), std::end(Script)});
    std::vector<std::string> Replies;
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR data/FTPUSERS.DAT", &Replies),
              "<refused>");
    EXPECT_EQ(Replies, std::vector<std::string>{"550 Cannot RETR. No permission"});
    // A different case must not create a second settings file, and a name that only begins like a
    // protected one, FTPUSERS.DAT.aside, is closed as well.
    for (const char* Name : {"ftpserv.ini", "FTPSERV.INI", "data/FTPUSERS.DAT.aside"})
        EXPECT_EQ(Upload(Client, TDataMode::Passive, std::string("STOR ") + Name, "[Limits]"),
                  std::vector<std::string>{"553 Cannot STOR. No permission"})
            << Name;
    EXPECT_EQ(Download(Client, TDataMode::Passive, "NLST data"), "data/notes.txt\r\n");
    EXPECT_EQ(ReadFile("home/data/FTPUSERS.DAT"), "every password");
    EXPECT_FALSE(Exists("home/ftpserv.ini"));
}

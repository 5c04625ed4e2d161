// LIST and NLST: the line format, what is listed for which argument, and host listings.
#include "engine/listings.h"
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include <filesystem>

#include <algorithm>
#include <ctime>

namespace {

// Drives LIST, NLST, MLSD and MLST through a logged-in client and compares text and replies, while
// one plain test hands made-up entries straight to the line formatter. The List helper fetches a
// listing over a passive data connection and records a failure unless the replies are exactly 150
// and then 226. Commands expected to be refused therefore call Download themselves, which yields
// "<refused>" in place of a listing. The fact tests derive from the same fixture and add a fixed
// folder tree with pinned UTC times. Entries are created before their times are set, and host
// handlers are installed before the client logs in.
class Listings : public TransferFixture {
protected:
    // Sets a file's last-write time to a local date and time.
    void Touch(const std::string& Relative, int Year, int Month, int Day, int Hour, int Minute) {
        std::tm Local{};
        // tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
        Local.tm_year = Year - 1900;
        Local.tm_mon = Month - 1;
        Local.tm_mday = Day;
        Local.tm_hour = Hour;
        Local.tm_min = Minute;
        // A negative value makes mktime work out whether daylight saving time held on that date.
        // With 0, a summer time would come out an hour off in zones that observe it.
        Local.tm_isdst = -1;
        SetModified(Relative, std::mktime(&Local));
    }
    std::string List(TTestClient& Client, const std::string& Command) {
        std::vector<std::string> Replies;
        const std::string Listing = Download(Client, TDataMode::Passive, Command, &Replies);
        EXPECT_EQ(Replies,
                  (std::vector<std::string>{"150 Opening data connection for directory list.",
                                            "226 File sent ok"}))
            << Command;
        return Listing;
    }
    // The year is taken in local time because LIST compares local dates: an entry of the running
    // year shows its clock time, one of another year shows the year instead.
    static int ThisYear() {
        const std::time_t Now = std::time(nullptr);
        std::tm Local{};
#ifdef _WIN32
        // The two platform calls take their arguments in opposite order: localtime_s wants the
        // result first, localtime_r the time first.
        localtime_s(&Local, &Now);
#else
        localtime_r(&Now, &Local);
#endif
        return Local.tm_year + 1900;
    }
};

// Fills a search record without touching the disk, so a volume label or a 3 GiB file can be
// formatted without existing.
TSearchRec Entry(const std::string& Name, std::uint32_t Attr, std::int64_t Size, int Year,
                 int Month, int Day, int Hour, int Minute) {
    TSearchRec Rec;
    Rec.Name = Name;
    Rec.Attr = Attr;
    Rec.Size = Size;
    Rec.LocalTime.tm_year = Year - 1900;
    Rec.LocalTime.tm_mon = Month - 1;
    Rec.LocalTime.tm_mday = Day;
    Rec.LocalTime.tm_hour = Hour;
    Rec.LocalTime.tm_min = Minute;
    return Rec;
}

} // namespace

// The formatter is told that the year is 2026, so 31 December 2025 shows " 2025" although it is
// only a day before. The execute letters follow the extension whatever its case, even for a folder
// called X.COM, and faReadOnly takes away every w. Sizes are right-aligned: nine blanks before
// 1234 and three before 3221225472 end in the same column, and the latter does not fit a signed
// 32-bit integer.
TEST(ListingLine, FormatsLikeAUnixLongListing) {
    const std::pair<TSearchRec, std::string> Cases[] = {
        {Entry("readme.txt", faArchive, 1234, 2026, 3, 5, 14, 7),
         "-rw-rw-rw-   1 ftp      ftp         1234 Mar 05 14:07 readme.txt\r\n"},
        {Entry("pub", faDirectory, 0, 1999, 11, 20, 8, 0),
         "drw-rw-rw-   1 ftp      ftp            0 Nov 20  1999 pub\r\n"},
        {Entry("old.txt", faArchive, 7, 2025, 12, 31, 23, 59),
         "-rw-rw-rw-   1 ftp      ftp            7 Dec 31  2025 old.txt\r\n"},
        {Entry("tool.exe", faReadOnly, 10, 2026, 1, 1, 0, 0),
         "-r-xr-xr-x   1 ftp      ftp           10 Jan 01 00:00 tool.exe\r\n"},
        {Entry("X.COM", faDirectory, 0, 2026, 7, 9, 9, 9),
         "drwxrwxrwx   1 ftp      ftp            0 Jul 09 09:09 X.COM\r\n"},
        {Entry("run.Bat", 0, 3221225472LL, 2026, 2, 28, 12, 30),
         "-rwxrwxrwx   1 ftp      ftp   3221225472 Feb 28 12:30 run.Bat\r\n"},
        {Entry(".hidden", faHidden, 1, 2026, 1, 1, 0, 0), ""},
        {Entry("label", faVolumeID, 0, 2026, 1, 1, 0, 0), ""},
    };
    // An empty expected line means the entry is left out altogether, as happens for faHidden and
    // faVolumeID.
    for (const auto& [Rec, Line] : Cases)
        EXPECT_EQ(FormatListingLine(Rec, 2026), Line) << Rec.Name;
}

TEST_F(Listings, ListAndNlstOfTheCurrentDirectory) {
    MakeDir("home/pub");
    WriteFile("home/readme.txt", std::string(1234, 'r'));
    WriteFile("home/.profile", "hidden");
    // The times are set after the content is written, since writing would stamp the file anew. The
    // running year keeps 14:07 in the line whenever the test is run, while 1999 forces the year
    // form.
    Touch("home/readme.txt", ThisYear(), 3, 5, 14, 7);
    Touch("home/pub", 1999, 11, 20, 8, 0);
    TTestClient Client;
    Login(Client);
    const std::string Detailed = List(Client, "LIST");
    EXPECT_NE(Detailed.find("-rw-rw-rw-   1 ftp      ftp         1234 Mar 05 14:07 readme.txt\r\n"),
              std::string::npos)
        << Detailed;
    EXPECT_NE(Detailed.find("drw-rw-rw-   1 ftp      ftp            0 Nov 20  1999 pub\r\n"),
              std::string::npos);
    EXPECT_EQ(Detailed.find(".profile"), std::string::npos) << "hidden entries stay out of LIST";
    // "." and ".." only when asked for everything: a client that follows every folder would
    // climb upward.
    EXPECT_EQ(Detailed.find(" .\r\n"), std::string::npos) << Detailed;
    EXPECT_EQ(Detailed.find(" ..\r\n"), std::string::npos) << Detailed;
    const std::string All = List(Client, "LIST -a");
    const std::string FirstLine = All.substr(0, All.find("\r\n"));
    EXPECT_EQ(FirstLine.substr(FirstLine.size() - 2), " .") << "\".\" comes first";
    // NLST leaves "." and ".." out: clients act on every name ("mdelete *" would DELE .).
    const std::string Names = List(Client, "NLST");
    // rfind with position 0 asks only whether the text starts with ".\r\n", and the next check
    // looks for the same name on a later line. A plain search for ".\r\n" would also hit a name
    // that merely ends in a dot.
    EXPECT_EQ(Names.rfind(".\r\n", 0), std::string::npos) << Names;
    EXPECT_EQ(Names.find("\n.\r\n"), std::string::npos) << Names;
    EXPECT_EQ(Names.find("..\r\n"), std::string::npos) << Names;
    // NLST does name .profile, which LIST left out above.
    for (const char* Name : {"readme.txt\r\n", "pub\r\n", ".profile\r\n"})
        EXPECT_NE(Names.find(Name), std::string::npos) << Name;
}

// Each accepted argument in the table matches at most one entry, so the whole listing can be
// compared without depending on the order in which the file system returns names. The folder
// prefix comes back as the client typed it: SUB finds sub yet is answered as SUB/, and a backslash
// stays a backslash. A new case that matches several files would need sorting first.
TEST_F(Listings, ArgumentsNamePatternsDirectoriesAndEntries) {
    MakeDir("home/sub");
    WriteFile("home/sub/inner.txt", "i");
    WriteFile("home/a.txt", "a");
    WriteFile("home/b.dat", "b");
    WriteFile("home/.only", "h");
    TTestClient Client;
    Login(Client);
    const std::pair<std::string, std::string> Cases[] = {
        {"NLST *.txt", "a.txt\r\n"},
        {"NLST *.xyz", ""}, // a pattern that matches nothing in an existing folder
        // Each name as the client must send it back: behind the folder it named.
        {"NLST sub/", "sub/inner.txt\r\n"},
        {"NLST sub\\", "sub\\inner.txt\r\n"},
        {"NLST sub", "sub/inner.txt\r\n"}, // a folder's name lists what is in it
        {"NLST SUB", "SUB/inner.txt\r\n"},
        {"NLST -CF *.txt", "a.txt\r\n"},
        {"NLST -la sub/", "sub/inner.txt\r\n"},
        {"NLST sub/*.txt", "sub/inner.txt\r\n"},
        {"NLST a.txt", "a.txt\r\n"},
        {"NLST .only", ".only\r\n"},
        {"LIST .only", ""}, // it exists, and LIST shows no hidden entry
    };
    for (const auto& [Command, Expected] : Cases)
        EXPECT_EQ(List(Client, Command), Expected) << Command;
    // Once the option is taken off no argument remains, so the current folder is listed. Were "-a"
    // taken for a name, the command would be refused like "./-l" below.
    const std::string Current = List(Client, "NLST -a");
    EXPECT_NE(Current.find("a.txt\r\n"), std::string::npos) << "the options go: " << Current;
    // The blank before each name ties the search to the start of the name column, so a longer name
    // that ends the same way does not count.
    const std::string Folder = List(Client, "LIST sub");
    EXPECT_NE(Folder.find(" inner.txt\r\n"), std::string::npos) << Folder;
    EXPECT_EQ(Folder.find(" sub\r\n"), std::string::npos) << "not the folder's own entry";

    // A path that names nothing is refused before any data connection is used.
    const std::pair<std::string, std::string> Refusals[] = {
        {"LIST nope", "550 'C:\\home\\nope': no such file or directory."},
        {"NLST nope/*.txt", "550 'C:\\home\\nope\\*.txt': no such file or directory."},
        {"NLST ./-l", "550 'C:\\home\\.\\-l': no such file or directory."},
        {"LIST ../x", "550 Failed: No permission."},
        {"NLST D:x", "550 Failed: No current dir for 'D:'."},
    };
    // A leading "./" keeps a dash from being read as an option, so "-l" is looked up as a name and
    // reported missing. "../x" leads out of the home and is refused for lack of permission, not as
    // missing.
    for (const auto& [Command, Reply] : Refusals) {
        std::vector<std::string> Replies;
        EXPECT_EQ(Download(Client, TDataMode::Passive, Command, &Replies), "<refused>");
        // The list must hold exactly one reply, which proves that no 150 went out before the 550.
        EXPECT_EQ(Replies, std::vector<std::string>{Reply}) << Command;
    }
}

TEST_F(Listings, ACurrentDirectoryThatVanishedIsRefused) {
    MakeDir("home/gone");
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Client.Command("CWD gone"),
              "250 CWD command successful. \"C:/home/gone/\" is current directory.");
    // std::filesystem::remove deletes a folder only when it is empty, as this one is. The session
    // still holds the path from CWD, so the LIST without an argument has to find out for itself
    // that it is gone.
    std::filesystem::remove(HostPath("home/gone"));
    std::vector<std::string> Replies;
    EXPECT_EQ(Download(Client, TDataMode::Passive, "LIST", &Replies), "<refused>");
    EXPECT_EQ(Replies,
              std::vector<std::string>{"550 'C:\\home\\gone\\': no such file or directory."});
}

TEST_F(Listings, TheHostMaySupplyOrExtendAListing) {
    WriteFile("home/a.txt", "a");
    Server->OnBuildDirectory = [](TFtpServer*, TFtpCtrlSocket* Session, std::string& Directory,
                                  bool Detailed) {
        // Returning without giving a stream leaves the listing to the server, which is how "*.txt"
        // below still gets its normal content.
        if (Directory != "generated") return;
        auto Stream = std::make_unique<TMemoryStream>();
        Stream->WriteString(Detailed ? "xxLONG\r\n" : "xxSHORT\r\n");
        // Sending starts at the stream's current position, not at its beginning: from "xxLONG\r\n"
        // with position 2 the client gets "LONG\r\n".
        Stream->Seek(2, soBeginning);
        Session->DataChannel.UseStream(std::move(Stream), TStreamOwner::Host);
    };
    int Altered = 0;
    // Runs only for listings the server built itself. The stream then stands at its end, so a
    // write here adds a line after the last entry: "a.txt" is followed by "extra".
    Server->OnAlterDirectory = [&](TFtpServer*, TFtpCtrlSocket* Session, std::string& Directory,
                                   bool) {
        ++Altered;
        if (Directory == "*.txt") Session->DataChannel.XferStream()->WriteString("extra\r\n");
    };
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(List(Client, "LIST generated"), "LONG\r\n");
    EXPECT_EQ(List(Client, "NLST generated"), "SHORT\r\n");
    EXPECT_EQ(Altered, 0) << "a host listing is not altered";
    EXPECT_EQ(List(Client, "NLST *.txt"), "a.txt\r\nextra\r\n");
    EXPECT_EQ(Altered, 1);
}

TEST_F(Listings, AHostExceptionIsAnswered451) {
    Server->OnBuildDirectory = [](TFtpServer*, TFtpCtrlSocket*, std::string&, bool) {
        throw Exception("listing broke");
    };
    TTestClient Client;
    Login(Client);
    // PASV is sent by hand so that the next Command returns the very first reply to LIST. That
    // reply being 451 shows that no 150 came before it.
    ASSERT_NE(PassivePortOf(Client.Command("PASV")), 0);
    EXPECT_EQ(Client.Command("LIST"), "451 Failed: listing broke.");
    // No stream may stay attached to the data channel after the failure.
    EXPECT_EQ(OnlySession()->DataChannel.XferStream(), nullptr);
}

TEST_F(Listings, ALargeFolderIsListedCompletely) {
    MakeDir("home/many");
    for (int I = 0; I < 3000; ++I)
        WriteFile("home/many/file" + std::to_string(I), "x");
    TTestClient Client;
    Login(Client);
    // The names file0 to file2999 with their "many/" prefix and line ends come to 43890 bytes. A
    // listing cut short at some buffer's end would show as a lower line count.
    const std::string Listing = List(Client, "NLST many/");
    EXPECT_EQ(std::count(Listing.begin(), Listing.end(), '\n'), 3000);
}

namespace {

// 2026-01-01 00:00:00 UTC, as RFC 3659 writes it.
constexpr std::time_t NewYear = 1767225600;
// Has to change together with NewYear, since SetUp stamps the files with one and the tests expect
// the other. The fact is in UTC, so the result does not depend on the time zone of the machine.
constexpr const char* NewYearFact = "modify=20260101000000;";

// Adds a tree whose file name has blanks and a non-ASCII letter. In a fact line the name begins
// after the first blank, so further blanks belong to it.
class Facts : public Listings {
protected:
    void SetUp() override {
        Listings::SetUp();
        MakeDir("home/sub");
        MakeDir("home/sub/deeper");
        WriteFile("home/sub/a b ä.txt", "abc");
        WriteFile("home/sub/.hidden", "h");
        // Stamping comes last because creating an entry changes the modification time of the
        // folder it is in. The file .hidden gets no fixed time, as no expected line shows it.
        for (const char* Entry : {"home/sub", "home/sub/deeper", "home/sub/a b ä.txt", "home"})
            SetModified(Entry, NewYear);
    }

    // Sorting makes the comparison independent of the order on disk: "b\r\na\r\n" gives a, b. Text
    // after the last line end is dropped, so an unterminated final entry would be missed and fail
    // the comparison.
    static std::vector<std::string> SortedLines(const std::string& Listing) {
        std::vector<std::string> Lines;
        std::size_t Start = 0;
        for (std::size_t End; (End = Listing.find("\r\n", Start)) != std::string::npos;
             Start = End + 2)
            Lines.push_back(Listing.substr(Start, End - Start));
        std::sort(Lines.begin(), Lines.end());
        return Lines;
    }
};

} // namespace

TEST_F(Facts, MlsdGivesTheFactsOfEveryEntryAndTheFolderItself) {
    TTestClient Client;
    Login(Client);
    const std::string F = NewYearFact;
    // In sorted order cdir, dir, file and pdir follow each other, which is why the folder itself
    // comes first and its parent last. Only the file has a size, and .hidden does not appear.
    EXPECT_EQ(SortedLines(List(Client, "MLSD sub")),
              (std::vector<std::string>{
                  "type=cdir;" + F + "perm=elcmdf; .",
                  "type=dir;" + F + "perm=elcmdf; deeper",
                  "type=file;size=3;" + F + "perm=rwadf; a b ä.txt",
                  "type=pdir;" + F + "perm=elcmdf; ..",
              }));
    const std::vector<std::string> Home = SortedLines(List(Client, "MLSD"));
    EXPECT_TRUE(std::none_of(Home.begin(), Home.end(), [](const std::string& Line) {
        return Line.ends_with("; ..");
    })) << "the parent of the home is none of the user's business";
    EXPECT_EQ(Client.Command("CWD sub").substr(0, 4), "250 ");
    // The same four lines as for "MLSD sub": the parent is listed here because it is the home,
    // still within the user's reach.
    EXPECT_EQ(SortedLines(List(Client, "MLSD")).size(), 4u) << "the current folder";
    // An existing file gets the same refusal as a missing name, because MLSD accepts only folders.
    for (const char* NoFolder : {"a b ä.txt", "nope"}) {
        std::vector<std::string> Replies;
        EXPECT_EQ(Download(Client, TDataMode::Passive, std::string("MLSD ") + NoFolder, &Replies),
                  "<refused>");
        EXPECT_EQ(Replies, std::vector<std::string>{"550 'C:\\home\\sub\\" + std::string(NoFolder) +
                                                    "': no such directory."});
    }
}

// The rows add rights step by step. Upload alone gives a folder c and m but an existing file
// nothing; adding frReplace brings w and a. A folder keeps e and l even with no rights at all.
TEST_F(Facts, ThePermFactFollowsTheRightsTheHostGives) {
    struct Case {
        std::uint8_t Rights;
        std::string File;
        std::string Folder;
    } Cases[] = {
        {0, "", "el"},
        {frDownload, "r", "el"},
        {frUpload, "", "elcm"},
        {frUpload | frReplace, "wa", "elcm"},
        {frDownload | frUpload | frReplace | frDelete, "rwadf", "elcmdf"},
    };
    std::uint8_t Rights = 0;
    Server->OnGetRights = [&](TFtpServer*, TFtpCtrlSocket*, std::uint8_t& Given) {
        Given = Rights;
    };
    TTestClient Client;
    Login(Client);
    for (const Case& C : Cases) {
        // The handler reads this variable by reference, so the rights change between commands of
        // one session. The test passes only if the server asks the host again instead of keeping
        // the rights from login.
        Rights = C.Rights;
        EXPECT_EQ(Client.CommandLines("MLST sub/a b ä.txt"),
                  (std::vector<std::string>{"250-Listing C:/home/sub/a b ä.txt",
                                            " type=file;size=3;" + std::string(NewYearFact) +
                                                "perm=" + C.File + "; C:/home/sub/a b ä.txt",
                                            "250 End"}));
        // Element 0 is the "250-" line; the facts are in element 1, led by a blank.
        EXPECT_EQ(Client.CommandLines("MLST sub")[1],
                  " type=dir;" + std::string(NewYearFact) + "perm=" + C.Folder + "; C:/home/sub");
    }
}

TEST_F(Facts, MlstNamesOneEntryAndOptsChoosesItsFacts) {
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Client.CommandLines("MLST")[1],
              " type=dir;" + std::string(NewYearFact) + "perm=elcmdf; C:/home/");
    EXPECT_EQ(Client.Command("MLST nope"), "550 'C:\\home\\nope': no such file or directory.");
    EXPECT_EQ(Client.Command("MLST ../x"), "550 No permission");
    // The answer gives the chosen facts in the server's order, not the client's: "size;type;"
    // comes back as "type;size;".
    EXPECT_EQ(Client.Command("OPTS MLST size;type;"), "200 MLST OPTS type;size;");
    EXPECT_EQ(Client.CommandLines("MLST sub/a b ä.txt")[1],
              " type=file;size=3; C:/home/sub/a b ä.txt");
    // The choice made with OPTS MLST holds for MLSD too. A folder has no size, so only its type is
    // left, and pdir sorts last.
    EXPECT_EQ(SortedLines(List(Client, "MLSD sub")).back(), "type=pdir; ..");
}

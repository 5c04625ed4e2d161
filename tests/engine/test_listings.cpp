// LIST and NLST: the line format, what is listed for which argument, and host listings.
#include "engine/listings.h"
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>

namespace {

class Listings : public TransferFixture {
protected:
    // Sets a file's last-write time to a local date and time.
    void Touch(const std::string& Relative, int Year, int Month, int Day, int Hour, int Minute) {
        std::tm Local{};
        Local.tm_year = Year - 1900;
        Local.tm_mon = Month - 1;
        Local.tm_mday = Day;
        Local.tm_hour = Hour;
        Local.tm_min = Minute;
        Local.tm_isdst = -1;
        const utimbuf Times{std::mktime(&Local), std::mktime(&Local)};
        ::utime(HostPath(Relative).c_str(), &Times);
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
    static int ThisYear() {
        const std::time_t Now = std::time(nullptr);
        std::tm Local{};
        localtime_r(&Now, &Local);
        return Local.tm_year + 1900;
    }
};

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
    for (const auto& [Rec, Line] : Cases)
        EXPECT_EQ(FormatListingLine(Rec, 2026), Line) << Rec.Name;
}

TEST_F(Listings, ListAndNlstOfTheCurrentDirectory) {
    MakeDir("home/pub");
    WriteFile("home/readme.txt", std::string(1234, 'r'));
    WriteFile("home/.profile", "hidden");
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
    const std::string FirstLine = Detailed.substr(0, Detailed.find("\r\n"));
    EXPECT_EQ(FirstLine.substr(FirstLine.size() - 2), " .") << "\".\" comes first";
    const std::string Names = List(Client, "NLST");
    EXPECT_EQ(Names.rfind(".\r\n..\r\n", 0), 0u) << Names;
    for (const char* Name : {"readme.txt\r\n", "pub\r\n", ".profile\r\n"})
        EXPECT_NE(Names.find(Name), std::string::npos) << Name;
}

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
        {"NLST *.xyz", "C:\\home\\*.xyz not found\r\n"},
        {"NLST sub/", ".\r\n..\r\ninner.txt\r\n"},
        {"NLST sub\\", ".\r\n..\r\ninner.txt\r\n"},
        {"NLST sub", "sub\r\n"},
        {"NLST -a", ".\r\n..\r\n"}, // the options go, the current folder stays (checked below)
        {"NLST -CF *.txt", "a.txt\r\n"},
        {"NLST -la sub/", ".\r\n..\r\ninner.txt\r\n"},
        {"NLST ./-l", "C:\\home\\.\\-l not found\r\n"},
        {"NLST .only", ".only\r\n"},
        {"LIST .only", "C:\\home\\.only not found\r\n"},
    };
    for (const auto& [Command, Expected] : Cases) {
        const std::string Listing = List(Client, Command);
        if (Command == "NLST -a")
            EXPECT_EQ(Listing.rfind(Expected, 0), 0u) << Listing;
        else
            EXPECT_EQ(Listing, Expected) << Command;
    }
    EXPECT_EQ(List(Client, "LIST sub").rfind("drw-rw-rw-   1 ftp      ftp   ", 0), 0u);
    EXPECT_EQ(Client.Command("LIST ../x"), "451 Failed: No permission.");
    EXPECT_EQ(Client.Command("NLST D:x"), "451 Failed: No current dir for 'D:'.");
}

TEST_F(Listings, AMissingCurrentDirectoryListsTheNotFoundLine) {
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Client.Command("CWD nowhere"),
              "250 CWD command successful. \"C:/home/nowhere/\" is current directory.");
    EXPECT_EQ(List(Client, "LIST"), "C:\\home\\nowhere\\*.* not found\r\n");
}

TEST_F(Listings, TheHostMaySupplyOrExtendAListing) {
    WriteFile("home/a.txt", "a");
    Server->OnBuildDirectory = [](TFtpServer*, TFtpCtrlSocket* Session, std::string& Directory,
                                  bool Detailed) {
        if (Directory != "generated") return;
        auto Stream = std::make_unique<TMemoryStream>();
        Stream->WriteString(Detailed ? "xxLONG\r\n" : "xxSHORT\r\n");
        Stream->Seek(2, soBeginning);
        Session->DataChannel.UseStream(std::move(Stream), TStreamOwner::Host);
    };
    int Altered = 0;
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
    EXPECT_EQ(Client.Command("LIST"), "451 Failed: listing broke.");
    EXPECT_EQ(OnlySession()->DataChannel.XferStream(), nullptr);
}

TEST_F(Listings, ALargeFolderIsListedCompletely) {
    MakeDir("home/many");
    for (int I = 0; I < 3000; ++I)
        WriteFile("home/many/file" + std::to_string(I), "x");
    TTestClient Client;
    Login(Client);
    const std::string Listing = List(Client, "NLST many/");
    EXPECT_EQ(std::count(Listing.begin(), Listing.end(), '\n'), 3002);
}

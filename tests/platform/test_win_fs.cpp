// The Windows-semantics file system over temporary host folders: lookup, attributes,
// enumeration, the Windows rules for changes, and sharing modes of file streams.
#include "platform/win_fs.h"

#include <gtest/gtest.h>

// Over POSIX host folders, which the drive map maps; the Windows backend, on the system's own
// drives, has its tests in test_win_fs_win32.cpp. The masks are the same on both.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the bytes through the host's own stream, past Fs, so a test sees what really lies on the
// disk. A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadHost(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// A umask can only be read by setting one, so this sets 0 and puts the old mask back at once. The
// mask belongs to the whole process: no other thread may create files between the two calls.
mode_t CurrentUmask() {
    const mode_t Mask = umask(0);
    umask(Mask);
    return Mask;
}

// Drive C: is a fresh temporary folder; Base, its parent, lies outside every drive.
class WinFs : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X in place, so this must be a writable
        // array, and Base can be set only after the call.
        char Template[] = "/tmp/win_fs_XXXXXX";
        ASSERT_NE(mkdtemp(Template), nullptr);
        Base = Template;
        // One level below Base, so that a test can put files beside the drive and TearDown still
        // removes them.
        Root = Base / "c";
        fs::create_directory(Root);
        // Without a map of its own, Fs would take C: for the host's root folder, and the tests
        // would work there instead of in the temporary folder.
        TDriveMap Map;
        Map.Map('C', Root.string());
        Fs.SetDriveMap(Map);
    }
    // Links are passed over because fs::permissions follows them and would change the target,
    // which may lie elsewhere. The walk itself needs only read access, which ClearOwnerWrite
    // leaves in place.
    void TearDown() override {
        // Give write access back first, so that an ordinary user can clean up as well.
        for (const auto& Entry : fs::recursive_directory_iterator(Base))
            if (Entry.is_directory() && !Entry.is_symlink())
                fs::permissions(Entry.path(), fs::perms::owner_write, fs::perm_options::add);
        // The iterator gives what lies below Base but not Base itself, and remove_all needs write
        // access there to take out Root.
        fs::permissions(Base, fs::perms::owner_write, fs::perm_options::add);
        fs::remove_all(Base);
    }

    // The temporary stream is closed at the end of the statement, so the content is on the disk
    // before the next line runs. Name is a host path: "/" separates folders, a backslash is an
    // ordinary character, and the parent folder must exist already.
    void MakeFile(const std::string& Name, const std::string& Content = "") {
        std::ofstream(Root / Name, std::ios::binary) << Content;
    }
    void MakeDir(const std::string& Name) { fs::create_directories(Root / Name); }
    // Takes away the owner's bit alone. The kernel lets a superuser write all the same, so when
    // the tests run as one, the refusals they expect can only come from the file system class
    // looking at this bit itself.
    void ClearOwnerWrite(const std::string& Name) {
        fs::permissions(Root / Name, fs::perms::owner_write, fs::perm_options::remove);
    }
    // Keeps the records in the order Enumerate delivers them, which the enumeration test compares
    // with the host's own order.
    std::vector<TSearchRec> List(const std::string& Pattern) {
        std::vector<TSearchRec> Result;
        Fs.Enumerate(Pattern, [&](const TSearchRec& Rec) { Result.push_back(Rec); });
        return Result;
    }
    std::vector<std::string> Names(const std::string& Pattern) {
        std::vector<std::string> Result;
        for (const auto& Rec : List(Pattern))
            Result.push_back(Rec.Name);
        return Result;
    }
    // The names of a host folder in the order the system gives them, without "." and "..".
    std::vector<std::string> HostOrder(const std::string& Folder) {
        std::vector<std::string> Result;
        // The folder must exist and be readable, since the result goes straight to readdir.
        DIR* Dir = opendir((Root / Folder).c_str());
        while (const dirent* Entry = readdir(Dir)) {
            const std::string Name = Entry->d_name;
            if (Name != "." && Name != "..") Result.push_back(Name);
        }
        closedir(Dir);
        return Result;
    }

    fs::path Base;
    fs::path Root;
    TWinFileSystem Fs;
};

} // namespace

TEST(WinFsDriveMap, UnmappedLettersHoldNothingAndCDefaultsToTheHostRoot) {
    TDriveMap Map;
    EXPECT_EQ(Map.HostFolder('C'), "/");
    EXPECT_EQ(Map.HostFolder('c'), "/");
    EXPECT_EQ(Map.HostFolder('D'), std::nullopt);
    EXPECT_EQ(Map.HostFolder('1'), std::nullopt);
    // Set in lower case and asked for in upper case: a drive letter is one drive in either case.
    Map.Map('d', "/srv/d");
    EXPECT_EQ(Map.HostFolder('D'), "/srv/d");

    const TWinFileSystem Fs;
    EXPECT_EQ(Fs.HostPath("c:\\"), "/");
    EXPECT_TRUE(Fs.DirectoryExists("C:\\TMP\\"));
    EXPECT_FALSE(Fs.DirectoryExists("D:\\"));
    EXPECT_EQ(Fs.HostPath("D:\\x"), std::nullopt);
    EXPECT_FALSE(Fs.CreateDir("D:\\x"));
    EXPECT_EQ(Fs.HostPath("\\\\srv\\share\\x"), std::nullopt);
}

TEST_F(WinFs, SecondDriveResolvesToItsOwnFolder) {
    fs::create_directory(Base / "e");
    std::ofstream(Base / "e" / "only-e.txt") << "e";
    // Starts from a copy of the current map and adds to it. A new TDriveMap would put C: back to
    // the host's root folder.
    TDriveMap Map = Fs.DriveMap();
    Map.Map('E', (Base / "e").string());
    Fs.SetDriveMap(Map);
    EXPECT_TRUE(Fs.FileExists("e:\\ONLY-E.TXT"));
    EXPECT_FALSE(Fs.FileExists("C:\\only-e.txt"));
    // The file does not exist, yet it has a host path: the folder is resolved and the last name is
    // added as given, which is what creating a file needs.
    EXPECT_EQ(Fs.HostPath("E:\\new.txt"), (Base / "e" / "new.txt").string());
}

TEST_F(WinFs, PathWithZeroByteIsNotFound) {
    MakeFile("a.txt");
    // The length is given because a plain literal would end at the zero byte: 8 characters of
    // C:\a.txt, the zero and 4 of .jpg make 13. A system call would stop at the zero as well and
    // find a.txt, which exists, so the path has to be refused before it gets that far.
    const std::string Path("C:\\a.txt\0.jpg", 13);
    EXPECT_FALSE(Fs.FileExists(Path));
    EXPECT_EQ(Fs.HostPath(Path), std::nullopt);
    EXPECT_THROW(Fs.OpenFile(Path, fmOpenRead | fmShareDenyNone), EFOpenError);
}

// Parts of a path that exist are matched ignoring case and come back in the disk's spelling; a
// last part that does not exist keeps the caller's. So TEMP\New.Txt becomes temp/New.Txt, not
// TEMP/New.Txt.
TEST_F(WinFs, LookupIgnoresCaseButPrefersTheExactName) {
    MakeDir("temp");
    MakeFile("temp/a.txt");
    EXPECT_TRUE(Fs.FileExists("C:\\TEMP\\A.TXT"));
    EXPECT_EQ(Fs.HostPath("C:\\TEMP\\A.TXT"), (Root / "temp" / "a.txt").string());
    EXPECT_EQ(Fs.HostPath("C:\\TEMP\\New.Txt"), (Root / "temp" / "New.Txt").string());
    ASSERT_TRUE(Fs.CreateDir("C:\\TEMP\\NewDir"));
    EXPECT_TRUE(fs::is_directory(Root / "temp" / "NewDir"));

    // From here on both spellings exist, which takes a disk that tells case apart. Now the exact
    // name decides: TEMP gives TEMP and temp gives temp.
    MakeDir("TEMP");
    EXPECT_EQ(Fs.HostPath("C:\\TEMP\\"), (Root / "TEMP").string());
    EXPECT_EQ(Fs.HostPath("C:\\temp"), (Root / "temp").string());
}

TEST_F(WinFs, DotsAndSlashesNeverLeaveTheDriveFolder) {
    std::ofstream(Base / "outside.txt") << "secret";
    MakeDir("sub");
    MakeFile("sub/in.txt");
    // Dots are worked out on the text, before the disk is asked: missing\..\sub\in.txt is
    // sub\in.txt although there is no missing, and in.txt\.. works although in.txt is no folder. A
    // ".." at the drive root stays there, so sub\..\..\..\outside.txt becomes C:\outside.txt,
    // which does not exist; the file of that name lies in Base.
    const std::vector<std::pair<std::string, bool>> Cases = {
        {"C:\\..\\outside.txt", false},        {"C:\\sub\\..\\..\\..\\outside.txt", false},
        {"C:/../outside.txt", false},          {"C:\\sub/../../outside.txt", false},
        {"C:\\sub\\.\\in.txt", true},          {"C:\\missing\\..\\sub\\in.txt", true},
        {"C:\\sub\\in.txt\\..\\in.txt", true},
    };
    for (const auto& [Path, Exists] : Cases)
        EXPECT_EQ(Fs.FileExists(Path), Exists) << Path;
    // Shows where such a path ends up: inside Root, one level below the file it names by its dots.
    EXPECT_EQ(Fs.HostPath("C:\\..\\outside.txt"), (Root / "outside.txt").string());
    EXPECT_EQ(Fs.HostPath("C:\\sub\\..\\.."), Root.string());
    EXPECT_TRUE(Fs.DirectoryExists("C:\\sub\\..\\sub\\"));
}

#endif // _WIN32

TEST(WinFsMask, MatchesLikeWindows) {
    struct Case {
        const char* Name;
        const char* Mask;
        bool Matches;
    };
    // A star may stand for nothing, and ".*" at the end also fits a name without a dot, so
    // readme.* takes readme but not readmex. For a*bc, abxbc needs a second try: the first b is
    // followed by x, so the star has to grow from nothing to "bx". "?" takes exactly one
    // character, not one byte, as ä with its two UTF-8 bytes shows. Case is ignored for ASCII
    // letters, but Ä and ä differ. An empty mask matches nothing.
    const Case Cases[] = {
        {"readme", "*.*", true},
        {"a.txt", "*.*", true},
        {".", "*.*", true},
        {"a.txt", "*", true},
        {"A.TxT", "a.txt", true},
        {"a.txt", "*.TXT", true},
        {"Ä.txt", "ä.txt", false},
        {"a.txt", "?.txt", true},
        {"ab.txt", "?.txt", false},
        {".txt", "?.txt", false},
        {"ä.txt", "?.txt", true},
        {"readme", "readme.*", true},
        {"readme.md", "readme.*", true},
        {"readmex", "readme.*", false},
        {"a.tar.gz", "*.gz", true},
        {"a.tar.gz", "*.tar", false},
        {"abxbc", "a*bc", true},
        {"ab", "a*bc", false},
        {".", "*.txt", false},
        {"..", "*", true},
        {"x.txt", "", false},
    };
    for (const Case& C : Cases)
        EXPECT_EQ(MatchesMask(C.Name, C.Mask), C.Matches) << C.Name << " / " << C.Mask;
}

#ifndef _WIN32

TEST_F(WinFs, AttributesFollowTheHostEntry) {
    MakeFile("plain.txt", "12345");
    const time_t Written = 981173106; // 2001-02-03 04:05:06 UTC
    // The first time is the access time, the second the modification time, which is the one
    // checked below.
    const timespec Times[2] = {{Written, 0}, {Written, 0}};
    utimensat(AT_FDCWD, (Root / "plain.txt").c_str(), Times, 0);
    MakeFile(".hidden");
    MakeFile("ro.txt");
    ClearOwnerWrite("ro.txt");
    // A named pipe is neither a file nor a folder and serves as the example of a system entry; it
    // is expected without faArchive.
    ASSERT_EQ(mkfifo((Root / "fifo").c_str(), 0666), 0);
    MakeDir("dir");
    fs::create_directory_symlink("dir", Root / "link");
    fs::create_symlink("nowhere", Root / "broken");
    MakeFile("back\\slash");

    // Keyed by name, because the order belongs to the host. The count of entries is asserted
    // first, so an entry that was not expected shows up as well.
    std::map<std::string, TSearchRec> Found;
    for (const auto& Rec : List("C:\\*"))
        Found[Rec.Name] = Rec;
    const std::map<std::string, std::uint32_t> Expected = {
        {"plain.txt", faArchive},
        {".hidden", faArchive | faHidden},
        {"ro.txt", faArchive | faReadOnly},
        {"fifo", faSysFile},
        {"dir", faDirectory},
        {"link", faDirectory},
        {"broken", faSysFile},
        {"back\xEF\x81\x9Cslash", faArchive}, // a backslash is no separator in a host name
    };
    ASSERT_EQ(Found.size(), Expected.size()); // no "." and ".."
    for (const auto& [Name, Attr] : Expected)
        EXPECT_EQ(Found[Name].Attr, Attr) << Name;
    EXPECT_EQ(Found["plain.txt"].Size, 5);
    EXPECT_EQ(Found["dir"].Size, 0);
    std::tm Local{};
    localtime_r(&Written, &Local);
    // mktime turns both local times back into instants and may adjust its argument, which is why
    // neither is const. It reads tm_isdst too, so that field has to be filled in the record.
    EXPECT_EQ(std::mktime(&Found["plain.txt"].LocalTime), std::mktime(&Local));
    EXPECT_EQ(Found["plain.txt"].LocalTime.tm_min, Local.tm_min);
}

// The attributes cannot answer this: a link to a folder has faDirectory just as a folder has. The
// Link field tells the two apart, whether the entry comes from a pattern, a single name or
// EntryOf.
TEST_F(WinFs, EntriesTellWhetherTheyAreLinks) {
    MakeDir("dir");
    MakeFile("plain.txt");
    fs::create_directory_symlink("dir", Root / "link");
    fs::create_symlink("nowhere", Root / "broken");
    std::map<std::string, bool> Links;
    for (const auto& Rec : List("C:\\*"))
        Links[Rec.Name] = Rec.Link;
    EXPECT_EQ(Links, (std::map<std::string, bool>{
                         {"dir", false}, {"plain.txt", false}, {"link", true}, {"broken", true}}));
    EXPECT_TRUE(List("C:\\LINK").at(0).Link) << "one entry named";
    // Even with a closing backslash the answer is about the link, not about the folder behind it.
    EXPECT_TRUE(Fs.EntryOf("C:\\link\\")->Link);
    EXPECT_FALSE(Fs.EntryOf("C:\\dir")->Link);
    for (const auto& Rec : List("C:\\link\\*"))
        EXPECT_FALSE(Rec.Link) << Rec.Name << ": a dot is the folder, however it was reached";
}

TEST_F(WinFs, ResolvedHostPathsFollowEveryLinkOnTheWay) {
    MakeDir("dir/deeper");
    MakeFile("dir/f.txt");
    fs::create_directory_symlink("dir", Root / "link");
    fs::create_directory_symlink(Base, Root / "up");
    // A link whose target runs through another link: file-link leads to link/f.txt, and that to
    // dir/f.txt.
    fs::create_symlink("link/f.txt", Root / "file-link");
    fs::create_symlink(Base / "nowhere", Root / "dangling");
    fs::create_symlink("loop-b", Root / "loop-a");
    fs::create_symlink("loop-a", Root / "loop-b");
    // The expected paths must be free of links themselves, since the temporary folder may be
    // reached through one on the host.
    const std::string R = fs::canonical(Root).string();
    const std::string B = fs::canonical(Base).string();
    const std::pair<std::string, std::optional<std::string>> Cases[] = {
        {"C:\\", R},
        {"C:\\dir\\f.txt", R + "/dir/f.txt"},
        {"C:\\LINK\\F.TXT", R + "/dir/f.txt"},
        {"C:\\file-link", R + "/dir/f.txt"},
        {"C:\\link\\deeper\\", R + "/dir/deeper"},
        {"C:\\up", B},
        {"C:\\up\\c\\link", R + "/dir"},
        // What does not exist yet: the part that does, resolved, and the rest as given.
        {"C:\\link\\new.txt", R + "/dir/new.txt"},
        {"C:\\up\\new\\Deeper\\x", B + "/new/Deeper/x"},
        {"C:\\link\\*.txt", R + "/dir/*.txt"},
        {"C:\\dir\\f.txt\\x", R + "/dir/f.txt/x"},
        // A link that leads nowhere, last or on the way.
        {"C:\\dangling", std::nullopt},
        {"C:\\dangling\\x", std::nullopt},
        {"C:\\loop-a", std::nullopt},
        {"C:\\loop-b\\x", std::nullopt},
        {"D:\\x", std::nullopt},
        {"\\\\srv\\share\\x", std::nullopt},
    };
    for (const auto& [Path, Resolved] : Cases)
        EXPECT_EQ(Fs.ResolvedHostPath(Path), Resolved) << Path;
    // The clean-up cannot tell what a loop is.
    fs::remove(Root / "loop-a");
    fs::remove(Root / "loop-b");
}

TEST_F(WinFs, EnumerationGivesDotsFirstExceptAtTheDriveRoot) {
    MakeDir("sub");
    for (const char* Name : {"b.txt", "a.txt", "c.dat", "Z.TXT"})
        MakeFile(std::string("sub/") + Name);
    // Done after the files are made, because an ordinary user could no longer create any in it.
    // The lost bit also sets sub apart from its parent, so the attributes of "." and ".." show
    // which folder each describes.
    ClearOwnerWrite("sub");

    // The expectation comes from readdir and is not sorted: after the dots, Enumerate has to pass
    // the entries on in the host's own order.
    std::vector<std::string> Everything = {".", ".."};
    for (const auto& Name : HostOrder("sub"))
        Everything.push_back(Name);
    EXPECT_EQ(Names("C:\\SUB\\*"), Everything);
    EXPECT_EQ(Names("C:\\sub\\*.*"), Everything);
    std::vector<std::string> Texts;
    for (const auto& Name : HostOrder("sub"))
        if (MatchesMask(Name, "*.txt")) Texts.push_back(Name);
    EXPECT_EQ(Names("C:\\sub\\*.txt"), Texts);

    const auto Dots = List("C:\\sub\\*");
    EXPECT_EQ(Dots[0].Attr, faDirectory | faReadOnly); // the folder itself
    EXPECT_EQ(Dots[1].Attr, faDirectory);              // its parent, the drive root

    EXPECT_EQ(Names("C:\\*"), HostOrder(""));
    // Without a wildcard the pattern names one entry. It is the folder itself, not its content,
    // and it carries the name on the disk, sub, not the SUB that was asked for.
    const auto Self = List("C:\\SUB");
    ASSERT_EQ(Self.size(), 1u);
    EXPECT_EQ(Self[0].Name, "sub");
    EXPECT_EQ(Self[0].Attr, faDirectory | faReadOnly);
    // Nothing follows the last backslash, so there is no name to match and nothing is delivered.
    EXPECT_TRUE(Names("C:\\sub\\").empty());
}

TEST_F(WinFs, EntriesOfOneFolderKeepTheirOwnLocalTimesAcrossAYearBoundary) {
    std::tm LastSecond{};
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
    LastSecond.tm_year = 2025 - 1900;
    LastSecond.tm_mon = 11;
    LastSecond.tm_mday = 31;
    LastSecond.tm_hour = 23;
    LastSecond.tm_min = 59;
    LastSecond.tm_sec = 59;
    // Leaves it to mktime to find out whether summer time holds on that date in the host's zone.
    LastSecond.tm_isdst = -1;
    // The last second of 2025 in local time. One second more gives 2026-01-01 00:00:00, where each
    // of the six compared fields differs, so a local time carried over from a neighbouring entry
    // cannot go unnoticed.
    const time_t OldYear = std::mktime(&LastSecond);
    // Repeated and alternating seconds, so that whatever order the folder gives, entries with
    // an equal and with a different second follow each other.
    const std::map<std::string, time_t> Written = {
        {"a1", OldYear},     {"a2", OldYear}, {"b1", OldYear + 1},
        {"b2", OldYear + 1}, {"c", OldYear},  {"d", OldYear + 86400},
    };
    for (const auto& [Name, Time] : Written) {
        MakeFile(Name);
        const timespec Times[2] = {{Time, 0}, {Time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (Root / Name).c_str(), Times, 0), 0);
    }

    const auto Found = List("C:\\*");
    ASSERT_EQ(Found.size(), Written.size());
    for (const auto& Rec : Found) {
        std::tm Expected{};
        localtime_r(&Written.at(Rec.Name), &Expected);
        const std::tm& Got = Rec.LocalTime;
        EXPECT_EQ(std::vector(
                      {Got.tm_year, Got.tm_mon, Got.tm_mday, Got.tm_hour, Got.tm_min, Got.tm_sec}),
                  std::vector({Expected.tm_year, Expected.tm_mon, Expected.tm_mday,
                               Expected.tm_hour, Expected.tm_min, Expected.tm_sec}))
            << Rec.Name;
    }
}

TEST_F(WinFs, QueriesSeeFirstMatchesHiddenAndSystemEntries) {
    MakeDir("d");
    MakeFile("d/inner.txt", "inner");
    MakeFile("f.txt", "abc");
    MakeFile(".h", "1234");
    ASSERT_EQ(mkfifo((Root / "p").c_str(), 0666), 0);

    EXPECT_TRUE(Fs.FileExists("C:\\F.TXT"));
    EXPECT_FALSE(Fs.FileExists("C:\\d"));
    // FileExists judges a pattern by its first match alone. With *.txt the dots do not match, so
    // inner.txt comes first and the answer turns to true.
    EXPECT_FALSE(Fs.FileExists("C:\\d\\*")); // "." comes first
    EXPECT_TRUE(Fs.FileExists("C:\\d\\*.txt"));
    EXPECT_FALSE(Fs.FileExists("C:\\missing"));

    EXPECT_TRUE(Fs.DirectoryExists("C:\\"));
    EXPECT_TRUE(Fs.DirectoryExists("C:\\D\\"));
    EXPECT_FALSE(Fs.DirectoryExists("C:\\f.txt"));
    EXPECT_FALSE(Fs.DirectoryExists("C:\\d\\*"));

    // FileSizeOf passes over folders: of ".", ".." and inner.txt it takes the last, with 5 bytes.
    // When only folders match, as in the next line, the answer is -1, the same as for a missing
    // entry, while the pipe has size 0.
    EXPECT_EQ(Fs.FileSizeOf("C:\\d\\*"), 5);
    EXPECT_EQ(Fs.FileSizeOf("C:\\d"), -1);
    EXPECT_EQ(Fs.FileSizeOf("C:\\.H"), 4);
    EXPECT_EQ(Fs.FileSizeOf("C:\\p"), 0);
    EXPECT_EQ(Fs.FileSizeOf("C:\\missing"), -1);

    EXPECT_TRUE(Fs.EntryMatches("C:\\d"));
    EXPECT_TRUE(Fs.EntryMatches("C:\\*.TXT"));
    // EntryMatches leaves out hidden and system entries even when they are named exactly, although
    // FileSizeOf finds the same two.
    EXPECT_FALSE(Fs.EntryMatches("C:\\.h"));
    EXPECT_FALSE(Fs.EntryMatches("C:\\p"));
    EXPECT_FALSE(Fs.EntryMatches("C:\\.*"));
}

TEST_F(WinFs, SizesAreSixtyFourBit) {
    MakeFile("big.bin");
    // 3 * 2^30 bytes, above the largest signed 32-bit number, 2147483647; cut down to 32 bits the
    // size would come out as -1073741824. The file grows by zeros, which is why the last byte
    // reads as '\0' below.
    fs::resize_file(Root / "big.bin", 3221225472);
    EXPECT_EQ(Fs.FileSizeOf("C:\\big.bin"), 3221225472);
    EXPECT_EQ(List("C:\\*.bin").at(0).Size, 3221225472);
    const auto Stream = Fs.OpenFile("C:\\big.bin", fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(Stream->Seek(0, soEnd), 3221225472);
    EXPECT_EQ(Stream->Seek(-1, soEnd), 3221225471);
    char Byte = 'x';
    EXPECT_EQ(Stream->Read(&Byte, 1), 1);
    EXPECT_EQ(Byte, '\0');
}

TEST_F(WinFs, RenameNeverReplacesButChangesLetterCase) {
    MakeFile("a.txt", "a");
    MakeFile("b.txt", "b");
    MakeDir("sub");
    MakeDir("locked");
    ClearOwnerWrite("locked");
    // A second name for the same file, so that source and target of a rename can be one file under
    // two names.
    ASSERT_EQ(link((Root / "b.txt").c_str(), (Root / "hard").c_str()), 0);

    EXPECT_FALSE(Fs.RenameFile("C:\\a.txt", "C:\\b.txt"));
    EXPECT_FALSE(Fs.RenameFile("C:\\b.txt", "C:\\hard")); // POSIX would do nothing and succeed
    EXPECT_FALSE(Fs.RenameFile("C:\\a.txt", "C:\\sub"));
    EXPECT_FALSE(Fs.RenameFile("C:\\missing", "C:\\x"));
    EXPECT_FALSE(Fs.RenameFile("C:\\*.txt", "C:\\x"));
    EXPECT_FALSE(Fs.RenameFile("C:\\a.txt", "C:\\nodir\\x"));
    EXPECT_FALSE(Fs.RenameFile("C:\\a.txt", "C:\\locked\\x"));
    EXPECT_EQ(ReadHost(Root / "b.txt"), "b");
    EXPECT_TRUE(fs::exists(Root / "hard"));

    // The source is found, and the target differs from it only in case, so it does not count as a
    // name already taken.
    ASSERT_TRUE(Fs.RenameFile("C:\\a.txt", "C:\\A.TXT"));
    EXPECT_FALSE(fs::exists(Root / "a.txt"));
    EXPECT_EQ(ReadHost(Root / "A.TXT"), "a");
    // On a disk that tells case apart, a name that differs from another only in case is new.
    ASSERT_TRUE(Fs.RenameFile("C:\\a.txt", "C:\\B.TXT"));
    // The source a.txt was found as A.TXT, ignoring case, while the target was compared exactly
    // and so did not meet b.txt.
    EXPECT_EQ(ReadHost(Root / "B.TXT"), "a");
    EXPECT_EQ(ReadHost(Root / "b.txt"), "b");
    // B.TXT is found exactly, ahead of b.txt. The folder SUB is matched to sub ignoring case,
    // while the new name stays as given.
    ASSERT_TRUE(Fs.RenameFile("C:\\B.TXT", "C:\\SUB\\moved.txt"));
    EXPECT_EQ(ReadHost(Root / "sub" / "moved.txt"), "a");
}

TEST_F(WinFs, DeleteCreateAndRemoveRefuseLikeWindows) {
    MakeFile("f.txt");
    MakeFile("ro.txt");
    ClearOwnerWrite("ro.txt");
    MakeDir("sub");
    MakeDir("full");
    MakeFile("full/x");
    MakeDir("empty");
    MakeDir("locked");
    ClearOwnerWrite("locked");

    // On POSIX, deleting asks for write access to the folder and not to the file, so the host
    // alone would let ro.txt go. The closing backslash in the last path asks for a folder, which
    // f.txt is not.
    for (const char* Path : {"C:\\*.txt", "C:\\sub", "C:\\missing", "C:\\ro.txt", "C:\\f.txt\\"})
        EXPECT_FALSE(Fs.DeleteFile(Path)) << Path;
    EXPECT_TRUE(fs::exists(Root / "ro.txt"));
    EXPECT_TRUE(Fs.DeleteFile("C:\\F.TXT"));
    EXPECT_FALSE(fs::exists(Root / "f.txt"));

    // The name is taken by a file or a folder, the parent is missing or locked, or the path is the
    // drive root. The last path comes down to C:\sub, which exists.
    for (const char* Path : {"C:\\ro.txt", "C:\\sub", "C:\\nodir\\x", "C:\\locked\\x", "C:\\",
                             "C:\\nodir\\..\\sub"})
        EXPECT_FALSE(Fs.CreateDir(Path)) << Path;
    ASSERT_TRUE(Fs.CreateDir("C:\\New\\"));
    ASSERT_TRUE(Fs.CreateDir("C:\\SUB")) << "a new name, if only in case";
    EXPECT_TRUE(fs::is_directory(Root / "SUB"));
    // The usual bits of a new folder: with a umask of 022, 0777 becomes 0755.
    EXPECT_EQ(fs::status(Root / "New").permissions(),
              static_cast<fs::perms>(0777 & ~CurrentUmask()));

    for (const char* Path : {"C:\\full", "C:\\ro.txt", "C:\\missing", "C:\\"})
        EXPECT_FALSE(Fs.RemoveDir(Path)) << Path;
    EXPECT_TRUE(Fs.RemoveDir("C:\\EMPTY\\"));
    EXPECT_FALSE(fs::exists(Root / "empty"));
}

TEST_F(WinFs, NamesAreKeptAsTheyAreGivenAndMayHoldWildcardsAndBackslashes) {
    MakeFile("Readme.txt", "old");
    MakeFile("a*b", "star");
    MakeFile("a-b", "dash");
    MakeFile("back\\slash", "bs");
    // An exact name wins; a lookup that finds none is answered ignoring case; a new file is
    // made only under its exact name.
    EXPECT_EQ(Fs.FileSizeOf("C:\\README.TXT"), 3);
    // The lookup above found Readme.txt, but a target is matched exactly, so README.TXT counts as
    // new and the old file keeps its content.
    auto Target = Fs.FileTarget("C:\\README.TXT");
    EXPECT_FALSE(Target->Existed());
    // The stream is a temporary, so it is closed at the end of this statement and its content can
    // be read back at once.
    Target->Open(fmCreate | fmShareExclusive)->WriteString("new");
    EXPECT_EQ(ReadHost(Root / "Readme.txt"), "old");
    EXPECT_EQ(ReadHost(Root / "README.TXT"), "new");
    // A name with a wildcard that exists is that name, not a pattern.
    EXPECT_EQ(Names("C:\\a*b"), std::vector<std::string>{"a*b"});
    // The question mark fits both the star and the dash, so a*b and a-b are delivered.
    EXPECT_EQ(Names("C:\\a?b").size(), 2u) << "no such name: a pattern";
    std::string Content(4, ' ');
    EXPECT_EQ(Fs.OpenFile("C:\\a*b", fmOpenRead)->Read(Content.data(), 4), 4);
    EXPECT_EQ(Content.substr(0, 4), "star");
    // A backslash stands as U+F05C in a Windows name.
    const std::string Backslashed = "C:\\back\xEF\x81\x9Cslash";
    // The file back\slash with its two bytes is reached through U+F05C, which is EF 81 9C in
    // UTF-8. A real backslash in this place would separate a folder back from a name slash.
    EXPECT_EQ(Fs.FileSizeOf(Backslashed), 2);
    EXPECT_TRUE(Fs.RenameFile(Backslashed, "C:\\plain"));
    EXPECT_EQ(ReadHost(Root / "plain"), "bs");
    // A name longer than a host folder holds is refused before anything is made.
    EXPECT_THROW(Fs.FileTarget("C:\\" + std::string(256, 'n')), EFCreateError);
    EXPECT_FALSE(Fs.CreateDir("C:\\" + std::string(256, 'n')));
    // The longest name that is accepted. Nothing is created here, because the target is never
    // opened.
    EXPECT_NO_THROW(Fs.FileTarget("C:\\" + std::string(255, 'n')));
}

TEST_F(WinFs, ReadOnlyFileCanOnlyBeRead) {
    MakeFile("ro.txt", "keep");
    ClearOwnerWrite("ro.txt");
    EXPECT_THROW(Fs.OpenFile("C:\\ro.txt", fmOpenWrite | fmShareDenyNone), EFOpenError);
    EXPECT_THROW(Fs.OpenFile("C:\\ro.txt", fmOpenReadWrite | fmShareDenyWrite), EFOpenError);
    // A create empties an existing file, so the refusal has to come before that; the next line
    // checks that the content is still there.
    EXPECT_THROW(Fs.OpenFile("C:\\ro.txt", fmCreate), EFCreateError);
    EXPECT_EQ(ReadHost(Root / "ro.txt"), "keep");
    EXPECT_NO_THROW(Fs.OpenFile("C:\\ro.txt", fmOpenRead | fmShareDenyNone));

    MakeDir("locked");
    ClearOwnerWrite("locked");
    EXPECT_THROW(Fs.OpenFile("C:\\locked\\new.txt", fmCreate), EFCreateError);
}

TEST_F(WinFs, OpenFailuresCarryTheExactMessages) {
    MakeDir("sub");
    ASSERT_EQ(mkfifo((Root / "fifo").c_str(), 0666), 0);
    // The prefix records which exception arrived, so one comparison checks both its type and its
    // text.
    const auto MessageOf = [&](const std::string& Path, std::uint16_t Mode) -> std::string {
        try {
            Fs.OpenFile(Path, Mode);
        } catch (const EFCreateError& E) {
            return "create: " + E.Message();
        } catch (const EFOpenError& E) {
            return "open: " + E.Message();
        }
        return "opened";
    };
    EXPECT_EQ(MessageOf("C:\\Missing.txt", fmOpenRead | fmShareDenyNone),
              "open: Datei C:\\Missing.txt kann nicht geöffnet werden");
    EXPECT_EQ(MessageOf("C:\\nodir\\x.txt", fmCreate),
              "create: Datei C:\\nodir\\x.txt kann nicht erstellt werden");
    EXPECT_EQ(MessageOf("D:\\x.txt", fmCreate),
              "create: Datei D:\\x.txt kann nicht erstellt werden");
    // The message repeats the path as the caller wrote it, SUB, although the folder on the disk is
    // called sub.
    EXPECT_EQ(MessageOf("C:\\SUB", fmOpenRead | fmShareDenyNone),
              "open: Datei C:\\SUB kann nicht geöffnet werden");
    // Would block forever if it were opened.
    EXPECT_EQ(MessageOf("C:\\fifo", fmOpenRead | fmShareDenyNone),
              "open: Datei C:\\fifo kann nicht geöffnet werden");
}

TEST_F(WinFs, SharingModesFollowWindowsRules) {
    struct Case {
        std::uint16_t First;
        std::uint16_t Second;
        bool SecondOpens;
    };
    const std::uint16_t Reader = fmOpenRead | fmShareDenyNone;
    const std::uint16_t Appender = fmOpenReadWrite | fmShareDenyWrite;
    // Two streams can be open together only if each one's access is allowed by the other's sharing
    // mode, in both directions. Two appenders fail because each writes and denies writing; a
    // reader followed by a writer that denies reading fails because of the reader already there.
    // fmCreate without a sharing mode shares nothing, and with fmShareDenyWrite it lets readers
    // in.
    const Case Cases[] = {
        {fmCreate, Reader, false},
        {Reader, fmCreate, false},
        {Reader, Reader, true},
        {Appender, Reader, true},
        {Reader, Appender, true},
        {Appender, Appender, false},
        {fmOpenRead | fmShareDenyWrite, Reader, true},
        {fmOpenRead | fmShareDenyWrite, fmOpenWrite | fmShareDenyNone, false},
        {Reader, fmOpenWrite | fmShareDenyRead, false},
        {fmOpenRead | fmShareExclusive, Reader, false},
        {fmCreate | fmShareDenyWrite, Reader, true},
        {fmCreate | fmShareDenyWrite, fmOpenWrite | fmShareDenyNone, false},
    };
    MakeFile("f.txt", "content");
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << std::hex << C.First << " then " << C.Second);
        // Held while the second open is tried. The second one uses another spelling, so sharing
        // has to go by the file and not by the text of the path.
        auto First = Fs.OpenFile("C:\\f.txt", C.First);
        bool Opened = false;
        try {
            Fs.OpenFile("C:\\F.TXT", C.Second);
            Opened = true;
        } catch (const EInOutError&) {
        }
        EXPECT_EQ(Opened, C.SecondOpens);
        First.reset();
        // With the first stream gone the same mode must succeed, which shows that a refusal above
        // came from sharing and from nothing else.
        EXPECT_NO_THROW(Fs.OpenFile("C:\\f.txt", C.Second));
    }
}

TEST_F(WinFs, RefusedCreateLeavesTheFileIntact) {
    MakeFile("f.txt", "keep");
    const auto Reader = Fs.OpenFile("C:\\f.txt", fmOpenRead | fmShareDenyNone);
    EXPECT_THROW(Fs.OpenFile("C:\\f.txt", fmCreate), EFCreateError);
    EXPECT_EQ(ReadHost(Root / "f.txt"), "keep");
}

TEST_F(WinFs, CheckingAnOpenRefusesAsOpeningWouldAndChangesNothing) {
    MakeFile("f.txt", "keep");
    MakeFile("ro.txt", "read only");
    ClearOwnerWrite("ro.txt");
    EXPECT_NO_THROW(Fs.CheckOpenFile("C:\\f.txt", fmCreate | fmShareExclusive));
    EXPECT_NO_THROW(Fs.CheckOpenFile("C:\\new.txt", fmCreate | fmShareExclusive));
    EXPECT_EQ(ReadHost(Root / "f.txt"), "keep") << "not truncated";
    EXPECT_FALSE(fs::exists(Root / "new.txt")) << "not created";
    // Only possible if the checks before left no stream and no sharing entry behind. This open
    // empties f.txt, so the content is compared before it.
    EXPECT_NO_THROW(Fs.OpenFile("C:\\f.txt", fmCreate | fmShareExclusive)) << "nothing held";

    EXPECT_THROW(Fs.CheckOpenFile("C:\\ro.txt", fmCreate), EFCreateError);
    EXPECT_THROW(Fs.CheckOpenFile("C:\\nodir\\x.txt", fmCreate), EFCreateError);
    EXPECT_THROW(Fs.CheckOpenFile("C:\\missing.txt", fmOpenReadWrite), EFOpenError);
    const auto Reader = Fs.OpenFile("C:\\f.txt", fmOpenRead | fmShareDenyNone);
    EXPECT_THROW(Fs.CheckOpenFile("C:\\f.txt", fmCreate | fmShareExclusive), EFCreateError);
}

TEST_F(WinFs, StreamWritesReadsAndSeeksBeyondTheEnd) {
    auto Stream = Fs.OpenFile("C:\\New.bin", fmCreate);
    const int Handle = dynamic_cast<TFileStream&>(*Stream).Handle();
    // The close-on-exec flag keeps the descriptor out of programs this process starts.
    EXPECT_TRUE(fcntl(Handle, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fs::status(Root / "New.bin").permissions(),
              static_cast<fs::perms>(0666 & ~CurrentUmask()));
    Stream->WriteString("abc");
    // Moving past the end does not lengthen the file; the write does. One byte at position 10
    // makes the size 11, and the gap from 3 to 9 reads as seven zero bytes.
    EXPECT_EQ(Stream->Seek(10, soBeginning), 10);
    Stream->WriteString("z");
    EXPECT_EQ(Stream->Size(), 11);
    Stream->SetPosition(0);
    std::string Back(11, 'x');
    Stream->ReadBuffer(Back.data(), 11);
    EXPECT_EQ(Back, std::string("abc\0\0\0\0\0\0\0z", 11));
    EXPECT_EQ(Stream->Read(Back.data(), 1), 0);
    EXPECT_THROW(Stream->Seek(-1, soBeginning), EInOutError);
    // fmCreate shares nothing, so this stream has to be closed before the file can be created
    // again.
    Stream.reset();

    // The same file is replaced by the next create.
    Fs.OpenFile("C:\\NEW.BIN", fmCreate);
    // OpenFile found New.bin ignoring case and emptied it, whereas FileTarget would take NEW.BIN
    // for a new file.
    EXPECT_EQ(fs::file_size(Root / "New.bin"), 0u);
}

TEST_F(WinFs, SystemReadErrorRaisesStreamReadError) {
    MakeFile("f.txt", "data");
    const auto Stream = Fs.OpenFile("C:\\f.txt", fmOpenWrite | fmShareDenyNone);
    char Buffer[4];
    try {
        Stream->Read(Buffer, sizeof Buffer);
        ADD_FAILURE() << "read from a write-only stream";
    } catch (const EInOutError& E) {
        EXPECT_EQ(E.Message(), "Stream-Read-Fehler");
    }
}

TEST_F(WinFs, ShortWriteRaisesStreamWriteError) {
    const auto Stream = Fs.OpenFile("C:\\f.bin", fmCreate);
    // A file size limit stands in for a full disk.
    rlimit Saved;
    getrlimit(RLIMIT_FSIZE, &Saved);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it leaves
    // the write to fail with an error, so this comes before the limit is set.
    const auto SavedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit Small = Saved;
    Small.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &Small);
    // Four of the six bytes still fit, and Write reports that count without raising. WriteBuffer
    // then finds no room for its one byte and raises, because it has to write all or fail.
    const std::int64_t Written = Stream->Write("123456", 6);
    std::string Message;
    try {
        Stream->WriteBuffer("5", 1);
    } catch (const EInOutError& E) {
        Message = E.Message();
    }
    // The limit holds for the whole process, so it is lifted before any expectation can write a
    // report; that is why the results were only stored until here.
    setrlimit(RLIMIT_FSIZE, &Saved);
    std::signal(SIGXFSZ, SavedHandler);
    EXPECT_EQ(Written, 4);
    EXPECT_EQ(Message, "Stream-Write-Fehler");
}

#endif // _WIN32

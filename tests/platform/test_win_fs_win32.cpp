// The file system on Windows itself, in a fresh folder of the temporary folder's drive: the
// system's drives, case and sharing, names Windows keeps for devices, long paths, and a home
// kept to by the final path of what is opened, links and protected files included.
#include "platform/win_fs.h"

#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <windows.h>
#undef DeleteFile

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives the UTF-8 bytes that the file system's paths are made of. Path.string() would go through
// the system's code page and could lose characters.
std::string Utf8(const fs::path& Path) {
    const std::u8string Text = Path.u8string();
    return {reinterpret_cast<const char*>(Text.data()), Text.size()};
}

std::string ReadHost(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Looks at the link itself, not at its target. The error value has all bits set, so without the
// first test a missing path would pass for a link.
bool IsReparsePoint(const fs::path& Path) {
    const DWORD Attributes = GetFileAttributesW(Path.c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wine is not Windows: its CreateSymbolicLinkW makes nothing, and it shows a Unix link to a
// file as the file and one that leads nowhere not at all. There Unix tools stand in.
using TUnixName = char* (*)(const wchar_t*);

// Only Wine's kernel32 exports this function, so on Windows the result is null; UnderWine relies
// on that.
TUnixName WineUnixName() {
    return reinterpret_cast<TUnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
}

bool UnderWine() {
    return WineUnixName() != nullptr;
}

// Runs a Unix program under Wine on the Unix names of Paths until Done holds (Wine does not
// wait for a Unix process to end), at most ten seconds; false when there is no Wine.
bool RunUnix(const std::wstring& Program, const std::wstring& Options,
             const std::vector<fs::path>& Paths, const std::function<bool()>& Done) {
    const TUnixName UnixName = WineUnixName();
    // TearDown depends on this answer: on Windows it sends the clean-up on to RemoveTree.
    if (!UnixName) return false;
    std::wstring Command = Program + L" " + Options;
    for (const fs::path& Path : Paths) {
        // The name comes from the process heap, so it is copied into the command line and then
        // given back with HeapFree.
        char* Name = UnixName(Path.c_str());
        Command += L" \"" + fs::path(Name ? Name : "").wstring() + L"\"";
        HeapFree(GetProcessHeap(), 0, Name);
    }
    STARTUPINFOW Startup{};
    Startup.cb = sizeof Startup;
    PROCESS_INFORMATION Process{};
    // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
    // constant one.
    if (!CreateProcessW(Program.c_str(), Command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &Startup, &Process))
        return false;
    // Closing the handles does not end the program; its progress is judged by Done alone.
    CloseHandle(Process.hProcess);
    CloseHandle(Process.hThread);
    for (int Waited = 0; !Done() && Waited < 10000; Waited += 10)
        Sleep(10);
    // Asked once more after the loop, so that an effect that came during the last wait still
    // counts.
    return Done();
}

// A folder of its own in the temporary folder: process ids repeat, under Wine soon.
// The run's own C: where it has one (tools/windows/wine-run): there the temporary folder lies
// behind a Unix link to the shared prefix, which a path with its links resolved would show.
fs::path TemporaryFolder() {
    // The variable may be unset, so the pointer is tested before a string is made of it. Any value
    // but "1" leads to the usual temporary folder.
    const char* Own = std::getenv("FTPSERV_TEST_OWN_DRIVE_C");
    return Own && std::string(Own) == "1" ? fs::path(L"C:\\") : fs::temp_directory_path();
}

fs::path FreshFolder(const std::string& Prefix) {
    // create_directory returns false for a folder that is already there, left over from a process
    // with the same id for instance, and the count moves on. Success returns without counting, so
    // once a folder has been removed its number is used again.
    static int Count = 0;
    for (;; ++Count) {
        fs::path Folder =
            TemporaryFolder() /
            (Prefix + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(Count));
        if (fs::create_directory(Folder)) return Folder;
    }
}

// Removes a folder and everything in it, read-only entries and paths of any length included.
void RemoveTree(const std::wstring& Path) {
    SetFileAttributesW(Path.c_str(), FILE_ATTRIBUTE_NORMAL);
    const DWORD Attributes = GetFileAttributesW(Path.c_str());
    if (Attributes == INVALID_FILE_ATTRIBUTES) return;
    // A link is removed as a link and never entered, so what it leads to keeps its content.
    // DeleteFileW takes files and links to files; a link to a folder needs RemoveDirectoryW.
    if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY) || (Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (!DeleteFileW(Path.c_str())) RemoveDirectoryW(Path.c_str());
        return;
    }
    WIN32_FIND_DATAW Data;
    const HANDLE Search = FindFirstFileW((Path + L"\\*").c_str(), &Data);
    if (Search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring Name = Data.cFileName;
            if (Name != L"." && Name != L"..") RemoveTree(Path + L"\\" + Name);
        } while (FindNextFileW(Search, &Data));
        FindClose(Search);
    }
    // Works only on an empty folder, so it comes after the entries, and after FindClose, since an
    // open search still holds the folder.
    RemoveDirectoryW(Path.c_str());
}

// Under Wine the wait ends when the link exists, and fs::exists follows links: a link to nothing
// would wait the full ten seconds and then count as failed. Folder matters only on Windows, where
// a link is made as one to a file or one to a folder.
bool MakeLink(const fs::path& Target, const fs::path& Link, bool Folder) {
    if (UnderWine())
        return RunUnix(L"Z:\\bin\\ln", L"-s", {Target, Link}, [&] { return fs::exists(Link); });
    const DWORD Flags =
        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (Folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    // The link comes first here and the target second, the other way round than with ln. The
    // call's own success is not enough: there must be a reparse point on the disk as well.
    return CreateSymbolicLinkW(Link.c_str(), Target.c_str(), Flags) && IsReparsePoint(Link);
}

class WinFsWin32 : public testing::Test {
protected:
    void SetUp() override {
        Base = FreshFolder("win_fs_");
        Root = Base / "c";
        fs::create_directories(Root);
        R = Utf8(Root) + "\\";
    }
    void TearDown() override {
        // Wine cannot remove a link to a folder: it takes it for the folder.
        if (!RunUnix(L"Z:\\bin\\rm", L"-rf", {Base}, [&] { return !fs::exists(Base); }))
            RemoveTree(L"\\\\?\\" + Base.wstring());
    }

    // The Windows path of a name in the fixture's folder.
    std::string P(const std::string& Rest) const { return R + Rest; }
    // Name is UTF-8 and may use forward slashes, which fs::path accepts on Windows; only paths
    // handed to Fs go through P.
    void MakeFile(const std::string& Name, const std::string& Content = "") {
        std::ofstream(Root / fs::u8path(Name), std::ios::binary) << Content;
    }
    void MakeDir(const std::string& Name) { fs::create_directories(Root / fs::u8path(Name)); }
    void SetAttributes(const std::string& Name, DWORD Attributes) {
        SetFileAttributesW((Root / fs::u8path(Name)).c_str(), Attributes);
    }
    std::vector<TSearchRec> List(const std::string& Pattern) {
        std::vector<TSearchRec> Result;
        Fs.Enumerate(Pattern, [&](const TSearchRec& Rec) { Result.push_back(Rec); });
        return Result;
    }
    // A set, because the order of a listing is up to the disk's file system; a name delivered
    // twice would count once.
    std::set<std::string> NameSet(const std::string& Pattern) {
        std::set<std::string> Result;
        for (const auto& Rec : List(Pattern))
            Result.insert(Rec.Name);
        return Result;
    }
    // Asks the system instead of Fs, so a test sees what really was made. Unlike a listing by
    // Enumerate, this one has no "." and "..".
    std::vector<std::string> HostNames(const std::string& Folder) {
        std::vector<std::string> Result;
        for (const auto& Entry : fs::directory_iterator(Root / fs::u8path(Folder)))
            Result.push_back(Utf8(Entry.path().filename()));
        return Result;
    }
    // The stream is closed before the answer returns, so a try holds nothing afterwards. With
    // fmCreate a successful try does empty or make the file. Any exception outside EInOutError
    // passes through and fails the test.
    bool Opens(const TWinFileSystem& Files, const std::string& Path, std::uint16_t Mode) {
        try {
            Files.OpenFile(Path, Mode);
            return true;
        } catch (const EInOutError&) {
            return false;
        }
    }

    fs::path Base;
    fs::path Root;
    std::string R; // the fixture's folder as a Windows path, with its closing backslash
    TWinFileSystem Fs;
};

} // namespace

TEST_F(WinFsWin32, DrivesAreTheSystemsOwnAndTheDriveMapMapsNothing) {
    // Taken for an upper-case letter: 'C' - 'A' + 'a' gives 'c' below.
    const char Drive = R[0];
    TDriveMap Map;
    EXPECT_EQ(Map.HostFolder(Drive), std::string(1, Drive) + ":\\");
    EXPECT_EQ(Map.HostFolder(static_cast<char>(Drive - 'A' + 'a')), std::string(1, Drive) + ":\\");
    char Missing = 0;
    // Bit 0 of GetLogicalDrives stands for A, bit 25 for Z. The search goes down from Z and stops
    // at the first letter without a drive; should all be in use, the assertion after it ends the
    // test.
    for (char Letter = 'Z'; Letter >= 'A' && !Missing; --Letter)
        if (!((GetLogicalDrives() >> (Letter - 'A')) & 1)) Missing = Letter;
    ASSERT_NE(Missing, 0);
    Map.Map(Missing, Utf8(Root));
    EXPECT_EQ(Map.HostFolder(Missing), std::nullopt) << "[Drives] is for Linux";

    const std::string Lower = std::string(1, static_cast<char>(Drive - 'A' + 'a')) + R.substr(1);
    MakeFile("f.txt", "abc");
    EXPECT_TRUE(Fs.DirectoryExists(std::string(1, Drive) + ":\\"));
    EXPECT_EQ(Fs.FileSizeOf(Lower + "f.txt"), 3);
    const std::string Unknown = std::string(1, Missing) + ":\\x";
    EXPECT_FALSE(Fs.DirectoryExists(std::string(1, Missing) + ":\\"));
    EXPECT_EQ(Fs.HostPath(Unknown), std::nullopt);
    EXPECT_FALSE(Fs.CreateDir(Unknown));
    EXPECT_EQ(Fs.HostPath("\\\\srv\\share\\x"), std::nullopt);
    EXPECT_EQ(Fs.HostPath(P("f.txt")), P("f.txt"));

    // The host names a folder with slashes; drive paths end in a backslash.
    std::string Slashed = Utf8(Root / "sub");
    std::replace(Slashed.begin(), Slashed.end(), '\\', '/');
    MakeDir("sub");
    // The folder was given with forward slashes and without one at its end, and comes back as a
    // single drive path with backslashes and a closing one.
    EXPECT_EQ(Map.DrivePathsOf(Slashed), std::vector<std::string>{P("sub\\")});
}

TEST_F(WinFsWin32, NamesThatDifferInCaseAreOneFile) {
    MakeFile("Readme.txt", "old");
    MakeFile("b.txt", "b");
    EXPECT_EQ(Fs.FileSizeOf(P("README.TXT")), 3);
    // The record carries the disk's spelling, whichever one was asked for.
    EXPECT_EQ(Fs.EntryOf(P("readme.TXT"))->Name, "Readme.txt") << "the name on the disk";
    EXPECT_EQ(NameSet(P("*.TXT")), (std::set<std::string>{"Readme.txt", "b.txt"}));
    std::string Content(3, ' ');
    Fs.OpenFile(P("README.TXT"), fmOpenRead | fmShareDenyNone)->ReadBuffer(Content.data(), 3);
    EXPECT_EQ(Content, "old");

    // Here the other spelling is the existing file, where the same call over a POSIX folder finds
    // a new name. Target stays alive to the end of the test, so once its stream is closed it must
    // not stand in the way of the rename and the delete below.
    const auto Target = Fs.FileTarget(P("README.TXT"));
    EXPECT_TRUE(Target->Existed());
    EXPECT_EQ(Target->Size(), 3);
    Target->Open(fmCreate | fmShareExclusive)->WriteString("new");
    EXPECT_EQ(HostNames("").size(), 2u) << "no second file";
    EXPECT_EQ(ReadHost(Root / "Readme.txt"), "new");

    EXPECT_FALSE(Fs.CreateDir(P("README.txt")));
    // b.txt exists, and B.TXT is the same name here, so this rename would replace it.
    EXPECT_FALSE(Fs.RenameFile(P("readme.txt"), P("B.TXT")));
    // A change of letter case (Wine keeps the name as it was; Windows takes the new one).
    EXPECT_TRUE(Fs.RenameFile(P("readme.txt"), P("README.TXT")));
    EXPECT_EQ(Fs.FileSizeOf(P("readme.txt")), 3);
    EXPECT_TRUE(Fs.DeleteFile(P("README.TXT")));
    EXPECT_EQ(HostNames(""), std::vector<std::string>{"b.txt"});
}

TEST_F(WinFsWin32, NamesWindowsKeepsForDevicesAndStreamsAreRefusedNeverOpened) {
    // Device names count in any case and with any extension, even with a space before it. A colon
    // would name a stream inside a file. Windows drops a closing dot or space, so the file made
    // would bear another name than the one asked for. Quotes and pipes cannot occur in a name.
    const char* const Refused[] = {"CON",        "con",          "aux.txt",      "NUL",
                                   "Nul.tar.gz", "COM1",         "lpt9.log",     "PRN .txt",
                                   "CONIN$",     "a.txt:secret", "a.txt::$DATA", "trailing.",
                                   "blank ",     "quote\"",      "pipe|"};
    for (const char* Name : Refused) {
        SCOPED_TRACE(Name);
        EXPECT_THROW(Fs.FileTarget(P(Name)), EFCreateError);
        EXPECT_THROW(Fs.OpenFile(P(Name), fmCreate), EFCreateError);
        EXPECT_THROW(Fs.OpenFile(P(Name), fmOpenRead | fmShareDenyNone), EFOpenError);
        EXPECT_FALSE(Fs.CreateDir(P(Name)));
        EXPECT_FALSE(Fs.FileExists(P(Name)));
        // The same names are refused as a folder in the middle of a path, not only at its end.
        EXPECT_FALSE(Fs.CreateDir(P(std::string(Name) + "\\x")));
    }
    EXPECT_TRUE(HostNames("").empty()) << "nothing was made";
    // Near misses that are ordinary names: COM10 has a digit too many, and the others only begin
    // like a device. The check has to compare the whole part before the extension.
    for (const char* Name : {"COM10", "console.txt", "auxiliary", "nul-not.txt"}) {
        SCOPED_TRACE(Name);
        EXPECT_NO_THROW(Fs.FileTarget(P(Name))->Open(fmCreate | fmShareExclusive));
        EXPECT_TRUE(Fs.FileExists(P(Name)));
    }
}

TEST_F(WinFsWin32, PathsLongerThanMaxPathWork) {
    std::string Folder = R;
    // MAX_PATH is 260 characters, so the loop goes on until the folder alone is longer than 300.
    // The folders are made one by one because CreateDir needs the parent to exist, and the length
    // so far gives each its own name.
    while (Folder.size() <= 300) {
        Folder += "a-folder-with-a-long-name-" + std::to_string(Folder.size()) + "\\";
        ASSERT_TRUE(Fs.CreateDir(Folder)) << Folder;
    }
    const std::string File = Folder + "deep.txt";
    Fs.OpenFile(File, fmCreate)->WriteString("deep");
    EXPECT_EQ(Fs.FileSizeOf(File), 4);
    EXPECT_TRUE(Fs.DirectoryExists(Folder));
    EXPECT_EQ(NameSet(Folder + "*"), (std::set<std::string>{".", "..", "deep.txt"}));
    ASSERT_TRUE(Fs.RenameFile(File, Folder + "moved.txt"));
    EXPECT_EQ(Fs.FileTarget(Folder + "moved.txt")->Size(), 4);
    EXPECT_TRUE(Fs.SetWriteTime(Folder + "moved.txt", 981173106));
    EXPECT_EQ(Fs.EntryOf(Folder + "moved.txt")->WriteTime, 981173106);
    EXPECT_TRUE(Fs.DeleteFile(Folder + "moved.txt"));
    // The folder had to be emptied first. The ones above it are left to TearDown.
    EXPECT_TRUE(Fs.RemoveDir(Folder));
}

TEST_F(WinFsWin32, AFileAnUploadWritesCannotBeWrittenDeletedOrRenamedByAnotherSession) {
    const struct {
        std::uint16_t Upload;
        bool ReaderOpens;
    } Cases[] = {
        {fmCreate | fmShareExclusive, false},
        {fmOpenReadWrite | fmShareDenyWrite, true},
    };
    MakeFile("up.bin", "partial");
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Upload);
        // Looked up anew in each round: the first upload empties the file, the second goes on with
        // the one that is there.
        const auto Target = Fs.FileTarget(P("up.bin"));
        auto Upload = Target->Open(Case.Upload);
        EXPECT_FALSE(Opens(Fs, P("UP.BIN"), fmOpenWrite | fmShareDenyNone));
        EXPECT_FALSE(Opens(Fs, P("up.bin"), fmCreate));
        // A second session may still find the target; it is the opening that fails, whichever of
        // the two modes both use.
        EXPECT_THROW(Fs.FileTarget(P("up.bin"))->Open(Case.Upload), EInOutError);
        // Windows lets an open file be deleted or renamed only if its open handles share deletion.
        // Both changes are refused in either mode, even where the upload lets readers in.
        EXPECT_FALSE(Fs.DeleteFile(P("up.bin")));
        EXPECT_FALSE(Fs.RenameFile(P("up.bin"), P("other.bin")));
        EXPECT_EQ(Opens(Fs, P("up.bin"), fmOpenRead | fmShareDenyNone), Case.ReaderOpens);
        Upload.reset();
        EXPECT_TRUE(Opens(Fs, P("up.bin"), fmOpenWrite | fmShareDenyNone));
    }
    EXPECT_TRUE(Fs.RenameFile(P("up.bin"), P("other.bin")));
    EXPECT_TRUE(Fs.DeleteFile(P("other.bin")));
}

TEST_F(WinFsWin32, SharingModesAreTheSystemsShareModes) {
    struct Case {
        std::uint16_t First;
        std::uint16_t Second;
        bool SecondOpens;
    };
    const std::uint16_t Reader = fmOpenRead | fmShareDenyNone;
    const std::uint16_t Appender = fmOpenReadWrite | fmShareDenyWrite;
    // The same twelve pairs as in the POSIX test, so that both backends give the same answers; a
    // change to one table belongs in the other too.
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
    for (const Case& C : Cases) {
        // Made again for each pair, since the create modes empty the file.
        MakeFile("f.txt", "content");
        SCOPED_TRACE(testing::Message() << std::hex << C.First << " then " << C.Second);
        auto First = Fs.OpenFile(P("f.txt"), C.First);
        EXPECT_EQ(Opens(Fs, P("F.TXT"), C.Second), C.SecondOpens);
        First.reset();
        EXPECT_TRUE(Opens(Fs, P("f.txt"), C.Second));
    }
    // A refused create leaves the file as it was.
    MakeFile("f.txt", "content");
    const auto Held = Fs.OpenFile(P("f.txt"), Reader);
    EXPECT_THROW(Fs.OpenFile(P("f.txt"), fmCreate), EFCreateError);
    // The check has to meet the same conflict as the real open, and like it leave the content
    // alone.
    EXPECT_THROW(Fs.CheckOpenFile(P("f.txt"), fmCreate | fmShareExclusive), EFCreateError);
    EXPECT_EQ(ReadHost(Root / "f.txt"), "content");
}

TEST_F(WinFsWin32, AttributesAreTheSystemsAndFoldersDeliverTheirDotsFirst) {
    MakeFile("plain.txt", "12345");
    const std::time_t Written = 981173106; // 2001-02-03 04:05:06 UTC
    ASSERT_TRUE(Fs.SetWriteTime(P("plain.txt"), Written));
    MakeFile("hidden.txt");
    SetAttributes("hidden.txt", FILE_ATTRIBUTE_HIDDEN);
    MakeFile("system.txt", "12");
    SetAttributes("system.txt", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    MakeFile("ro.txt");
    // Attributes are set after the file is written, because a read-only file could not be written
    // any more.
    SetAttributes("ro.txt", FILE_ATTRIBUTE_READONLY);
    MakeDir("dir");

    std::map<std::string, TSearchRec> Found;
    const auto Listed = List(P("*"));
    // Must stop the test if it fails, since the next lines index the first two entries.
    ASSERT_GE(Listed.size(), 2u);
    EXPECT_EQ(Listed[0].Name, ".");
    EXPECT_EQ(Listed[1].Name, "..");
    for (const auto& Rec : Listed)
        Found[Rec.Name] = Rec;
    // Four files, one folder and the two dots, which appear here because P("*") lists a folder
    // below the drive root.
    ASSERT_EQ(Found.size(), 7u);
    // Masked, because the system may add the archive attribute on its own. For system.txt both
    // bits were set by hand, so that one is compared in full.
    EXPECT_EQ(Found["hidden.txt"].Attr & faHidden, faHidden);
    EXPECT_EQ(Found["system.txt"].Attr, faSysFile | faArchive);
    EXPECT_EQ(Found["system.txt"].Size, 2) << "a system file is still a file";
    EXPECT_EQ(Found["ro.txt"].Attr & (faReadOnly | faDirectory), faReadOnly);
    EXPECT_EQ(Found["dir"].Attr & faDirectory, faDirectory);
    EXPECT_EQ(Found["dir"].Size, 0);
    EXPECT_EQ(Found["plain.txt"].Size, 5);
    EXPECT_EQ(Found["plain.txt"].WriteTime, Written);
    EXPECT_EQ(Found["plain.txt"].LocalTime.tm_min, LocalTimeOf(Written).tm_min);
    EXPECT_EQ(Found["plain.txt"].LocalTime.tm_hour, LocalTimeOf(Written).tm_hour);
    EXPECT_EQ(Found["."].Attr & faDirectory, faDirectory);

    EXPECT_FALSE(Fs.EntryMatches(P("hidden.txt")));
    EXPECT_FALSE(Fs.EntryMatches(P("system.txt")));
    EXPECT_TRUE(Fs.EntryMatches(P("plain.*")));
    EXPECT_FALSE(Fs.FileExists(P("*"))) << "\".\" comes first";
    EXPECT_TRUE(Fs.FileExists(P("*.txt")));
    // Which file comes first depends on the disk, so the expected size is taken from the listing
    // itself instead of being fixed.
    const auto FirstFile = std::find_if(Listed.begin(), Listed.end(), [](const TSearchRec& Rec) {
        return !(Rec.Attr & faDirectory);
    });
    EXPECT_EQ(Fs.FileSizeOf(P("*")), FirstFile->Size) << "the first match that is no folder";
}

TEST_F(WinFsWin32, ChangesRefuseLikeWindows) {
    MakeFile("f.txt");
    MakeFile("ro.txt", "keep");
    SetAttributes("ro.txt", FILE_ATTRIBUTE_READONLY);
    MakeDir("sub");
    MakeDir("full");
    MakeFile("full/x");
    MakeDir("empty");

    for (const char* Name : {"*.txt", "sub", "missing", "ro.txt", "f.txt\\"})
        EXPECT_FALSE(Fs.DeleteFile(P(Name))) << Name;
    EXPECT_TRUE(Fs.DeleteFile(P("F.TXT")));
    // nodir\..\sub comes down to sub, which exists, although nodir does not. A wildcard cannot be
    // part of a new name.
    for (const char* Name : {"ro.txt", "sub", "nodir\\x", "nodir\\..\\sub", "a*b"})
        EXPECT_FALSE(Fs.CreateDir(P(Name))) << Name;
    EXPECT_TRUE(Fs.CreateDir(P("New\\")));
    for (const char* Name : {"full", "ro.txt", "missing"})
        EXPECT_FALSE(Fs.RemoveDir(P(Name))) << Name;
    EXPECT_TRUE(Fs.RemoveDir(P("EMPTY\\")));
    MakeFile("a.txt", "a");
    for (const char* Name : {"ro.txt", "sub", "nodir\\x", "a*b"})
        EXPECT_FALSE(Fs.RenameFile(P("a.txt"), P(Name))) << Name;
    EXPECT_TRUE(Fs.RenameFile(P("a.txt"), P("SUB\\moved.txt")));
    EXPECT_EQ(ReadHost(Root / "sub" / "moved.txt"), "a");

    EXPECT_THROW(Fs.OpenFile(P("ro.txt"), fmOpenWrite | fmShareDenyNone), EFOpenError);
    EXPECT_THROW(Fs.OpenFile(P("ro.txt"), fmCreate), EFCreateError);
    EXPECT_FALSE(Fs.SetWriteTime(P("ro.txt"), 981173106));
    EXPECT_EQ(ReadHost(Root / "ro.txt"), "keep");
    // Of the mode, the read-only attribute follows the owner's write bit: 0644 has it and clears
    // the attribute, so the file opens for writing; 0444 lacks it and sets the attribute again.
    EXPECT_TRUE(Fs.SetPermissions(P("ro.txt"), 0644));
    EXPECT_NO_THROW(Fs.OpenFile(P("ro.txt"), fmOpenWrite | fmShareDenyNone));
    EXPECT_TRUE(Fs.SetPermissions(P("ro.txt"), 0444));
    EXPECT_EQ(Fs.EntryOf(P("ro.txt"))->Attr & faReadOnly, faReadOnly);
    EXPECT_FALSE(Fs.SetPermissions(P("sub"), 0755)) << "folders have no permission bits";
}

TEST_F(WinFsWin32, OpenFailuresCarryTheExactMessages) {
    MakeDir("sub");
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
    EXPECT_EQ(MessageOf(P("Missing.txt"), fmOpenRead | fmShareDenyNone),
              "open: Datei " + P("Missing.txt") + " kann nicht geöffnet werden");
    EXPECT_EQ(MessageOf(P("nodir\\x.txt"), fmCreate),
              "create: Datei " + P("nodir\\x.txt") + " kann nicht erstellt werden");
    EXPECT_EQ(MessageOf(P("SUB"), fmOpenRead | fmShareDenyNone),
              "open: Datei " + P("SUB") + " kann nicht geöffnet werden");
    // The zero byte is added as a string of length 1, because a literal would end there. The
    // message must hold the whole path, with the zero and what follows it.
    const std::string Zero = P("a.txt") + std::string(1, '\0') + ".jpg";
    EXPECT_EQ(MessageOf(Zero, fmCreate), "create: Datei " + Zero + " kann nicht erstellt werden");
}

TEST_F(WinFsWin32, StreamsWriteReadAndSeekBeyondTheEndAndAreNotInherited) {
    auto Stream = Fs.OpenFile(P("New.bin"), fmCreate);
    DWORD Flags = 0;
    // The handle is the system's own. Without the inherit flag, programs started by this process
    // do not get it.
    ASSERT_TRUE(GetHandleInformation(dynamic_cast<TFileStream&>(*Stream).Handle(), &Flags));
    EXPECT_EQ(Flags & HANDLE_FLAG_INHERIT, 0u);
    Stream->WriteString("abc");
    EXPECT_EQ(Stream->Seek(10, soBeginning), 10);
    Stream->WriteString("z");
    EXPECT_EQ(Stream->Size(), 11);
    Stream->SetPosition(0);
    std::string Back(11, 'x');
    Stream->ReadBuffer(Back.data(), 11);
    EXPECT_EQ(Back, std::string("abc\0\0\0\0\0\0\0z", 11));
    EXPECT_EQ(Stream->Read(Back.data(), 1), 0);
    EXPECT_THROW(Stream->Seek(-1, soBeginning), EInOutError);
    // fmCreate shares nothing, so the next open of the same file would be refused while this
    // stream lives.
    Stream.reset();
    Fs.OpenFile(P("NEW.BIN"), fmCreate);
    EXPECT_EQ(fs::file_size(Root / "New.bin"), 0u) << "the next create empties it";

    const auto WriteOnly = Fs.OpenFile(P("New.bin"), fmOpenWrite | fmShareDenyNone);
    try {
        WriteOnly->Read(Back.data(), 1);
        ADD_FAILURE() << "read from a write-only stream";
    } catch (const EInOutError& E) {
        EXPECT_EQ(E.Message(), "Stream-Read-Fehler");
    }
    MakeFile("big.bin");
    fs::resize_file(Root / "big.bin", 3221225472);
    EXPECT_EQ(Fs.FileSizeOf(P("big.bin")), 3221225472);
    // 3221225472 is above 2^31 - 1, so both the size and the position need 64 bits. The position
    // returned counts from the start of the file, one less than the size.
    EXPECT_EQ(Fs.OpenFile(P("big.bin"), fmOpenRead | fmShareDenyNone)->Seek(-1, soEnd), 3221225471);
}

TEST_F(WinFsWin32, CheckingAnOpenChangesNothing) {
    MakeFile("f.txt", "keep");
    EXPECT_NO_THROW(Fs.CheckOpenFile(P("f.txt"), fmCreate | fmShareExclusive));
    EXPECT_NO_THROW(Fs.CheckOpenFile(P("new.txt"), fmCreate | fmShareExclusive));
    EXPECT_EQ(ReadHost(Root / "f.txt"), "keep") << "not emptied";
    EXPECT_FALSE(fs::exists(Root / "new.txt")) << "not created";
    // An exclusive open can succeed only if the earlier checks released what they opened.
    EXPECT_NO_THROW(Fs.OpenFile(P("f.txt"), fmCreate | fmShareExclusive)) << "nothing held";
    EXPECT_THROW(Fs.CheckOpenFile(P("nodir\\x.txt"), fmCreate), EFCreateError);
    EXPECT_THROW(Fs.CheckOpenFile(P("missing.txt"), fmOpenReadWrite), EFOpenError);
}

namespace {

// A home with links that lead out of it and links that stay inside; outside/ lies beside it.
class WinFsHome : public WinFsWin32 {
protected:
    void SetUp() override {
        // Comes first, because Root and Fs are used by all that follows.
        WinFsWin32::SetUp();
        MakeDir("home/sub");
        MakeFile("home/inside.txt", "in");
        MakeDir("outside/dir");
        MakeFile("outside/secret.txt", "secret");
        const fs::path In = Root / "home";
        // The chain stops at the first link that cannot be made, and Linked then stays false, so
        // the tests skip what needs links. Creating them may be forbidden to the user who runs the
        // tests.
        Linked = MakeLink(Root / "outside", In / "out-dir", true) &&
                 MakeLink(Root / "outside" / "secret.txt", In / "out-file", false) &&
                 MakeLink(In / "sub", In / "in-dir", true) &&
                 MakeLink(In / "inside.txt", In / "in-file", false) &&
                 // Wine would not show it.
                 (UnderWine() || MakeLink(Root / "nowhere", In / "dangling", false));
        // With false, what a path finally leads to must lie in the home; with true, as for
        // Anywhere further down, only the name has to.
        Confined = Fs.Beneath(P("home\\"), false);
    }

    bool Linked = false;
    TWinFileSystem Confined;
};

} // namespace

TEST_F(WinFsHome, LinksThatLeadOutOfTheHomeReachNothingThere) {
    if (!Linked) GTEST_SKIP() << "the system made no symbolic link";
    // The path need not exist: new.txt counts as reached because its folder lies in the home. Dots
    // are worked out on the text, so home\in-dir\..\..\outside goes up from in-dir to home, from
    // there to Root, and ends in outside. A link is judged by where it leads, so in-dir passes and
    // out-dir does not.
    const std::pair<const char*, bool> Reaches[] = {
        {"home\\inside.txt", true},
        {"home\\new.txt", true},
        {"home\\in-dir\\x", true},
        {"HOME\\IN-FILE", true},
        {"home\\out-dir", false},
        {"home\\out-dir\\secret.txt", false},
        {"home\\OUT-DIR\\new.txt", false},
        {"home\\out-file", false},
        {"home\\out-dir\\*", false},
        {"home\\..\\outside", false},
        {"home\\in-dir\\..\\..\\outside", false},
    };
    for (const auto& [Path, Reached] : Reaches)
        EXPECT_EQ(Confined.Reaches(P(Path)), Reached) << Path;
    if (!UnderWine()) {
        EXPECT_FALSE(Confined.Reaches(P("home\\dangling")));
    }

    EXPECT_FALSE(Opens(Confined, P("home\\out-file"), fmOpenRead | fmShareDenyNone));
    EXPECT_FALSE(Opens(Confined, P("home\\out-dir\\secret.txt"), fmOpenRead | fmShareDenyNone));
    EXPECT_THROW(Confined.FileTarget(P("home\\out-dir\\new.txt")), EFCreateError);
    EXPECT_FALSE(Confined.CreateDir(P("home\\out-dir\\new")));
    EXPECT_FALSE(Confined.DirectoryExists(P("home\\out-dir")));
    EXPECT_FALSE(Confined.SetWriteTime(P("home\\out-file"), 981173106));
    EXPECT_EQ(Confined.FileSizeOf(P("home\\out-file")), -1);
    EXPECT_EQ(NameSet(P("home\\*")).count("out-dir"), 1u) << "the whole system lists it";
    std::set<std::string> Listed;
    Confined.Enumerate(P("home\\*"), [&](const TSearchRec& Rec) { Listed.insert(Rec.Name); });
    // The links that lead out are left out of the confined listing, and so is the dangling one,
    // while those that stay inside appear under their own names.
    std::set<std::string> Expected = {".", "..", "inside.txt", "sub", "in-dir", "in-file"};
    if (UnderWine()) Expected.insert("out-file"); // shown as a file, opened never
    EXPECT_EQ(Listed, Expected);

    EXPECT_TRUE(Opens(Confined, P("home\\in-file"), fmOpenRead | fmShareDenyNone));
    EXPECT_TRUE(Confined.EntryOf(P("home\\in-dir"))->Link);
    EXPECT_EQ(Confined.EntryOf(P("home\\in-dir"))->Attr & faDirectory, faDirectory);
    // The file is written through the link and lands in home/sub, the folder in-dir leads to.
    Confined.FileTarget(P("home\\in-dir\\up.txt"))
        ->Open(fmCreate | fmShareExclusive)
        ->WriteString("u");
    EXPECT_EQ(ReadHost(Root / "home" / "sub" / "up.txt"), "u");
    if (!UnderWine()) {
        // Reaches refuses this link, yet deleting it touches nothing beyond the link and is
        // allowed.
        EXPECT_TRUE(Confined.DeleteFile(P("home\\dangling"))) << "a link itself may go";
    }
    EXPECT_TRUE(fs::exists(Root / "outside" / "secret.txt"));

    const TWinFileSystem Anywhere = Fs.Beneath(P("home\\"), true);
    EXPECT_TRUE(Anywhere.Reaches(P("home\\out-file")));
    EXPECT_TRUE(Opens(Anywhere, P("home\\out-dir\\secret.txt"), fmOpenRead | fmShareDenyNone));
    // Following links freely does not widen the home itself: a path that is outside by its name
    // stays refused.
    EXPECT_FALSE(Anywhere.Reaches(P("outside\\secret.txt"))) << "outside by name";
}

TEST_F(WinFsHome, AnUploadKeepsToTheFolderItWasFoundIn) {
    const auto Target = Confined.FileTarget(P("home\\sub\\up.txt"));
    EXPECT_FALSE(Target->Existed());
    // Tried through the unconfined Fs, so it is the open target that keeps the folder in place and
    // not the limits of the home.
    EXPECT_FALSE(Fs.RenameFile(P("home\\sub"), P("home\\moved"))) << "the folder is held";
    // A file that came since it was found is not the one this upload may make.
    MakeFile("home/sub/up.txt", "theirs");
    // The target was looked up when no file was there, so its create may only make a new one. It
    // fails here instead of emptying the file that came in between.
    EXPECT_THROW(Target->Open(fmCreate | fmShareExclusive), EFCreateError);
    EXPECT_EQ(ReadHost(Root / "home" / "sub" / "up.txt"), "theirs");
    fs::remove(Root / "home" / "sub" / "up.txt");
    // With true as the second argument the open is only checked. The same target is then opened
    // for real, so neither the failure nor the check uses it up.
    EXPECT_NO_THROW(Target->Open(fmCreate | fmShareExclusive, true));
    EXPECT_FALSE(fs::exists(Root / "home" / "sub" / "up.txt")) << "a check makes nothing";
    Target->Open(fmCreate | fmShareExclusive)->WriteString("mine");
    EXPECT_EQ(ReadHost(Root / "home" / "sub" / "up.txt"), "mine");

    if (!Linked) GTEST_SKIP() << "the system made no symbolic link";
    const auto Again = Confined.FileTarget(P("home\\sub\\again.txt"));
    // The link is put in place after the lookup, when the name was still free. Following it, the
    // create would empty the file outside the home; the comparison below shows that it did not.
    ASSERT_TRUE(
        MakeLink(Root / "outside" / "secret.txt", Root / "home" / "sub" / "again.txt", false));
    EXPECT_THROW(Again->Open(fmCreate | fmShareExclusive), EFCreateError) << "a link put there";
    EXPECT_EQ(ReadHost(Root / "outside" / "secret.txt"), "secret");
}

TEST_F(WinFsHome, TheProtectedFilesAreOutOfReachUnderEveryName) {
    MakeDir("home/data");
    MakeFile("home/data/FTPUSERS.DAT", "every password");
    MakeFile("home/data/notes.txt", "free");
    // A hard link is a full second name of the file and leads nowhere by itself. Comparing names
    // cannot find it; only the identity of the file can.
    ASSERT_TRUE(CreateHardLinkW((Root / "home" / "copy.dat").c_str(),
                                (Root / "home" / "data" / "FTPUSERS.DAT").c_str(), nullptr));
    std::string Settings = Utf8(Root / "home" / "ftpserv.ini");
    std::replace(Settings.begin(), Settings.end(), '\\', '/');
    // The settings file does not exist and is given with forward slashes, so protection has to
    // work on the name as well. It also covers names that continue a protected one, such as
    // FTPSERV.INI.new.
    Confined.ProtectHostFiles({Utf8(Root / "home" / "data" / "FTPUSERS.DAT"), Settings});
    for (const char* Path :
         {"home\\data\\FTPUSERS.DAT", "home\\DATA\\ftpusers.dat", "home\\data\\ftpusers.dat.aside",
          "home\\ftpserv.ini", "home\\FTPSERV.INI.new", "home\\copy.dat"}) {
        SCOPED_TRACE(Path);
        EXPECT_FALSE(Confined.Reaches(P(Path)));
        EXPECT_FALSE(Opens(Confined, P(Path), fmOpenRead | fmShareDenyNone));
        EXPECT_THROW(Confined.FileTarget(P(Path)), EFCreateError);
        EXPECT_FALSE(Confined.DeleteFile(P(Path)));
        EXPECT_FALSE(Confined.EntryOf(P(Path)));
    }
    wchar_t Short[MAX_PATH];
    const fs::path Long = Root / "home" / "data" / "FTPUSERS.DAT";
    // Not every drive makes short names. Without one the call gives the long name back, and there
    // is nothing more to try.
    if (GetShortPathNameW(Long.c_str(), Short, MAX_PATH) &&
        fs::path(Short).filename() != "FTPUSERS.DAT") {
        EXPECT_FALSE(Opens(Confined, P("home\\data\\" + Utf8(fs::path(Short).filename())),
                           fmOpenRead | fmShareDenyNone));
    }
    // The two dots, FTPUSERS.DAT and notes.txt: protection belongs to Confined, and Fs still shows
    // all of them.
    EXPECT_EQ(NameSet(P("home\\data\\*")).size(), 4u) << "unconfined, unprotected";
    std::set<std::string> Listed;
    Confined.Enumerate(P("home\\data\\*"), [&](const TSearchRec& Rec) { Listed.insert(Rec.Name); });
    EXPECT_EQ(Listed, (std::set<std::string>{".", "..", "notes.txt"}));
    // Moving the folder would carry the protected file to a path that is not on the list, so the
    // folder is held in place along with it.
    EXPECT_FALSE(Confined.RenameFile(P("home\\data"), P("home\\moved")));
    EXPECT_FALSE(Confined.RemoveDir(P("home\\data")));
    // No ftpserv.ini exists at this point, so the refusal comes from the protected name and not
    // from a file in the way.
    EXPECT_FALSE(Confined.RenameFile(P("home\\data\\notes.txt"), P("home\\ftpserv.ini")));
    EXPECT_TRUE(Opens(Confined, P("home\\data\\notes.txt"), fmOpenRead | fmShareDenyNone));
}

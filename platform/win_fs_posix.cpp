// The file system with Windows semantics over POSIX host folders. Every operation walks the
// path with descriptors, one entry at a time, from the drive's folder or from a session's
// home, so that what it finally touches is what it checked on the way.
#include "platform/win_fs.h"
#include "platform/win_fs_shared.h"

#include "platform/sysutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

using namespace WinFs;

namespace {

// ---- Paths -------------------------------------------------------------------------------

// A Windows path after textual normalisation: the drive, its host folder and the components.
struct TWinPath {
    char Drive = 0;
    std::string Root;
    std::vector<std::string> Parts;
    bool EndsInSeparator = false; // "C:\a\" or the drive root
};

// A backslash separates Windows names, so a host name that holds one is named with U+F05C in
// its place, as Windows' own tools name such files on other systems.
constexpr std::string_view BackslashStandIn = "\xEF\x81\x9C";

std::string HostName(std::string Name) {
    for (std::size_t At; (At = Name.find(BackslashStandIn)) != std::string::npos;)
        Name.replace(At, BackslashStandIn.size(), "\\");
    return Name;
}

std::string WindowsName(std::string_view Host) {
    std::string Name;
    Name.reserve(Host.size());
    for (const char C : Host) {
        if (C == '\\')
            Name += BackslashStandIn;
        else
            Name += C;
    }
    return Name;
}

// The longest name a host folder holds (NAME_MAX of Linux file systems).
constexpr std::size_t MaxNameLength = 255;

std::string JoinHost(const std::string& Folder, const std::string& Name) {
    if (!Folder.empty() && Folder.back() == '/') return Folder + Name;
    return Folder + '/' + Name;
}

// Slashes count as separators, as on Windows, so they cannot smuggle ".." past the
// normalisation.
std::optional<TWinPath> ParsePath(const TDriveMap& Map, const std::string& Path) {
    if (Path.size() < 2 || Path[1] != ':' || Path.find('\0') != std::string::npos)
        return std::nullopt;
    auto Root = Map.HostFolder(Path[0]);
    if (!Root) return std::nullopt;
    TWinPath Result;
    Result.Drive = static_cast<char>(DriveIndex(Path[0]) + 'A');
    Result.Root = std::move(*Root);
    std::size_t Start = 2;
    while (Start < Path.size()) {
        std::size_t End = Path.find_first_of("\\/", Start);
        if (End == std::string::npos) End = Path.size();
        std::string Part = Path.substr(Start, End - Start);
        if (Part == "..") {
            if (!Result.Parts.empty()) Result.Parts.pop_back();
        } else if (!Part.empty() && Part != ".") {
            Result.Parts.push_back(HostName(std::move(Part)));
        }
        Start = End + 1;
    }
    const char Last = Path.back();
    Result.EndsInSeparator = Result.Parts.empty() || Last == '\\' || Last == '/';
    return Result;
}

// ---- Descriptors -------------------------------------------------------------------------

class TFd {
public:
    TFd() = default;
    explicit TFd(int Fd) : FFd(Fd) {}
    ~TFd() { Reset(); }
    TFd(TFd&& Other) noexcept : FFd(std::exchange(Other.FFd, -1)) {}
    TFd& operator=(TFd&& Other) noexcept {
        if (this != &Other) {
            Reset();
            FFd = std::exchange(Other.FFd, -1);
        }
        return *this;
    }
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release() { return std::exchange(FFd, -1); }

private:
    void Reset() {
        if (FFd >= 0) close(FFd);
        FFd = -1;
    }
    int FFd = -1;
};

// Folders are walked as paths only, so a folder that may be searched but not read (0711) can
// be passed as the system lets it.
constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

TFd OpenFolderAt(int At, const char* Name, bool FollowLink) {
    return TFd(openat(At, Name, FolderFlags | (FollowLink ? 0 : O_NOFOLLOW)));
}

struct TDirCloser {
    void operator()(DIR* Dir) const { closedir(Dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

// The entries of an open folder, to be read.
TDirHandle ReadFolder(int Folder) {
    TFd Readable(openat(Folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!Readable.Valid()) return nullptr;
    TDirHandle Dir(fdopendir(Readable.Get()));
    if (Dir) Readable.Release();
    return Dir;
}

TFileId IdOf(const struct stat& St) {
    return {static_cast<std::uint64_t>(St.st_dev), static_cast<std::uint64_t>(St.st_ino)};
}

std::optional<TFileId> IdOfFd(int Fd) {
    struct stat St;
    if (fstat(Fd, &St) != 0) return std::nullopt;
    return IdOf(St);
}

// ---- Lookup ------------------------------------------------------------------------------

// An entry of a folder: its name on the disk, and what it is itself (a link not followed).
struct TFound {
    std::string Name;
    struct stat Own;
};

std::optional<TFound> FindExactNameAt(int Folder, const std::string& Name) {
    TFound Found;
    if (fstatat(Folder, Name.c_str(), &Found.Own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    Found.Name = Name;
    return Found;
}

// The entry Name of an open folder: the exact name when it exists, else the first entry equal
// to it ignoring ASCII case. Wildcards in it are plain characters here.
std::optional<TFound> FindNameAt(int Folder, const std::string& Name) {
    TFound Found;
    if (fstatat(Folder, Name.c_str(), &Found.Own, AT_SYMLINK_NOFOLLOW) == 0) {
        Found.Name = Name;
        return Found;
    }
    if (errno != ENOENT) return std::nullopt;
    const TDirHandle Dir = ReadFolder(Folder);
    if (!Dir) return std::nullopt;
    while (const dirent* Entry = readdir(Dir.get())) {
        if (!SameText(Entry->d_name, Name)) continue;
        if (fstatat(Folder, Entry->d_name, &Found.Own, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt;
        Found.Name = Entry->d_name;
        return Found;
    }
    return std::nullopt;
}

// New entries may only be created in a folder whose owner may write.
bool IsWritableFolderFd(int Fd) {
    struct stat St;
    return fstat(Fd, &St) == 0 && S_ISDIR(St.st_mode) && (St.st_mode & S_IWUSR);
}

// Whether an open folder lies beneath (or is) the folder Top: its parents are climbed to the
// root. Only asked after a link was followed, so a plain walk down costs nothing.
bool LiesBeneath(int Folder, TFileId Top) {
    TFd Current(fcntl(Folder, F_DUPFD_CLOEXEC, 0));
    for (int Depth = 0; Current.Valid() && Depth < 4096; ++Depth) {
        const auto Id = IdOfFd(Current.Get());
        if (!Id) return false;
        if (*Id == Top) return true;
        TFd Parent = OpenFolderAt(Current.Get(), "..", false);
        if (!Parent.Valid()) return false;
        if (IdOfFd(Parent.Get()) == Id) return false; // the root is its own parent
        Current = std::move(Parent);
    }
    return false;
}

// ---- Entries -----------------------------------------------------------------------------

// Describes the entries of one enumeration in a single record, so that listing a large folder
// allocates nothing per entry. Entries of one folder often share their last-write second, and
// the conversion to local time is kept while it repeats.
class TEntryReader {
public:
    // Follows a symbolic link; a broken one is described by the link itself. Type is the
    // entry's type as readdir tells it, so that only an entry it cannot tell is asked whether
    // it is a link. Nothing when the entry cannot be read. The record stays valid until the
    // next call.
    const TSearchRec* Read(int DirFd, const char* Path, std::string_view Name, unsigned char Type) {
        struct stat St;
        if (fstatat(DirFd, Path, &St, 0) == 0) {
            struct stat Own;
            const bool Link =
                Type == DT_LNK ||
                (Type == DT_UNKNOWN && fstatat(DirFd, Path, &Own, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(Own.st_mode));
            return Describe(Name, St, false, Link);
        }
        if (fstatat(DirFd, Path, &St, AT_SYMLINK_NOFOLLOW) == 0)
            return Describe(Name, St, true, S_ISLNK(St.st_mode));
        return nullptr;
    }

private:
    const TSearchRec* Describe(std::string_view Name, const struct stat& St, bool Broken,
                               bool Link) {
        if (Name.find('\\') == std::string_view::npos)
            FRec.Name.assign(Name);
        else
            FRec.Name = WindowsName(Name);
        FRec.Attr = 0;
        FRec.Size = 0;
        FRec.Link = Link;
        if (!Broken && S_ISDIR(St.st_mode)) {
            FRec.Attr |= faDirectory;
        } else if (!Broken && S_ISREG(St.st_mode)) {
            FRec.Attr |= faArchive;
            FRec.Size = St.st_size;
        } else {
            FRec.Attr |= faSysFile;
        }
        if (!(St.st_mode & S_IWUSR)) FRec.Attr |= faReadOnly;
        if (!Name.empty() && Name[0] == '.' && Name != "." && Name != "..") FRec.Attr |= faHidden;
        const time_t Time = St.st_mtim.tv_sec;
        FRec.WriteTime = Time;
        if (!FLocalTimeOf || *FLocalTimeOf != Time) {
            FRec.LocalTime = std::tm{}; // what a time beyond the range of std::tm leaves
            localtime_r(&Time, &FRec.LocalTime);
            FLocalTimeOf = Time;
        }
        return &FRec;
    }

    TSearchRec FRec;
    std::optional<time_t> FLocalTimeOf; // the second FRec.LocalTime was converted from
};


struct TOpenRecord {
    const TFileStream* Stream;
    unsigned Access;
    unsigned Deny;
};

using TSharingTable = std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<TOpenRecord>>;

TSharingTable& SharingTable() {
    static TSharingTable Table;
    return Table;
}

bool SharingAllows(std::uint64_t Device, std::uint64_t Inode, unsigned Access, unsigned Deny) {
    const auto& Table = SharingTable();
    const auto Found = Table.find({Device, Inode});
    if (Found == Table.end()) return true;
    for (const TOpenRecord& Open : Found->second) {
        if ((Access & Open.Deny) || (Open.Access & Deny)) return false;
    }
    return true;
}

// A file an upload holds: it is neither deleted nor renamed under it, as Windows would have it.
bool HeldForWriting(TFileId Id) {
    const auto& Table = SharingTable();
    const auto Found = Table.find(Id);
    return Found != Table.end() &&
           std::any_of(Found->second.begin(), Found->second.end(),
                       [](const TOpenRecord& Open) { return Open.Access & AccessWrite; });
}

// ---- Protected files ---------------------------------------------------------------------

bool IsProtectedEntry(const TProtectedFiles* Protected, int Folder, const std::string& Name,
                      const struct stat* Own) {
    if (!Protected || Name.empty()) return false;
    if (Own && Protected->Files.contains(IdOf(*Own))) return true;
    const auto FolderId = IdOfFd(Folder);
    if (!FolderId) return true;
    return std::any_of(Protected->Names.begin(), Protected->Names.end(),
                       [&](const TProtectedFiles::TName& Entry) {
                           return Entry.Folder == *FolderId && BeginsWithText(Name, Entry.Name);
                       });
}

bool IsProtectedFolder(const TProtectedFiles* Protected, const struct stat& Own) {
    return Protected && Protected->Folders.contains(IdOf(Own));
}

// ---- Walking -----------------------------------------------------------------------------

// What a walk reached, and whether the place is to be used.
enum class TReach { Found, Missing, Refused };

// A folder reached by a walk.
struct TFolder {
    TFd Fd;
    std::string Host;      // as its names were found on the way (links not resolved); empty
                           // once a link's target replaced it
    bool Followed = false; // a link was followed on the way, so where it ended is to be checked
};

// Enters the folder Part of Folder, found as FindNameAt finds it; a link is followed. Refused
// for a link that leads nowhere, as for one that leads out.
TReach EnterFolder(TFolder& Folder, const std::string& Part) {
    const auto Found = FindNameAt(Folder.Fd.Get(), Part);
    if (!Found) return TReach::Missing;
    const bool Link = S_ISLNK(Found->Own.st_mode);
    TFd Next = OpenFolderAt(Folder.Fd.Get(), Found->Name.c_str(), Link);
    if (!Next.Valid()) return Link && errno != ENOTDIR ? TReach::Refused : TReach::Missing;
    Folder.Fd = std::move(Next);
    Folder.Followed = Folder.Followed || Link;
    if (!Folder.Host.empty()) Folder.Host = JoinHost(Folder.Host, Found->Name);
    return TReach::Found;
}

// Where a path leads: the folder that holds the entry, and the entry.
struct TPlace {
    TFolder Folder;
    std::string Name;  // as on the disk when it exists, else as given; empty: the folder itself
    std::string Given; // the last component as given
    bool Exists = false;
    struct stat Own{}; // the entry itself, when it exists
};

// Follows the link that Place names, hop by hop, to what it leads to. Refused when it leads
// nowhere (it dangles, or loops).
TReach FollowLink(TPlace& Place) {
    for (int Hops = 0; Hops < 40; ++Hops) {
        char Target[PATH_MAX];
        const ssize_t Length =
            readlinkat(Place.Folder.Fd.Get(), Place.Name.c_str(), Target, sizeof Target - 1);
        if (Length <= 0) return TReach::Refused;
        const std::string Text(Target, static_cast<std::size_t>(Length));
        const std::size_t Slash = Text.rfind('/');
        std::string Base = Slash == std::string::npos ? Text : Text.substr(Slash + 1);
        if (Slash != std::string::npos) {
            const std::string Dir = Slash == 0 ? "/" : Text.substr(0, Slash);
            TFd Next = OpenFolderAt(Dir[0] == '/' ? AT_FDCWD : Place.Folder.Fd.Get(), Dir.c_str(),
                                    true);
            if (!Next.Valid()) return TReach::Refused;
            Place.Folder.Fd = std::move(Next);
            Place.Folder.Host.clear();
            Place.Folder.Followed = true;
        }
        if (Base.empty() || Base == "." || Base == "..") {
            TFd Next = OpenFolderAt(Place.Folder.Fd.Get(), Base.empty() ? "." : Base.c_str(), true);
            if (!Next.Valid()) return TReach::Refused;
            Place.Folder.Fd = std::move(Next);
            Place.Folder.Host.clear();
            Place.Folder.Followed = true;
            Place.Name.clear();
            return fstat(Place.Folder.Fd.Get(), &Place.Own) == 0 ? TReach::Found : TReach::Refused;
        }
        if (fstatat(Place.Folder.Fd.Get(), Base.c_str(), &Place.Own, AT_SYMLINK_NOFOLLOW) != 0)
            return TReach::Refused;
        Place.Name = std::move(Base);
        if (!S_ISLNK(Place.Own.st_mode)) return TReach::Found;
    }
    return TReach::Refused;
}

} // namespace

// What a file system's operations keep to: its drive map, the home it is confined to, and the
// files no operation may touch.
struct TWinFsScope {
    const TDriveMap& Map;
    const std::string* Home; // none: the whole of every drive
    bool LinksMayLeadOut;
    const TProtectedFiles* Protected;

    static std::unique_ptr<TStream> NewStream(int Fd, std::pair<std::uint64_t, std::uint64_t> Id,
                                              unsigned Access, unsigned Deny) {
        return std::unique_ptr<TStream>(new TFileStream(Fd, Id.first, Id.second, Access, Deny));
    }

    static TWinFsScope Of(const TWinFileSystem& Files) {
        const auto& Confinement = Files.FConfinement;
        return {Files.FDriveMap, Confinement ? &Confinement->Home : nullptr,
                Confinement && Confinement->LinksMayLeadOut, Files.FProtected.get()};
    }
};

namespace {

// The folder a walk begins in: the drive's folder, or the home, in which case the path must
// lie inside the home by name. Skip: the components the start already stands for.
struct TStart {
    TFolder Folder;
    std::size_t Skip = 0;
    std::optional<TFileId> Home; // a home that links may not lead out of
    std::string HomeName;        // the home's own name on the disk
};

TReach Start(const TWinFsScope& Scope, const TWinPath& Path, TStart& Begin) {
    Begin.Folder.Fd = OpenFolderAt(AT_FDCWD, Path.Root.c_str(), true);
    Begin.Folder.Host = Path.Root;
    if (!Begin.Folder.Fd.Valid()) return TReach::Missing;
    if (!Scope.Home) return TReach::Found;
    const auto Home = ParsePath(Scope.Map, *Scope.Home);
    if (!Home || Home->Drive != Path.Drive || Path.Parts.size() < Home->Parts.size())
        return TReach::Refused;
    for (std::size_t I = 0; I < Home->Parts.size(); ++I)
        if (!SameText(Home->Parts[I], Path.Parts[I])) return TReach::Refused;
    // The home itself may be reached through links: it is what the administrator chose.
    for (std::size_t I = 0; I < Home->Parts.size(); ++I) {
        const std::string& Named = Path.Parts[I];
        // Names that differ only in case are one folder for the client, but may be two here:
        // one the client names exactly that is not the home's is another's.
        if (Named != Home->Parts[I]) {
            const auto Exact = FindNameAt(Begin.Folder.Fd.Get(), Named);
            const auto Own = FindNameAt(Begin.Folder.Fd.Get(), Home->Parts[I]);
            if (Exact && Exact->Name == Named && (!Own || Own->Name != Named))
                return TReach::Refused;
        }
        if (EnterFolder(Begin.Folder, Home->Parts[I]) != TReach::Found) return TReach::Missing;
    }
    Begin.Folder.Followed = false;
    Begin.Skip = Home->Parts.size();
    Begin.HomeName = Begin.Folder.Host.substr(Begin.Folder.Host.rfind('/') + 1);
    if (!Scope.LinksMayLeadOut) Begin.Home = IdOfFd(Begin.Folder.Fd.Get());
    return TReach::Found;
}

// A folder reached through a link must still lie beneath the home.
bool StaysBeneath(const TStart& Begin, const TFolder& Folder) {
    return !Begin.Home || !Folder.Followed || LiesBeneath(Folder.Fd.Get(), *Begin.Home);
}

// Walks the first Depth components of Path as folders. Missing: one of them is not there;
// Refused: the path does not lie inside the home, or a link on the way leads nowhere, or a
// walk that stops short has left the home.
TReach WalkFolders(const TWinFsScope& Scope, const TWinPath& Path, std::size_t Depth,
                   TStart& Begin, TFolder& Folder) {
    const TReach Started = Start(Scope, Path, Begin);
    if (Started != TReach::Found) return Started;
    Folder = std::move(Begin.Folder);
    for (std::size_t I = Begin.Skip; I < Depth; ++I) {
        const TReach Entered = EnterFolder(Folder, Path.Parts[I]);
        if (Entered == TReach::Refused) return TReach::Refused;
        if (Entered == TReach::Missing)
            return StaysBeneath(Begin, Folder) ? TReach::Missing : TReach::Refused;
    }
    // Where the walk ends is checked by the caller: a link further on may lead back inside.
    return TReach::Found;
}

// The last checks of a place: beneath the home, and none of the protected files.
TReach Checked(const TWinFsScope& Scope, const TStart& Begin, const TPlace& Place) {
    if (!StaysBeneath(Begin, Place.Folder)) return TReach::Refused;
    if (IsProtectedEntry(Scope.Protected, Place.Folder.Fd.Get(), Place.Name,
                         Place.Exists ? &Place.Own : nullptr))
        return TReach::Refused;
    return TReach::Found;
}

// How the last name of a path is looked for: as every name is (exactly, else ignoring case),
// or exactly only, for an entry about to be made: on a disk that tells case apart, a new name
// that differs from an existing one only in case is a new entry, and never replaces that one.
enum class TLastName { Found, Exact };

// Walks Path to the entry it names, which need not exist (Found with Exists false); Missing
// when a folder on the way is not there. FollowLast: a link the path ends in is followed to
// what it leads to. A path that is the home itself (or a drive's root) is the folder itself,
// with an empty name.
TReach Locate(const TWinFsScope& Scope, const TWinPath& Path, bool FollowLast, TPlace& Place,
              TStart& Begin, TLastName Last = TLastName::Found) {
    const std::size_t Count = Path.Parts.size();
    const std::size_t Depth = Count == 0 ? 0 : Count - 1;
    TReach Reach = WalkFolders(Scope, Path, Depth, Begin, Place.Folder);
    if (Reach != TReach::Found) return Reach;
    if (Count == Begin.Skip) {
        // The walk began at the entry itself: the home, or a drive's root.
        Place.Name.clear();
        Place.Given.clear();
        Place.Exists = fstat(Place.Folder.Fd.Get(), &Place.Own) == 0;
        return TReach::Found;
    }
    Place.Given = Path.Parts.back();
    const auto Found = Last == TLastName::Exact ? FindExactNameAt(Place.Folder.Fd.Get(), Place.Given)
                                                : FindNameAt(Place.Folder.Fd.Get(), Place.Given);
    Place.Exists = Found.has_value();
    Place.Name = Found ? Found->Name : Place.Given;
    if (Found) Place.Own = Found->Own;
    if (Found && FollowLast && S_ISLNK(Place.Own.st_mode)) {
        Reach = FollowLink(Place);
        if (Reach != TReach::Found) return Reach;
    }
    return Checked(Scope, Begin, Place);
}

TReach Locate(const TWinFsScope& Scope, const std::string& Path, bool FollowLast, TPlace& Place) {
    const auto Parsed = ParsePath(Scope.Map, Path);
    if (!Parsed) return TReach::Missing;
    TStart Begin;
    return Locate(Scope, *Parsed, FollowLast, Place, Begin);
}

// A place that names an existing entry of a folder (not a folder itself, not a pattern).
bool IsExistingEntry(TReach Reach, const TPlace& Place) {
    return Reach == TReach::Found && Place.Exists && !Place.Name.empty();
}

// Visit returns false to stop. Beneath a home, a link that leads out of it is passed over, as
// are the protected files.
void ForEachMatch(const TWinFsScope& Scope, const std::string& Pattern,
                  const std::function<bool(const TSearchRec&)>& Visit) {
    const auto Path = ParsePath(Scope.Map, Pattern);
    if (!Path || Path->EndsInSeparator) return;
    const std::string& Mask = Path->Parts.back();
    const std::size_t Depth = Path->Parts.size() - 1;
    TStart Begin;
    TFolder Folder;
    TEntryReader Reader;
    if (WalkFolders(Scope, *Path, Depth, Begin, Folder) != TReach::Found ||
        !StaysBeneath(Begin, Folder))
        return;
    if (Begin.Skip > Depth) {
        // The home itself, named as an entry of the folder above it, which is not to be read.
        if (const auto* Rec = Reader.Read(Folder.Fd.Get(), ".", Begin.HomeName, DT_DIR))
            Visit(*Rec);
        return;
    }
    const int FolderFd = Folder.Fd.Get();
    // Only a link needs its way checked, and only beneath a home.
    const auto Reachable = [&](const std::string& Name, const struct stat& Own) {
        if (IsProtectedEntry(Scope.Protected, FolderFd, Name, &Own)) return false;
        if (!Begin.Home || !S_ISLNK(Own.st_mode)) return true;
        TPlace Place;
        Place.Folder.Fd = TFd(fcntl(FolderFd, F_DUPFD_CLOEXEC, 0));
        Place.Name = Name;
        Place.Exists = true;
        return FollowLink(Place) == TReach::Found && Checked(Scope, Begin, Place) == TReach::Found;
    };

    // A name with wildcards in it that exists as it stands is that name, not a pattern.
    const bool Wildcards = HasWildcards(Mask);
    const auto Found = Wildcards ? FindExactNameAt(FolderFd, Mask) : FindNameAt(FolderFd, Mask);
    if (!Wildcards || Found) {
        if (!Found || !Reachable(Found->Name, Found->Own)) return;
        if (const auto* Rec = Reader.Read(FolderFd, Found->Name.c_str(), Found->Name, DT_UNKNOWN))
            Visit(*Rec);
        return;
    }

    const TDirHandle Dir = ReadFolder(FolderFd);
    if (!Dir) return;
    if (Depth > 0) {
        if (MatchesMaskView(".", Mask)) {
            const auto* Rec = Reader.Read(FolderFd, ".", ".", DT_DIR);
            if (Rec && !Visit(*Rec)) return;
        }
        if (MatchesMaskView("..", Mask)) {
            const auto* Rec = Reader.Read(FolderFd, "..", "..", DT_DIR);
            if (Rec && !Visit(*Rec)) return;
        }
    }
    // Both match every name; a listing of a whole folder need not test each.
    const bool MatchesAll = Mask == "*" || Mask == "*.*";
    // The names of protected files are looked for only in a folder that holds some.
    const auto FolderId = IdOfFd(FolderFd);
    const bool MayHoldProtected =
        Scope.Protected && FolderId &&
        std::any_of(Scope.Protected->Names.begin(), Scope.Protected->Names.end(),
                    [&](const TProtectedFiles::TName& Entry) { return Entry.Folder == *FolderId; });
    while (const dirent* Entry = readdir(Dir.get())) {
        const std::string_view Name = Entry->d_name;
        if (Name == "." || Name == "..") continue;
        if (!MatchesAll && !MatchesMaskView(Name, Mask)) continue;
        const bool MayBeLink = Entry->d_type == DT_LNK || Entry->d_type == DT_UNKNOWN;
        if (MayHoldProtected || (Begin.Home && MayBeLink)) {
            struct stat Own;
            if (fstatat(FolderFd, Entry->d_name, &Own, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!Reachable(Entry->d_name, Own)) continue;
        }
        const auto* Rec = Reader.Read(FolderFd, Entry->d_name, Name, Entry->d_type);
        if (Rec && !Visit(*Rec)) return;
    }
}

} // namespace

// ---- Drive map ---------------------------------------------------------------------------

void TDriveMap::Map(char Letter, const std::string& HostFolder) {
    const int Index = DriveIndex(Letter);
    if (Index >= 0) FFolders[static_cast<std::size_t>(Index)] = HostFolder;
}

std::optional<std::string> TDriveMap::HostFolder(char Letter) const {
    const int Index = DriveIndex(Letter);
    if (Index < 0) return std::nullopt;
    const auto& Folder = FFolders[static_cast<std::size_t>(Index)];
    if (Folder) return Folder;
    if (Index == 'C' - 'A') return std::string("/");
    return std::nullopt;
}

namespace {

// The path itself, and the same path with every symbolic link resolved when that differs.
std::vector<std::string> Spellings(const std::string& HostPath) {
    std::vector<std::string> Result{HostPath};
    char Resolved[PATH_MAX];
    if (realpath(HostPath.c_str(), Resolved) && HostPath != Resolved) Result.push_back(Resolved);
    return Result;
}

std::string WithoutTrailingSlashes(std::string Path) {
    while (Path.size() > 1 && Path.back() == '/')
        Path.pop_back();
    return Path;
}

} // namespace

std::vector<std::string> TDriveMap::DrivePathsOf(const std::string& Folder) const {
    std::vector<std::string> Result;
    for (char Letter = 'A'; Letter <= 'Z'; ++Letter) {
        const auto Root = HostFolder(Letter);
        if (!Root) continue;
        for (const std::string& RootSpelling : Spellings(*Root)) {
            const std::string R = WithoutTrailingSlashes(RootSpelling);
            for (const std::string& FolderSpelling : Spellings(Folder)) {
                const std::string F = WithoutTrailingSlashes(FolderSpelling);
                std::string Rest;
                if (R == "/" && !F.empty() && F[0] == '/')
                    Rest = F.substr(1);
                else if (F == R)
                    Rest.clear();
                else if (F.compare(0, R.size(), R) == 0 && F.size() > R.size() &&
                         F[R.size()] == '/')
                    Rest = F.substr(R.size() + 1);
                else
                    continue;
                // A host name holding a backslash cannot be named by a drive path.
                if (Rest.find('\\') != std::string::npos) continue;
                std::string Path = std::string(1, Letter) + ":\\";
                for (char C : Rest)
                    Path += C == '/' ? '\\' : C;
                if (!Rest.empty()) Path += '\\';
                if (std::find(Result.begin(), Result.end(), Path) == Result.end())
                    Result.push_back(Path);
            }
        }
    }
    return Result;
}

// ---- File system -------------------------------------------------------------------------

bool TWinFileSystem::Reaches(const std::string& Path) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed) return true;
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    TStart Begin;
    TPlace Place;
    if (!Parsed->Parts.empty() && HasWildcards(Parsed->Parts.back())) {
        // A pattern reaches what the folder it is matched in reaches.
        const TReach Walked =
            WalkFolders(Scope, *Parsed, Parsed->Parts.size() - 1, Begin, Place.Folder);
        return Walked == TReach::Missing ||
               (Walked == TReach::Found && StaysBeneath(Begin, Place.Folder));
    }
    return Locate(Scope, *Parsed, true, Place, Begin) != TReach::Refused;
}

void TWinFileSystem::ProtectHostFiles(const std::vector<std::string>& HostPaths) {
    auto Protected = std::make_shared<TProtectedFiles>();
    for (const std::string& HostPath : HostPaths) {
        const std::size_t Slash = HostPath.rfind('/');
        if (Slash == std::string::npos || Slash + 1 == HostPath.size()) continue;
        const std::string FolderPath = Slash == 0 ? "/" : HostPath.substr(0, Slash);
        TFd Folder = OpenFolderAt(AT_FDCWD, FolderPath.c_str(), true);
        const auto FolderId = Folder.Valid() ? IdOfFd(Folder.Get()) : std::nullopt;
        if (!FolderId) continue;
        Protected->Names.push_back({*FolderId, HostPath.substr(Slash + 1)});
        struct stat Own;
        if (fstatat(Folder.Get(), HostPath.c_str() + Slash + 1, &Own, 0) == 0)
            Protected->Files.insert(IdOf(Own));
        // Moving a folder above it would let a new file take its place.
        for (int Depth = 0; Folder.Valid() && Depth < 4096; ++Depth) {
            const auto Id = IdOfFd(Folder.Get());
            if (!Id || !Protected->Folders.insert(*Id).second) break;
            Folder = OpenFolderAt(Folder.Get(), "..", false);
        }
    }
    FProtected = std::move(Protected);
}

std::optional<std::string> TWinFileSystem::HostPath(const std::string& WinPath) const {
    TPlace Place;
    if (Locate(TWinFsScope::Of(*this), WinPath, false, Place) != TReach::Found) return std::nullopt;
    if (Place.Name.empty()) return Place.Folder.Host;
    return JoinHost(Place.Folder.Host, Place.Name);
}

std::optional<std::string> TWinFileSystem::ResolvedHostPath(const std::string& WinPath) const {
    const auto Path = ParsePath(FDriveMap, WinPath);
    if (!Path) return std::nullopt;
    // A pattern names no entry: the folder it is matched in is what it reaches.
    std::string Existing = Path->Root;
    std::size_t Found = 0;
    for (; Found < Path->Parts.size() && !HasWildcards(Path->Parts[Found]); ++Found) {
        TFd Folder = OpenFolderAt(AT_FDCWD, Existing.c_str(), true);
        const auto Name =
            Folder.Valid() ? FindNameAt(Folder.Get(), Path->Parts[Found]) : std::nullopt;
        if (!Name) break;
        Existing = JoinHost(Existing, Name->Name);
    }
    char Resolved[PATH_MAX];
    if (!realpath(Existing.c_str(), Resolved)) return std::nullopt;
    std::string Result = Resolved;
    for (std::size_t I = Found; I < Path->Parts.size(); ++I)
        Result = JoinHost(Result, Path->Parts[I]);
    return Result;
}

bool TWinFileSystem::FileExists(const std::string& Path) const {
    bool Result = false;
    ForEachMatch(TWinFsScope::Of(*this), Path, [&](const TSearchRec& Rec) {
        Result = !(Rec.Attr & faDirectory);
        return false;
    });
    return Result;
}

bool TWinFileSystem::DirectoryExists(const std::string& Path) const {
    TPlace Place;
    if (Locate(TWinFsScope::Of(*this), Path, true, Place) != TReach::Found) return false;
    if (Place.Name.empty()) return true;
    struct stat St;
    return Place.Exists && fstatat(Place.Folder.Fd.Get(), Place.Name.c_str(), &St, 0) == 0 &&
           S_ISDIR(St.st_mode);
}

bool TWinFileSystem::DeleteFile(const std::string& Path) const {
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed || Parsed->EndsInSeparator) return false;
    TPlace Place;
    TStart Begin;
    if (!IsExistingEntry(Locate(Scope, *Parsed, false, Place, Begin), Place)) return false;
    const int Folder = Place.Folder.Fd.Get();
    struct stat St;
    if (fstatat(Folder, Place.Name.c_str(), &St, 0) == 0) {
        if (S_ISDIR(St.st_mode) || !(St.st_mode & S_IWUSR) || HeldForWriting(IdOf(St)))
            return false;
    }
    return unlinkat(Folder, Place.Name.c_str(), 0) == 0;
}

bool TWinFileSystem::RenameFile(const std::string& OldPath, const std::string& NewPath) const {
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    const auto OldParsed = ParsePath(FDriveMap, OldPath);
    const auto NewParsed = ParsePath(FDriveMap, NewPath);
    if (!OldParsed || !NewParsed || OldParsed->EndsInSeparator || NewParsed->EndsInSeparator)
        return false;
    TPlace From, To;
    TStart FromBegin, ToBegin;
    if (!IsExistingEntry(Locate(Scope, *OldParsed, false, From, FromBegin), From)) return false;
    if (Locate(Scope, *NewParsed, false, To, ToBegin, TLastName::Exact) != TReach::Found ||
        To.Name.empty() || To.Given.size() > MaxNameLength ||
        !IsWritableFolderFd(To.Folder.Fd.Get()))
        return false;
    if (IsProtectedFolder(Scope.Protected, From.Own)) return false;
    struct stat Target;
    if (fstatat(From.Folder.Fd.Get(), From.Name.c_str(), &Target, 0) == 0 &&
        S_ISREG(Target.st_mode) && HeldForWriting(IdOf(Target)))
        return false;
    if (To.Exists) {
        // Only the old entry itself may be found under the new name: a change of letter case.
        if (IdOfFd(From.Folder.Fd.Get()) != IdOfFd(To.Folder.Fd.Get()) || From.Name != To.Name)
            return false;
        if (To.Given == From.Name) return true;
    }
    const int FromFd = From.Folder.Fd.Get();
    const int ToFd = To.Folder.Fd.Get();
    if (renameat2(FromFd, From.Name.c_str(), ToFd, To.Given.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // A file system without no-replace renames: check, then rename.
    struct stat St;
    if (fstatat(ToFd, To.Given.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return renameat(FromFd, From.Name.c_str(), ToFd, To.Given.c_str()) == 0;
}

bool TWinFileSystem::CreateDir(const std::string& Path) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed) return false;
    TPlace Place;
    TStart Begin;
    if (Locate(TWinFsScope::Of(*this), *Parsed, false, Place, Begin, TLastName::Exact) !=
            TReach::Found ||
        Place.Exists || Place.Name.empty() || Place.Given.size() > MaxNameLength ||
        !IsWritableFolderFd(Place.Folder.Fd.Get()))
        return false;
    return mkdirat(Place.Folder.Fd.Get(), Place.Given.c_str(), 0777) == 0;
}

bool TWinFileSystem::RemoveDir(const std::string& Path) const {
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    TPlace Place;
    if (!IsExistingEntry(Locate(Scope, Path, false, Place), Place) ||
        IsProtectedFolder(Scope.Protected, Place.Own))
        return false;
    return unlinkat(Place.Folder.Fd.Get(), Place.Name.c_str(), AT_REMOVEDIR) == 0;
}

std::optional<TSearchRec> TWinFileSystem::EntryOf(const std::string& Path) const {
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed) return std::nullopt;
    TPlace Place;
    TStart Begin;
    if (Locate(Scope, *Parsed, false, Place, Begin) != TReach::Found || !Place.Exists)
        return std::nullopt;
    TEntryReader Reader;
    const TSearchRec* Entry = nullptr;
    if (Place.Name.empty()) {
        // The home, or a drive's root, which has no name.
        const std::string Name = Parsed->Parts.empty() ? std::string() : Begin.HomeName;
        Entry = Reader.Read(Place.Folder.Fd.Get(), ".", Name, DT_DIR);
    } else {
        if (S_ISLNK(Place.Own.st_mode)) {
            // Described as what it leads to, which must be reachable.
            TPlace Target;
            if (Locate(Scope, *Parsed, true, Target, Begin) != TReach::Found) return std::nullopt;
        }
        Entry = Reader.Read(Place.Folder.Fd.Get(), Place.Name.c_str(), Place.Name, DT_UNKNOWN);
    }
    if (!Entry || (Parsed->EndsInSeparator && !(Entry->Attr & faDirectory))) return std::nullopt;
    return *Entry;
}

bool TWinFileSystem::SetWriteTime(const std::string& Path, std::time_t Time) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed || Parsed->EndsInSeparator || HasWildcards(Parsed->Parts.back())) return false;
    TPlace Place;
    TStart Begin;
    if (!IsExistingEntry(Locate(TWinFsScope::Of(*this), *Parsed, true, Place, Begin), Place))
        return false;
    // Regular files only, and not one that may not be written (as on Windows).
    if (!S_ISREG(Place.Own.st_mode) || !(Place.Own.st_mode & S_IWUSR)) return false;
    const timespec Times[2] = {{0, UTIME_OMIT}, {Time, 0}};
    return utimensat(Place.Folder.Fd.Get(), Place.Name.c_str(), Times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TWinFileSystem::SetPermissions(const std::string& Path, unsigned Mode) const {
    if (Mode > 0777) return false;
    TPlace Place;
    if (!IsExistingEntry(Locate(TWinFsScope::Of(*this), Path, true, Place), Place) ||
        !(S_ISREG(Place.Own.st_mode) || S_ISDIR(Place.Own.st_mode)))
        return false;
    // Not through a link put in its place meanwhile.
    return fchmodat(Place.Folder.Fd.Get(), Place.Name.c_str(), Mode, AT_SYMLINK_NOFOLLOW) == 0;
}

std::int64_t TWinFileSystem::FileSizeOf(const std::string& Path) const {
    std::int64_t Result = -1;
    ForEachMatch(TWinFsScope::Of(*this), Path, [&](const TSearchRec& Rec) {
        if (Rec.Attr & faDirectory) return true;
        Result = Rec.Size;
        return false;
    });
    return Result;
}

bool TWinFileSystem::EntryMatches(const std::string& Path) const {
    bool Result = false;
    ForEachMatch(TWinFsScope::Of(*this), Path, [&](const TSearchRec& Rec) {
        Result = !(Rec.Attr & (faHidden | faSysFile));
        return !Result;
    });
    return Result;
}

void TWinFileSystem::Enumerate(const std::string& Pattern,
                               const std::function<void(const TSearchRec&)>& Visit) const {
    ForEachMatch(TWinFsScope::Of(*this), Pattern, [&](const TSearchRec& Rec) {
        Visit(Rec);
        return true;
    });
}

namespace {

// The flags of an open for the access of a stream mode.
int OpenFlags(unsigned Access) {
    if (Access == AccessRead) return O_RDONLY;
    if (Access == AccessWrite) return O_WRONLY;
    return O_RDWR;
}

// Opens the entry of a located place. RefuseExisting: an entry found there now is not taken
// (it was not there when the place was found).
std::unique_ptr<TStream> OpenPlace(const TWinFsScope& Scope, TPlace& Place, std::uint16_t Mode,
                                   bool CheckOnly, const std::string& Path, bool RefuseExisting) {
    const bool Create = (Mode & fmCreate) == fmCreate;
    unsigned Access = 0, Deny = 0;
    if (!DecodeMode(Mode, Access, Deny) || Place.Name.empty()) RaiseOpenError(Create, Path);
    int Flags = OpenFlags(Access);
    const int Folder = Place.Folder.Fd.Get();
    const bool Existed = Place.Exists;
    if (Existed && RefuseExisting) RaiseOpenError(Create, Path);
    struct stat St;
    if (Existed) {
        // Checked before opening, so that no device or FIFO is ever opened.
        if (!S_ISREG(Place.Own.st_mode)) RaiseOpenError(Create, Path);
    } else if (!Create || !IsWritableFolderFd(Folder)) {
        RaiseOpenError(Create, Path);
    } else if (CheckOnly) {
        return nullptr; // it can be created
    }

    // O_NONBLOCK: an entry swapped for a FIFO in the meantime must not block the open; and
    // O_NOFOLLOW: nor one swapped for a link.
    Flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | (Existed ? 0 : O_CREAT | O_EXCL);
    const std::string& Name = Existed ? Place.Name : Place.Given;
    TFd Fd(openat(Folder, Name.c_str(), Flags, 0666));
    if (!Fd.Valid() || fstat(Fd.Get(), &St) != 0 || !S_ISREG(St.st_mode))
        RaiseOpenError(Create, Path);
    if (Scope.Protected && Scope.Protected->Files.contains(IdOf(St))) RaiseOpenError(Create, Path);
    if (Existed && (Access & AccessWrite) && !(St.st_mode & S_IWUSR)) RaiseOpenError(Create, Path);
    const TFileId Id = IdOf(St);
    if (!SharingAllows(Id.first, Id.second, Access, Deny)) RaiseOpenError(Create, Path);
    if (CheckOnly) return nullptr; // the descriptor closes, nothing was changed
    if (Create && Existed && ftruncate(Fd.Get(), 0) != 0) RaiseOpenError(Create, Path);
    fcntl(Fd.Get(), F_SETFL, fcntl(Fd.Get(), F_GETFL) & ~O_NONBLOCK);
    return TWinFsScope::NewStream(Fd.Release(), Id, Access, Deny);
}

} // namespace

namespace {

std::unique_ptr<TStream> OpenPath(const TWinFsScope& Scope, const std::string& Path,
                                  std::uint16_t Mode, bool CheckOnly) {
    const bool Create = (Mode & fmCreate) == fmCreate;
    const auto Parsed = ParsePath(Scope.Map, Path);
    if (!Parsed || Parsed->EndsInSeparator) RaiseOpenError(Create, Path);
    TPlace Place;
    TStart Begin;
    if (Locate(Scope, *Parsed, true, Place, Begin) != TReach::Found) RaiseOpenError(Create, Path);
    return OpenPlace(Scope, Place, Mode, CheckOnly, Path, false);
}

} // namespace

std::unique_ptr<TStream> TWinFileSystem::OpenFile(const std::string& Path,
                                                  std::uint16_t Mode) const {
    return OpenPath(TWinFsScope::Of(*this), Path, Mode, false);
}

void TWinFileSystem::CheckOpenFile(const std::string& Path, std::uint16_t Mode) const {
    OpenPath(TWinFsScope::Of(*this), Path, Mode, true);
}

std::unique_ptr<TFileTarget> TWinFileSystem::FileTarget(const std::string& Path) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed || Parsed->EndsInSeparator) RaiseOpenError(true, Path);
    TPlace Place;
    TStart Begin;
    if (Locate(TWinFsScope::Of(*this), *Parsed, true, Place, Begin, TLastName::Exact) !=
            TReach::Found ||
        Place.Name.empty() || Place.Given.size() > MaxNameLength)
        RaiseOpenError(true, Path);
    const std::int64_t Size =
        !Place.Exists ? -1 : S_ISREG(Place.Own.st_mode) ? Place.Own.st_size : 0;
    return std::unique_ptr<TFileTarget>(new TFileTarget(
        *this, Place.Folder.Fd.Release(), Place.Exists ? Place.Name : Place.Given, Path, Size));
}

// ---- Upload target -----------------------------------------------------------------------

TFileTarget::~TFileTarget() {
    close(FFolder);
}

std::unique_ptr<TStream> TFileTarget::Open(std::uint16_t Mode, bool CheckOnly) const {
    const bool Create = (Mode & fmCreate) == fmCreate;
    const TWinFsScope Scope = TWinFsScope::Of(FFiles);
    // The entry is looked for again in the folder held, not by its path.
    TPlace Place;
    Place.Folder.Fd = TFd(fcntl(FFolder, F_DUPFD_CLOEXEC, 0));
    Place.Folder.Host.clear();
    Place.Given = FName;
    Place.Name = FName;
    Place.Exists = fstatat(FFolder, FName.c_str(), &Place.Own, AT_SYMLINK_NOFOLLOW) == 0;
    if (!Place.Folder.Fd.Valid()) RaiseOpenError(Create, FPath);
    // A link put in its place since is nothing this upload was allowed to write.
    if (Place.Exists && S_ISLNK(Place.Own.st_mode)) RaiseOpenError(Create, FPath);
    return OpenPlace(Scope, Place, Mode, CheckOnly, FPath, !Existed());
}

// ---- File stream -------------------------------------------------------------------------

TFileStream::TFileStream(int Handle, std::uint64_t Device, std::uint64_t Inode, unsigned Access,
                         unsigned Deny)
    : FHandle(Handle), FDevice(Device), FInode(Inode) {
    SharingTable()[{Device, Inode}].push_back({this, Access, Deny});
}

TFileStream::~TFileStream() {
    auto& Table = SharingTable();
    const auto Found = Table.find({FDevice, FInode});
    if (Found != Table.end()) {
        std::erase_if(Found->second,
                      [this](const TOpenRecord& Open) { return Open.Stream == this; });
        if (Found->second.empty()) Table.erase(Found);
    }
    close(FHandle);
}

void TFileStream::AdviseSequential() {
    posix_fadvise(FHandle, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::int64_t TFileStream::Read(void* Buffer, std::int64_t Count) {
    auto* Bytes = static_cast<char*>(Buffer);
    std::int64_t Done = 0;
    while (Done < Count) {
        const auto Chunk =
            static_cast<std::size_t>(std::min<std::int64_t>(Count - Done, SSIZE_MAX));
        const ssize_t Got = read(FHandle, Bytes + Done, Chunk);
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) {
            if (Done > 0) break;
            throw EInOutError("Stream-Read-Fehler");
        }
        if (Got == 0) break;
        Done += Got;
    }
    return Done;
}

std::int64_t TFileStream::Write(const void* Buffer, std::int64_t Count) {
    const auto* Bytes = static_cast<const char*>(Buffer);
    std::int64_t Done = 0;
    while (Done < Count) {
        const auto Chunk =
            static_cast<std::size_t>(std::min<std::int64_t>(Count - Done, SSIZE_MAX));
        const ssize_t Put = write(FHandle, Bytes + Done, Chunk);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) break;
        Done += Put;
    }
    return Done;
}

std::int64_t TFileStream::Remaining() const {
    struct stat Info {};
    const off_t At = lseek(FHandle, 0, SEEK_CUR);
    if (At < 0 || fstat(FHandle, &Info) != 0) throw EInOutError(std::strerror(errno));
    return std::max<std::int64_t>(0, Info.st_size - At);
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    const int Whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t Result = lseek(FHandle, static_cast<off_t>(Offset), Whence);
    if (Result < 0) throw EInOutError(std::strerror(errno));
    return Result;
}

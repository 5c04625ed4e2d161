// The file system with Windows semantics over POSIX host folders.
#include "platform/win_fs.h"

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
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Gives 0 to 25 in either letter case, such as 2 for 'c' and 'C'. Callers must test for the
// negative result before they index with it.
int DriveIndex(char Letter) {
    if (Letter >= 'a' && Letter <= 'z') return Letter - 'a';
    if (Letter >= 'A' && Letter <= 'Z') return Letter - 'A';
    return -1;
}

// ---- Paths -------------------------------------------------------------------------------

// A Windows path after textual normalisation: the drive's host folder and the components.
struct TWinPath {
    std::string Root;
    // Holds no empty component, no "." and no ".."; wildcards may still be in it and are refused
    // or matched later.
    std::vector<std::string> Parts;
    bool EndsInSeparator = false; // "C:\a\" or the drive root
};

// A component with '*' or '?' is a pattern here, never a name: ResolveParts and ResolveTarget
// refuse it, so a host entry whose name holds one of them cannot be addressed by name.
bool HasWildcards(const std::string& Name) {
    return Name.find_first_of("*?") != std::string::npos;
}

std::string JoinHost(const std::string& Folder, const std::string& Name) {
    // Keeps the root from doubling its slash: "/" and "etc" give "/etc".
    if (!Folder.empty() && Folder.back() == '/') return Folder + Name;
    return Folder + '/' + Name;
}

// Slashes count as separators, as on Windows, so they cannot smuggle ".." past the
// normalisation.
std::optional<TWinPath> ParsePath(const TDriveMap& Map, const std::string& Path) {
    // An embedded zero byte would cut the path short in the system calls, so they would act on
    // another name than the one checked here.
    if (Path.size() < 2 || Path[1] != ':' || Path.find('\0') != std::string::npos)
        return std::nullopt;
    auto Root = Map.HostFolder(Path[0]);
    if (!Root) return std::nullopt;
    TWinPath Result;
    Result.Root = std::move(*Root);
    // The scan starts right behind the colon, so "C:a" means the same as "C:\a": there is no
    // current folder per drive.
    std::size_t Start = 2;
    while (Start < Path.size()) {
        std::size_t End = Path.find_first_of("\\/", Start);
        if (End == std::string::npos) End = Path.size();
        std::string Part = Path.substr(Start, End - Start);
        if (Part == "..") {
            // At the drive's root ".." has no effect, so a path cannot climb above the mapped
            // folder by text: "C:\a\..\..\b" pushes a, pops it, ignores the second "..", and
            // leaves just b.
            if (!Result.Parts.empty()) Result.Parts.pop_back();
        } else if (!Part.empty() && Part != ".") {
            Result.Parts.push_back(std::move(Part));
        }
        Start = End + 1;
    }
    const char Last = Path.back();
    // Also true when no component is left. Callers that refuse EndsInSeparator may therefore use
    // Parts.back() without a test of their own.
    Result.EndsInSeparator = Result.Parts.empty() || Last == '\\' || Last == '/';
    return Result;
}

struct TDirCloser {
    void operator()(DIR* Dir) const { closedir(Dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

// The name of the entry Name in a host folder: the exact name when it exists, else the first
// entry equal to it ignoring ASCII case.
std::optional<std::string> FindName(const std::string& Folder, const std::string& Name) {
    struct stat St;
    // The exact name costs one call and wins when names differing only in case stand side by side.
    // lstat does not follow links, so a broken link counts as existing.
    if (lstat(JoinHost(Folder, Name).c_str(), &St) == 0) return Name;
    // Only a missing name is worth a search. Other errors, such as a denied folder or a file in
    // the place of a folder, end the lookup.
    if (errno != ENOENT) return std::nullopt;
    TDirHandle Dir(opendir(Folder.c_str()));
    if (!Dir) return std::nullopt;
    while (const dirent* Entry = readdir(Dir.get())) {
        // When several entries differ from Name only in case, the first one readdir returns is
        // taken, and that order is up to the file system.
        if (SameText(Entry->d_name, Name)) return std::string(Entry->d_name);
    }
    return std::nullopt;
}

// The host path of the first Count components, each of which must exist.
std::optional<std::string> ResolveParts(const TWinPath& Path, std::size_t Count) {
    // Builds the path step by step, looking each component up in the folder found so far: with
    // root "/srv" and a folder Docs there, "docs" leads to "/srv/Docs". Count must not exceed the
    // number of parts; with 0 the root comes back without a check that it exists. The last
    // component may be a file.
    std::string Host = Path.Root;
    for (std::size_t I = 0; I < Count; ++I) {
        if (HasWildcards(Path.Parts[I])) return std::nullopt;
        auto Name = FindName(Host, Path.Parts[I]);
        if (!Name) return std::nullopt;
        Host = JoinHost(Host, *Name);
    }
    return Host;
}

bool IsFolder(const std::string& Host) {
    struct stat St;
    // Follows links, so a link to a folder is a folder.
    return stat(Host.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// New entries may only be created in a folder whose owner may write.
bool IsWritableFolder(const std::string& Host) {
    struct stat St;
    // The owner's write bit plays the part of the read-only attribute. It does not tell whether
    // this process may write; that shows in the system call that follows.
    return stat(Host.c_str(), &St) == 0 && S_ISDIR(St.st_mode) && (St.st_mode & S_IWUSR);
}

// The entry named by the last component of a path: its folder and its name on disk when it
// exists, else the name as given.
struct TTarget {
    std::string Folder;
    std::string Name;
    // The requested spelling. RenameFile compares it with Name to see a change of letter case, and
    // new entries are created under it.
    std::string Given;
    bool Exists = false;

    std::string Host() const { return JoinHost(Folder, Name); }
};

std::optional<TTarget> ResolveTarget(const TWinPath& Path) {
    // Tested first, since back() and the size less one below need at least one component. A bare
    // drive root is thus no target.
    if (Path.Parts.empty() || HasWildcards(Path.Parts.back())) return std::nullopt;
    auto Folder = ResolveParts(Path, Path.Parts.size() - 1);
    // The containing folder must exist, while the entry itself may be missing; callers learn that
    // from Exists.
    if (!Folder || !IsFolder(*Folder)) return std::nullopt;
    TTarget Result;
    Result.Folder = std::move(*Folder);
    Result.Given = Path.Parts.back();
    auto Found = FindName(Result.Folder, Result.Given);
    Result.Exists = Found.has_value();
    Result.Name = Found ? std::move(*Found) : Result.Given;
    return Result;
}

// ---- Masks -------------------------------------------------------------------------------

// Names are UTF-8: '?' stands for one character, not for one byte of it.
std::size_t NextChar(std::string_view Text, std::size_t Index) {
    // Steps over one character by skipping continuation bytes, whose top bits are 10. For a
    // two-byte letter such as C3 A4 at index 0 the result is 2. It moves at least one byte, so
    // loops built on it end.
    ++Index;
    while (Index < Text.size() && (static_cast<unsigned char>(Text[Index]) & 0xC0) == 0x80)
        ++Index;
    return Index;
}

char FoldAscii(char C) {
    // Bytes above 0x7F stay as they are, so accented letters match only in the same case.
    return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

bool MatchesPlain(std::string_view Name, std::string_view Mask) {
    // Walks both strings once and remembers only the last '*'. Name "abcbd" against "a*bd": the
    // star first takes nothing and b fits, but c is not d; the star then takes b, next c, and "bd"
    // fits the rest. Earlier stars need no second try, because the shortest match for them leaves
    // the most for what follows.
    std::size_t N = 0, M = 0;
    std::size_t StarMask = std::string_view::npos, StarName = 0;
    while (N < Name.size()) {
        // Tested before the literal comparison, so a '*' in the mask is a wildcard even when the
        // name has a '*' at that place.
        if (M < Mask.size() && Mask[M] == '*') {
            StarMask = M++;
            StarName = N;
        } else if (M < Mask.size() && Mask[M] == '?') {
            N = NextChar(Name, N);
            ++M;
        } else if (M < Mask.size() && FoldAscii(Mask[M]) == FoldAscii(Name[N])) {
            ++N;
            ++M;
        } else if (StarMask != std::string_view::npos) {
            // Let the last '*' take one more character and try again from there.
            M = StarMask + 1;
            StarName = NextChar(Name, StarName);
            N = StarName;
        } else {
            return false;
        }
    }
    // The name is used up; stars left in the mask stand for nothing, and anything else there means
    // no match.
    while (M < Mask.size() && Mask[M] == '*')
        ++M;
    return M == Mask.size();
}

bool MatchesMaskView(std::string_view Name, std::string_view Mask) {
    // A trailing ".*" also fits names without an extension, as on Windows: "readme.*" is tried
    // again as "readme" and matches the file readme.
    return MatchesPlain(Name, Mask) ||
           (Mask.ends_with(".*") && MatchesPlain(Name, Mask.substr(0, Mask.size() - 2)));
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
            // Some file systems leave the type unknown in readdir; only then is the second,
            // unfollowed call made.
            const bool Link =
                Type == DT_LNK ||
                (Type == DT_UNKNOWN && fstatat(DirFd, Path, &Own, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISLNK(Own.st_mode));
            return Describe(Name, St, false, Link);
        }
        // Reached when the target cannot be read, for a dangling link above all.
        if (fstatat(DirFd, Path, &St, AT_SYMLINK_NOFOLLOW) == 0)
            return Describe(Name, St, true, S_ISLNK(St.st_mode));
        return nullptr;
    }

private:
    const TSearchRec* Describe(std::string_view Name, const struct stat& St, bool Broken,
                               bool Link) {
        // assign reuses the string's storage. The record still holds the previous entry, so every
        // field must be set anew here.
        FRec.Name.assign(Name);
        FRec.Attr = 0;
        FRec.Size = 0;
        FRec.Link = Link;
        if (!Broken && S_ISDIR(St.st_mode)) {
            FRec.Attr |= faDirectory;
        } else if (!Broken && S_ISREG(St.st_mode)) {
            FRec.Attr |= faArchive;
            FRec.Size = St.st_size;
        } else {
            // Devices, pipes, sockets and broken links get the system attribute and keep size 0,
            // which lets callers leave them out.
            FRec.Attr |= faSysFile;
        }
        if (!(St.st_mode & S_IWUSR)) FRec.Attr |= faReadOnly;
        // A leading dot is the host's way to hide a name; "." and ".." are folder references and
        // stay visible.
        if (!Name.empty() && Name[0] == '.' && Name != "." && Name != "..") FRec.Attr |= faHidden;
        const time_t Time = St.st_mtim.tv_sec;
        FRec.WriteTime = Time;
        // Entries written in the same second reuse the fields already converted, which spares a
        // call per entry in a folder filled at one go.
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

// Visit returns false to stop.
void ForEachMatch(const TDriveMap& Map, const std::string& Pattern,
                  const std::function<bool(const TSearchRec&)>& Visit) {
    // A plain name leads to at most one visit, a mask to one for each match in that folder. A bad
    // path, a missing folder or an unreadable entry is passed over in silence, so callers see no
    // difference between an error and no match.
    const auto Path = ParsePath(Map, Pattern);
    if (!Path || Path->EndsInSeparator) return;
    const std::string& Mask = Path->Parts.back();
    const std::size_t Depth = Path->Parts.size() - 1;
    // Wildcards are refused in this part, so only the last component can be a mask.
    const auto Folder = ResolveParts(*Path, Depth);
    if (!Folder) return;
    TEntryReader Reader;

    if (!HasWildcards(Mask)) {
        const auto Name = FindName(*Folder, Mask);
        if (!Name) return;
        if (const auto* Rec =
                Reader.Read(AT_FDCWD, JoinHost(*Folder, *Name).c_str(), *Name, DT_UNKNOWN))
            Visit(*Rec);
        return;
    }

    TDirHandle Dir(opendir(Folder->c_str()));
    if (!Dir) return;
    // A drive's root has no "." and "..", as on Windows; every deeper folder shows them first if
    // the mask fits.
    if (Depth > 0) {
        if (MatchesMaskView(".", Mask)) {
            const auto* Rec = Reader.Read(AT_FDCWD, Folder->c_str(), ".", DT_DIR);
            if (Rec && !Visit(*Rec)) return;
        }
        if (MatchesMaskView("..", Mask)) {
            // The parent is taken from the components of the path, not from the host's "..", which
            // would lead elsewhere when the folder is a symbolic link.
            const auto Parent = ResolveParts(*Path, Depth - 1);
            const auto* Rec =
                Parent ? Reader.Read(AT_FDCWD, Parent->c_str(), "..", DT_DIR) : nullptr;
            if (Rec && !Visit(*Rec)) return;
        }
    }
    // Both match every name; a listing of a whole folder need not test each.
    const bool MatchesAll = Mask == "*" || Mask == "*.*";
    // The descriptor belongs to Dir and must not be closed here. Reading entries relative to it
    // saves building a full path for each.
    const int DirFd = dirfd(Dir.get());
    while (const dirent* Entry = readdir(Dir.get())) {
        const std::string_view Name = Entry->d_name;
        // The dot entries were dealt with above. A name with a backslash would be split when used
        // in a drive path, so it is not shown.
        if (Name == "." || Name == ".." || Name.find('\\') != std::string_view::npos) continue;
        if (!MatchesAll && !MatchesMaskView(Name, Mask)) continue;
        const auto* Rec = Reader.Read(DirFd, Entry->d_name, Name, Entry->d_type);
        if (Rec && !Visit(*Rec)) return;
    }
}

// ---- Sharing -----------------------------------------------------------------------------

constexpr unsigned AccessRead = 1;
constexpr unsigned AccessWrite = 2;

// One open stream on a file. Access and Deny use the same two bits, so a conflict is a plain
// bitwise and. Stream only identifies the record for its removal.
struct TOpenRecord {
    const TFileStream* Stream;
    unsigned Access;
    unsigned Deny;
};

using TSharingTable = std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<TOpenRecord>>;

TSharingTable& SharingTable() {
    // One table for the process, without a lock: opening and destroying streams must not happen on
    // two threads at once. Opens by other processes are not in it.
    static TSharingTable Table;
    return Table;
}

bool SharingAllows(std::uint64_t Device, std::uint64_t Inode, unsigned Access, unsigned Deny) {
    const auto& Table = SharingTable();
    // Device and inode name the file itself, so another spelling, a link or a second hard link
    // meets the same records.
    const auto Found = Table.find({Device, Inode});
    if (Found == Table.end()) return true;
    for (const TOpenRecord& Open : Found->second) {
        // Both sides must agree. With a reader that denies writing (access 1, deny 2), a writer
        // fails, as 2 & 2 is set; a second reader that denies nothing passes; one that denies all
        // (3) fails, as 1 & 3 is set.
        if ((Access & Open.Deny) || (Open.Access & Deny)) return false;
    }
    return true;
}

// Closes the descriptor when an open is given up by an exception or an early return; Release hands
// it on and leaves -1, so it is not closed twice.
struct TFdCloser {
    int Fd = -1;
    ~TFdCloser() {
        if (Fd >= 0) close(Fd);
    }
    int Release() { return std::exchange(Fd, -1); }
};

[[noreturn]] void RaiseOpenError(bool Create, const std::string& Path) {
    if (Create) throw EFCreateError("Datei " + Path + " kann nicht erstellt werden");
    throw EFOpenError("Datei " + Path + " kann nicht geöffnet werden");
}

} // namespace

// ---- Drive map ---------------------------------------------------------------------------

void TDriveMap::Map(char Letter, const std::string& HostFolder) {
    const int Index = DriveIndex(Letter);
    // A later call for the same letter replaces the folder; a character that is no drive letter is
    // ignored.
    if (Index >= 0) FFolders[static_cast<std::size_t>(Index)] = HostFolder;
}

std::optional<std::string> TDriveMap::HostFolder(char Letter) const {
    const int Index = DriveIndex(Letter);
    if (Index < 0) return std::nullopt;
    const auto& Folder = FFolders[static_cast<std::size_t>(Index)];
    if (Folder) return Folder;
    // Without a mapping of its own, C is the whole host file system; other unmapped letters are no
    // drives.
    if (Index == 'C' - 'A') return std::string("/");
    return std::nullopt;
}

namespace {

// The path itself, and the same path with every symbolic link resolved when that differs.
std::vector<std::string> Spellings(const std::string& HostPath) {
    std::vector<std::string> Result{HostPath};
    char Resolved[PATH_MAX];
    // When realpath fails, for instance because the folder does not exist, only the given spelling
    // is used.
    if (realpath(HostPath.c_str(), Resolved) && HostPath != Resolved) Result.push_back(Resolved);
    return Result;
}

std::string WithoutTrailingSlashes(std::string Path) {
    // Stops at one character, so the root stays "/".
    while (Path.size() > 1 && Path.back() == '/')
        Path.pop_back();
    return Path;
}

} // namespace

// The reverse of HostFolder: every drive path under which a host folder can be reached, in letter
// order and with a trailing backslash. With D mapped to "/srv/data" and C left alone,
// "/srv/data/x" gives "C:\srv\data\x\" and "D:\x\". Links are taken into account by comparing both
// spellings of root and folder.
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
                // The root needs a case of its own, since it ends in the slash that the prefix
                // test expects behind it. That test keeps "/srv/database" from counting as inside
                // "/srv/data".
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
                // Several pairs of spellings can lead to the same drive path; it is listed once.
                if (std::find(Result.begin(), Result.end(), Path) == Result.end())
                    Result.push_back(Path);
            }
        }
    }
    return Result;
}

bool MatchesMask(const std::string& Name, const std::string& Mask) {
    return MatchesMaskView(Name, Mask);
}

// ---- File system -------------------------------------------------------------------------

std::optional<std::string> TWinFileSystem::HostPath(const std::string& WinPath) const {
    const auto Path = ParsePath(FDriveMap, WinPath);
    if (!Path) return std::nullopt;
    // ResolveTarget refuses a path without components, so the drive root is answered here.
    if (Path->Parts.empty()) {
        if (!IsFolder(Path->Root)) return std::nullopt;
        return Path->Root;
    }
    const auto Target = ResolveTarget(*Path);
    if (!Target) return std::nullopt;
    // The last component may be missing: the result is then where it would be created, in the
    // spelling given.
    return Target->Host();
}

std::optional<std::string> TWinFileSystem::ResolvedHostPath(const std::string& WinPath) const {
    const auto Path = ParsePath(FDriveMap, WinPath);
    if (!Path) return std::nullopt;
    // A pattern names no entry: the folder it is matched in is what it reaches.
    std::string Existing = Path->Root;
    std::size_t Found = 0;
    for (; Found < Path->Parts.size() && !HasWildcards(Path->Parts[Found]); ++Found) {
        const auto Name = FindName(Existing, Path->Parts[Found]);
        if (!Name) break;
        Existing = JoinHost(Existing, *Name);
    }
    char Resolved[PATH_MAX];
    // Fails, for example, when the last component found is a broken link.
    if (!realpath(Existing.c_str(), Resolved)) return std::nullopt;
    std::string Result = Resolved;
    for (std::size_t I = Found; I < Path->Parts.size(); ++I)
        Result = JoinHost(Result, Path->Parts[I]);
    return Result;
}

bool TWinFileSystem::FileExists(const std::string& Path) const {
    bool Result = false;
    ForEachMatch(FDriveMap, Path, [&](const TSearchRec& Rec) {
        // The first entry visited decides, and the search stops there. A broken link is no
        // directory and counts as a file.
        Result = !(Rec.Attr & faDirectory);
        return false;
    });
    return Result;
}

bool TWinFileSystem::DirectoryExists(const std::string& Path) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed) return false;
    // All components are resolved, so a trailing separator makes no difference and a bare drive
    // root works too.
    const auto Host = ResolveParts(*Parsed, Parsed->Parts.size());
    return Host && IsFolder(*Host);
}

bool TWinFileSystem::DeleteFile(const std::string& Path) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed || Parsed->EndsInSeparator) return false;
    const auto Target = ResolveTarget(*Parsed);
    if (!Target || !Target->Exists) return false;
    const std::string Host = Target->Host();
    struct stat St;
    if (stat(Host.c_str(), &St) == 0) {
        // stat follows links, so a link to a folder or to a read-only file is refused as well.
        if (S_ISDIR(St.st_mode) || !(St.st_mode & S_IWUSR)) return false;
    } else if (lstat(Host.c_str(), &St) != 0) {
        return false;
    }
    // Removes the link itself, not what it points to. A broken link gets here too, through the
    // lstat above.
    return unlink(Host.c_str()) == 0;
}

bool TWinFileSystem::RenameFile(const std::string& OldPath, const std::string& NewPath) const {
    const auto OldParsed = ParsePath(FDriveMap, OldPath);
    const auto NewParsed = ParsePath(FDriveMap, NewPath);
    if (!OldParsed || !NewParsed || OldParsed->EndsInSeparator || NewParsed->EndsInSeparator)
        return false;
    const auto From = ResolveTarget(*OldParsed);
    const auto To = ResolveTarget(*NewParsed);
    if (!From || !From->Exists || !To || !IsWritableFolder(To->Folder)) return false;
    if (To->Exists) {
        // Only the old entry itself may be found under the new name: a change of letter case.
        struct stat FromFolder, ToFolder;
        // Folders are compared by device and inode, as two paths may reach the same one. Renaming
        // a.txt to A.TXT finds a.txt under the new name, so the names agree and the rename goes
        // on; any other existing target is refused.
        if (stat(From->Folder.c_str(), &FromFolder) != 0 ||
            stat(To->Folder.c_str(), &ToFolder) != 0 || FromFolder.st_dev != ToFolder.st_dev ||
            FromFolder.st_ino != ToFolder.st_ino || From->Name != To->Name)
            return false;
        if (To->Given == From->Name) return true;
    }
    const std::string Source = From->Host();
    const std::string Dest = JoinHost(To->Folder, To->Given);
    // The kernel checks and renames in one step, so a file created under the new name in the
    // meantime is not overwritten.
    if (renameat2(AT_FDCWD, Source.c_str(), AT_FDCWD, Dest.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    // A file system without no-replace renames: check, then rename.
    struct stat St;
    // Only ENOENT shows that the name is free; after any other error it might be taken.
    if (lstat(Dest.c_str(), &St) == 0 || errno != ENOENT) return false;
    return rename(Source.c_str(), Dest.c_str()) == 0;
}

bool TWinFileSystem::CreateDir(const std::string& Path) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed) return false;
    const auto Target = ResolveTarget(*Parsed);
    if (!Target || Target->Exists || !IsWritableFolder(Target->Folder)) return false;
    // The umask lessens 0777. Missing parent folders are not made: ResolveTarget has already
    // refused such a path.
    return mkdir(JoinHost(Target->Folder, Target->Given).c_str(), 0777) == 0;
}

bool TWinFileSystem::RemoveDir(const std::string& Path) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed) return false;
    const auto Target = ResolveTarget(*Parsed);
    // rmdir leaves a folder that is not empty and also fails on a link to a folder.
    return Target && Target->Exists && rmdir(Target->Host().c_str()) == 0;
}

std::optional<TSearchRec> TWinFileSystem::EntryOf(const std::string& Path) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed) return std::nullopt;
    const auto Host = ResolveParts(*Parsed, Parsed->Parts.size());
    if (!Host) return std::nullopt;
    // The name as it is on the disk; a drive's root has none.
    const std::string Name =
        Parsed->Parts.empty() ? std::string() : Host->substr(Host->rfind('/') + 1);
    TEntryReader Reader;
    const TSearchRec* Entry = Reader.Read(AT_FDCWD, Host->c_str(), Name, DT_UNKNOWN);
    // A trailing separator asks for a folder, so a file named that way gives nothing.
    if (!Entry || (Parsed->EndsInSeparator && !(Entry->Attr & faDirectory))) return std::nullopt;
    return *Entry;
}

bool TWinFileSystem::SetWriteTime(const std::string& Path, std::time_t Time) const {
    const auto Parsed = ParsePath(FDriveMap, Path);
    // EndsInSeparator comes before back(), which needs a component.
    if (!Parsed || Parsed->EndsInSeparator || HasWildcards(Parsed->Parts.back())) return false;
    const auto Target = ResolveTarget(*Parsed);
    if (!Target || !Target->Exists) return false;
    struct stat St;
    const std::string Host = Target->Host();
    // Regular files only, and not one that may not be written (as on Windows).
    if (stat(Host.c_str(), &St) != 0 || !S_ISREG(St.st_mode) || !(St.st_mode & S_IWUSR))
        return false;
    // The access time is left as it is; the write time gets whole seconds. Flags 0 follows a link,
    // to the same file that stat examined.
    const timespec Times[2] = {{0, UTIME_OMIT}, {Time, 0}};
    return utimensat(AT_FDCWD, Host.c_str(), Times, 0) == 0;
}

std::int64_t TWinFileSystem::FileSizeOf(const std::string& Path) const {
    std::int64_t Result = -1;
    ForEachMatch(FDriveMap, Path, [&](const TSearchRec& Rec) {
        // Passes over folders until the first other entry. -1 means that none was found, while 0
        // is a real size or a system entry.
        if (Rec.Attr & faDirectory) return true;
        Result = Rec.Size;
        return false;
    });
    return Result;
}

bool TWinFileSystem::EntryMatches(const std::string& Path) const {
    bool Result = false;
    ForEachMatch(FDriveMap, Path, [&](const TSearchRec& Rec) {
        // Goes on until an entry is neither hidden nor a system one. Folders count, and below the
        // drive root "." itself fits "*", so an empty subfolder gives true for that mask.
        Result = !(Rec.Attr & (faHidden | faSysFile));
        return !Result;
    });
    return Result;
}

void TWinFileSystem::Enumerate(const std::string& Pattern,
                               const std::function<void(const TSearchRec&)>& Visit) const {
    ForEachMatch(FDriveMap, Pattern, [&](const TSearchRec& Rec) {
        // Rec is the reader's single record and is overwritten by the next entry; Visit must copy
        // what it wants to keep.
        Visit(Rec);
        return true;
    });
}

std::unique_ptr<TStream> TWinFileSystem::OpenFile(const std::string& Path,
                                                  std::uint16_t Mode) const {
    return Open(Path, Mode, false);
}

void TWinFileSystem::CheckOpenFile(const std::string& Path, std::uint16_t Mode) const {
    // Runs the same checks as OpenFile and raises the same errors, but neither creates nor empties
    // a file.
    Open(Path, Mode, true);
}

std::unique_ptr<TStream> TWinFileSystem::Open(const std::string& Path, std::uint16_t Mode,
                                              bool CheckOnly) const {
    // All bits of fmCreate must be set; sharing some of them does not make a create. A create
    // opens for reading and writing.
    const bool Create = (Mode & fmCreate) == fmCreate;

    unsigned Access = AccessRead | AccessWrite;
    int Flags = O_RDWR;
    if (!Create) {
        // The mask leaves out the sharing digit, so an unknown bit anywhere else ends in the
        // default case.
        switch (Mode & 0xFF0F) {
        case fmOpenRead:
            Access = AccessRead, Flags = O_RDONLY;
            break;
        case fmOpenWrite:
            Access = AccessWrite, Flags = O_WRONLY;
            break;
        case fmOpenReadWrite:
            break;
        default:
            RaiseOpenError(Create, Path);
        }
    }
    unsigned Deny = 0;
    switch (Mode & 0x00F0) {
    case 0: // compatibility mode: exclusive
    case fmShareExclusive:
        Deny = AccessRead | AccessWrite;
        break;
    case fmShareDenyWrite:
        Deny = AccessWrite;
        break;
    case fmShareDenyRead:
        Deny = AccessRead;
        break;
    case fmShareDenyNone:
        break;
    default:
        RaiseOpenError(Create, Path);
    }

    const auto Parsed = ParsePath(FDriveMap, Path);
    if (!Parsed || Parsed->EndsInSeparator) RaiseOpenError(Create, Path);
    const auto Target = ResolveTarget(*Parsed);
    if (!Target) RaiseOpenError(Create, Path);
    const bool Existed = Target->Exists;
    struct stat St;
    if (Existed) {
        // Checked before opening, so that no device or FIFO is ever opened.
        if (stat(Target->Host().c_str(), &St) != 0 || !S_ISREG(St.st_mode))
            RaiseOpenError(Create, Path);
    } else if (!Create || !IsWritableFolder(Target->Folder)) {
        RaiseOpenError(Create, Path);
    } else if (CheckOnly) {
        return nullptr; // it can be created
    }

    // O_NONBLOCK: an entry swapped for a FIFO in the meantime must not block the open.
    Flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (Existed ? 0 : O_CREAT | O_EXCL);
    // O_EXCL makes the open fail if the name has appeared since the lookup, so a file believed new
    // is not taken over.
    const std::string Host = Existed ? Target->Host() : JoinHost(Target->Folder, Target->Given);
    TFdCloser Fd{open(Host.c_str(), Flags, 0666)};
    // Examines the opened file, not the name, which may mean another file by now. Identity and
    // write bit below come from this result.
    if (Fd.Fd < 0 || fstat(Fd.Fd, &St) != 0 || !S_ISREG(St.st_mode)) RaiseOpenError(Create, Path);
    // A file just created is exempt: the umask may have taken its write bit, yet this descriptor
    // can write.
    if (Existed && (Access & AccessWrite) && !(St.st_mode & S_IWUSR)) RaiseOpenError(Create, Path);
    const auto Device = static_cast<std::uint64_t>(St.st_dev);
    const auto Inode = static_cast<std::uint64_t>(St.st_ino);
    if (!SharingAllows(Device, Inode, Access, Deny)) RaiseOpenError(Create, Path);
    if (CheckOnly) return nullptr; // the descriptor closes, nothing was changed
    // Emptying comes after every check, which is why O_TRUNC is not among the flags: a refused
    // open leaves the contents as they were.
    if (Create && Existed && ftruncate(Fd.Fd, 0) != 0) RaiseOpenError(Create, Path);
    fcntl(Fd.Fd, F_SETFL, fcntl(Fd.Fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<TStream>(new TFileStream(Fd.Release(), Device, Inode, Access, Deny));
}

// ---- File stream -------------------------------------------------------------------------

TFileStream::TFileStream(int Handle, std::uint64_t Device, std::uint64_t Inode, unsigned Access,
                         unsigned Deny)
    : FHandle(Handle), FDevice(Device), FInode(Inode) {
    // Enters the stream in the table by its address; from here on other opens are measured against
    // it.
    SharingTable()[{Device, Inode}].push_back({this, Access, Deny});
}

TFileStream::~TFileStream() {
    auto& Table = SharingTable();
    const auto Found = Table.find({FDevice, FInode});
    if (Found != Table.end()) {
        // The record goes before the descriptor does. While the file is open its inode number
        // cannot pass to a new file, which would otherwise meet a stale record.
        std::erase_if(Found->second,
                      [this](const TOpenRecord& Open) { return Open.Stream == this; });
        if (Found->second.empty()) Table.erase(Found);
    }
    close(FHandle);
}

void TFileStream::AdviseSequential() {
    // A length of 0 means up to the end of the file. This is only advice, so the result does not
    // matter.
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
            // Bytes already read are returned rather than lost. A short count therefore means the
            // end of the file or an error.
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
        // Does not raise, unlike Read: callers must compare the result with Count to notice a full
        // disk.
        if (Put <= 0) break;
        Done += Put;
    }
    return Done;
}

std::int64_t TFileStream::Remaining() const {
    struct stat Info {};
    const off_t At = lseek(FHandle, 0, SEEK_CUR);
    if (At < 0 || fstat(FHandle, &Info) != 0) throw EInOutError(std::strerror(errno));
    // The file may have shrunk below the position: with size 100 at 30 the result is 70, but cut
    // to 20 it is 0, not -10.
    return std::max<std::int64_t>(0, Info.st_size - At);
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    const int Whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    // Returns the new position from the start, so an offset of 0 with soCurrent tells where the
    // stream stands. Any origin but the two tested counts from the end.
    const off_t Result = lseek(FHandle, static_cast<off_t>(Offset), Whence);
    if (Result < 0) throw EInOutError(std::strerror(errno));
    return Result;
}

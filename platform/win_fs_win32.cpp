// The file system with Windows semantics on Windows itself: the system's drive letters, its
// case rules and its sharing modes. Every operation holds the folder its entry lies in, open,
// and checks the final path of what it opens (links resolved by the system) before it goes on,
// so that no link met on the way takes it out of a session's home. A folder held can be
// neither renamed nor removed, nor can those above it on NTFS, so a path built from a held
// folder's final path leads where the check said.
#include "platform/win_fs.h"
#include "platform/win_fs_shared.h"

#include "platform/datetime.h"
#include "platform/sysutils.h"
#include "platform/win32_text.h"

#include <windows.h>
// TWinFileSystem::DeleteFile, not the system's macro of that name.
#undef DeleteFile

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

using namespace WinFs;

namespace {

// ---- Handles -----------------------------------------------------------------------------

class THandle {
public:
    THandle() = default;
    explicit THandle(HANDLE Handle) : FHandle(Handle == INVALID_HANDLE_VALUE ? nullptr : Handle) {}
    ~THandle() { Reset(); }
    THandle(THandle&& Other) noexcept : FHandle(std::exchange(Other.FHandle, nullptr)) {}
    THandle& operator=(THandle&& Other) noexcept {
        if (this != &Other) {
            Reset();
            FHandle = std::exchange(Other.FHandle, nullptr);
        }
        return *this;
    }
    HANDLE Get() const { return FHandle; }
    bool Valid() const { return FHandle != nullptr; }
    HANDLE Release() { return std::exchange(FHandle, nullptr); }

private:
    void Reset() {
        if (FHandle) CloseHandle(FHandle);
        FHandle = nullptr;
    }
    HANDLE FHandle = nullptr;
};

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an entry to look at it: attributes only, so that no sharing mode stands in its way and
// it takes none from others. Folders open too.
THandle OpenToLook(const std::wstring& Path, bool FollowLink) {
    const DWORD Flags =
        FILE_FLAG_BACKUP_SEMANTICS | (FollowLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return THandle(CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                               Flags, nullptr));
}

// Opens a folder (links followed) and holds it: while the handle is open, nobody may rename or
// remove it. A folder that may be passed but not listed can only be looked at.
THandle HoldFolder(const std::wstring& Path) {
    THandle Folder(CreateFileW(Path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!Folder.Valid() && GetLastError() == ERROR_ACCESS_DENIED) return OpenToLook(Path, true);
    return Folder;
}

// The path of an open handle as the system resolved it: \\?\X:\... (or \\?\UNC\...), in the
// case the disk has; empty when the system cannot tell.
std::wstring FinalPath(HANDLE Handle) {
    std::wstring Path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD Length =
            GetFinalPathNameByHandleW(Handle, Path.data(), static_cast<DWORD>(Path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (Length == 0) return {};
        if (Length < Path.size()) {
            Path.resize(Length);
            return Path;
        }
        Path.resize(Length);
    }
}

std::optional<BY_HANDLE_FILE_INFORMATION> InfoOf(HANDLE Handle) {
    BY_HANDLE_FILE_INFORMATION Info;
    if (!GetFileInformationByHandle(Handle, &Info)) return std::nullopt;
    return Info;
}

std::optional<TFileId> IdOf(HANDLE Handle) {
    const auto Info = InfoOf(Handle);
    if (!Info) return std::nullopt;
    return TFileId{Info->dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(Info->nFileIndexHigh) << 32) | Info->nFileIndexLow};
}

// ---- Paths -------------------------------------------------------------------------------

// Names as the system compares them: ignoring case, for every script.
bool SameWide(std::wstring_view A, std::wstring_view B) {
    return CompareStringOrdinal(A.data(), static_cast<int>(A.size()), B.data(),
                                static_cast<int>(B.size()), TRUE) == CSTR_EQUAL;
}

// Whether the final path Path is the final path Top or lies inside it.
bool LiesBeneath(std::wstring_view Path, std::wstring_view Top) {
    if (Top.empty() || Path.size() < Top.size() || !SameWide(Path.substr(0, Top.size()), Top))
        return false;
    return Path.size() == Top.size() || Top.back() == L'\\' || Path[Top.size()] == L'\\';
}

std::wstring JoinWide(const std::wstring& Folder, const std::wstring& Name) {
    if (!Folder.empty() && Folder.back() == L'\\') return Folder + Name;
    return Folder + L'\\' + Name;
}

// The folder part of a final path, and its last name.
std::wstring ParentOf(const std::wstring& Path) {
    const std::size_t Slash = Path.rfind(L'\\');
    if (Slash == std::wstring::npos) return {};
    // The root keeps its backslash: \\?\C:\.
    if (Slash > 0 && Path[Slash - 1] == L':') return Path.substr(0, Slash + 1);
    return Path.substr(0, Slash);
}

std::wstring LastNameOf(const std::wstring& Path) {
    const std::size_t Slash = Path.rfind(L'\\');
    return Slash == std::wstring::npos ? Path : Path.substr(Slash + 1);
}

// A final path as the host names it: without the \\?\ that lets it be long.
std::string HostSpelling(const std::wstring& Final) {
    std::wstring Path = Final;
    if (Path.starts_with(L"\\\\?\\UNC\\"))
        Path = L"\\" + Path.substr(7);
    else if (Path.starts_with(L"\\\\?\\"))
        Path = Path.substr(4);
    return Utf8Of(Path).value_or(std::string());
}

bool DriveExists(int Index) {
    return Index >= 0 && ((GetLogicalDrives() >> Index) & 1) != 0;
}

// The names Win32 keeps for devices, whatever the extension: CON, aux.txt, nul.tar.gz.
bool IsDeviceName(const std::string& Name) {
    std::string Base = UpperCase(Name.substr(0, Name.find('.')));
    while (!Base.empty() && Base.back() == ' ')
        Base.pop_back();
    static const char* const Devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* Device : Devices)
        if (Base == Device) return true;
    return Base.size() == 4 && (Base.starts_with("COM") || Base.starts_with("LPT")) &&
           Base[3] >= '1' && Base[3] <= '9';
}

// A name Windows can hold and that names a file: no device, no stream ("a:b"), no character
// the system refuses, and no trailing dot or blank, which Win32 would drop but a long path
// keeps. Wildcards only where a pattern may stand.
bool IsValidName(const std::string& Name, bool Pattern) {
    if (Name.empty() || Name.back() == '.' || Name.back() == ' ' || IsDeviceName(Name))
        return false;
    for (const char C : Name) {
        if (static_cast<unsigned char>(C) < 32) return false;
        if (std::strchr("<>:\"/\\|", C)) return false;
        if (!Pattern && (C == '*' || C == '?')) return false;
    }
    return true;
}

// The longest name a folder holds, in UTF-16 units.
constexpr std::size_t MaxNameLength = 255;

// A Windows path after textual normalisation: the drive and the components.
struct TWinPath {
    char Drive = 0;
    std::vector<std::string> Parts;
    std::vector<std::wstring> Wide; // the same, as the system takes them
    bool EndsInSeparator = false;   // "C:\a\" or the drive root

    // The first Count components, as a long path.
    std::wstring Long(std::size_t Count) const {
        std::wstring Path = L"\\\\?\\";
        Path += static_cast<wchar_t>(Drive);
        Path += L":\\";
        for (std::size_t I = 0; I < Count; ++I) {
            if (I > 0) Path += L'\\';
            Path += Wide[I];
        }
        return Path;
    }
};

// Slashes count as separators, as on Windows, so they cannot smuggle ".." past the
// normalisation. Nothing for UNC paths, a drive the system does not have, a 0 byte, bytes that
// are no UTF-8 and names Windows cannot hold; the last component may be a pattern.
std::optional<TWinPath> ParsePath(const std::string& Path) {
    if (Path.size() < 2 || Path[1] != ':' || Path.find('\0') != std::string::npos)
        return std::nullopt;
    const int Drive = DriveIndex(Path[0]);
    if (!DriveExists(Drive)) return std::nullopt;
    TWinPath Result;
    Result.Drive = static_cast<char>('A' + Drive);
    std::size_t Start = 2;
    while (Start < Path.size()) {
        std::size_t End = Path.find_first_of("\\/", Start);
        if (End == std::string::npos) End = Path.size();
        std::string Part = Path.substr(Start, End - Start);
        if (Part == "..") {
            if (!Result.Parts.empty()) Result.Parts.pop_back();
        } else if (!Part.empty() && Part != ".") {
            Result.Parts.push_back(std::move(Part));
        }
        Start = End + 1;
    }
    for (std::size_t I = 0; I < Result.Parts.size(); ++I) {
        const auto Wide = WideOf(Result.Parts[I]);
        if (!Wide || !IsValidName(Result.Parts[I], I + 1 == Result.Parts.size()))
            return std::nullopt;
        Result.Wide.push_back(*Wide);
    }
    const char Last = Path.back();
    Result.EndsInSeparator = Result.Parts.empty() || Last == '\\' || Last == '/';
    return Result;
}

// ---- Entries -----------------------------------------------------------------------------

// What the system tells of an entry, from a search or from an open handle.
struct TFacts {
    DWORD Attributes = 0;
    DWORD Tag = 0; // the reparse tag, when the entry is a reparse point
    FILETIME Written{};
    std::uint64_t Size = 0;
};

TFacts FactsOf(const WIN32_FIND_DATAW& Data) {
    return {Data.dwFileAttributes, Data.dwReserved0, Data.ftLastWriteTime,
            (static_cast<std::uint64_t>(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow};
}

TFacts FactsOf(const BY_HANDLE_FILE_INFORMATION& Info) {
    return {Info.dwFileAttributes, 0, Info.ftLastWriteTime,
            (static_cast<std::uint64_t>(Info.nFileSizeHigh) << 32) | Info.nFileSizeLow};
}

// A symbolic link or a junction; not other reparse points, such as files kept in a cloud.
// Wine shows a Unix link as a reparse point without a tag.
bool IsLink(const TFacts& Facts) {
    return (Facts.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (Facts.Tag == 0 || IsReparseTagNameSurrogate(Facts.Tag));
}

// An entry of a folder as a search finds it: its name on the disk (the long one, also when a
// short name found it) and what it is itself, a link not followed. Nothing for a pattern.
std::optional<WIN32_FIND_DATAW> FindEntry(const std::wstring& Path) {
    if (LastNameOf(Path).find_first_of(L"*?") != std::wstring::npos) return std::nullopt;
    WIN32_FIND_DATAW Data;
    const HANDLE Search =
        FindFirstFileExW(Path.c_str(), FindExInfoBasic, &Data, FindExSearchNameMatch, nullptr, 0);
    if (Search == INVALID_HANDLE_VALUE) return std::nullopt;
    FindClose(Search);
    return Data;
}

// What a link leads to, or nothing when it leads nowhere.
std::optional<TFacts> TargetFacts(const std::wstring& Path) {
    const THandle Target = OpenToLook(Path, true);
    const auto Info = Target.Valid() ? InfoOf(Target.Get()) : std::nullopt;
    if (!Info) return std::nullopt;
    return FactsOf(*Info);
}

constexpr std::int64_t TicksPerSecond = 10000000;
constexpr std::int64_t UnixEpochTicks = 116444736000000000; // from 1601 to 1970

std::time_t SecondsOf(FILETIME Time) {
    const std::int64_t Ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(Time.dwHighDateTime) << 32) |
                                  Time.dwLowDateTime) -
        UnixEpochTicks;
    const std::int64_t Seconds = Ticks / TicksPerSecond;
    return static_cast<std::time_t>(Ticks % TicksPerSecond < 0 ? Seconds - 1 : Seconds);
}

FILETIME FileTimeOf(std::time_t Seconds) {
    const auto Ticks = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(Seconds) * TicksPerSecond + UnixEpochTicks);
    return {static_cast<DWORD>(Ticks), static_cast<DWORD>(Ticks >> 32)};
}

// Describes the entries of one enumeration in a single record, as the POSIX backend does; the
// conversion to local time is kept while the second repeats.
class TEntryReader {
public:
    // A link is described as what it leads to, or as itself, a system entry, when it leads
    // nowhere. Nothing for a name that is no UTF-16 the rest of the system can carry.
    const TSearchRec* Read(std::wstring_view Name, const TFacts& Own, const std::wstring& Path) {
        const auto Utf8 = Utf8Of(Name);
        if (!Utf8) return nullptr;
        FRec.Name = *Utf8;
        FRec.Link = IsLink(Own);
        if (!FRec.Link) return Describe(Own, false);
        const auto Target = TargetFacts(Path);
        return Target ? Describe(*Target, false) : Describe(Own, true);
    }

private:
    const TSearchRec* Describe(const TFacts& Facts, bool Broken) {
        constexpr DWORD Kept = faReadOnly | faHidden | faSysFile | faDirectory | faArchive;
        FRec.Attr = Facts.Attributes & Kept;
        if (Broken) FRec.Attr = (FRec.Attr & (faReadOnly | faHidden)) | faSysFile;
        FRec.Size = Broken || (FRec.Attr & faDirectory) ? 0 : static_cast<std::int64_t>(Facts.Size);
        const std::time_t Time = SecondsOf(Facts.Written);
        FRec.WriteTime = Time;
        if (!FLocalTimeOf || *FLocalTimeOf != Time) {
            FRec.LocalTime = LocalTimeOf(Time);
            FLocalTimeOf = Time;
        }
        return &FRec;
    }

    TSearchRec FRec;
    std::optional<std::time_t> FLocalTimeOf;
};

} // namespace

// What a file system's operations keep to: the home it is confined to, and the files no
// operation may touch.
struct TWinFsScope {
    const std::string* Home; // none: the whole of every drive
    bool LinksMayLeadOut;
    const TProtectedFiles* Protected;

    static std::unique_ptr<TStream> NewStream(HANDLE Handle, TFileId Id, unsigned Access,
                                              unsigned Deny) {
        return std::unique_ptr<TStream>(new TFileStream(Handle, Id.first, Id.second, Access, Deny));
    }

    static TWinFsScope Of(const TWinFileSystem& Files) {
        const auto& Confinement = Files.FConfinement;
        return {Confinement ? &Confinement->Home : nullptr,
                Confinement && Confinement->LinksMayLeadOut, Files.FProtected.get()};
    }
};

namespace {

// ---- Protected files ---------------------------------------------------------------------

// Whether Name in a folder is one of the protected files, or written aside beside one.
bool IsProtectedName(const TProtectedFiles* Protected, HANDLE Folder, const std::string& Name) {
    if (!Protected || Name.empty()) return false;
    const auto Named = [&](const TProtectedFiles::TName& Entry) {
        return BeginsWithText(Name, Entry.Name);
    };
    if (std::none_of(Protected->Names.begin(), Protected->Names.end(), Named)) return false;
    const auto FolderId = IdOf(Folder);
    if (!FolderId) return true;
    return std::any_of(Protected->Names.begin(), Protected->Names.end(),
                       [&](const TProtectedFiles::TName& Entry) {
                           return Entry.Folder == *FolderId && Named(Entry);
                       });
}

// Whether an open entry is one of the protected files, under whatever name, short name, hard
// link or link it was reached.
bool IsProtectedFile(const TProtectedFiles* Protected, HANDLE Entry) {
    if (!Protected) return false;
    const auto Id = IdOf(Entry);
    if (!Id || Protected->Files.contains(*Id)) return true;
    const std::wstring Final = FinalPath(Entry);
    const auto Name = Utf8Of(LastNameOf(Final));
    if (Final.empty() || !Name) return true;
    const THandle Folder = OpenToLook(ParentOf(Final), true);
    return Folder.Valid() ? IsProtectedName(Protected, Folder.Get(), *Name) : true;
}

bool IsProtectedFolder(const TProtectedFiles* Protected, const std::wstring& Path) {
    if (!Protected) return false;
    const THandle Entry = OpenToLook(Path, false);
    const auto Id = Entry.Valid() ? IdOf(Entry.Get()) : std::nullopt;
    return !Id || Protected->Folders.contains(*Id);
}

// ---- Walking -----------------------------------------------------------------------------

// What a walk reached, and whether the place is to be used.
enum class TReach { Found, Missing, Refused };

// Where a walk begins: a home it must keep beneath, when links may not lead out of it.
// Skip: the components the home stands for.
struct TStart {
    std::wstring Home; // the home's final path; empty: no home to keep beneath
    std::size_t Skip = 0;
    std::wstring HomePath; // the home as named, a long path
};

// A path must lie inside the home by name before anything is opened.
TReach Start(const TWinFsScope& Scope, const TWinPath& Path, TStart& Begin) {
    if (!Scope.Home) return TReach::Found;
    const auto Home = ParsePath(*Scope.Home);
    if (!Home || Home->Drive != Path.Drive || Path.Parts.size() < Home->Parts.size())
        return TReach::Refused;
    for (std::size_t I = 0; I < Home->Parts.size(); ++I)
        if (!SameWide(Home->Wide[I], Path.Wide[I])) return TReach::Refused;
    Begin.Skip = Home->Parts.size();
    Begin.HomePath = Home->Long(Home->Parts.size());
    if (Scope.LinksMayLeadOut) return TReach::Found;
    // The home itself may be reached through links: it is what the administrator chose.
    const THandle Opened = OpenToLook(Begin.HomePath, true);
    if (!Opened.Valid()) return TReach::Missing;
    Begin.Home = FinalPath(Opened.Get());
    return Begin.Home.empty() ? TReach::Refused : TReach::Found;
}

bool StaysBeneath(const TStart& Begin, const std::wstring& Final) {
    return Begin.Home.empty() || (!Final.empty() && LiesBeneath(Final, Begin.Home));
}

// Why the folder of the first Depth components could not be held: Refused when a link on the
// way leads nowhere, or when the deepest folder that is there lies outside the home; else
// Missing.
TReach WhyMissing(const TStart& Begin, const TWinPath& Path, std::size_t Depth) {
    std::size_t There = Begin.Skip;
    for (; There < Depth; ++There) {
        const auto Entry = FindEntry(Path.Long(There + 1));
        if (!Entry) break;
        if (IsLink(FactsOf(*Entry)) && !TargetFacts(Path.Long(There + 1))) return TReach::Refused;
    }
    const THandle Deepest = OpenToLook(Path.Long(There), true);
    if (Deepest.Valid() && !StaysBeneath(Begin, FinalPath(Deepest.Get()))) return TReach::Refused;
    return TReach::Missing;
}

// Where a path leads: the folder that holds its entry, held and checked, and the entry.
struct TPlace {
    THandle Folder;
    std::wstring FolderPath; // its final path
    std::string Name;        // the last component as given; empty: the folder itself
    std::wstring WideName;
    bool Exists = false;
    WIN32_FIND_DATAW Own{}; // the entry itself, a link not followed, when it exists

    std::wstring EntryPath() const {
        return Name.empty() ? FolderPath : JoinWide(FolderPath, WideName);
    }
    TFacts OwnFacts() const { return FactsOf(Own); }
};

// Holds the folder of the first Depth components of Path, which must lie beneath the home.
TReach HoldFolderOf(const TStart& Begin, const TWinPath& Path, std::size_t Depth, TPlace& Place) {
    Place.Folder = HoldFolder(Path.Long(Depth));
    if (!Place.Folder.Valid()) return WhyMissing(Begin, Path, Depth);
    const auto Info = InfoOf(Place.Folder.Get());
    if (!Info || !(Info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return TReach::Missing;
    Place.FolderPath = FinalPath(Place.Folder.Get());
    // Wine cannot tell the final path of a long one: without a home to keep beneath, the path
    // as opened serves.
    if (Place.FolderPath.empty() && Begin.Home.empty()) Place.FolderPath = Path.Long(Depth);
    return StaysBeneath(Begin, Place.FolderPath) ? TReach::Found : TReach::Refused;
}

// Walks Path to the entry it names, which need not exist (Found with Exists false); Missing
// when a folder on the way is not there. FollowLast: a link the path ends in must lead
// somewhere beneath the home. A path that is the home itself (or a drive's root) is the folder
// itself, with an empty name.
TReach Locate(const TWinFsScope& Scope, const TWinPath& Path, bool FollowLast, TPlace& Place,
              TStart& Begin) {
    TReach Reach = Start(Scope, Path, Begin);
    if (Reach != TReach::Found) return Reach;
    const std::size_t Count = Path.Parts.size();
    if (Count == Begin.Skip) {
        Reach = HoldFolderOf(Begin, Path, Count, Place);
        Place.Exists = Reach == TReach::Found;
        return Reach;
    }
    Reach = HoldFolderOf(Begin, Path, Count - 1, Place);
    if (Reach != TReach::Found) return Reach;
    Place.Name = Path.Parts.back();
    Place.WideName = Path.Wide.back();
    const auto Found = FindEntry(Place.EntryPath());
    Place.Exists = Found.has_value();
    if (Found) Place.Own = *Found;
    // Not only what shows as a link: Wine shows a Unix link to a file as the file.
    if (Found && FollowLast && (IsLink(Place.OwnFacts()) || !Begin.Home.empty())) {
        const THandle Target = OpenToLook(Place.EntryPath(), true);
        if (!Target.Valid() || !StaysBeneath(Begin, FinalPath(Target.Get())) ||
            IsProtectedFile(Scope.Protected, Target.Get()))
            return TReach::Refused;
    }
    if (IsProtectedName(Scope.Protected, Place.Folder.Get(), Place.Name)) return TReach::Refused;
    if (Found && Scope.Protected) {
        const THandle Entry = OpenToLook(Place.EntryPath(), false);
        if (!Entry.Valid() || IsProtectedFile(Scope.Protected, Entry.Get())) return TReach::Refused;
    }
    return TReach::Found;
}

TReach Locate(const TWinFsScope& Scope, const std::string& Path, bool FollowLast, TPlace& Place) {
    const auto Parsed = ParsePath(Path);
    if (!Parsed) return TReach::Missing;
    TStart Begin;
    return Locate(Scope, *Parsed, FollowLast, Place, Begin);
}

// A place that names an existing entry of a folder (not a folder itself, not a pattern).
bool IsExistingEntry(TReach Reach, const TPlace& Place) {
    return Reach == TReach::Found && Place.Exists && !Place.Name.empty();
}

// What the entry of a place is, a link followed: nothing when it leads nowhere.
std::optional<TFacts> WhatItIs(const TPlace& Place) {
    if (Place.Name.empty() || IsLink(Place.OwnFacts())) return TargetFacts(Place.EntryPath());
    return Place.OwnFacts();
}

bool IsFolder(const std::optional<TFacts>& Facts) {
    return Facts && (Facts->Attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A new name: one the folder can hold.
bool FitsAsName(const TPlace& Place) {
    return !Place.Name.empty() && Place.WideName.size() <= MaxNameLength;
}

// The disk's own name of the last component of a long path, or of a drive's root (empty).
std::string DiskNameOf(const std::wstring& Path) {
    const auto Entry = FindEntry(Path);
    if (!Entry) return {};
    return Utf8Of(Entry->cFileName).value_or(std::string());
}

// Visit returns false to stop. Beneath a home, a link that leads out of it is passed over, as
// are the protected files.
void ForEachMatch(const TWinFsScope& Scope, const std::string& Pattern,
                  const std::function<bool(const TSearchRec&)>& Visit) {
    const auto Path = ParsePath(Pattern);
    if (!Path || Path->EndsInSeparator) return;
    const std::string& Mask = Path->Parts.back();
    const std::size_t Depth = Path->Parts.size() - 1;
    TStart Begin;
    TPlace Place;
    TEntryReader Reader;
    if (Start(Scope, *Path, Begin) != TReach::Found) return;
    if (Begin.Skip > Depth) {
        // The home itself, named as an entry of the folder above it, which is not to be read.
        const auto Entry = FindEntry(Begin.HomePath);
        if (!Entry) return;
        if (const auto* Rec = Reader.Read(Entry->cFileName, FactsOf(*Entry), Begin.HomePath))
            Visit(*Rec);
        return;
    }
    if (HoldFolderOf(Begin, *Path, Depth, Place) != TReach::Found) return;
    const HANDLE Folder = Place.Folder.Get();
    // Only a link needs its way checked, and only beneath a home; one entry named alone has it
    // checked whatever it shows as (Wine shows a Unix link to a file as the file).
    const auto Reachable = [&](const std::wstring& Entry, const std::string& Name,
                               const TFacts& Own, bool MayBeProtected, bool Alone) {
        if (MayBeProtected) {
            if (IsProtectedName(Scope.Protected, Folder, Name)) return false;
            const THandle Opened = OpenToLook(Entry, false);
            if (!Opened.Valid() || IsProtectedFile(Scope.Protected, Opened.Get())) return false;
        }
        if (Begin.Home.empty() || !(IsLink(Own) || Alone)) return true;
        const THandle Target = OpenToLook(Entry, true);
        return Target.Valid() && StaysBeneath(Begin, FinalPath(Target.Get())) &&
               !IsProtectedFile(Scope.Protected, Target.Get());
    };

    if (!HasWildcards(Mask)) {
        Place.Name = Mask;
        Place.WideName = Path->Wide.back();
        const auto Entry = FindEntry(Place.EntryPath());
        if (!Entry) return;
        const auto Name = Utf8Of(Entry->cFileName);
        if (!Name || !Reachable(Place.EntryPath(), *Name, FactsOf(*Entry), Scope.Protected, true))
            return;
        if (const auto* Rec = Reader.Read(Entry->cFileName, FactsOf(*Entry), Place.EntryPath()))
            Visit(*Rec);
        return;
    }

    if (Depth > 0) {
        const auto Self = InfoOf(Folder);
        if (Self && MatchesMaskView(".", Mask)) {
            const auto* Rec = Reader.Read(L".", FactsOf(*Self), Place.FolderPath);
            if (Rec && !Visit(*Rec)) return;
        }
        const auto Parent = TargetFacts(ParentOf(Place.FolderPath));
        if (Parent && MatchesMaskView("..", Mask)) {
            const auto* Rec = Reader.Read(L"..", *Parent, ParentOf(Place.FolderPath));
            if (Rec && !Visit(*Rec)) return;
        }
    }
    // Both match every name; a listing of a whole folder need not test each.
    const bool MatchesAll = Mask == "*" || Mask == "*.*";
    // The protected files are looked for only in a folder that holds some.
    const auto FolderId = IdOf(Folder);
    const bool MayHoldProtected =
        Scope.Protected && FolderId &&
        std::any_of(Scope.Protected->Names.begin(), Scope.Protected->Names.end(),
                    [&](const TProtectedFiles::TName& Entry) { return Entry.Folder == *FolderId; });
    WIN32_FIND_DATAW Data;
    const HANDLE Search =
        FindFirstFileExW(JoinWide(Place.FolderPath, L"*").c_str(), FindExInfoBasic, &Data,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (Search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring_view Wide = Data.cFileName;
        if (Wide == L"." || Wide == L"..") continue;
        const auto Name = Utf8Of(Wide);
        if (!Name || (!MatchesAll && !MatchesMaskView(*Name, Mask))) continue;
        const std::wstring Entry = JoinWide(Place.FolderPath, Data.cFileName);
        const TFacts Own = FactsOf(Data);
        if ((MayHoldProtected || (!Begin.Home.empty() && IsLink(Own))) &&
            !Reachable(Entry, *Name, Own, MayHoldProtected, false))
            continue;
        const auto* Rec = Reader.Read(Wide, Own, Entry);
        if (Rec && !Visit(*Rec)) break;
    } while (FindNextFileW(Search, &Data));
    FindClose(Search);
}

} // namespace

// ---- Drive map ---------------------------------------------------------------------------

// [Drives] is for Linux: on Windows the drives are the system's own.
void TDriveMap::Map(char, const std::string&) {}

std::optional<std::string> TDriveMap::HostFolder(char Letter) const {
    const int Index = DriveIndex(Letter);
    if (!DriveExists(Index)) return std::nullopt;
    return std::string(1, static_cast<char>('A' + Index)) + ":\\";
}

std::vector<std::string> TDriveMap::DrivePathsOf(const std::string& Folder) const {
    std::string Named = Folder;
    std::replace(Named.begin(), Named.end(), '/', '\\');
    const auto Path = ParsePath(Named);
    if (!Path) return {};
    const auto Spelled = [](std::string Text) {
        if (Text.back() != '\\') Text += '\\';
        Text[0] = UpperCase(Text.substr(0, 1))[0];
        return Text;
    };
    std::vector<std::string> Result{Spelled(HostSpelling(Path->Long(Path->Parts.size())))};
    // And the folder it is, links followed, when that is named otherwise.
    const THandle Opened = OpenToLook(Path->Long(Path->Parts.size()), true);
    const std::string Resolved = Opened.Valid() ? HostSpelling(FinalPath(Opened.Get())) : "";
    if (Resolved.size() >= 3 && Resolved[1] == ':' && !SameText(Spelled(Resolved), Result.front()))
        Result.push_back(Spelled(Resolved));
    return Result;
}

// ---- File system -------------------------------------------------------------------------

bool TWinFileSystem::Reaches(const std::string& Path) const {
    const auto Parsed = ParsePath(Path);
    if (!Parsed) return true;
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    TStart Begin;
    TPlace Place;
    if (!Parsed->Parts.empty() && HasWildcards(Parsed->Parts.back())) {
        // A pattern reaches what the folder it is matched in reaches.
        const TReach Started = Start(Scope, *Parsed, Begin);
        if (Started != TReach::Found) return Started != TReach::Refused;
        if (Begin.Skip >= Parsed->Parts.size()) return true;
        return HoldFolderOf(Begin, *Parsed, Parsed->Parts.size() - 1, Place) != TReach::Refused;
    }
    return Locate(Scope, *Parsed, true, Place, Begin) != TReach::Refused;
}

void TWinFileSystem::ProtectHostFiles(const std::vector<std::string>& HostPaths) {
    auto Protected = std::make_shared<TProtectedFiles>();
    for (std::string HostPath : HostPaths) {
        std::replace(HostPath.begin(), HostPath.end(), '/', '\\');
        const std::size_t Slash = HostPath.rfind('\\');
        if (Slash == std::string::npos || Slash + 1 == HostPath.size()) continue;
        const auto FolderPath = WideOf(HostPath.substr(0, Slash + 1));
        const auto FilePath = WideOf(HostPath);
        if (!FolderPath || !FilePath) continue;
        THandle Folder = OpenToLook(*FolderPath, true);
        const auto FolderId = Folder.Valid() ? IdOf(Folder.Get()) : std::nullopt;
        if (!FolderId) continue;
        Protected->Names.push_back({*FolderId, HostPath.substr(Slash + 1)});
        const THandle File = OpenToLook(*FilePath, true);
        if (const auto Id = File.Valid() ? IdOf(File.Get()) : std::nullopt)
            Protected->Files.insert(*Id);
        // Moving a folder above it would let a new file take its place.
        for (std::wstring Above = FinalPath(Folder.Get()); !Above.empty();) {
            const auto Id = Folder.Valid() ? IdOf(Folder.Get()) : std::nullopt;
            if (!Id || !Protected->Folders.insert(*Id).second) break;
            const std::wstring Parent = ParentOf(Above);
            if (Parent.empty() || Parent == Above) break;
            Above = Parent;
            Folder = OpenToLook(Above, true);
        }
    }
    FProtected = std::move(Protected);
}

std::optional<std::string> TWinFileSystem::HostPath(const std::string& WinPath) const {
    const auto Parsed = ParsePath(WinPath);
    if (!Parsed) return std::nullopt;
    TPlace Place;
    TStart Begin;
    if (Locate(TWinFsScope::Of(*this), *Parsed, false, Place, Begin) != TReach::Found)
        return std::nullopt;
    return HostSpelling(Parsed->Long(Parsed->Parts.size()));
}

std::optional<std::string> TWinFileSystem::ResolvedHostPath(const std::string& WinPath) const {
    const auto Path = ParsePath(WinPath);
    if (!Path) return std::nullopt;
    // A pattern names no entry: the folder it is matched in is what it reaches.
    std::size_t Found = 0;
    for (; Found < Path->Parts.size() && !HasWildcards(Path->Parts[Found]); ++Found)
        if (!FindEntry(Path->Long(Found + 1))) break;
    const THandle Existing = OpenToLook(Path->Long(Found), true);
    if (!Existing.Valid()) return std::nullopt;
    std::string Result = HostSpelling(FinalPath(Existing.Get()));
    if (Result.empty()) return std::nullopt;
    for (std::size_t I = Found; I < Path->Parts.size(); ++I) {
        if (Result.back() != '\\') Result += '\\';
        Result += Path->Parts[I];
    }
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
    return Place.Name.empty() || (Place.Exists && IsFolder(WhatItIs(Place)));
}

bool TWinFileSystem::DeleteFile(const std::string& Path) const {
    const auto Parsed = ParsePath(Path);
    if (!Parsed || Parsed->EndsInSeparator) return false;
    TPlace Place;
    TStart Begin;
    if (!IsExistingEntry(Locate(TWinFsScope::Of(*this), *Parsed, false, Place, Begin), Place))
        return false;
    const auto Facts = WhatItIs(Place);
    if (Facts && (Facts->Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return false;
    // Fails by itself for a file an upload holds: it shares no deletion.
    return DeleteFileW(Place.EntryPath().c_str()) != 0;
}

bool TWinFileSystem::RenameFile(const std::string& OldPath, const std::string& NewPath) const {
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    const auto OldParsed = ParsePath(OldPath);
    const auto NewParsed = ParsePath(NewPath);
    if (!OldParsed || !NewParsed || OldParsed->EndsInSeparator || NewParsed->EndsInSeparator)
        return false;
    TPlace From, To;
    TStart FromBegin, ToBegin;
    if (!IsExistingEntry(Locate(Scope, *OldParsed, false, From, FromBegin), From)) return false;
    if (Locate(Scope, *NewParsed, false, To, ToBegin) != TReach::Found || !FitsAsName(To) ||
        HasWildcards(To.Name))
        return false;
    if (IsProtectedFolder(Scope.Protected, From.EntryPath())) return false;
    if (To.Exists) {
        // Only the old entry itself may be found under the new name: a change of letter case.
        const THandle Old = OpenToLook(From.EntryPath(), false);
        const THandle New = OpenToLook(To.EntryPath(), false);
        const auto OldId = Old.Valid() ? IdOf(Old.Get()) : std::nullopt;
        if (!OldId || OldId != (New.Valid() ? IdOf(New.Get()) : std::nullopt)) return false;
        if (To.WideName == From.Own.cFileName) return true;
    }
    // Fails by itself for a file an upload holds, and when the new name has come meanwhile.
    return MoveFileExW(From.EntryPath().c_str(), To.EntryPath().c_str(), 0) != 0;
}

bool TWinFileSystem::CreateDir(const std::string& Path) const {
    const auto Parsed = ParsePath(Path);
    if (!Parsed) return false;
    TPlace Place;
    TStart Begin;
    if (Locate(TWinFsScope::Of(*this), *Parsed, false, Place, Begin) != TReach::Found ||
        Place.Exists || !FitsAsName(Place) || HasWildcards(Place.Name))
        return false;
    return CreateDirectoryW(Place.EntryPath().c_str(), nullptr) != 0;
}

bool TWinFileSystem::RemoveDir(const std::string& Path) const {
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    TPlace Place;
    if (!IsExistingEntry(Locate(Scope, Path, false, Place), Place) || IsLink(Place.OwnFacts()) ||
        IsProtectedFolder(Scope.Protected, Place.EntryPath()))
        return false;
    return RemoveDirectoryW(Place.EntryPath().c_str()) != 0;
}

std::optional<TSearchRec> TWinFileSystem::EntryOf(const std::string& Path) const {
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    const auto Parsed = ParsePath(Path);
    if (!Parsed || (!Parsed->Parts.empty() && HasWildcards(Parsed->Parts.back())))
        return std::nullopt;
    TPlace Place;
    TStart Begin;
    if (Locate(Scope, *Parsed, false, Place, Begin) != TReach::Found || !Place.Exists)
        return std::nullopt;
    TEntryReader Reader;
    const TSearchRec* Entry = nullptr;
    if (Place.Name.empty()) {
        // The home, or a drive's root, which has no name.
        const auto Self = InfoOf(Place.Folder.Get());
        if (!Self) return std::nullopt;
        const std::string Name = Parsed->Parts.empty() ? std::string() : DiskNameOf(Begin.HomePath);
        Entry =
            Reader.Read(WideOf(Name).value_or(std::wstring()), FactsOf(*Self), Place.FolderPath);
    } else {
        if (IsLink(Place.OwnFacts())) {
            // Described as what it leads to, which must be reachable.
            TPlace Target;
            if (Locate(Scope, *Parsed, true, Target, Begin) != TReach::Found) return std::nullopt;
        }
        Entry = Reader.Read(Place.Own.cFileName, Place.OwnFacts(), Place.EntryPath());
    }
    if (!Entry || (Parsed->EndsInSeparator && !(Entry->Attr & faDirectory))) return std::nullopt;
    return *Entry;
}

namespace {

// Opens the entry of a place (a link followed) to change its attributes: it must lie beneath
// the home and be none of the protected files.
THandle OpenToChange(const TWinFsScope& Scope, const TStart& Begin, const TPlace& Place) {
    THandle Entry(CreateFileW(Place.EntryPath().c_str(),
                              FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, ShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!Entry.Valid() || !StaysBeneath(Begin, FinalPath(Entry.Get())) ||
        IsProtectedFile(Scope.Protected, Entry.Get()))
        return {};
    return Entry;
}

} // namespace

bool TWinFileSystem::SetWriteTime(const std::string& Path, std::time_t Time) const {
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    const auto Parsed = ParsePath(Path);
    if (!Parsed || Parsed->EndsInSeparator || HasWildcards(Parsed->Parts.back())) return false;
    TPlace Place;
    TStart Begin;
    if (!IsExistingEntry(Locate(Scope, *Parsed, true, Place, Begin), Place)) return false;
    const THandle Entry = OpenToChange(Scope, Begin, Place);
    const auto Info = Entry.Valid() ? InfoOf(Entry.Get()) : std::nullopt;
    // Files only, and not one that may not be written.
    if (!Info || (Info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return false;
    const FILETIME Written = FileTimeOf(Time);
    return SetFileTime(Entry.Get(), nullptr, nullptr, &Written) != 0;
}

bool TWinFileSystem::SetPermissions(const std::string& Path, unsigned Mode) const {
    if (Mode > 0777) return false;
    const TWinFsScope Scope = TWinFsScope::Of(*this);
    const auto Parsed = ParsePath(Path);
    if (!Parsed) return false;
    TPlace Place;
    TStart Begin;
    if (!IsExistingEntry(Locate(Scope, *Parsed, true, Place, Begin), Place)) return false;
    const THandle Entry = OpenToChange(Scope, Begin, Place);
    FILE_BASIC_INFO Basic{};
    if (!Entry.Valid() ||
        !GetFileInformationByHandleEx(Entry.Get(), FileBasicInfo, &Basic, sizeof Basic))
        return false;
    // Windows has only the owner's write bit, as the read-only attribute, and that of files.
    if (Basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if (Mode & 0200)
        Basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
        Basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (Basic.FileAttributes == 0) Basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Times of 0 are left as they are.
    Basic.CreationTime.QuadPart = Basic.LastAccessTime.QuadPart = 0;
    Basic.LastWriteTime.QuadPart = Basic.ChangeTime.QuadPart = 0;
    return SetFileInformationByHandle(Entry.Get(), FileBasicInfo, &Basic, sizeof Basic) != 0;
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

// The system's sharing for what a stream denies others.
DWORD ShareModeOf(unsigned Deny) {
    if (Deny == 0) return ShareAll;
    return (Deny & AccessRead ? 0 : FILE_SHARE_READ) | (Deny & AccessWrite ? 0 : FILE_SHARE_WRITE);
}

// Opens the entry of a located place. FollowLast: a link there is followed; else a link found
// there now is refused, and so is an entry that is not in the folder held. RefuseExisting: an
// entry found there now is not taken (it was not there when the place was found).
std::unique_ptr<TStream> OpenPlace(const TWinFsScope& Scope, const TStart& Begin, TPlace& Place,
                                   std::uint16_t Mode, bool CheckOnly, const std::string& Path,
                                   bool FollowLast, bool RefuseExisting) {
    const bool Create = (Mode & fmCreate) == fmCreate;
    unsigned Access = 0, Deny = 0;
    if (!DecodeMode(Mode, Access, Deny) || !FitsAsName(Place) || HasWildcards(Place.Name))
        RaiseOpenError(Create, Path);
    const bool Existed = Place.Exists;
    if (Existed && RefuseExisting) RaiseOpenError(Create, Path);
    if (Existed) {
        // A read-only file is never written, also where the system would let this process.
        const auto Facts = WhatItIs(Place);
        if (IsFolder(Facts) ||
            (Facts && (Facts->Attributes & FILE_ATTRIBUTE_READONLY) && (Access & AccessWrite)))
            RaiseOpenError(Create, Path);
    } else if (!Create) {
        RaiseOpenError(Create, Path);
    } else if (CheckOnly) {
        return nullptr; // it can be created
    }

    const DWORD Desired =
        (Access & AccessRead ? GENERIC_READ : 0) | (Access & AccessWrite ? GENERIC_WRITE : 0);
    // An existing file is emptied only once it is checked.
    const DWORD Disposition = Existed ? OPEN_EXISTING : CREATE_NEW;
    const DWORD Flags = FILE_ATTRIBUTE_NORMAL | (FollowLast ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const std::wstring Entry = Place.EntryPath();
    // Sharing is the system's: a file another stream denies fails here, in this process too.
    THandle File(CreateFileW(Entry.c_str(), Desired, ShareModeOf(Deny), nullptr, Disposition, Flags,
                             nullptr));
    if (!File.Valid()) RaiseOpenError(Create, Path);
    const auto Info = InfoOf(File.Get());
    const std::wstring Final = FinalPath(File.Get());
    const bool InPlace =
        FollowLast ||
        (Final.empty() ? Begin.Home.empty() : SameWide(ParentOf(Final), Place.FolderPath));
    FILE_ATTRIBUTE_TAG_INFO Tag{};
    const bool Link =
        GetFileInformationByHandleEx(File.Get(), FileAttributeTagInfo, &Tag, sizeof Tag) &&
        IsLink({Tag.FileAttributes, Tag.ReparseTag, {}, 0});
    if (!Info || GetFileType(File.Get()) != FILE_TYPE_DISK ||
        (Info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || Link || !InPlace ||
        !StaysBeneath(Begin, Final) || IsProtectedFile(Scope.Protected, File.Get())) {
        File = THandle();
        // What this open made where it may not be is taken away again.
        if (!Existed) DeleteFileW(Final.empty() ? Entry.c_str() : Final.c_str());
        RaiseOpenError(Create, Path);
    }
    if (CheckOnly) return nullptr; // the handle closes, nothing was changed
    if (Create && Existed && !SetEndOfFile(File.Get())) RaiseOpenError(Create, Path);
    const auto Id = IdOf(File.Get());
    return TWinFsScope::NewStream(File.Release(), Id.value_or(TFileId{}), Access, Deny);
}

std::unique_ptr<TStream> OpenPath(const TWinFsScope& Scope, const std::string& Path,
                                  std::uint16_t Mode, bool CheckOnly) {
    const bool Create = (Mode & fmCreate) == fmCreate;
    const auto Parsed = ParsePath(Path);
    if (!Parsed || Parsed->EndsInSeparator) RaiseOpenError(Create, Path);
    TPlace Place;
    TStart Begin;
    if (Locate(Scope, *Parsed, true, Place, Begin) != TReach::Found) RaiseOpenError(Create, Path);
    return OpenPlace(Scope, Begin, Place, Mode, CheckOnly, Path, true, false);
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
    const auto Parsed = ParsePath(Path);
    if (!Parsed || Parsed->EndsInSeparator) RaiseOpenError(true, Path);
    TPlace Place;
    TStart Begin;
    if (Locate(TWinFsScope::Of(*this), *Parsed, true, Place, Begin) != TReach::Found ||
        !FitsAsName(Place) || HasWildcards(Place.Name))
        RaiseOpenError(true, Path);
    std::string Name = Place.Exists ? Utf8Of(Place.Own.cFileName).value_or(Place.Name) : Place.Name;
    if (Place.Exists && IsLink(Place.OwnFacts())) {
        // The file the link leads to, in the folder it lies in, which Locate found beneath the
        // home.
        const THandle Target = OpenToLook(Place.EntryPath(), true);
        const std::wstring Final = Target.Valid() ? FinalPath(Target.Get()) : std::wstring();
        Place.Folder = HoldFolder(ParentOf(Final));
        const auto TargetName = Utf8Of(LastNameOf(Final));
        if (Final.empty() || !Place.Folder.Valid() || !TargetName) RaiseOpenError(true, Path);
        Name = *TargetName;
    }
    const auto Facts = Place.Exists ? WhatItIs(Place) : std::nullopt;
    const std::int64_t Size = !Place.Exists               ? -1
                              : !Facts || IsFolder(Facts) ? 0
                                                          : static_cast<std::int64_t>(Facts->Size);
    return std::unique_ptr<TFileTarget>(
        new TFileTarget(*this, Place.Folder.Release(), std::move(Name), Path, Size));
}

// ---- Upload target -----------------------------------------------------------------------

TFileTarget::~TFileTarget() {
    CloseHandle(FFolder);
}

std::unique_ptr<TStream> TFileTarget::Open(std::uint16_t Mode, bool CheckOnly) const {
    const bool Create = (Mode & fmCreate) == fmCreate;
    const TWinFsScope Scope = TWinFsScope::Of(FFiles);
    const auto Parsed = ParsePath(FPath);
    TStart Begin;
    if (!Parsed || Start(Scope, *Parsed, Begin) != TReach::Found) RaiseOpenError(Create, FPath);
    // The entry is looked for again in the folder held, not by its path.
    TPlace Place;
    Place.FolderPath = FinalPath(FFolder);
    if (Place.FolderPath.empty() && Begin.Home.empty())
        Place.FolderPath = Parsed->Long(Parsed->Parts.size() - 1);
    Place.Name = FName;
    Place.WideName = WideOf(FName).value_or(std::wstring());
    const auto Found = FindEntry(Place.EntryPath());
    Place.Exists = Found.has_value();
    if (Found) Place.Own = *Found;
    if (Place.FolderPath.empty() || !StaysBeneath(Begin, Place.FolderPath))
        RaiseOpenError(Create, FPath);
    // A link put in its place since is nothing this upload was allowed to write.
    if (Place.Exists && IsLink(Place.OwnFacts())) RaiseOpenError(Create, FPath);
    return OpenPlace(Scope, Begin, Place, Mode, CheckOnly, FPath, false, !Existed());
}

// ---- File stream -------------------------------------------------------------------------

TFileStream::TFileStream(TFileHandle Handle, std::uint64_t Device, std::uint64_t Inode, unsigned,
                         unsigned)
    : FHandle(Handle), FDevice(Device), FInode(Inode) {}

TFileStream::~TFileStream() {
    CloseHandle(FHandle);
}

void TFileStream::AdviseSequential() {
    // Windows takes the hint only when a file is opened (FILE_FLAG_SEQUENTIAL_SCAN), and reads
    // ahead of a sequential reader by itself.
}

namespace {

// One call moves at most this much.
constexpr std::int64_t MaxChunk = 1 << 30;

} // namespace

std::int64_t TFileStream::Read(void* Buffer, std::int64_t Count) {
    auto* Bytes = static_cast<char*>(Buffer);
    std::int64_t Done = 0;
    while (Done < Count) {
        const auto Chunk = static_cast<DWORD>(std::min(Count - Done, MaxChunk));
        DWORD Got = 0;
        if (!ReadFile(FHandle, Bytes + Done, Chunk, &Got, nullptr)) {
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
        const auto Chunk = static_cast<DWORD>(std::min(Count - Done, MaxChunk));
        DWORD Put = 0;
        if (!WriteFile(FHandle, Bytes + Done, Chunk, &Put, nullptr) || Put == 0) break;
        Done += Put;
    }
    return Done;
}

std::int64_t TFileStream::Remaining() const {
    LARGE_INTEGER At{}, Size{};
    if (!SetFilePointerEx(FHandle, LARGE_INTEGER{}, &At, FILE_CURRENT) ||
        !GetFileSizeEx(FHandle, &Size))
        throw EInOutError(SystemErrorText(GetLastError()));
    return std::max<std::int64_t>(0, Size.QuadPart - At.QuadPart);
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    const DWORD Method = Origin == soBeginning ? FILE_BEGIN
                         : Origin == soCurrent ? FILE_CURRENT
                                               : FILE_END;
    LARGE_INTEGER Distance{}, Result{};
    Distance.QuadPart = Offset;
    if (!SetFilePointerEx(FHandle, Distance, &Result, Method))
        throw EInOutError(SystemErrorText(GetLastError()));
    return Result.QuadPart;
}

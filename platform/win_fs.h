// The file system with Windows semantics: drive letters, backslashes, case-insensitive lookup,
// wildcards, attributes and sharing modes, over host folders. The only code that touches host
// paths.
#pragma once

#include "platform/exception.h"
#include "platform/file_handle.h"
#include "platform/streams.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Attribute bits of an entry.
constexpr std::uint32_t faReadOnly = 0x01;
constexpr std::uint32_t faHidden = 0x02;
constexpr std::uint32_t faSysFile = 0x04;
constexpr std::uint32_t faVolumeID = 0x08;
constexpr std::uint32_t faDirectory = 0x10;
constexpr std::uint32_t faArchive = 0x20;
constexpr std::uint32_t faAnyFile = 0x3F;

// File stream modes: one access value combined with one sharing value, or fmCreate.
constexpr std::uint16_t fmOpenRead = 0x0000;
constexpr std::uint16_t fmOpenWrite = 0x0001;
constexpr std::uint16_t fmOpenReadWrite = 0x0002;
constexpr std::uint16_t fmShareExclusive = 0x0010;
constexpr std::uint16_t fmShareDenyWrite = 0x0020;
constexpr std::uint16_t fmShareDenyRead = 0x0030;
constexpr std::uint16_t fmShareDenyNone = 0x0040;
constexpr std::uint16_t fmCreate = 0xFF00; // create or truncate, read and write access

// "Datei %s kann nicht geöffnet werden"
class EFOpenError : public EInOutError {
public:
    using EInOutError::EInOutError;
};

// "Datei %s kann nicht erstellt werden"
class EFCreateError : public EInOutError {
public:
    using EInOutError::EInOutError;
};

// A file opened by TWinFileSystem::OpenFile. While it lives, its access and sharing mode take
// part in the process's sharing table.
class TFileStream : public TStream {
public:
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;

    // Read raises "Stream-Read-Fehler" on a system error; Write returns the count written
    // when the system takes less (a full disk), so WriteBuffer raises.
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    // Positions beyond the end are allowed; a later write leaves a gap.
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    // Bytes from the position to the end of the file.
    std::int64_t Remaining() const;
    // The system's handle of the file, owned by the stream.
    TFileHandle Handle() const { return FHandle; }
    // Tells the system the file will be read from start to end, so it reads ahead further.
    void AdviseSequential();

private:
    friend struct TWinFsScope;
    // Access and Deny are sets of the bits 1 (read) and 2 (write).
    // Device and Inode: the file's id (on Windows its volume serial number and file index).
    TFileStream(TFileHandle Handle, std::uint64_t Device, std::uint64_t Inode, unsigned Access,
                unsigned Deny);

    TFileHandle FHandle;
    std::uint64_t FDevice;
    std::uint64_t FInode;
};

struct TSearchRec {
    std::string Name;
    std::uint32_t Attr = 0;
    std::int64_t Size = 0;
    std::tm LocalTime{};       // last write, in local time
    std::time_t WriteTime = 0; // last write, in seconds since 1970 (UTC)
    // A symbolic link: the rest describes its target, or the link when it leads nowhere.
    bool Link = false;
};

// Drive letter to host folder. Without an entry for C, C: is the host root "/"; any other
// letter without an entry holds nothing.
class TDriveMap {
public:
    // Letter in either case; HostFolder an absolute host path.
    void Map(char Letter, const std::string& HostFolder);
    // The host folder of a drive letter, or nothing when the letter is not mapped.
    std::optional<std::string> HostFolder(char Letter) const;
    // Every drive path that names the host folder Folder (absolute), each ending in a
    // backslash, symbolic links on either side followed: C:\srv\ and D:\ when C is "/" and
    // D is "/srv". Empty when no drive reaches it.
    std::vector<std::string> DrivePathsOf(const std::string& Folder) const;

private:
    std::array<std::optional<std::string>, 26> FFolders{};
};

class TFileTarget;

// Host files that no session may read, write, create, rename or delete (the program's own),
// and the folders that hold them, which no session may rename or remove.
struct TProtectedFiles;

class TWinFileSystem {
public:
    TWinFileSystem() = default;
    explicit TWinFileSystem(TDriveMap Map) : FDriveMap(std::move(Map)) {}

    const TDriveMap& DriveMap() const { return FDriveMap; }
    void SetDriveMap(TDriveMap Map) { FDriveMap = std::move(Map); }

    // The same file system, with every operation kept beneath the folder Home (a Windows path):
    // a path that does not lie inside it by name, or that leads out of it through a symbolic
    // link (unless LinksMayLeadOut), names nothing there is and can be made. Each operation
    // walks from the home's own folder, entry by entry, without following a link it has not
    // checked, so what it opens is what it checked, whatever changes on the disk meanwhile.
    TWinFileSystem Beneath(std::string Home, bool LinksMayLeadOut) const;
    // False when Path leads out of the home (through a link, or a link that leads nowhere) or
    // names one of the protected files; true for anything else, also a path that does not
    // exist (nothing there to reach).
    bool Reaches(const std::string& Path) const;
    // The files HostPaths name (they need not exist yet), the files written aside beside them
    // (names that begin with theirs, ignoring case), and the folders that hold them and every
    // folder above those become out of reach of every operation, in this file system and in
    // every copy made from it later, in place of those of an earlier call.
    void ProtectHostFiles(const std::vector<std::string>& HostPaths);

    // The host path of an existing entry (each component found exactly, else ignoring ASCII
    // case), or of a new one (existing parent, last component as given). Nothing for UNC paths,
    // unmapped drives, a 0 byte, or a missing parent.
    std::optional<std::string> HostPath(const std::string& WinPath) const;
    // The host path a Windows path leads to, every symbolic link on the way followed (each
    // component found as HostPath finds it); for a path that does not exist yet, its deepest
    // existing part so resolved and the rest appended as given. Nothing for UNC paths,
    // unmapped drives or a 0 byte, and when a link on the way, the last component's included,
    // leads nowhere (it dangles, or loops).
    std::optional<std::string> ResolvedHostPath(const std::string& WinPath) const;

    // True when the path (a pattern is accepted) matches an entry and the first match is not a
    // directory.
    bool FileExists(const std::string& Path) const;
    bool DirectoryExists(const std::string& Path) const;
    // One file; fails for a pattern, a directory, a missing or a read-only file, and a file an
    // upload is writing.
    bool DeleteFile(const std::string& Path) const;
    // Fails when the new path exists or cannot be created, and for a file an upload is writing.
    bool RenameFile(const std::string& OldPath, const std::string& NewPath) const;
    // Fails when the path exists or its parent is missing.
    bool CreateDir(const std::string& Path) const;
    // Fails unless the path is an empty folder.
    bool RemoveDir(const std::string& Path) const;
    // Size of the first match that is not a directory (hidden and system entries included,
    // wildcards allowed), or -1 when none matches.
    std::int64_t FileSizeOf(const std::string& Path) const;
    // True when some entry that is neither hidden nor a system entry matches the path.
    bool EntryMatches(const std::string& Path) const;
    // The entry a path names without wildcards (a folder also with its closing backslash, a
    // drive's root with an empty name), or nothing.
    std::optional<TSearchRec> EntryOf(const std::string& Path) const;
    // Sets the last-write time of one file that may be written; false otherwise.
    bool SetWriteTime(const std::string& Path, std::time_t Time) const;
    // Sets the permission bits (0 to 0777) of a file or folder; false otherwise.
    bool SetPermissions(const std::string& Path, unsigned Mode) const;

    // Calls Visit for every entry matching Pattern (wildcards in the last component only), in
    // the order the system delivers them; a folder other than a drive root delivers "." and
    // ".." first when the pattern matches them. Beneath a home, links that lead out of it and
    // the protected files are left out.
    void Enumerate(const std::string& Pattern,
                   const std::function<void(const TSearchRec&)>& Visit) const;

    // Opens a file stream with a mode of the constants above. Sharing is enforced between all
    // streams of the process. Raises EFOpenError or EFCreateError with the path as given.
    // The stream is a TFileStream.
    std::unique_ptr<TStream> OpenFile(const std::string& Path, std::uint16_t Mode) const;
    // Raises as OpenFile would, but creates, truncates and keeps open nothing.
    void CheckOpenFile(const std::string& Path, std::uint16_t Mode) const;
    // The file an upload to Path will write (see TFileTarget); raises EFCreateError when its
    // folder cannot be found or it cannot be reached.
    std::unique_ptr<TFileTarget> FileTarget(const std::string& Path) const;

private:
    friend struct TWinFsScope;
    struct TConfinement {
        std::string Home;
        bool LinksMayLeadOut = false;
    };

    TDriveMap FDriveMap;
    std::optional<TConfinement> FConfinement;
    std::shared_ptr<const TProtectedFiles> FProtected;
};

// An upload's file, found when the upload is asked for and opened when its bytes come. The
// folder it lies in is held from the start, so that a folder renamed and a link put in its
// place meanwhile cannot send the bytes anywhere else.
class TFileTarget {
public:
    ~TFileTarget();
    TFileTarget(const TFileTarget&) = delete;
    TFileTarget& operator=(const TFileTarget&) = delete;

    // The file was there when it was found, and its size then (-1 when it was not).
    bool Existed() const { return FSize >= 0; }
    std::int64_t Size() const { return FSize; }
    // Opens it as TWinFileSystem::OpenFile would, in the folder held. A file that was not
    // there when it was found is created, never one that has come since replaced. With
    // CheckOnly it raises as the open would, but creates and keeps open nothing.
    std::unique_ptr<TStream> Open(std::uint16_t Mode, bool CheckOnly = false) const;

private:
    friend class TWinFileSystem;
    TFileTarget(const TWinFileSystem& Files, TFileHandle Folder, std::string Name,
                std::string Path, std::int64_t Size);

    TWinFileSystem FFiles; // with its confinement, for a link met at the open
    TFileHandle FFolder;
    std::string FName; // as on the disk when it existed, else as given
    std::string FPath; // the Windows path, for the messages
    std::int64_t FSize;
};

// Windows wildcard match of one name: '*' any run, '?' one character, ASCII case ignored,
// "*.*" matches every name, a pattern ending in ".*" also matches the name without extension.
bool MatchesMask(const std::string& Name, const std::string& Mask);

// File and directory management: DELE, SIZE, MDTM, MFMT, RNFR, RNTO, MKD/XMKD, RMD/XRMD and
// SITE (CHMOD, HELP).
// An empty argument never gets here: the command table answers it.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/listings.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

#include <utility>

namespace {

// Whether the host lets the session take the entry at Path away (delete, remove, rename);
// the host may change Path.
bool MayTakeAway(TFtpCommand& C, std::string& Path) {
    bool Allowed = true;
    C.Server.TriggerValidateDele(&C.Client, Path, Allowed);
    return Allowed;
}

// How DELE and RMD take an entry away, and their answers (each with the path for "%s").
struct TRemoval {
    TFtpAction Action;
    bool (TWinFileSystem::*Exists)(const std::string&) const;
    bool (TWinFileSystem::*Remove)(const std::string&) const;
    const char* Refused;
    const char* Missing;
    const char* Removed;
    const char* Failed;
};

constexpr TRemoval FileRemoval{.Action = TFtpAction::Delete,
                               .Exists = &TWinFileSystem::FileExists,
                               .Remove = &TWinFileSystem::DeleteFile,
                               .Refused = FtpMsgCannotDele,
                               .Missing = FtpMsgNoSuchFile,
                               .Removed = FtpMsgDeleted,
                               .Failed = FtpMsgNotDeleted};
constexpr TRemoval DirectoryRemoval{.Action = TFtpAction::RemoveDirectory,
                                    .Exists = &TWinFileSystem::EntryMatches,
                                    .Remove = &TWinFileSystem::RemoveDir,
                                    .Refused = FtpMsgRmdFailed,
                                    .Missing = FtpMsgNoSuchDirectory,
                                    .Removed = FtpMsgRmdOk,
                                    .Failed = FtpMsgRmdFailed};

// The confined path of the argument, the host's consent, then the removal.
void RemoveEntry(TFtpCommand& C, const TRemoval& How) {
    std::string Path = C.FilePathOf(C.Params);
    if (!MayTakeAway(C, Path)) {
        C.Answer = FtpReply(How.Refused, {ClientPath(C.Client, Path)});
        return;
    }
    const TWinFileSystem Files = C.Files(Path);
    const bool Exists = (Files.*How.Exists)(Path);
    const bool Removed = Exists && (Files.*How.Remove)(Path);
    C.Answer = FtpReply(!Exists ? How.Missing : Removed ? How.Removed : How.Failed,
                        {ClientPath(C.Client, Path)});
    C.Server.TriggerActionDone(&C.Client, How.Action, Path, {}, Removed);
}

} // namespace

void CommandDELE(TFtpCommand& C) {
    RemoveEntry(C, FileRemoval);
}

void CommandSIZE(TFtpCommand& C) {
    const std::string FilePath = C.FilePathOf(C.Params);
    try {
        // A pattern passes over the links the session could not follow, as a listing does.
        const std::int64_t Size = C.Files(FilePath).FileSizeOf(FilePath);
        C.Answer = Size < 0 ? std::string(FtpMsgFileNotFound)
                            : FtpReply(FtpMsgSize, {std::to_string(Size)});
    } catch (const std::exception& E) {
        C.Answer = FtpReply(FtpMsgSizeFailed, {E.what()});
    }
}

void CommandMDTM(TFtpCommand& C) {
    const std::string Path = C.FilePathOf(C.Params);
    const std::optional<TSearchRec> Entry = C.Files(Path).EntryOf(Path);
    C.Answer = Entry && !(Entry->Attr & faDirectory)
                   ? FtpReply(FtpMsgSize, {FtpTime(Entry->WriteTime)})
                   : std::string(FtpMsgFileNotFound);
}

// MFMT YYYYMMDDHHMMSS name: the last-write time of a file the session may write.
void CommandMFMT(TFtpCommand& C) {
    const std::size_t Blank = C.Params.find(' ');
    const std::optional<std::time_t> Time = ParseFtpTime(C.Params.substr(0, Blank));
    const std::string Name =
        Blank == std::string::npos ? std::string() : C.Params.substr(Blank + 1);
    if (!Time || Trim(Name).empty()) {
        C.Answer = FtpMsgSyntaxError;
        return;
    }
    std::string Path = C.FilePathOf(Name);
    bool Allowed = true;
    C.Server.TriggerValidatePut(&C.Client, Path, Allowed);
    if (!Allowed) {
        C.Answer = FtpMsgCannotMfmt;
        return;
    }
    const bool Set = C.Files(Path).SetWriteTime(Path, *Time);
    C.Answer =
        Set ? FtpReply(FtpMsgTimeSet, {FtpTime(*Time), Name})
            : FtpReply(FtpMsgTimeNotSet, {ClientPath(C.Client, Path)});
    C.Server.TriggerActionDone(&C.Client, TFtpAction::SetTime, Path, {}, Set);
}

void CommandRNFR(TFtpCommand& C) {
    const std::string FilePath = C.FilePathOf(C.Params);
    // A file or a folder; the home itself is no entry to take away.
    const bool Home = NormalisePath(FilePath) == NormalisePath(C.Client.HomePath);
    if (!Home && C.Files(FilePath).EntryOf(FilePath)) {
        C.Client.RenameFrom = FilePath;
        C.Answer = FtpMsgRenameReady;
    } else {
        C.Client.RenameFrom.clear();
        C.Answer = FtpReply(FtpMsgNoSuchFile, {ClientPath(C.Client, FilePath)});
    }
}

void CommandRNTO(TFtpCommand& C) {
    // Only right after the RNFR that named what is renamed: the dispatcher forgets it with
    // any other command.
    const std::string From = std::exchange(C.Client.RenameFrom, {});
    if (From.empty()) {
        C.Answer = FtpMsgRnfrFirst;
        return;
    }
    const std::string To = C.FilePathOf(C.Params);
    const TWinFileSystem Files = C.Files(To);
    if (!C.Files(From).EntryOf(From)) {
        C.Answer = FtpReply(FtpMsgNoSuchFile, {ClientPath(C.Client, From)});
        return;
    }
    // The name the rename takes away is what the host decides on; its change is not used.
    std::string TakenAway = From;
    if (!MayTakeAway(C, TakenAway)) {
        C.Answer = FtpReply(FtpMsgNotRenamed, {ClientPath(C.Client, From)});
        return;
    }
    // A new name that differs from one that exists only in case is new on a disk that tells
    // case apart: the rename itself says whether the name is taken.
    const bool Renamed = Files.RenameFile(From, To);
    if (!Renamed && Files.EntryOf(To)) {
        C.Answer = FtpReply(FtpMsgRenameTargetExists, {ClientPath(C.Client, To)});
        return;
    }
    C.Answer = FtpReply(Renamed ? FtpMsgRenamed : FtpMsgNotRenamed,
                        {ClientPath(C.Client, From), ClientPath(C.Client, To)});
    C.Server.TriggerActionDone(&C.Client, TFtpAction::Rename, From, To, Renamed);
}

void CommandMKD(TFtpCommand& C) {
    try {
        const std::string Path = C.FilePathOf(C.Params);
        const TWinFileSystem Files = C.Files(Path);
        bool Allowed = true;
        C.Server.TriggerMakeDirectory(&C.Client, Path, Allowed);
        if (!Allowed) {
            C.Answer = FtpReply(FtpMsgMkdFailed, {ClientPath(C.Client, Path)});
            return;
        }
        const bool Created = Files.CreateDir(Path);
        if (Created)
            C.Answer = FtpReply(FtpMsgMkdOk, {QuotedPathName(C.Client, Path)});
        else
            C.Answer = FtpReply(Files.EntryOf(Path) ? FtpMsgMkdExists : FtpMsgMkdFailed,
                                {ClientPath(C.Client, Path)});
        C.Server.TriggerActionDone(&C.Client, TFtpAction::MakeDirectory, Path, {}, Created);
    } catch (const std::exception& E) {
        // The reason stands where the path would.
        C.Answer = FtpReply(FtpMsgMkdFailed, {E.what()});
    }
}

void CommandRMD(TFtpCommand& C) {
    RemoveEntry(C, DirectoryRemoval);
}

namespace {

// SITE CHMOD MODE NAME: the permission bits (octal, 0 to 777) of a file or folder, for a
// session that may also replace and delete what is there.
void ChangeMode(TFtpCommand& C, const std::string& Arguments) {
    const std::size_t Blank = Arguments.find(' ');
    const std::string Octal = Arguments.substr(0, Blank);
    const std::string Name = Blank == std::string::npos ? std::string() : Arguments.substr(Blank + 1);
    if (Octal.empty() || Octal.size() > 4 || Name.empty() ||
        Octal.find_first_not_of("01234567") != std::string::npos) {
        C.Answer = FtpMsgSyntaxError;
        return;
    }
    const unsigned Mode = static_cast<unsigned>(std::stoul(Octal, nullptr, 8));
    const std::string Path = C.FilePathOf(Name);
    std::uint8_t Rights = frDownload | frUpload | frReplace | frDelete;
    C.Server.TriggerGetRights(&C.Client, Rights);
    if (!(Rights & frReplace) || !(Rights & frDelete)) {
        C.Answer = FtpMsgChmodDenied;
        return;
    }
    const bool Set = Mode <= 0777 && C.Files(Path).SetPermissions(Path, Mode);
    C.Answer = Set ? FtpMsgChmodOk : FtpMsgChmodFailed;
    C.Server.TriggerActionDone(&C.Client, TFtpAction::SetMode, Path, {}, Set);
}

} // namespace

void CommandSITE(TFtpCommand& C) {
    const std::size_t Blank = C.Params.find(' ');
    const std::string Word = UpperCase(C.Params.substr(0, Blank));
    if (Word == "HELP")
        C.Answer = FtpMsgSiteHelp;
    else if (Word == "CHMOD")
        ChangeMode(C, Blank == std::string::npos ? std::string() : C.Params.substr(Blank + 1));
    else
        C.Answer = FtpMsgSiteUnknown;
}

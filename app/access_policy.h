// The access policy: who may log in, which folders a session may enter, and what it may
// download, upload, delete or create, decided from the user table and the anonymous switch.
#pragma once

#include "app/user_table.h"
#include "engine/ftp_server.h"

#include <optional>
#include <string>
#include <vector>

// A decision and the log line that reports it, without its date stamp; none for an action
// that is allowed: what happens then is reported by ActionLine.
struct TPolicyDecision {
    bool Allowed = false;
    std::string LogLine;
};

class TAccessPolicy {
public:
    // Decides from Users as they are at each decision: edits apply at once.
    explicit TAccessPolicy(const TUserTable& Users) : FUsers(Users) {}

    // Anonymous login: any name and password log in to the folder of the record named
    // "anonymous", with its rights. The host keeps the switch in [Users] Anonymous.
    bool AnonymousAllowed() const { return FAnonymousAllowed || FShare; }
    void SetAnonymousAllowed(bool Value) { FAnonymousAllowed = Value; }
    // A folder shared for this run (a drive path) with these rights: anonymous login on, into
    // it, whatever the table and the switch say; nothing of it is stored.
    void SetShare(const std::string& Folder, const std::string& Rights);

    // PASS: an accepted session gets its record's folder as its home.
    TPolicyDecision Authenticate(TFtpCtrlSocket& Client, const std::string& UserName,
                                 const std::string& Password) const;
    // CWD and CDUP: the server has already made the new folder current.
    TPolicyDecision EnterDirectory(const TFtpCtrlSocket& Client) const;
    // Rights "r" and "a".
    TPolicyDecision Download(const TFtpCtrlSocket& Client, const std::string& FilePath) const;
    // Rights "w" and "a": a new file.
    TPolicyDecision Upload(const TFtpCtrlSocket& Client, const std::string& FilePath) const;
    // An upload that changes a file that exists (over it, appended, resumed): rights "a", as
    // for taking it away, or "w" when WriteMayReplace.
    TPolicyDecision Replace(const TFtpCtrlSocket& Client, const std::string& FilePath) const;
    void SetWriteMayReplace(bool Value) { FWriteMayReplace = Value; }
    // The folders no user's folder may lead to or into, links followed (the data folder, the
    // settings folder); a login whose folder does is refused. Host paths, through Drives.
    void SetProgramFolders(TDriveMap Drives, std::vector<std::string> HostFolders);
    // DELE, RMD, and the name a rename takes away: rights "a".
    TPolicyDecision Delete(const TFtpCtrlSocket& Client, const std::string& FilePath) const;
    // Rights "w" and "a".
    TPolicyDecision MakeDirectory(const TFtpCtrlSocket& Client, const std::string& Path) const;
    // The log line, without its date stamp, of an action that was allowed and has been
    // carried out or has failed.
    std::string ActionLine(const TFtpCtrlSocket& Client, TFtpAction Action, const std::string& Path,
                           const std::string& NewPath, bool Succeeded) const;
    // The session's rights as the engine's TFtpRight set (the perm facts of MLSD and MLST).
    std::uint8_t Rights(const TFtpCtrlSocket& Client) const;
    // Whether Path lies inside the folder of a record the session logged in with.
    bool InsideUserPath(const TFtpCtrlSocket& Client, const std::string& Path) const;

private:
    // The first record named ANONYMOUS in any letter case, or none.
    const TFtpUserRec* AnonymousRecord() const;
    // The session's rights letter, upper-cased; empty for no right at all.
    std::string SessionRights(const TFtpCtrlSocket& Client) const;

    // The session's folder leads to or into one of the program's folders: its log line's end.
    std::string ProgramFolderReached(const std::string& Folder) const;

    const TUserTable& FUsers;
    bool FAnonymousAllowed = false;
    bool FWriteMayReplace = false;
    TDriveMap FDrives;
    std::vector<std::string> FProgramFolders;
    std::optional<TFtpUserRec> FShare;
};

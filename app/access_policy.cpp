// The access policy, as the rules read: see access_policy.h.
#include "app/access_policy.h"

#include "engine/ftp_ctrl_socket.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

#include <QFileInfo>

namespace {

// A record's folder covers a path below it; an empty folder covers nothing. The path is
// normalised as the engine's home test does it, so ".." cannot climb out of the folder.
bool Covers(const TFtpUserRec& Record, const std::string& Path) {
    // The folder is read from the record at each call, so an edit of the user's folder counts from
    // the next decision on.
    const std::string Folder = Record.Path();
    return !Folder.empty() && PathIsInside(Path, Folder);
}

// A decision on a file by the rights letter; a refusal is logged as "User: bob  tried to load
// C:\x but has no permission".
TPolicyDecision FileDecision(const TFtpCtrlSocket& Client, bool Allowed, const std::string& Tried) {
    // An allowed action carries no line, and the host's Logged then writes nothing.
    if (Allowed) return {true, {}};
    return {false, "User: " + Client.UserName + "  tried to " + Tried + " but has no permission"};
}

} // namespace

// From here on AnonymousAllowed is true whatever SetAnonymousAllowed is told, and AnonymousRecord
// gives this record instead of one from the table.
void TAccessPolicy::SetShare(const std::string& Folder, const std::string& Rights) {
    // A second share replaces the first record whole, so nothing of the earlier folder or rights
    // lingers.
    FShare.emplace();
    FShare->SetName("anonymous");
    FShare->SetPath(Folder);
    // Kept in the letter case given; SessionRights upper-cases it, so "r" counts as "R".
    FShare->SetRights(Rights);
}

// The result points into the share or the user table: use it at once and do not keep it, since a
// new share or an edit may change what lies there. It is null when the switch is on but the table
// has no such record, so callers must test it.
const TFtpUserRec* TAccessPolicy::AnonymousRecord() const {
    if (FShare) return &*FShare;
    for (const TFtpUserRec& Record : FUsers)
        if (UpperCase(Record.Name()) == "ANONYMOUS") return &Record;
    return nullptr;
}

// Looked up anew for each decision and not stored in the session, so an edited letter or a flipped
// switch also reaches sessions that are already logged in.
std::string TAccessPolicy::SessionRights(const TFtpCtrlSocket& Client) const {
    if (!AnonymousAllowed()) return UpperCase(GetUserRights(FUsers, Client.UserName));
    // Anonymous sessions came in through the anonymous record, whatever name they gave.
    const TFtpUserRec* Anonymous = AnonymousRecord();
    // Without a record the letter is empty, which matches none of the comparisons below, so every
    // file action is refused.
    return Anonymous ? UpperCase(Anonymous->Rights()) : std::string();
}

// This must say the same as Download, Upload, Replace and Delete below, which test the letter
// themselves; change them together. With "w" the set is frUpload alone, or frUpload and frReplace
// when FWriteMayReplace is on.
std::uint8_t TAccessPolicy::Rights(const TFtpCtrlSocket& Client) const {
    const std::string Letter = SessionRights(Client);
    if (Letter == "A") return frDownload | frUpload | frReplace | frDelete;
    if (Letter == "R") return frDownload;
    if (Letter == "W") return frUpload | (FWriteMayReplace ? frReplace : 0);
    return 0;
}

// The policy keeps its own copy of the map and the folders; a drive map changed later counts here
// only after another call.
void TAccessPolicy::SetProgramFolders(TDriveMap Drives, std::vector<std::string> HostFolders) {
    FDrives = std::move(Drives);
    FProgramFolders = std::move(HostFolders);
}

// Empty means no objection. Otherwise the text starts with a space, because Authenticate puts it
// straight behind the user and address.
std::string TAccessPolicy::ProgramFolderReached(const std::string& Folder) const {
    if (FProgramFolders.empty()) return {};
    // Where the folder leads now, links followed: it may have been replaced since it was added.
    const auto Reached = TWinFileSystem(FDrives).ResolvedHostPath(NormalisePath(Folder));
    // A folder that resolves to no host path cannot be compared, so no refusal comes from here.
    if (!Reached) return {};
    for (const std::string& Program : FProgramFolders) {
        // Both sides must be free of links to be comparable. The canonical path is empty for a
        // folder that does not exist.
        const QString Canonical = QFileInfo(QString::fromUtf8(Program)).canonicalFilePath();
        // An empty target would leave just "/" to compare with, and every path that begins with a
        // slash would match.
        if (Canonical.isEmpty()) continue;
        const std::string Target = Canonical.toUtf8().toStdString();
        // The added slash keeps neighbours apart. For the target "/srv/ftp" the first 9 characters
        // are compared with "/srv/ftp/": "/srv/ftp/a" matches, "/srv/ftp2" does not.
        if (*Reached == Target || Reached->compare(0, Target.size() + 1, Target + "/") == 0)
            return " rejected: the folder " + Folder + " leads into the program folder " + Program;
    }
    return {};
}

// For an anonymous session the anonymous record alone decides; the name the client gave is not
// looked at.
bool TAccessPolicy::InsideUserPath(const TFtpCtrlSocket& Client, const std::string& Path) const {
    if (AnonymousAllowed()) {
        const TFtpUserRec* Anonymous = AnonymousRecord();
        return Anonymous && Covers(*Anonymous, Path);
    }
    // Names are compared with their letter case, and the search goes on past a record of the right
    // name whose folder does not cover the path.
    for (const TFtpUserRec& Record : FUsers)
        if (Record.Name() == Client.UserName && Covers(Record, Path)) return true;
    return false;
}

// Fills in Client.HomePath as well as deciding. While anonymous login is on, the user table's
// names and passwords are not consulted at all.
TPolicyDecision TAccessPolicy::Authenticate(TFtpCtrlSocket& Client, const std::string& UserName,
                                            const std::string& Password) const {
    const std::string Who = "User: " + UserName + " IP: " + Client.PeerAddrCache;
    if (AnonymousAllowed()) {
        const TFtpUserRec* Anonymous = AnonymousRecord();
        if (!Anonymous) return {false, Who + " tried to log in but no path specified"};
        // Tested before the home is set, so a refused anonymous login leaves the session's home as
        // it was.
        if (const std::string Refusal = ProgramFolderReached(Anonymous->Path()); !Refusal.empty())
            return {false, Who + Refusal};
        Client.HomePath = Anonymous->Path();
        return {true, Who + " logged in."};
    }
    bool Authenticated = false;
    // The anonymous record admits nobody while anonymous login is off, not even with its
    // own password.
    if (UpperCase(UserName) != "ANONYMOUS") {
        for (const TFtpUserRec& Record : FUsers) {
            // Name and password must match in the same record, and the first such record gives the
            // home.
            if (Record.Name() == UserName && Record.Password() == Password) {
                Authenticated = true;
                Client.HomePath = Record.Path();
                break;
            }
        }
    }
    // The free slots have empty names and passwords.
    if (Trim(UserName).empty()) Authenticated = false;
    // The program's own files stay out of every session's reach, whatever its folder became.
    if (Authenticated)
        if (const std::string Refusal = ProgramFolderReached(Client.HomePath); !Refusal.empty())
            return {false, Who + Refusal};
    return {Authenticated, Who + (Authenticated ? " logged in." : " rejected.")};
}

// The rights letter plays no part: a user whose letter grants nothing can still enter his own
// folder.
TPolicyDecision TAccessPolicy::EnterDirectory(const TFtpCtrlSocket& Client) const {
    const std::string& Folder = Client.CurrentDir;
    if (InsideUserPath(Client, Folder)) return {true, {}};
    return {false, "User: " + Client.UserName + " IP: " + Client.PeerAddrCache +
                       " tried to enter " + Folder + " but has no permission"};
}

// Here and in the decisions down to MakeDirectory the path only goes into the log line; the
// verdict comes from the session's letter.
TPolicyDecision TAccessPolicy::Download(const TFtpCtrlSocket& Client,
                                        const std::string& FilePath) const {
    const std::string Rights = SessionRights(Client);
    return FileDecision(Client, Rights == "R" || Rights == "A", "load " + FilePath);
}

TPolicyDecision TAccessPolicy::Upload(const TFtpCtrlSocket& Client,
                                      const std::string& FilePath) const {
    const std::string Rights = SessionRights(Client);
    return FileDecision(Client, Rights == "W" || Rights == "A", "write " + FilePath);
}

// With "w" and FWriteMayReplace off, a user can store a new file but not send it a second time
// over the first.
TPolicyDecision TAccessPolicy::Replace(const TFtpCtrlSocket& Client,
                                       const std::string& FilePath) const {
    const std::string Rights = SessionRights(Client);
    return FileDecision(Client, Rights == "A" || (Rights == "W" && FWriteMayReplace),
                        "replace " + FilePath);
}

TPolicyDecision TAccessPolicy::Delete(const TFtpCtrlSocket& Client,
                                      const std::string& FilePath) const {
    return FileDecision(Client, SessionRights(Client) == "A", "delete " + FilePath);
}

TPolicyDecision TAccessPolicy::MakeDirectory(const TFtpCtrlSocket& Client,
                                             const std::string& Path) const {
    const std::string Rights = SessionRights(Client);
    return FileDecision(Client, Rights == "W" || Rights == "A", "create " + Path);
}

// Gives "User: bob created C:\x" or "User: bob failed to create C:\x". NewPath is read for a
// rename only.
std::string TAccessPolicy::ActionLine(const TFtpCtrlSocket& Client, TFtpAction Action,
                                      const std::string& Path, const std::string& NewPath,
                                      bool Succeeded) const {
    // What was done, and what it was tried as when it failed.
    std::string Done;
    std::string Tried;
    // There is no default: a new TFtpAction needs its own case, or its line names the user and no
    // action.
    switch (Action) {
    case TFtpAction::EnterDirectory:
        Done = "entered " + Path;
        Tried = "enter " + Path;
        break;
    case TFtpAction::Download:
        Done = "loaded " + Path + " from Server";
        Tried = "load " + Path + " from Server";
        break;
    case TFtpAction::Upload:
        Done = "wrote " + Path + " on Server";
        Tried = "write " + Path + " on Server";
        break;
    case TFtpAction::Delete:
    case TFtpAction::RemoveDirectory:
        Done = "deleted " + Path;
        Tried = "delete " + Path;
        break;
    case TFtpAction::MakeDirectory:
        Done = "created " + Path;
        Tried = "create " + Path;
        break;
    case TFtpAction::Rename:
        Done = "renamed " + Path + " to " + NewPath;
        Tried = "rename " + Path + " to " + NewPath;
        break;
    case TFtpAction::SetTime:
        Done = "set the time of " + Path;
        Tried = "set the time of " + Path;
        break;
    case TFtpAction::SetMode:
        Done = "set the permissions of " + Path;
        Tried = "set the permissions of " + Path;
        break;
    }
    return "User: " + Client.UserName + (Succeeded ? " " + Done : " failed to " + Tried);
}

// Directory navigation: CWD, CDUP, PWD and XPWD.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

namespace {

// A folder to enter: on the disk, or one the host makes up.
bool FolderExists(TFtpCommand& C, const std::string& Folder) {
    if (C.Files(Folder).DirectoryExists(Folder)) return true;
    bool Generated = false;
    C.Server.TriggerGeneratedDirectory(&C.Client, Folder, Generated);
    return Generated;
}

// The step CWD and CDUP share: the new folder becomes current, it must lead inside the home
// on the host, the host decides, and only an existing folder stays current. Otherwise the old
// value goes back as it was, without being checked again.
void ChangeDirectory(TFtpCommand& C) {
    TFtpCtrlSocket& Client = C.Client;
    const std::string OldDir = Client.CurrentDir;
    try {
        C.Params = SlashesToBackslashes(C.Params);
        AssignCurrentDir(Client, Trim(C.Params));
        CheckHostConfinement(C.Server, Client, Client.CurrentDir);
        bool Allowed = true;
        C.Server.TriggerChangeDirectory(&Client, Client.CurrentDir, Allowed);
        if (!Allowed) {
            Client.CurrentDir = OldDir;
            C.Answer = FtpMsgCwdNoPermission;
            return;
        }
        const bool Exists = FolderExists(C, Client.CurrentDir);
        C.Server.TriggerActionDone(&Client, TFtpAction::EnterDirectory, Client.CurrentDir, {},
                                   Exists);
        if (!Exists) {
            Client.CurrentDir = OldDir;
            C.Answer = FtpMsgCwdNoSuchDirectory;
            return;
        }
        C.Answer = FtpReply(FtpMsgCwdOk, {BackslashesToSlashes(Client.CurrentDir)});
    } catch (const EFtpPathRefused&) {
        // Refused as a host refuses a folder outside the home.
        Client.CurrentDir = OldDir;
        C.Answer = FtpMsgCwdNoPermission;
    } catch (const std::exception& E) {
        Client.CurrentDir = OldDir;
        C.Answer = FtpReply(FtpMsgCwdFailed, {E.what()});
    }
}

} // namespace

void CommandCWD(TFtpCommand& C) {
    ChangeDirectory(C);
}

void CommandCDUP(TFtpCommand& C) {
    C.Params = "..";
    ChangeDirectory(C);
}

void CommandPWD(TFtpCommand& C) {
    C.Answer = FtpReply(FtpMsgPwd, {QuotedPathName(C.Client.CurrentDir)});
}

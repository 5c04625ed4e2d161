// Directory navigation: CWD, CDUP, PWD and XPWD.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

namespace {

// The step CWD and CDUP share: the new folder becomes current, then the host decides.
void ChangeDirectory(TFtpCommand& C) {
    TFtpCtrlSocket& Client = C.Client;
    const std::string OldDir = Client.CurrentDir;
    try {
        C.Params = SlashesToBackslashes(C.Params);
        AssignCurrentDir(Client, Trim(C.Params));
        bool Allowed = true;
        C.Server.TriggerChangeDirectory(&Client, Client.CurrentDir, Allowed);
        if (Allowed) {
            C.Answer = FtpReply(FtpMsgCwdOk, {BackslashesToSlashes(Client.CurrentDir)});
        } else {
            // The old value goes back as it was, without being checked again.
            Client.CurrentDir = OldDir;
            C.Answer = FtpMsgCwdNoPermission;
        }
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
    C.Answer = FtpReply(FtpMsgPwd, {BackslashesToSlashes(C.Client.CurrentDir)});
}

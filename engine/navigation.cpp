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

// A ".." steps out of the folder before it, which must be one: "missing\.." names nothing.
// Folders outside the home are left to the checks of the folder reached.
bool StepsOutOfFoldersOnly(TFtpCommand& C, const std::string& Path) {
    const std::string Drive = DrivePart(Path);
    std::string Before = Drive + "\\";
    std::size_t Start = Drive.size();
    while (Start < Path.size()) {
        std::size_t End = Path.find('\\', Start);
        if (End == std::string::npos) End = Path.size();
        const std::string Part = Path.substr(Start, End - Start);
        if (Part == "..") {
            const std::string Folder = NormalisePath(Before);
            if (IsInsideHome(C.Client, Folder) && !FolderExists(C, Folder)) return false;
        }
        if (!Part.empty() && Part != ".") Before += Part + "\\";
        Start = End + 1;
    }
    return true;
}

// The step CWD and CDUP share: the new folder becomes current, it must lead inside the home
// on the host, the host decides, and only an existing folder stays current. Otherwise the old
// value goes back as it was, without being checked again. Every refusal is told to the host,
// which logs it (its own refusals it has logged already).
void ChangeDirectory(TFtpCommand& C) {
    TFtpCtrlSocket& Client = C.Client;
    const std::string OldDir = Client.CurrentDir;
    std::string Tried =
        Client.PathStyle == TPathStyle::Drive ? SlashesToBackslashes(C.Params) : C.Params;
    const auto Refused = [&](std::string Answer) {
        Client.CurrentDir = OldDir;
        C.Answer = std::move(Answer);
        C.Server.TriggerActionDone(&Client, TFtpAction::EnterDirectory, Tried, {}, false);
    };
    try {
        const std::string Named = CurrentDirFor(Client, C.Params);
        Tried = NormalisePath(Named);
        AssignCurrentDir(Client, C.Params);
        CheckHostConfinement(C.Server, Client, Client.CurrentDir);
        if (!StepsOutOfFoldersOnly(C, Named)) {
            Refused(FtpMsgCwdNoSuchDirectory);
            return;
        }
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
        C.Answer = FtpReply(FtpMsgCwdOk, {ClientSlashedPath(Client, Client.CurrentDir)});
    } catch (const EFtpPathRefused&) {
        // Refused as a host refuses a folder outside the home.
        Refused(FtpMsgCwdNoPermission);
    } catch (const std::exception& E) {
        Refused(FtpReply(FtpMsgCwdFailed, {E.what()}));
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
    C.Answer = FtpReply(FtpMsgPwd, {QuotedPathName(C.Client, C.Client.CurrentDir)});
}

// Directory navigation: CWD, CDUP, PWD and XPWD.
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

void TFtpServer::CommandCWD(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                            std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdCwd, Answer)) return;
    ChangeDirectory(Client, Keyword, Params, Answer);
}

void TFtpServer::CommandCDUP(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdCdup, Answer)) return;
    Params = "..";
    ChangeDirectory(Client, Keyword, Params, Answer);
}

void TFtpServer::ChangeDirectory(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                                 std::string& Answer) {
    const std::string OldDir = Client->CurrentDir;
    try {
        Params = SlashesToBackslashes(Params);
        AssignCurrentDir(*Client, Trim(Params));
        bool Allowed = true;
        TriggerChangeDirectory(Client, Client->CurrentDir, Allowed);
        if (Allowed) {
            Answer = "250 CWD command successful. \"" + BackslashesToSlashes(Client->CurrentDir) +
                     "\" is current directory.";
        } else {
            // The old value goes back as it was, without being checked again.
            Client->CurrentDir = OldDir;
            Answer = "501 CWD failed. No permission";
        }
    } catch (const std::exception& E) {
        Client->CurrentDir = OldDir;
        Answer = std::string("501 CWD failed. ") + E.what();
    }
}

void TFtpServer::CommandPWD(TFtpCtrlSocket* Client, std::string&, std::string&,
                            std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdPwd, Answer)) return;
    Answer = "257 \"" + BackslashesToSlashes(Client->CurrentDir) + "\" is current directory.";
}

void TFtpServer::CommandXPWD(TFtpCtrlSocket* Client, std::string&, std::string&,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdXpwd, Answer)) return;
    Answer = "257 \"" + BackslashesToSlashes(Client->CurrentDir) + "\" is current directory.";
}

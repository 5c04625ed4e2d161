// The login and session commands: USER, PASS, QUIT, NOOP, SYST and STRU.
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

void TFtpServer::CommandUSER(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    Client->CurrentCmd = cmdUser;
    Client->UserName = Trim(Params);
    // A logged-in session is logged out until the next successful PASS.
    Client->FtpState = ftpcWaitingPassword;
    Answer = "331 Password required for " + Client->UserName + ".";
}

void TFtpServer::CommandPASS(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (Client->FtpState != ftpcWaitingPassword) {
        Answer = "503 Login with USER first.";
        return;
    }
    Client->CurrentCmd = cmdPass;
    Client->PassWord = Trim(Params);
    bool Authenticated = true;
    TriggerAuthenticate(Client, Client->UserName, Client->PassWord, Authenticated);
    if (!Authenticated) {
        Client->FtpState = ftpcWaitingUserCode;
        Answer = "530 Login incorrect.";
        return;
    }
    Client->FtpState = ftpcReady;
    AssignCurrentDir(*Client, Client->HomePath);
    Answer = "230 User " + Client->UserName + " logged in.";
}

void TFtpServer::CommandQUIT(TFtpCtrlSocket* Client, std::string&, std::string&,
                             std::string& Answer) {
    Client->CurrentCmd = cmdQuit;
    Answer = "221 Goodbye.";
    // Closed once the answer has drained, never from inside the handler.
    PostNotification(MSG_CLOSE_CONTROL, 0, Client);
}

void TFtpServer::CommandNOOP(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    Client->CurrentCmd = cmdNoop;
    Answer = "200 Ok. Parameter was '" + Params + "'.";
}

void TFtpServer::CommandSYST(TFtpCtrlSocket* Client, std::string&, std::string&,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdSyst, Answer)) return;
    Answer = "215 UNIX Type: L8 Rezivido Dodudadar Iraze";
}

void TFtpServer::CommandSTRU(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    Client->CurrentCmd = cmdStru;
    Answer = "200 Ok. STRU parameter '" + Params + "' ignored.";
}

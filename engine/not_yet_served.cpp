// Commands whose behaviour is still to come: they apply the login gate and refuse politely.
#include "engine/ftp_server.h"

// Generates one TFtpServer handler per command name; each reads only the session's FtpState, so
// Client must not be null, and writes only Answer, leaving session and parameters unchanged.
#define FTP_GATED_STUB(Name)                                                                     \
    void TFtpServer::Command##Name(TFtpCtrlSocket* Client, std::string&, std::string&,           \
                                   std::string& Answer) {                                        \
        Answer = Client->FtpState != ftpcReady ? FtpMsgNotLogged : "502 Command not implemented."; \
    }

// Expands to TFtpServer::CommandPORT, so the class must declare a member of that name and
// signature for each line here.
FTP_GATED_STUB(PORT)
FTP_GATED_STUB(STOR)
FTP_GATED_STUB(RETR)
FTP_GATED_STUB(LIST)
FTP_GATED_STUB(NLST)
FTP_GATED_STUB(TYPE)
FTP_GATED_STUB(DELE)
FTP_GATED_STUB(SIZE)
FTP_GATED_STUB(REST)
FTP_GATED_STUB(RNFR)
FTP_GATED_STUB(RNTO)
FTP_GATED_STUB(MKD)
FTP_GATED_STUB(RMD)
FTP_GATED_STUB(PASV)
FTP_GATED_STUB(APPE)

void TFtpServer::CommandABOR(TFtpCtrlSocket*, std::string&, std::string&, std::string& Answer) {
    // Skips the login gate of the stubs above: the reply is the same in every session state.
    Answer = "225 ABOR command successful.";
}

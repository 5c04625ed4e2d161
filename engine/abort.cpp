// ABOR: ends a running transfer at once, its closing reply first, then the 225 line.
#include "engine/ftp_server.h"

void TFtpServer::CommandABOR(TFtpCtrlSocket* Client, std::string&, std::string&,
                             std::string& Answer) {
    // A listening or still connecting data socket is left alone: its transfer goes on.
    if (Client->DataWSocket->State() == wsConnected) {
        Client->XferResult = "ABORT requested by client";
        Client->SetAbortRequested(true);
        Client->DataWSocket->Close();
    }
    Answer = "225 ABOR command successful.";
}

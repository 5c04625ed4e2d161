// ABOR and every other early end of a transfer: the closing reply comes first, then ABOR's.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/transfers.h"

void CommandABOR(TFtpCommand& C) {
    TDataChannel& Channel = C.Client.DataChannel;
    // A listening or still connecting data socket is left alone: its transfer goes on.
    if (Channel.Socket->State() == wsConnected) {
        Channel.XferResult = "ABORT requested by client";
        Channel.AbortRequested = true;
        Channel.Socket->Close();
    }
    C.Answer = FtpMsgAborted;
}

void FailTransfer(TFtpServer& Server, TFtpCtrlSocket& Client, const std::string& Reason) {
    TDataChannel& Channel = Client.DataChannel;
    Channel.XferResult = Reason;
    Channel.AbortRequested = true;
    // Never closed inside the socket's own handler: posted.
    Server.PostNotification(MSG_ABORT_DATA, Channel.Socket);
}

std::string ClosingReply(const TDataChannel& Channel, std::uint16_t Failure, const char* Success) {
    if (Channel.AbortRequested) return FtpReply(FtpMsgConnectionClosed, {Channel.XferResult});
    if (Failure != 0)
        return FtpReply(FtpMsgTransferError,
                        {std::to_string(TTransport::SystemErrorNumber(Failure))});
    return Success;
}

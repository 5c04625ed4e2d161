// Downloads and the sending path shared with listings: RETR, REST, TYPE and the send loop.
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

void TFtpServer::CommandRETR(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdRetr, Answer)) return;
    if (TransferInProgress(Client)) {
        Answer = FtpMsgTransferRunning;
        return;
    }
    Client->StreamOpened = false;
    try {
        Client->RequestedName = SlashesToBackslashes(Params);
        std::string FilePath = FilePathOf(Client, Client->RequestedName);
        bool Allowed = true;
        TriggerValidateGet(Client, FilePath, Allowed);
        if (!Allowed) {
            Answer = "500 Cannot RETR.";
            return;
        }
        Client->TargetPath = FilePath;
        Answer = "150 Opening data connection for " + Params + ".";
        StartSendDataSession(Client);
    } catch (const std::exception& E) {
        Answer = std::string("501 Cannot RETR. ") + E.what();
    }
}

void TFtpServer::StartSendDataSession(TFtpCtrlSocket* Client) {
    Client->SetAbortRequested(false);
    Client->DataEndPosted = false;
    Client->XferResult = "Transfer Ok";
    ClaimDataConnection(Client, ddSend);
}

void TFtpServer::ClientRetrSessionConnected(TCustomWSocket* Sender, std::uint16_t Error) {
    TFtpCtrlSocket* Client = DataSocketOwner(Sender);
    if (!Client) return;
    TWSocket* Data = Client->DataWSocket;
    DataConnectionOpened(Client);
    try {
        TriggerRetrSessionConnected(Client, Data, Error);
        if (Error != 0) {
            // The connection never opened: the platform closes it right after, and the
            // closing reply names this error instead of reporting success.
            Client->ConnectError = Error;
            return;
        }
        if (!Client->StreamOpened && !Client->TargetPath.empty() && !Client->XferStream) {
            Client->XferStream =
                FileSystem.OpenFile(Client->TargetPath, fmOpenRead | fmShareDenyNone);
            Client->StreamOpened = true;
            Client->XferStream->Seek(Client->RestartOffset, soBeginning);
            static_cast<TFileStream&>(*Client->XferStream).AdviseSequential();
        }
    } catch (const std::exception& E) {
        Client->SetAbortRequested(true);
        Client->XferResult = E.what();
        PostNotification(MSG_ABORT_DATA, 0, Data);
        return;
    }
    SendNextDataChunk(Client, Data);
}

bool TFtpServer::SendFileBlock(TFtpCtrlSocket* Client, TWSocket* Data) {
    // Only a file the engine opened itself: a host's stream may be anything.
    auto* File =
        Client->StreamOpened ? dynamic_cast<TFileStream*>(Client->XferStream.get()) : nullptr;
    if (!File) return false;
    const std::int64_t Count =
        std::min<std::int64_t>(Client->SendFileBlockSize(), File->Remaining());
    if (Count <= 0) return false;
    Client->ByteCount += Count;
    if (Data->SendFile(File->Handle(), static_cast<int>(Count)) != 0) return true;
    Client->ByteCount -= Count;
    return false;
}

void TFtpServer::SendNextDataChunk(TFtpCtrlSocket* Client, TWSocket* Data) {
    try {
        if (SendFileBlock(Client, Data)) return;
        std::int64_t Count = 0;
        if (Client->XferStream)
            Count = Client->XferStream->Read(Client->XferBuffer(), Client->XferSize());
        if (Count > 0) {
            Client->ByteCount += Count;
            // A broken connection may be reported from inside the send; the closed handler
            // has then run, and nothing is left to do here.
            Data->Send(Client->XferBuffer(), static_cast<int>(Count));
        } else if (!Client->DataEndPosted) {
            Client->DataEndPosted = true;
            PostNotification(MSG_CLOSE_DATA, 0, Data);
        }
    } catch (const std::exception& E) {
        Client->XferResult = E.what();
        Client->SetAbortRequested(true);
        PostNotification(MSG_ABORT_DATA, 0, Data);
    }
}

void TFtpServer::ClientRetrDataSent(TCustomWSocket* Sender, std::uint16_t Error) {
    TFtpCtrlSocket* Client = DataSocketOwner(Sender);
    if (!Client || Client->AbortRequested()) return;
    TWSocket* Data = Client->DataWSocket;
    try {
        TriggerRetrDataSent(Client, Data, Error);
        if (Error != 0) throw Exception("Send: error #" + std::to_string(Error));
        SendNextDataChunk(Client, Data);
    } catch (const std::exception& E) {
        Client->XferResult = E.what();
        Client->SetAbortRequested(true);
        SendAnswer(Client, "426 Connection closed; " + Client->XferResult + ".");
        PostNotification(MSG_ABORT_DATA, 0, Data);
    }
}

void TFtpServer::ClientRetrSessionClosed(TCustomWSocket* Sender, std::uint16_t Error) {
    TFtpCtrlSocket* Client = DataSocketOwner(Sender);
    if (!Client) return;
    const std::uint16_t ConnectError = Client->ConnectError;
    Client->ConnectError = 0;
    DataConnectionClosedResets(Client);
    if (Client->AbortRequested())
        SendAnswer(Client, "501 Cannot RETR. " + Client->XferResult);
    else if (Error != 0 || ConnectError != 0)
        SendAnswer(Client,
                   "501 Cannot RETR. Error #" + std::to_string(Error ? Error : ConnectError));
    else
        SendAnswer(Client, "226 File sent ok");
    TriggerRetrSessionClosed(Client, Client->DataWSocket, Error);
}

void TFtpServer::CommandREST(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdRest, Answer)) return;
    try {
        Client->RestartOffset = StrToInt64(Params);
        if (Client->RestartOffset > 0) {
            Answer = "350 REST supported. Ready to resume at byte offset " +
                     std::to_string(Client->RestartOffset) + ".";
        } else {
            Answer = "501 Required byte offset parameter bad or missing.";
            Client->RestartOffset = 0;
        }
    } catch (const std::exception& E) {
        Answer = std::string("501 Syntax error in parameter: ") + E.what() + ".";
        Client->RestartOffset = 0;
    }
}

void TFtpServer::CommandTYPE(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdType, Answer)) return;
    const std::string Type = UpperCase(Trim(Params));
    if (Type == "A" || Type == "I") {
        Answer = "200 Type set to " + Params + ".";
        Client->BinaryMode = Type == "I";
    } else {
        Answer = "500 'TYPE " + Params + "': command not understood.";
    }
}

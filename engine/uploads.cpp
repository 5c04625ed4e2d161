// Uploads: STOR and APPE, and writing each received block into the target file.
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"

namespace {

// Bytes moved from the socket straight into the file need no buffer of ours, so a block can
// be as large as an unprivileged process may make a pipe (fewer, larger writes; each one
// touches the inode).
constexpr int DirectUploadBlockSize = 1024 * 1024;

} // namespace

void TFtpServer::CommandSTOR(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    UploadCommand(Client, cmdStor, Params, Answer);
}

void TFtpServer::CommandAPPE(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    UploadCommand(Client, cmdAppe, Params, Answer);
}

void TFtpServer::UploadCommand(TFtpCtrlSocket* Client, TFtpCmdCode Kind, std::string& Params,
                               std::string& Answer) {
    if (!BeginLoggedInCommand(Client, Kind, Answer)) return;
    const bool Append = Kind == cmdAppe;
    if (TransferInProgress(Client)) {
        Answer = FtpMsgTransferRunning;
        return;
    }
    bool Claimed = false;
    try {
        Client->RequestedName = SlashesToBackslashes(Params);
        Client->StreamOpened = false;
        Client->SetAbortRequested(false);
        Client->XferResult = "Transfer Ok";
        std::string FilePath = FilePathOf(Client, Client->RequestedName);
        bool Allowed = true;
        TriggerValidatePut(Client, FilePath, Allowed);
        if (!Allowed) {
            Answer = Append ? "500 Cannot APPE." : "501 Permission Denied";
            return;
        }
        Client->TargetPath = FilePath;
        Client->UploadKind = Kind;
        Claimed = true;
        ClaimDataConnection(Client, ddUpload);
        if (Append) {
            Client->RestartOffset = std::max<std::int64_t>(0, FileSystem.FileSizeOf(FilePath));
            Answer = "150 APPE supported.  Ready to append file \"" + Params + "\" at offset " +
                     std::to_string(Client->RestartOffset) + ".";
        } else {
            Answer = "150 Opening data connection for " + Params + ".";
        }
    } catch (const std::exception& E) {
        // A connection claimed for an upload that is refused here must not stay claimed.
        if (Claimed && Client->DataWSocket->State() == wsConnected) ReleaseDataConnection(Client);
        Answer =
            Append ? std::string("550 APPE failed.") : std::string("501 Cannot STOR. ") + E.what();
    }
}

void TFtpServer::ClientStorSessionConnected(TCustomWSocket* Sender, std::uint16_t Error) {
    TFtpCtrlSocket* Client = DataSocketOwner(Sender);
    if (!Client) return;
    DataConnectionOpened(Client);
    if (Error != 0) Client->ConnectError = Error;
    try {
        TriggerStorSessionConnected(Client, Client->DataWSocket, Error);
    } catch (const std::exception& E) {
        // The host refused the upload: inside the command it becomes the command's answer,
        // otherwise it is the answer that ends the upload.
        if (FClaimingClient == Client) throw;
        ReleaseDataConnection(Client);
        SendAnswer(Client, Client->UploadKind == cmdAppe
                               ? std::string("550 APPE failed.")
                               : std::string("501 Cannot STOR. ") + E.what());
    }
}

void TFtpServer::OpenUploadTarget(TFtpCtrlSocket* Client) {
    const bool Exists = FileSystem.FileSizeOf(Client->TargetPath) >= 0;
    const bool KeepContent = Exists && (Client->UploadKind == cmdAppe || Client->RestartOffset > 0);
    Client->XferStream =
        FileSystem.OpenFile(Client->TargetPath, KeepContent ? fmOpenReadWrite | fmShareDenyWrite
                                                            : fmCreate | fmShareExclusive);
    Client->StreamOpened = true;
    Client->XferStream->Seek(Client->RestartOffset, soBeginning);
}

void TFtpServer::ClientStorDataAvailable(TCustomWSocket* Sender, std::uint16_t Error) {
    TFtpCtrlSocket* Client = DataSocketOwner(Sender);
    if (!Client) return;
    TWSocket* Data = Client->DataWSocket;
    if (TFileStream* File = DirectUploadTarget(Client)) {
        bool FileFailed = false;
        Data->ReceiveIntoFile(File->Handle(), DirectUploadBlockSize, FileFailed);
        if (FileFailed) FailUpload(Client, Data, "Stream-Write-Fehler");
        return;
    }
    const int Count = Data->Receive(Client->XferBuffer(), Client->XferSize());
    if (Count <= 0 || Client->AbortRequested()) return;
    try {
        TriggerStorDataAvailable(Client, Data, Client->XferBuffer(), Count, Error);
        if (!Client->StreamOpened && !Client->TargetPath.empty() && !Client->XferStream)
            OpenUploadTarget(Client);
        if (Client->XferStream) Client->XferStream->WriteBuffer(Client->XferBuffer(), Count);
    } catch (const std::exception& E) {
        FailUpload(Client, Data, E.what());
    }
}

TFileStream* TFtpServer::DirectUploadTarget(TFtpCtrlSocket* Client) const {
    // Only when no host looks at the bytes, and only into a file the engine opened itself.
    if (OnStorDataAvailable || !Client->StreamOpened || Client->AbortRequested()) return nullptr;
    return dynamic_cast<TFileStream*>(Client->XferStream.get());
}

void TFtpServer::FailUpload(TFtpCtrlSocket* Client, TWSocket* Data, const std::string& Reason) {
    Client->XferResult = Reason;
    Client->SetAbortRequested(true);
    // What was written stays; the file is let go at once, not only at the close.
    if (Client->StreamOpened) {
        Client->XferStream.reset();
        Client->StreamOpened = false;
    }
    PostNotification(MSG_ABORT_DATA, 0, Data);
}

void TFtpServer::ClientStorSessionClosed(TCustomWSocket* Sender, std::uint16_t Error) {
    TFtpCtrlSocket* Client = DataSocketOwner(Sender);
    if (!Client) return;
    const std::uint16_t ConnectError = Client->ConnectError;
    Client->ConnectError = 0;
    DataConnectionClosedResets(Client);
    try {
        TriggerStorSessionClosed(Client, Client->DataWSocket, Error);
    } catch (...) {
        // the client still gets its closing reply
    }
    // A connection that never opened names its own error rather than the close's.
    const std::uint16_t Failure = ConnectError != 0 ? ConnectError : Error;
    if (Client->AbortRequested())
        SendAnswer(Client, "426 Connection closed; " + Client->XferResult + ".");
    else if (Failure != 0)
        SendAnswer(Client,
                   "426 Connection closed; transfer aborted. Error #" + std::to_string(Failure));
    else
        SendAnswer(Client, "226 File received ok");
}

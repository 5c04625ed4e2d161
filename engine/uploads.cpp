// Uploads: STOR and APPE, and writing each received block into the target file.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "engine/transfers.h"

namespace {

// Bytes moved from the socket straight into the file need no buffer of ours, so a block can
// be as large as an unprivileged process may make a pipe (fewer, larger writes; each one
// touches the inode).
constexpr int DirectUploadBlockSize = 1024 * 1024;

// The answer to an upload the host or the file system refused.
std::string UploadFailed(bool Append, const std::string& Reason) {
    return Append ? std::string(FtpMsgAppeFailed) : FtpReply(FtpMsgStorFailed, {Reason});
}

void StartUpload(TFtpCommand& C, bool Append) {
    TDataChannel& Channel = C.Client.DataChannel;
    // Nothing an earlier command supplied may receive this upload.
    Channel.ReleaseStream();
    bool Claimed = false;
    try {
        std::string FilePath = C.FilePathOf(SlashesToBackslashes(C.Params));
        bool Allowed = true;
        C.Server.TriggerValidatePut(&C.Client, FilePath, Allowed);
        if (!Allowed) {
            C.Answer = Append ? FtpMsgCannotAppe : FtpMsgStorDenied;
            return;
        }
        Channel.TargetPath = FilePath;
        Channel.Append = Append;
        Claimed = true;
        Channel.StartTransfer(C.Server, TDataDirection::Receive);
        if (Append) {
            Channel.RestartOffset =
                std::max<std::int64_t>(0, C.Server.FileSystem.FileSizeOf(FilePath));
            C.Answer =
                FtpReply(FtpMsgAppeOpening, {C.Params, std::to_string(Channel.RestartOffset)});
        } else {
            C.Answer = FtpReply(FtpMsgOpening, {C.Params});
        }
    } catch (const std::exception& E) {
        // A connection claimed for an upload that is refused here must not stay claimed.
        if (Claimed && Channel.Socket->State() == wsConnected) Channel.Release();
        C.Answer = UploadFailed(Append, E.what());
    }
}

void OpenUploadTarget(TFtpServer& Server, TDataChannel& Channel) {
    const bool Exists = Server.FileSystem.FileSizeOf(Channel.TargetPath) >= 0;
    const bool KeepContent = Exists && (Channel.Append || Channel.RestartOffset > 0);
    Channel.UseStream(Server.FileSystem.OpenFile(Channel.TargetPath,
                                                 KeepContent ? fmOpenReadWrite | fmShareDenyWrite
                                                             : fmCreate | fmShareExclusive),
                      TStreamOwner::Engine);
    Channel.XferStream()->Seek(Channel.RestartOffset, soBeginning);
}

// The engine's own upload file when received bytes may go straight into it.
TFileStream* DirectUploadTarget(const TFtpServer& Server, const TDataChannel& Channel) {
    // Only when no host looks at the bytes, and only into a file the engine opened itself.
    if (Server.OnStorDataAvailable || Channel.StreamOwner() != TStreamOwner::Engine ||
        Channel.AbortRequested)
        return nullptr;
    return dynamic_cast<TFileStream*>(Channel.XferStream());
}

// Ends an upload whose bytes could not be stored: the file is released at once.
void FailUpload(TFtpServer& Server, TFtpCtrlSocket& Client, const std::string& Reason) {
    // What was written stays; the file is let go now, not only at the close.
    if (Client.DataChannel.StreamOwner() == TStreamOwner::Engine)
        Client.DataChannel.ReleaseStream();
    FailTransfer(Server, Client, Reason);
}

} // namespace

void CommandSTOR(TFtpCommand& C) {
    StartUpload(C, false);
}

void CommandAPPE(TFtpCommand& C) {
    StartUpload(C, true);
}

void UploadConnected(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error,
                     bool InsideCommand) {
    TDataChannel& Channel = Client.DataChannel;
    if (Error != 0) Channel.ConnectError = Error;
    try {
        Server.TriggerStorSessionConnected(&Client, Channel.Socket, Error);
    } catch (const std::exception& E) {
        // The host refused the upload: inside the command it becomes the command's answer,
        // otherwise it is the answer that ends the upload.
        if (InsideCommand) throw;
        Channel.Release();
        Server.SendAnswer(&Client, UploadFailed(Channel.Append, E.what()));
    }
}

void UploadDataAvailable(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error) {
    TDataChannel& Channel = Client.DataChannel;
    TWSocket* Data = Channel.Socket;
    if (TFileStream* File = DirectUploadTarget(Server, Channel)) {
        bool FileFailed = false;
        Data->ReceiveIntoFile(File->Handle(), DirectUploadBlockSize, FileFailed);
        if (FileFailed) FailUpload(Server, Client, "Stream-Write-Fehler");
        return;
    }
    const int Count = Data->Receive(Channel.XferBuffer(), TDataChannel::XferSize());
    if (Count <= 0 || Channel.AbortRequested) return;
    try {
        Server.TriggerStorDataAvailable(&Client, Data, Channel.XferBuffer(), Count, Error);
        if (!Channel.XferStream() && !Channel.TargetPath.empty()) OpenUploadTarget(Server, Channel);
        if (Channel.XferStream()) Channel.XferStream()->WriteBuffer(Channel.XferBuffer(), Count);
    } catch (const std::exception& E) {
        FailUpload(Server, Client, E.what());
    }
}

void UploadClosed(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error,
                  std::uint16_t ConnectError) {
    const TDataChannel& Channel = Client.DataChannel;
    try {
        Server.TriggerStorSessionClosed(&Client, Channel.Socket, Error);
    } catch (...) {
        // the client still gets its closing reply
    }
    // A connection that never opened names its own error rather than the close's.
    const std::uint16_t Failure = ConnectError != 0 ? ConnectError : Error;
    if (Channel.AbortRequested)
        Server.SendAnswer(&Client, FtpReply(FtpMsgConnectionClosed, {Channel.XferResult}));
    else if (Failure != 0)
        Server.SendAnswer(&Client, FtpReply(FtpMsgStorError, {std::to_string(Failure)}));
    else
        Server.SendAnswer(&Client, FtpMsgFileReceived);
}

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

// How an upload opens its target: an existing file it continues (APPE, or STOR after REST)
// keeps its content and may be read meanwhile; any other is created or replaced, and held
// by the upload alone.
std::uint16_t UploadMode(const TDataChannel& Channel) {
    const bool KeepContent =
        Channel.UploadTarget->Existed() && (Channel.Append || Channel.RestartOffset > 0);
    return KeepContent ? fmOpenReadWrite | fmShareDenyWrite : fmCreate | fmShareExclusive;
}

// Opening: the 150 for this upload (of STOR or STOU; APPE has its own).
void StartUpload(TFtpCommand& C, bool Append, const char* Opening = FtpMsgOpening) {
    TDataChannel& Channel = C.Client.DataChannel;
    Channel.StartCount();
    // Nothing an earlier command supplied may receive this upload.
    Channel.ReleaseStream();
    bool HostAllowed = false;
    bool Claimed = false;
    try {
        std::string FilePath = C.FilePathOf(C.Params);
        bool Allowed = true;
        C.Server.TriggerValidatePut(&C.Client, FilePath, Allowed);
        if (!Allowed) {
            C.Answer = Append ? FtpMsgCannotAppe : FtpMsgStorDenied;
            return;
        }
        HostAllowed = true;
        Channel.TargetPath = FilePath;
        Channel.Append = Append;
        // Found now, and its folder held, so that the bytes go where this command was allowed
        // to put them.
        Channel.UploadTarget = C.Files(FilePath).FileTarget(FilePath);
        const TFileTarget& Target = *Channel.UploadTarget;
        if (Append) Channel.RestartOffset = std::max<std::int64_t>(0, Target.Size());
        if (Channel.RestartOffset > std::max<std::int64_t>(0, Target.Size())) {
            C.Answer = FtpReply(FtpMsgRestBeyondEnd, {std::to_string(Channel.RestartOffset),
                                                     std::to_string(std::max<std::int64_t>(
                                                         0, Target.Size()))});
            Channel.RestartOffset = 0;
            Channel.ReleaseStream();
            return;
        }
        if (Target.Existed()) {
            // Changing what is there takes more than making something new.
            Allowed = true;
            C.Server.TriggerValidateReplace(&C.Client, FilePath, Allowed);
            if (!Allowed) {
                C.Answer = Append ? FtpMsgCannotAppe : FtpMsgStorDenied;
                Channel.ReleaseStream();
                Channel.RestartOffset = 0;
                return;
            }
        }
        // Checked now, so that a file that cannot be written is answered before any 150; it is
        // created or replaced only once the data connection is open, so a transfer that never
        // starts leaves it as it was.
        Target.Open(UploadMode(Channel), true);
        Claimed = true;
        Channel.StartTransfer(C.Server, TDataDirection::Receive);
        C.Answer =
            Append ? FtpReply(FtpMsgAppeOpening, {C.Params, std::to_string(Channel.RestartOffset)})
                   : FtpReply(Opening, {C.Params});
    } catch (const std::exception& E) {
        // A connection claimed for an upload that is refused here must not stay claimed, and
        // the offset APPE took is no REST for the next transfer.
        if (Claimed && Channel.Socket->State() == wsConnected) Channel.Release();
        Channel.ReleaseStream();
        Channel.RestartOffset = 0;
        C.Answer = UploadFailed(Append, ClientMessage(C.Client, E.what(), Channel.TargetPath));
        if (HostAllowed)
            C.Server.TriggerActionDone(&C.Client, TFtpAction::Upload, Channel.TargetPath, {},
                                       false);
    }
}

void OpenUploadTarget(TDataChannel& Channel) {
    std::unique_ptr<TStream> File = Channel.UploadTarget->Open(UploadMode(Channel));
    File->Seek(Channel.RestartOffset, soBeginning);
    Channel.UseStream(std::move(File), TStreamOwner::Engine);
}

// The engine's own upload file when received bytes may go straight into it.
TFileStream* DirectUploadTarget(const TFtpServer& Server, const TDataChannel& Channel) {
    // Only when no host looks at the bytes, only into a file the engine opened itself, and
    // only bytes the connection can decrypt on the way.
    if (Server.OnStorDataAvailable || Channel.StreamOwner() != TStreamOwner::Engine ||
        Channel.AbortRequested || !Channel.Socket->CanReceiveIntoFile())
        return nullptr;
    return dynamic_cast<TFileStream*>(Channel.XferStream());
}

// Under a speed limit a block is at most a tenth of a second's bytes, also the several blocks
// a worker may take at once: the limit is checked between them.
int UploadBlockSize(const TFtpServer& Server) {
    const std::int64_t Rate = TransferRate(Server.Limits.SessionUploadRate,
                                           Server.Limits.MaxUploadRate, 1);
    if (Rate <= 0) return DirectUploadBlockSize;
    return static_cast<int>(std::clamp<std::int64_t>(Rate / 10 / ReceiveIntoFileRounds, 4096,
                                                     DirectUploadBlockSize));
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

void CommandSTOU(TFtpCommand& C) {
    // A name nobody has in the current folder: the one given (or "upload"), else with a
    // number behind it. It is made only if it is still free when the bytes come.
    const std::string Base = C.Params.empty() ? std::string("upload") : C.Params;
    for (int Number = 0; Number < 1000; ++Number) {
        const std::string Name = Number == 0 ? Base : Base + "." + std::to_string(Number);
        const std::string Path = C.FilePathOf(Name);
        if (C.Files(Path).EntryOf(Path)) continue;
        C.Params = Name;
        StartUpload(C, false, FtpMsgStouOpening);
        return;
    }
    C.Answer = FtpReply(FtpMsgStorFailed, {"no free name"});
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
        Server.TriggerActionDone(&Client, TFtpAction::Upload, Channel.TargetPath, {}, false);
        return;
    }
    // Bytes can come now: the file is created or replaced, unless the host takes them itself.
    if (Error != 0 || Channel.XferStream()) return;
    try {
        OpenUploadTarget(Channel);
    } catch (const std::exception& E) {
        FailTransfer(Server, Client, E.what());
    }
}

void UploadDataAvailable(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error) {
    TDataChannel& Channel = Client.DataChannel;
    TWSocket* Data = Channel.Socket;
    Channel.LastProgress = TFtpClock::now();
    // Ahead of its rate it reads nothing for a while; the bytes wait in the connection.
    if (Server.HoldUploadForRate(Client)) return;
    if (TFileStream* File = DirectUploadTarget(Server, Channel)) {
        bool FileFailed = false;
        Data->ReceiveIntoFile(File->Handle(), UploadBlockSize(Server), FileFailed);
        if (FileFailed) FailUpload(Server, Client, "Stream-Write-Fehler");
        return;
    }
    const int Count = Data->Receive(Channel.XferBuffer(), TDataChannel::XferSize());
    if (Count <= 0 || Channel.AbortRequested) return;
    try {
        Server.TriggerStorDataAvailable(&Client, Data, Channel.XferBuffer(), Count, Error);
        if (!Channel.XferStream() && Channel.UploadTarget) OpenUploadTarget(Channel);
        if (Channel.XferStream()) Channel.XferStream()->WriteBuffer(Channel.XferBuffer(), Count);
        Channel.Count(Count);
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
    const std::string Reply =
        ClosingReply(Channel, ConnectError ? ConnectError : Error, FtpMsgFileReceived);
    Server.SendAnswer(&Client, Reply);
    Server.TriggerActionDone(&Client, TFtpAction::Upload, Channel.TargetPath, {},
                             Reply == FtpMsgFileReceived);
}

// Downloads and the sending path shared with listings: RETR, REST, TYPE and the send loop.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "engine/transfers.h"
#include "platform/sysutils.h"

void CommandRETR(TFtpCommand& C) {
    TDataChannel& Channel = C.Client.DataChannel;
    Channel.StartCount();
    // Nothing an earlier command supplied may stand in for this file.
    Channel.ReleaseStream();
    std::string FilePath;
    try {
        FilePath = C.FilePathOf(C.Params);
        // A host that serves the file itself supplies its stream here.
        bool Allowed = true;
        C.Server.TriggerValidateGet(&C.Client, FilePath, Allowed);
        if (!Allowed) {
            C.Answer = FtpMsgCannotRetr;
            return;
        }
    } catch (const std::exception& E) {
        Channel.ReleaseStream();
        C.Answer = FtpReply(FtpMsgRetrFailed, {ClientMessage(C.Client, E.what(), FilePath)});
        return;
    }
    Channel.TargetPath = FilePath;
    try {
        // Opened now, so that a file that cannot be read is answered before any 150.
        // A host's stream goes out from where the host left it.
        if (!Channel.XferStream()) {
            Channel.UseStream(C.Files(FilePath).OpenFile(FilePath, fmOpenRead | fmShareDenyNone),
                              TStreamOwner::Engine);
            Channel.XferStream()->Seek(Channel.RestartOffset, soBeginning);
            static_cast<TFileStream*>(Channel.XferStream())->AdviseSequential();
        }
        // Now, while nothing else moves the stream's position.
        TStream& Stream = *Channel.XferStream();
        Channel.TransferSize = std::max<std::int64_t>(0, Stream.Size() - Stream.Position());
        C.Answer = FtpReply(FtpMsgOpening, {C.Params});
        Channel.StartTransfer(C.Server, TDataDirection::Send);
    } catch (const std::exception& E) {
        Channel.ReleaseStream();
        C.Answer = FtpReply(FtpMsgRetrFailed, {ClientMessage(C.Client, E.what(), FilePath)});
        C.Server.TriggerActionDone(&C.Client, TFtpAction::Download, FilePath, {}, false);
    }
}

void DownloadConnected(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error) {
    TDataChannel& Channel = Client.DataChannel;
    try {
        Server.TriggerRetrSessionConnected(&Client, Channel.Socket, Error);
        if (Error != 0) {
            // The connection never opened: the platform closes it right after, and the
            // closing reply names this error instead of reporting success.
            Channel.ConnectError = Error;
            return;
        }
    } catch (const std::exception& E) {
        FailTransfer(Server, Client, E.what());
        return;
    }
    // Paced from its first byte: a download's share of the rates is set before it sends.
    Server.BalanceDownloadRates();
    SendNextDataChunk(Server, Client);
}

namespace {

// Sends the next block of an engine-opened file without copying it; false when the read
// path must serve it (another kind of stream, the end of the file, a file the system cannot
// send that way). Where workers send files, the rest of the file goes as one: a worker then
// keeps the connection busy while the host still hears of every block (DownloadFileProgress),
// instead of the connection waiting for a trip through this thread after each block.
bool SendFileBlock(TDataChannel& Channel) {
    // Only a file the engine opened itself: a host's stream may be anything.
    auto* File = Channel.StreamOwner() == TStreamOwner::Engine
                     ? dynamic_cast<TFileStream*>(Channel.XferStream())
                     : nullptr;
    if (!File) return false;
    const bool Whole = Channel.Socket->SendsFilesOnWorkers();
    const std::int64_t Count =
        Whole ? File->Remaining()
              : std::min<std::int64_t>(TDataChannel::SendFileBlockSize(), File->Remaining());
    if (Count <= 0) return false;
    if (Whole) {
        Channel.WholeFileSent = Channel.WholeFileBlocks = 0;
        return Channel.Socket->SendFile(File->Handle(), Count) != 0;
    }
    Channel.ByteCount += Count;
    Channel.Count(Count);
    if (Channel.Socket->SendFile(File->Handle(), Count) != 0) return true;
    Channel.ByteCount -= Count;
    Channel.Count(-Count);
    return false;
}

// The data-sent events of the whole file's blocks that are out, but for the last one, which
// its data-sent brings.
void FireWholeFileBlocks(TFtpServer& Server, TFtpCtrlSocket& Client) {
    TDataChannel& Channel = Client.DataChannel;
    const std::int64_t Block = TDataChannel::SendFileBlockSize();
    while ((Channel.WholeFileBlocks + 1) * Block < Channel.WholeFileSent &&
           !Channel.AbortRequested) {
        ++Channel.WholeFileBlocks;
        Server.TriggerRetrDataSent(&Client, Channel.Socket, 0);
    }
}

} // namespace

void DownloadFileProgress(TFtpServer& Server, TFtpCtrlSocket& Client, std::int64_t Bytes) {
    TDataChannel& Channel = Client.DataChannel;
    Channel.ByteCount += Bytes;
    Channel.Count(Bytes);
    Channel.WholeFileSent += Bytes;
    if (Channel.AbortRequested) return;
    Channel.LastProgress = TFtpClock::now();
    try {
        FireWholeFileBlocks(Server, Client);
    } catch (const std::exception& E) {
        FailTransfer(Server, Client, E.what());
    }
}

void SendNextDataChunk(TFtpServer& Server, TFtpCtrlSocket& Client) {
    TDataChannel& Channel = Client.DataChannel;
    try {
        if (SendFileBlock(Channel)) return;
        std::int64_t Count = 0;
        if (Channel.XferStream())
            Count = Channel.XferStream()->Read(Channel.XferBuffer(), TDataChannel::XferSize());
        if (Count > 0) {
            Channel.ByteCount += Count;
            Channel.Count(Count);
            // A broken connection may be reported from inside the send; the closed handler
            // has then run, and nothing is left to do here.
            Channel.Socket->Send(Channel.XferBuffer(), static_cast<int>(Count));
        } else {
            Channel.PostEnd(Server);
        }
    } catch (const std::exception& E) {
        FailTransfer(Server, Client, E.what());
    }
}

void DownloadDataSent(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error) {
    TDataChannel& Channel = Client.DataChannel;
    if (Channel.AbortRequested) return;
    Channel.LastProgress = TFtpClock::now();
    try {
        FireWholeFileBlocks(Server, Client);
        Channel.WholeFileSent = Channel.WholeFileBlocks = 0;
        if (Channel.AbortRequested) return;
        Server.TriggerRetrDataSent(&Client, Channel.Socket, Error);
        if (Error != 0)
            throw Exception("Send: error #" + std::to_string(TTransport::SystemErrorNumber(Error)));
        SendNextDataChunk(Server, Client);
    } catch (const std::exception& E) {
        // The closing reply says so, once the connection has closed.
        FailTransfer(Server, Client, E.what());
    }
}

void DownloadClosed(TFtpServer& Server, TFtpCtrlSocket& Client, std::uint16_t Error,
                    std::uint16_t ConnectError) {
    const TDataChannel& Channel = Client.DataChannel;
    const std::string Reply =
        ClosingReply(Channel, ConnectError ? ConnectError : Error, FtpMsgFileSent);
    Server.SendAnswer(&Client, Reply);
    Server.TriggerRetrSessionClosed(&Client, Channel.Socket, Error);
    // A listing is no action of the user's.
    if (!Channel.TargetPath.empty())
        Server.TriggerActionDone(&Client, TFtpAction::Download, Channel.TargetPath, {},
                                 Reply == FtpMsgFileSent);
}

void CommandREST(TFtpCommand& C) {
    std::int64_t& Offset = C.Client.DataChannel.RestartOffset;
    try {
        Offset = StrToInt64(C.Params);
        if (Offset >= 0) {
            C.Answer = FtpReply(FtpMsgRestOk, {std::to_string(Offset)});
        } else {
            C.Answer = FtpMsgRestBad;
            Offset = 0;
        }
    } catch (const std::exception& E) {
        C.Answer = FtpReply(FtpMsgRestSyntax, {E.what()});
        Offset = 0;
    }
}

void CommandTYPE(TFtpCommand& C) {
    // Both types send the bytes as they are.
    const std::string Type = UpperCase(Trim(C.Params));
    if (Type == "A" || Type == "I")
        C.Answer = FtpReply(FtpMsgTypeOk, {C.Params});
    else
        C.Answer = FtpReply(FtpMsgTypeUnknown, {C.Params});
}

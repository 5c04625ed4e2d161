// One client session: the control connection, its line assembly and every per-client field.
#pragma once

#include "engine/ftp_types.h"
#include "platform/datetime.h"
#include "platform/streams.h"
#include "platform/wsocket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TFtpCtrlSocket : public TCustomWSocket {
public:
    using TCommandEvent =
        std::function<void(TFtpCtrlSocket* Sender, char* CmdBuf, std::int32_t CmdLen)>;
    using TDisplayEvent = std::function<void(TFtpCtrlSocket* Sender, const std::string& Msg)>;

    explicit TFtpCtrlSocket(QObject* Owner);
    ~TFtpCtrlSocket() override;

    TWSocket* DataWSocket; // owned as a Qt child

    std::int32_t RcvSize() const { return FRcvSize; }
    void SetRcvSize(std::int32_t Value);
    std::int32_t RcvCount() const { return FRcvCount; }
    // Held only while part of a line waits for its end; null otherwise.
    char* RcvBuffer() const { return FRcvBuffer.get(); }
    // The block buffer of the transfers, XferSize bytes, allocated by the first transfer so
    // that idle sessions stay small.
    char* XferBuffer();
    static constexpr std::int32_t XferSize() { return 256 * 1024; }
    // Blocks of files the engine opened itself go out with sendfile, not through the buffer,
    // so they can be larger: fewer trips through the event loop per byte, while a block still
    // takes well under a millisecond on loopback and commands are answered between blocks.
    static constexpr std::int32_t SendFileBlockSize() { return 1024 * 1024; }

    bool Busy = false;
    TDateTime ConnectedAt = 0;
    TDateTime LastCommandAt = 0;
    std::int32_t CommandCount = 0;
    std::string Banner = "220-FTP Server ready";
    std::string UserName;
    std::string PassWord;
    bool CloseRequested = false;
    std::string HomePath = "C:\\TEMP\\";
    std::string CurrentDir = "C:\\TEMP\\";
    TFtpCtrlState FtpState = ftpcInvalid;
    bool AbortRequested() const { return FAbortRequested; }
    void SetAbortRequested(bool Value) { FAbortRequested = Value; }
    std::int32_t UserData = 0;
    std::string PeerAddrCache;
    TDisplayEvent OnDisplay;
    TCommandEvent OnCommand;
    bool BinaryMode = false;
    std::string DataAddr;
    std::string DataPortName;
    std::string RequestedName;
    std::string TargetPath;
    bool DataSessionOpen = false;
    // The stream a transfer reads from or writes to. StreamOpened tells whether the engine
    // created it (and so releases it when the data connection closes); a host's stream is
    // released by the host.
    std::unique_ptr<TStream> XferStream;
    bool StreamOpened = false;
    std::string XferResult;
    std::int64_t ByteCount = 0;
    bool DataEndPosted = false;
    TFtpCmdCode CurrentCmd = cmdPort;
    std::int64_t RestartOffset = 0;
    std::string RenameFrom;
    std::string RenameTo;
    bool PassiveMode = false;
    bool PassiveStartPending = false;
    bool PassiveConnected = false;
    std::uint8_t SessionOptions = 0;

    // The direction of the transfer that claimed the data connection, and for an upload its
    // kind (cmdStor or cmdAppe): later commands overwrite CurrentCmd while it runs.
    TFtpDataDirection ClaimedDirection = ddNone;
    TFtpCmdCode UploadKind = cmdStor;
    // The error of a data connection attempt that failed, for the transfer's closing reply.
    std::uint16_t ConnectError = 0;

    virtual void StartSession();
    void SendLine(const std::string& Text);
    std::string GetPeerAddr() override;
    void SetHSocket(TSocketHandle Value) override;

protected:
    virtual void TriggerCommand(char* CmdBuf, std::int32_t CmdLen);
    bool TriggerDataAvailable(std::uint16_t Error) override;
    void TriggerSessionConnected(std::uint16_t Error) override;

private:
    // Cuts the complete lines out of the receive buffer and dispatches them in order.
    void DispatchBufferedLines();
    // Drops the rest of an over-long line up to and including its LF.
    void SkipOverlongLine();
    void ReleaseEmptyRcvBuffer();

    std::unique_ptr<char[]> FRcvBuffer;
    std::unique_ptr<char[]> FXferBuffer;
    std::int32_t FRcvCount = 0;
    std::int32_t FRcvSize = 0;
    bool FAbortRequested = false;
    bool FSkippingLine = false;
};

// One client session: the control connection, its line assembly, the login and the folders,
// and the session's data channel.
#pragma once

#include "engine/data_channel.h"
#include "engine/ftp_types.h"
#include "platform/datetime.h"
#include "platform/wsocket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TFtpCtrlSocket : public TCustomWSocket {
public:
    using TCommandEvent =
        std::function<void(TFtpCtrlSocket* Sender, char* CmdBuf, std::int32_t CmdLen)>;

    explicit TFtpCtrlSocket(QObject* Owner);
    ~TFtpCtrlSocket() override;

    // Line assembly.
    std::int32_t RcvSize() const { return FRcvSize; }
    void SetRcvSize(std::int32_t Value);
    std::int32_t RcvCount() const { return FRcvCount; }
    // Held only while part of a line waits for its end; null otherwise.
    char* RcvBuffer() const { return FRcvBuffer.get(); }
    // Every complete line, without its CR LF; the server's dispatcher.
    TCommandEvent OnCommand;

    // The greeting, copied from the server; the host may change it when the client connects.
    std::string Banner = "220-FTP Server ready";
    TFtpCtrlState FtpState = ftpcInvalid;
    std::string UserName;
    // The folder the session is confined to (set by the host at login), and the current one.
    std::string HomePath = "C:\\TEMP\\";
    std::string CurrentDir = "C:\\TEMP\\";
    // How the session names paths to its client; the server's PathStyle, set at the connect.
    TPathStyle PathStyle = TPathStyle::Drive;
    TDateTime ConnectedAt = 0;
    TDateTime LastCommandAt = 0;
    std::int32_t CommandCount = 0;
    // For the timeouts: the connection, and the last command or transfer.
    TFtpClock::time_point ConnectedSince{};
    TFtpClock::time_point IdleSince{};
    bool EverLoggedIn = false;
    // Wrong passwords since the last login.
    std::int32_t LoginFailures = 0;
    // The local path of the last successful RNFR, for the RNTO that follows.
    std::string RenameFrom;
    // The facts MLSD and MLST give, as OPTS MLST chose them ("type;size;modify;perm;").
    std::string MlstFacts = "type;size;modify;perm;";
    // PBSZ has been given (after AUTH TLS), and PROT P: data connections run over TLS.
    bool ProtectionBufferSet = false;
    bool ProtectData = false;
    // The data connection and the transfer on it.
    TDataChannel DataChannel;
    // A QUIT waits for its answers to drain before the connection closes.
    bool CloseRequested = false;
    // The client's address, kept after the connection has closed.
    std::string PeerAddrCache;

    virtual void StartSession();
    void SendLine(const std::string& Text);
    // A held session dispatches no further command, also of those received already, until
    // ResumeCommands; the command that held it answers later itself.
    void HoldCommands();
    void ResumeCommands();
    bool CommandsHeld() const { return FHeld; }
    // The lines received after the one being served are dropped, not served.
    void DropLinesAfterThis() { FDropRest = true; }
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
    std::int32_t FRcvCount = 0;
    std::int32_t FRcvSize = 0;
    bool FSkippingLine = false;
    bool FHeld = false;
    bool FDropRest = false;
};

// The FTP server component: listening, admission, sessions, events and every command handler.
#pragma once

#include "engine/ftp_ctrl_socket.h"
#include "engine/ftp_types.h"
#include "platform/win_fs.h"
#include "platform/wsocket.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TFtpServer;
class TNotifyWindow;

using TFtpSrvNotifyEvent = std::function<void(TFtpServer* Sender)>;
using TFtpSrvAuthenticateEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, const std::string& UserName,
                       const std::string& Password, bool& Authenticated)>;
using TFtpSrvClientConnectEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::uint16_t Error)>;
using TFtpSrvClientCommandEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Keyword,
                       std::string& Params, std::string& Answer)>;
using TFtpSrvAnswerToClientEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Answer)>;
using TFtpSrvChangeDirectoryEvent = std::function<void(
    TFtpServer* Sender, TFtpCtrlSocket* Client, const std::string& Directory, bool& Allowed)>;
using TFtpSrvBuildDirectoryEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                                      std::string& Directory, bool Detailed)>;
using TFtpSrvValidateXferEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                                    std::string& FilePath, bool& Allowed)>;
using TFtpSrvDataSessionConnectedEvent = std::function<void(
    TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data, std::uint16_t Error)>;
using TFtpSrvRetrDataSentEvent = TFtpSrvDataSessionConnectedEvent;
using TFtpSrvDataAvailableEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data, char* Buf,
                       std::int32_t Len, std::uint16_t Error)>;

// A command handler: reads Params, updates the session and puts the reply line into Answer.
using TFtpCommandHandler = std::function<void(TFtpCtrlSocket* Client, std::string& Keyword,
                                              std::string& Params, std::string& Answer)>;

struct TFtpSrvCommandTableItem {
    std::string Keyword;
    TFtpCommandHandler Handler;
};

constexpr int FtpCommandTableSize = 32;

class TFtpServer : public QObject {
public:
    explicit TFtpServer(QObject* Owner = nullptr);
    ~TFtpServer() override;

    // Properties set by the host.
    std::string Addr = "0.0.0.0";
    std::string Port = "ftp";
    std::string Banner = "220 FTP Server ready.";
    std::int32_t MaxClients = 0;
    std::int32_t UserData = 0;
    // What the server creates for every accepted connection.
    std::function<TFtpCtrlSocket*(QObject* Owner)> ClientClass;
    // The file system the sessions' paths are resolved in; the host gives it its drive map.
    TWinFileSystem FileSystem;

    TWSocket* ServerWSocket() const { return FServerWSocket; }
    const std::vector<TFtpCtrlSocket*>& ClientList() const { return FClientList; }
    std::int32_t ClientNumber() const { return FClientNumber; }
    std::int32_t CommandTableCount() const { return FCommandTableCount; }
    const std::array<TFtpSrvCommandTableItem, FtpCommandTableSize>& CommandTable() const {
        return FCommandTable;
    }
    QObject* NotifyWindow() const;

    void Start();
    void Stop();
    void DisconnectAll();
    bool Active() const;
    virtual std::int32_t ClientCount() const;
    virtual void AddCommand(const std::string& Keyword, TFtpCommandHandler Handler);
    // Sends one reply line (CR LF added) after OnAnswerToClient; errors are dropped.
    void SendAnswer(TFtpCtrlSocket* Client, std::string Answer);

    // Posts one of the four notifications to NotifyWindow; Target is the session or data socket.
    void PostNotification(int Msg, int WParam, QObject* Target);

    TFtpSrvNotifyEvent OnStart;
    TFtpSrvNotifyEvent OnStop;
    TFtpSrvAuthenticateEvent OnAuthenticate;
    TFtpSrvClientConnectEvent OnClientConnect;
    TFtpSrvClientConnectEvent OnClientDisconnect;
    TFtpSrvClientCommandEvent OnClientCommand;
    TFtpSrvAnswerToClientEvent OnAnswerToClient;
    TFtpSrvChangeDirectoryEvent OnChangeDirectory;
    TFtpSrvChangeDirectoryEvent OnMakeDirectory;
    TFtpSrvBuildDirectoryEvent OnBuildDirectory;
    TFtpSrvBuildDirectoryEvent OnAlterDirectory;
    TFtpSrvValidateXferEvent OnValidatePut;
    TFtpSrvValidateXferEvent OnValidateDele;
    TFtpSrvDataSessionConnectedEvent OnStorSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnStorSessionClosed;
    TFtpSrvDataAvailableEvent OnStorDataAvailable;
    TFtpSrvValidateXferEvent OnValidateGet;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionClosed;
    TFtpSrvRetrDataSentEvent OnRetrDataSent;

    // Handles one posted notification (called by NotifyWindow).
    void WndProc(int Msg, int WParam, QObject* Target);

protected:
    virtual void TriggerStart();
    virtual void TriggerStop();
    virtual void TriggerAuthenticate(TFtpCtrlSocket* Client, const std::string& UserName,
                                     const std::string& Password, bool& Authenticated);
    virtual void TriggerChangeDirectory(TFtpCtrlSocket* Client, const std::string& Directory,
                                        bool& Allowed);
    virtual void TriggerMakeDirectory(TFtpCtrlSocket* Client, const std::string& Directory,
                                      bool& Allowed);
    virtual void TriggerAnswerToClient(TFtpCtrlSocket* Client, std::string& Answer);
    virtual void TriggerClientConnect(TFtpCtrlSocket* Client, std::uint16_t Error);
    virtual void TriggerClientDisconnect(TFtpCtrlSocket* Client, std::uint16_t Error);
    virtual void TriggerClientCommand(TFtpCtrlSocket* Client, std::string& Keyword,
                                      std::string& Params, std::string& Answer);
    virtual void TriggerStorSessionConnected(TFtpCtrlSocket* Client, TWSocket* Data,
                                             std::uint16_t Error);
    virtual void TriggerStorSessionClosed(TFtpCtrlSocket* Client, TWSocket* Data,
                                          std::uint16_t Error);
    virtual void TriggerValidatePut(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    virtual void TriggerValidateDele(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    virtual void TriggerRetrSessionConnected(TFtpCtrlSocket* Client, TWSocket* Data,
                                             std::uint16_t Error);
    virtual void TriggerRetrSessionClosed(TFtpCtrlSocket* Client, TWSocket* Data,
                                          std::uint16_t Error);
    virtual void TriggerValidateGet(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    virtual void TriggerStorDataAvailable(TFtpCtrlSocket* Client, TWSocket* Data, char* Buf,
                                          std::int32_t Len, std::uint16_t Error);
    virtual void TriggerRetrDataSent(TFtpCtrlSocket* Client, TWSocket* Data, std::uint16_t Error);
    void TriggerBuildDirectory(TFtpCtrlSocket* Client, std::string& Directory, bool Detailed);
    void TriggerAlterDirectory(TFtpCtrlSocket* Client, std::string& Directory, bool Detailed);

    // Command handlers (Client, Keyword, Params, Answer).
    virtual void CommandUSER(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandPASS(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandQUIT(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandNOOP(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandLIST(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandNLST(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandDELE(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandSIZE(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandREST(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandRNFR(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandRNTO(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandPORT(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandSTOR(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandRETR(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandTYPE(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandCWD(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                            std::string& Answer);
    virtual void ChangeDirectory(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                                 std::string& Answer);
    virtual void CommandMKD(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                            std::string& Answer);
    virtual void CommandRMD(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                            std::string& Answer);
    virtual void CommandCDUP(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandXPWD(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandPWD(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                            std::string& Answer);
    virtual void CommandSYST(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandABOR(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandPASV(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandAPPE(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);
    virtual void CommandSTRU(TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                             std::string& Answer);

public:
    // Listings (also used by tests and hosts that format entries themselves).
    void PrepareDirectoryList(TFtpCtrlSocket* Client, bool Detailed, std::string& Params,
                              std::string& Answer);
    void BuildDirectoryList(TFtpCtrlSocket* Client, const std::string& Directory, bool Detailed,
                            TStream& Stream);
    static std::string FormatListingLine(const TSearchRec& Entry, int CurrentYear);

    // The sending path shared by downloads and listings.
    void StartSendDataSession(TFtpCtrlSocket* Client);
    void SendNextDataChunk(TFtpCtrlSocket* Client, TWSocket* Data);

private:
    // The dispatcher, installed as every session's OnCommand.
    void ClientCommand(TFtpCtrlSocket* Client, char* CmdBuf, std::int32_t CmdLen);
    void ClientSessionClosed(TCustomWSocket* Sender, std::uint16_t Error);
    void ClientDataSent(TCustomWSocket* Sender, std::uint16_t Error);
    void ServerWSocketSessionAvailable(TCustomWSocket* Sender, std::uint16_t Error);
    void ServerWSocketChangeState(TCustomWSocket* Sender, TSocketState OldState,
                                  TSocketState NewState);
    void RegisterCommands();
    bool IsLiveSession(const TFtpCtrlSocket* Client) const;
    // The session that owns a data socket, when that session is still alive.
    TFtpCtrlSocket* DataSocketOwner(QObject* Data) const;

    // The local path of a file argument, confined to the session's home (raises otherwise).
    std::string FilePathOf(TFtpCtrlSocket* Client, const std::string& FileArg) const;
    // Whether the folder behind a local path really lies inside the home on the host's disk.
    void CheckHostConfinement(TFtpCtrlSocket* Client, const std::string& Path) const;

    // Data connections.
    void AttachHandlerSet(TFtpCtrlSocket* Client, TFtpDataDirection Direction);
    void ClaimDataConnection(TFtpCtrlSocket* Client, TFtpDataDirection Direction);
    bool TransferInProgress(TFtpCtrlSocket* Client) const;
    void ClientPassiveSessionAvailable(TCustomWSocket* Sender, std::uint16_t Error);
    void ClientPassiveIdleClosed(TCustomWSocket* Sender, std::uint16_t Error);
    void ClientRetrSessionConnected(TCustomWSocket* Sender, std::uint16_t Error);
    void ClientRetrSessionClosed(TCustomWSocket* Sender, std::uint16_t Error);
    void ClientRetrDataSent(TCustomWSocket* Sender, std::uint16_t Error);
    void ClientStorSessionConnected(TCustomWSocket* Sender, std::uint16_t Error);
    void ClientStorSessionClosed(TCustomWSocket* Sender, std::uint16_t Error);
    void ClientStorDataAvailable(TCustomWSocket* Sender, std::uint16_t Error);
    // Sends the next block of an engine-opened file without copying it; false when the read
    // path must serve it (another kind of stream, the end of the file, a file the system
    // cannot send that way).
    bool SendFileBlock(TFtpCtrlSocket* Client, TWSocket* Data);
    void DataConnectionOpened(TFtpCtrlSocket* Client);
    void DataConnectionClosedResets(TFtpCtrlSocket* Client);
    // Lets go of a data connection without running its closed handler (no closing reply).
    void ReleaseDataConnection(TFtpCtrlSocket* Client);
    void OpenUploadTarget(TFtpCtrlSocket* Client);
    // The engine's own upload file when received bytes may go straight into it.
    TFileStream* DirectUploadTarget(TFtpCtrlSocket* Client) const;
    // Ends an upload whose bytes could not be stored: the file is released at once.
    void FailUpload(TFtpCtrlSocket* Client, TWSocket* Data, const std::string& Reason);
    void UploadCommand(TFtpCtrlSocket* Client, TFtpCmdCode Kind, std::string& Params,
                       std::string& Answer);

    TWSocket* FServerWSocket = nullptr;       // owned as a Qt child
    TNotifyWindow* FNotifyWindow = nullptr;   // owned as a Qt child
    std::vector<TFtpCtrlSocket*> FClientList; // the sessions are Qt children of the server
    std::int32_t FClientNumber = 0;
    std::array<TFtpSrvCommandTableItem, FtpCommandTableSize> FCommandTable{};
    std::int32_t FCommandTableCount = 0;
    bool FDestroying = false;
    // The session whose transfer command is claiming its data connection right now.
    TFtpCtrlSocket* FClaimingClient = nullptr;
};

// Reads one number of a PORT argument from Position on and steps over the comma after it;
// raises "unexpected char" for anything else.
std::int32_t NextPortNumber(std::size_t& Position, const std::string& Argument);

// The "not logged in" answer of every gated command.
inline constexpr const char* FtpMsgNotLogged = "530 Please login with USER and PASS.";
inline constexpr const char* FtpMsgTransferRunning =
    "425 Can't open data connection: a transfer is already in progress.";

// The gate of a command that needs a logged-in session: false, with the refusal as Answer,
// when the session is not logged in; otherwise Code becomes the session's current command.
inline bool BeginLoggedInCommand(TFtpCtrlSocket* Client, TFtpCmdCode Code, std::string& Answer) {
    if (Client->FtpState != ftpcReady) {
        Answer = FtpMsgNotLogged;
        return false;
    }
    Client->CurrentCmd = Code;
    return true;
}

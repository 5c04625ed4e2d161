// The FTP server component: listening, admission, sessions, the command table, the events by
// which the host decides, and the notifications the server posts to itself.
#pragma once

#include "engine/command_table.h"
#include "engine/ftp_ctrl_socket.h"
#include "engine/login_guard.h"
#include "engine/server_events.h"
#include "platform/win_fs.h"
#include "platform/wsocket.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class QTimer;
class TTlsContext;
class TTransferPool;
class TNotifyWindow;

class TFtpServer : public QObject, public TFtpServerEvents {
public:
    explicit TFtpServer(QObject* Owner = nullptr);
    ~TFtpServer() override;

    // Properties set by the host.
    std::string Addr = "0.0.0.0";
    std::string Port = "ftp";
    std::string Banner = "220 FTP Server ready.";
    std::int32_t MaxClients = 0;
    std::int32_t UserData = 0;
    // How the sessions name paths to their clients (each session takes it as it connects).
    TPathStyle PathStyle = TPathStyle::Drive;
    // Per address, wrong passwords, timeouts, replies nobody reads; set before Start.
    TFtpLimits Limits;
    // The IPv4 address PASV names to clients outside our own networks (a router's outside
    // address); empty: the control connection's local address, for everyone.
    std::string PassiveAddress;
    TPassivePorts PassivePorts;
    // TLS for AUTH TLS, PROT P and the implicit port; none: plain FTP only.
    std::shared_ptr<TTlsContext> Tls;
    // No login without TLS, no transfer without PROT P.
    bool RequireTls = false;
    // A data connection under PROT P must resume its control connection's TLS session, or a
    // stranger who found the port could take the transfer.
    bool RequireTlsResumption = true;
    // The port of implicit FTPS (TLS from the first byte); empty: none.
    std::string ImplicitTlsPort;
    // What the server creates for every accepted connection.
    std::function<TFtpCtrlSocket*(QObject* Owner)> ClientClass;
    // The file system the sessions' paths are resolved in; the host gives it its drive map.
    TWinFileSystem FileSystem;
    bool AllowLinksOutOfHome = false; // symbolic links may lead out of a session's home
    // Threads that move the bytes of transfers (sendfile, send, TLS encryption); read at the
    // first Start. 0: all on this thread. Decisions and events stay here either way.
    unsigned TransferThreads = 0;
    const std::shared_ptr<TTransferPool>& TransferPool() const { return FTransferPool; }

    TWSocket* ServerWSocket() const { return FServerWSocket; }
    // The listener of implicit FTPS, while there is one.
    TWSocket* ImplicitTlsWSocket() const { return FImplicitWSocket; }
    const std::vector<TFtpCtrlSocket*>& ClientList() const { return FClientList; }
    std::int32_t ClientNumber() const { return FClientNumber; }
    const TFtpCommandTable& Commands() const { return FCommands; }
    QObject* NotifyWindow() const;

    void Start();
    void Stop();
    // Closes every session at once; a transfer under way ends first, with its 426.
    void DisconnectAll();
    // The same for one session, when it is still one of ClientList.
    void Disconnect(TFtpCtrlSocket* Client);
    // Ends every session for the end of the server: a transfer under way is cut off (its 426
    // comes first), then "421 Server shutting down." goes out; once it has left, the server
    // ends its side, and the connection closes when the client has closed its own, after
    // Grace at the latest. Whoever connects meanwhile is greeted with the 421, until the next
    // Start. Done runs from the event loop once no session is left.
    void ShutDownSessions(std::chrono::milliseconds Grace, std::function<void()> Done);
    // Limits has been given new values while the server runs: the timeouts follow them.
    void LimitsChanged();
    bool Active() const;
    // The port the server listens on, also when any free one was asked for (Port "0"); 0
    // when it does not listen.
    std::uint16_t ListeningPort() const;
    virtual std::int32_t ClientCount() const;
    // A command of the host's, served in every login state with any argument.
    virtual void AddCommand(const std::string& Keyword, TFtpCommandHandler Handler);
    // Sends one reply line (CR LF added) after OnAnswerToClient; errors are dropped.
    void SendAnswer(TFtpCtrlSocket* Client, std::string Answer);
    // Posts one of the four notifications to NotifyWindow; Target is the session or data socket.
    void PostNotification(int Msg, QObject* Target);
    // Handles one posted notification (called by NotifyWindow).
    void WndProc(int Msg, QObject* Target);

    // The one way each event is fired: its handler, when one is assigned. A subclass may
    // override them to decide in place of a host.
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
    virtual void TriggerValidateReplace(TFtpCtrlSocket* Client, std::string& FilePath,
                                        bool& Allowed);
    virtual void TriggerValidateDele(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    virtual void TriggerRetrSessionConnected(TFtpCtrlSocket* Client, TWSocket* Data,
                                             std::uint16_t Error);
    virtual void TriggerRetrSessionClosed(TFtpCtrlSocket* Client, TWSocket* Data,
                                          std::uint16_t Error);
    virtual void TriggerValidateGet(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed);
    virtual void TriggerStorDataAvailable(TFtpCtrlSocket* Client, TWSocket* Data, char* Buf,
                                          std::int32_t Len, std::uint16_t Error);
    virtual void TriggerRetrDataSent(TFtpCtrlSocket* Client, TWSocket* Data, std::uint16_t Error);
    virtual void TriggerGeneratedDirectory(TFtpCtrlSocket* Client, const std::string& Directory,
                                           bool& Generated);
    // For a download or upload, OnTransferDone follows with its record.
    virtual void TriggerActionDone(TFtpCtrlSocket* Client, TFtpAction Action,
                                   const std::string& Path, const std::string& NewPath,
                                   bool Succeeded);
    virtual void TriggerBuildFactsListing(TFtpCtrlSocket* Client, std::string& Directory);
    virtual void TriggerGetRights(TFtpCtrlSocket* Client, std::uint8_t& Rights);
    virtual void TriggerLimitReached(TFtpCtrlSocket* Client, TFtpLimit Limit);
    virtual void TriggerClientSecured(TFtpCtrlSocket* Client);
    void TriggerBuildDirectory(TFtpCtrlSocket* Client, std::string& Directory, bool Detailed);
    void TriggerAlterDirectory(TFtpCtrlSocket* Client, std::string& Directory, bool Detailed);

    // AUTH TLS has been answered (tls_commands.cpp): the handshake begins, and the session
    // serves its next command once it is done; what the client sent before it is dropped.
    void SecureClient(TFtpCtrlSocket& Client);

    // Speed limits (rate_limit.cpp): every download paced at the rate it may have now; an
    // upload ahead of its rates stops reading for a while, and true says so.
    void BalanceDownloadRates();
    bool HoldUploadForRate(TFtpCtrlSocket& Client);

    // Wrong passwords per address and the bans they bring (login_guard.h).
    TLoginGuard& LoginGuard() { return FLoginGuard; }
    // Whether a session is still one of ClientList.
    bool IsLiveSession(const TFtpCtrlSocket* Client) const;

private:
    // limits.cpp: the reply of a connection that is refused, or nullptr to admit it.
    const char* AdmissionRefusal(TFtpCtrlSocket& Client);
    // Ends a session for a limit: the host is told, LastWords (if any) go out, the connection
    // closes at once.
    void DropClient(TFtpCtrlSocket* Client, TFtpLimit Limit, const char* LastWords);
    void StartTimeoutSweep();
    void SweepTimeouts();
    void CheckTimeouts(TFtpCtrlSocket& Client, TFtpClock::time_point Now);

    // The dispatcher, installed as every session's OnCommand (command_table.cpp).
    void ClientCommand(TFtpCtrlSocket* Client, char* CmdBuf, std::int32_t CmdLen);
    void RegisterCommands();

    void ListenForImplicitTls();
    // A connection on Listener: a new session, on the implicit port with TLS from the start.
    void AcceptClient(TWSocket& Listener, bool ImplicitTls);
    void ServerWSocketChangeState(TCustomWSocket* Sender, TSocketState OldState,
                                  TSocketState NewState);
    void ClientSessionClosed(TCustomWSocket* Sender, std::uint16_t Error);
    // Closes the control connection once every reply queued for it has left.
    void CloseWhenSent(TFtpCtrlSocket* Client);
    void FinishShutDown();
    void ClientDataSent(TCustomWSocket* Sender, std::uint16_t Error);
    void ForgetSession(TFtpCtrlSocket* Client);
    // The session that owns a data socket, when that session is still alive.
    TFtpCtrlSocket* DataSocketOwner(QObject* Data) const;

    TWSocket* FServerWSocket = nullptr;   // owned as a Qt child
    TWSocket* FImplicitWSocket = nullptr; // owned as a Qt child
    // Shared with the data connections, which may outlive the server's own members.
    std::shared_ptr<TTransferPool> FTransferPool;
    TNotifyWindow* FNotifyWindow = nullptr;   // owned as a Qt child
    std::vector<TFtpCtrlSocket*> FClientList; // the sessions are Qt children of the server
    // The same, to tell at once whether a session still exists.
    std::unordered_set<const TFtpCtrlSocket*> FLiveSessions;
    std::int32_t FClientNumber = 0;
    TFtpCommandTable FCommands;
    TLoginGuard FLoginGuard{*this};
    TRateBucket FUploadRate; // all uploads together
    QTimer* FSweepTimer = nullptr; // owned as a Qt child
    // ShutDownSessions: whom to tell when the last session has gone, and when to stop waiting.
    bool FShuttingDown = false;
    std::function<void()> FShutDownDone;
    QTimer* FShutDownTimer = nullptr; // owned as a Qt child
    bool FDestroying = false;
};

// The FTP server component: listening, admission, sessions, the command table, the events by
// which the host decides, and the notifications the server posts to itself.
#pragma once

#include "engine/ftp_ctrl_socket.h"
#include "engine/ftp_types.h"
#include "engine/limits.h"
#include "platform/win_fs.h"
#include "platform/wsocket.h"

#include <QObject>
#include <QPointer>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QTimer;
class TFtpServer;
class TTlsContext;
class TTransferPool;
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
using TFtpSrvGeneratedDirectoryEvent = std::function<void(
    TFtpServer* Sender, TFtpCtrlSocket* Client, const std::string& Directory, bool& Generated)>;
using TFtpSrvBuildDirectoryEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                                      std::string& Directory, bool Detailed)>;
using TFtpSrvBuildFactsEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& Directory)>;
// What a session may do, for the perm facts of MLSD and MLST (each action is still put to the
// validation events): a set of these.
// frUpload makes new files; frReplace changes existing ones (STOR over one, APPE, REST+STOR).
enum TFtpRight : std::uint8_t { frDownload = 1, frUpload = 2, frDelete = 4, frReplace = 8 };
using TFtpSrvRightsEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, std::uint8_t& Rights)>;
using TFtpSrvValidateXferEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                                    std::string& FilePath, bool& Allowed)>;
using TFtpSrvDataSessionConnectedEvent = std::function<void(
    TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data, std::uint16_t Error)>;
using TFtpSrvRetrDataSentEvent = TFtpSrvDataSessionConnectedEvent;
// What the session did, once the host had allowed it (OnActionDone).
enum class TFtpAction : std::uint8_t {
    EnterDirectory, // CWD, CDUP
    Download,       // RETR
    Upload,         // STOR, APPE
    Delete,         // DELE
    RemoveDirectory,
    MakeDirectory,
    Rename,  // RNTO; NewPath is the new name
    SetTime, // MFMT
};
using TFtpSrvActionDoneEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpAction Action,
                       const std::string& Path, const std::string& NewPath, bool Succeeded)>;
using TFtpSrvClientEvent = std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client)>;
using TFtpSrvLimitEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpLimit Limit)>;
using TFtpSrvDataAvailableEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data, char* Buf,
                       std::int32_t Len, std::uint16_t Error)>;

// A command handler: reads Params, updates the session and puts the reply line into Answer.
using TFtpCommandHandler = std::function<void(TFtpCtrlSocket* Client, std::string& Keyword,
                                              std::string& Params, std::string& Answer)>;

// One row of the command table: the keyword, its handler, and the gates the dispatcher
// applies before the handler runs.
struct TFtpSrvCommandTableItem {
    std::string Keyword;
    TFtpCommandHandler Handler;
    bool NeedsLogin = false;
    // Claims the data channel for a transfer: refused while another transfer holds it.
    bool StartsTransfer = false;
    // The answer to an empty argument; none: every argument reaches the handler.
    const char* EmptyArgumentAnswer = nullptr;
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
    // The commands of RFC 959 and the host's own (AddCommand), 32 at most.
    std::int32_t CommandTableCount() const { return FCommandTableCount; }
    const std::array<TFtpSrvCommandTableItem, FtpCommandTableSize>& CommandTable() const {
        return FCommandTable;
    }
    // The extensions of later RFCs (FEAT, EPSV, MLSD, ...), looked up after CommandTable.
    const std::vector<TFtpSrvCommandTableItem>& ExtensionTable() const { return FExtensionTable; }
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
    // After OnValidatePut, for an upload that would change a file that exists (STOR over it,
    // APPE to it, STOR after REST): a right beyond making new files.
    TFtpSrvValidateXferEvent OnValidateReplace;
    TFtpSrvValidateXferEvent OnValidateDele;
    TFtpSrvDataSessionConnectedEvent OnStorSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnStorSessionClosed;
    TFtpSrvDataAvailableEvent OnStorDataAvailable;
    TFtpSrvValidateXferEvent OnValidateGet;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionClosed;
    TFtpSrvRetrDataSentEvent OnRetrDataSent;
    // A folder CWD or CDUP would enter is not on the disk: the host sets Generated when it
    // makes that folder up itself (its listings come from OnBuildDirectory).
    TFtpSrvGeneratedDirectoryEvent OnGeneratedDirectory;
    // An action the host allowed has been carried out, or has failed.
    TFtpSrvActionDoneEvent OnActionDone;
    // MLSD, before the engine lists the folder: a host that makes the folder up supplies its
    // lines of facts.
    TFtpSrvBuildFactsEvent OnBuildFactsListing;
    // The rights of a session, all of them unless the host says otherwise.
    TFtpSrvRightsEvent OnGetRights;
    // A limit was reached, and the server has acted on it (refused, closed, given up).
    TFtpSrvLimitEvent OnLimitReached;
    // The control connection runs over TLS now.
    TFtpSrvClientEvent OnClientSecured;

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

    // A wrong password (limits.cpp): counted for the session and its address, and answered at
    // once in Answer or later by the held session; too many close the connection, too many
    // from the address ban it.
    void LoginFailed(TFtpCtrlSocket& Client, std::string& Answer);
    // Address is banned now (it logs in no more, whatever the password).
    bool Banned(const std::string& Address) const;

private:
    // limits.cpp: a wrong-password answer waiting its turn at its address.
    struct TDelayedAnswer {
        QPointer<TFtpCtrlSocket> Client;
        std::chrono::milliseconds Delay;
        bool Close; // the connection closes after it
    };
    // The answers of one address: the first one's delay runs on Timer, the next one's after it.
    struct TAnswerLine {
        std::deque<TDelayedAnswer> Waiting;
        std::unique_ptr<QTimer> Timer;
    };

    // limits.cpp: the reply of a connection that is refused, or nullptr to admit it.
    const char* AdmissionRefusal(TFtpCtrlSocket& Client);
    void StartNextDelay(TAnswerLine& Line);
    bool StillWaiting(const TDelayedAnswer& Answer) const;
    void AnswerInTurn(TAnswerLine& Line);
    // The host is told, the session serves nothing more and closes once its answer has gone.
    void CloseAfterLoginFailures(TFtpCtrlSocket& Client);
    // Banning's address has just been banned: the host is told, every connection from there
    // gets the 421 and closes; answers still waiting are not given.
    void CloseBannedAddress(TFtpCtrlSocket& Banning);
    // Ends a session for a limit: the host is told, LastWords (if any) go out, the connection
    // closes at once.
    void DropClient(TFtpCtrlSocket* Client, TFtpLimit Limit, const char* LastWords);
    void StartTimeoutSweep();
    void SweepTimeouts();
    void CheckTimeouts(TFtpCtrlSocket& Client, TFtpClock::time_point Now);

    // The dispatcher, installed as every session's OnCommand (command_table.cpp).
    void ClientCommand(TFtpCtrlSocket* Client, char* CmdBuf, std::int32_t CmdLen);
    void RegisterCommands();
    void AddRow(TFtpSrvCommandTableItem Row);
    const TFtpSrvCommandTableItem* FindCommand(const std::string& Keyword) const;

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
    bool IsLiveSession(const TFtpCtrlSocket* Client) const;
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
    std::array<TFtpSrvCommandTableItem, FtpCommandTableSize> FCommandTable{};
    std::int32_t FCommandTableCount = 0;
    std::vector<TFtpSrvCommandTableItem> FExtensionTable;
    TBanList FBans;
    // Per address that has a wrong-password answer waiting; emptied lines go at the sweep.
    std::unordered_map<std::string, TAnswerLine> FAnswerLines;
    QTimer* FSweepTimer = nullptr; // owned as a Qt child
    // ShutDownSessions: whom to tell when the last session has gone, and when to stop waiting.
    bool FShuttingDown = false;
    std::function<void()> FShutDownDone;
    QTimer* FShutDownTimer = nullptr; // owned as a Qt child
    bool FDestroying = false;
};

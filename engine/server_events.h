// The events by which the host decides and hears what the server did: what each carries, and
// the record of a finished transfer.
#pragma once

#include "engine/data_channel.h"
#include "engine/limits.h"

#include <cstdint>
#include <functional>
#include <string>

class TFtpCtrlSocket;
class TFtpServer;
class TWSocket;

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
    SetMode, // SITE CHMOD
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

// A download or upload as it ended (OnTransferDone), for the host's log and views.
struct TFtpTransfer {
    std::string Path;
    TDataDirection Direction = TDataDirection::Send;
    std::int64_t Bytes = 0; // handed to the connection, or stored
    TFtpClock::time_point Start{};
    TFtpClock::time_point End{};
    bool Succeeded = false;
};
using TFtpSrvTransferDoneEvent =
    std::function<void(TFtpServer* Sender, TFtpCtrlSocket* Client, const TFtpTransfer& Transfer)>;

// The server's events, each assigned by the host or left empty (see the Trigger functions of
// TFtpServer for what an empty one means).
struct TFtpServerEvents {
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
    // A download or upload has ended, after its OnActionDone.
    TFtpSrvTransferDoneEvent OnTransferDone;
    // MLSD, before the engine lists the folder: a host that makes the folder up supplies its
    // lines of facts.
    TFtpSrvBuildFactsEvent OnBuildFactsListing;
    // The rights of a session, all of them unless the host says otherwise.
    TFtpSrvRightsEvent OnGetRights;
    // A limit was reached, and the server has acted on it (refused, closed, given up).
    TFtpSrvLimitEvent OnLimitReached;
    // The control connection runs over TLS now.
    TFtpSrvClientEvent OnClientSecured;

};

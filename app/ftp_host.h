// The host of the FTP server, without any window: it owns the server, the users, the access
// policy, the virtual folder, the settings in force, the data folder's lock, the beacon a second
// copy looks for, the passive address, the certificate and the administration command's channel,
// and logs through its sink. It wires the server's events to the policy and the virtual folder
// and logs what they decide. The windows are views on it; a run without a display has none.
#pragma once

#include "app/access_policy.h"
#include "app/log_file.h"
#include "app/log_sink.h"
#include "app/reload.h"
#include "app/settings.h"
#include "app/user_channel.h"
#include "app/user_edit.h"
#include "app/user_store.h"
#include "app/virtual_folder.h"
#include "engine/ftp_server.h"
#include "platform/file_lock.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class TPassiveAddress;

// How long the end of a run waits for clients to take their 421 and close.
inline constexpr std::chrono::seconds ShutDownGrace{3};

class TFtpHost : public QObject {
    Q_OBJECT

public:
    explicit TFtpHost(QObject* Parent = nullptr);
    ~TFtpHost() override;

    // Start-up choices, set before the start-up.
    // A run with windows keeps its log in the data folder too ([Log] KeepDays).
    bool KeepLogFile = false;
    QString DataFolder;             // holds FTPUSERS.DAT; DefaultDataFolder() unless given
    std::string PortOverride;       // listened on for this run; the port setting keeps its value
    bool EndWhenStartFails = false; // for a run without a display, where nobody can press Start
    // Shares a host folder for this run to anonymous logins with these rights, before the
    // start-up (--share) or while it runs (from the window). Empty when it is shared, else why
    // it cannot be.
    QString ShareFolder(const QString& HostFolder, const std::string& Rights);
    // The folder shared for this run and its rights; empty when none is.
    const std::string& SharedFolder() const { return FShareHostFolder; }
    const std::string& SharedRights() const { return FShareRights; }

    TFtpServer& Server() { return *FServer; }
    const TFtpServer& Server() const { return *FServer; }
    TLogSink& Log() { return FLog; }
    TUserStore& Users() { return FUsers; }
    TAccessPolicy& Policy() { return FPolicy; }
    const QString& SettingsFilePath() const { return FSettingsFilePath; }
    // The settings file's name alone, as the messages of the windows name it.
    const QString& IniFileName() const { return FIniFileName; }
    std::string UserFilePath() const;
    // What an edit of the user table needs to know of this server.
    TUserEditContext EditContext() const;
    // [Users] Anonymous as in force: read at the start-up and each reload.
    bool AnonymousLogin() const { return FServerSettings.AnonymousLogin; }
    // Switches anonymous login at once and keeps the switch in the settings file. Empty when
    // the file took it, else why not; the switch holds for this run all the same.
    std::string SetAnonymousLogin(bool On);
    // [Data] Port as the file has it: read at the start-up and each reload, written at the close.
    const std::string& PortSetting() const { return FPortSetting; }
    // Where the main window was: read at the start-up.
    TWindowPlace WindowPlace;
    // A window's place as it closes, for the close to write; a run without a window writes none.
    void KeepWindowPlace(const TWindowPlace& Place);

    // The start-up in four steps, between which a window shows itself; each logs, and shows a
    // failure as a message. The data folder claimed (false when another copy holds it, which
    // ends this run) and FTPUSERS.DAT read:
    bool BeginStartUp();
    // The port setting read and checked, and written back:
    bool TakePortSetting();
    // Once the window is up: false when a copy with the same settings runs, which ends this
    // run; otherwise the beacon and the administration channel open:
    bool OpenForTheRun();
    // The certificate loaded (or made) and the server started:
    bool Serve();
    // The same steps without a window, the later two from the event loop; the run ends with the
    // host.
    void StartUpAlone();
    // The start-up read FTPUSERS.DAT and the settings.
    bool Initialized() const { return FInitialized; }
    // The start-up ended without the server listening (user file or listening failed).
    bool StartFailed() const { return FStartFailed; }
    bool Closed() const { return FClosed; }

    void StartServer();
    void StopServer();
    // SIGTERM and SIGINT (and SIGHUP with a window): every session hears 421 first, then the run
    // ends as at "Beenden", at the latest after ShutDownGrace.
    void ShutDown();
    // SIGHUP without a display: FTPUSERS.DAT and the settings are read again, what the server can
    // take while it runs is given to it, and the log says what changed.
    void Reload();
    // OK in "Einstellungen": the file is written; this applies it as a reload does. A port typed
    // there takes the place of --port, unless the listener could not move to it: then the file
    // and --port are as before. Nothing, or where the listener could not move to.
    std::optional<TListenRefusal> TakeSettings(bool PortChanged);
    // The end of the run: the users saved, the server stopped, the settings written, and the
    // data folder left to the next owner.
    void Close();

signals:
    // The server started or stopped listening, whatever made it.
    void ServerStateChanged(bool Listening);
    void ClientCountChanged(int Count);
    // Anonymous login in force was switched, whatever switched it.
    void AnonymousLoginChanged(bool On);
    // The run is to end: a window closes itself, which closes the host.
    void CloseRequested();
    // A second copy on this data folder was started: the window comes to the front.
    void RaiseRequested();
    // A folder is shared for this run from now on.
    void ShareChanged();

private:
    void AssignServerEvents();
    // Runs a step of the start-up; a failure is shown, and without a window ends the run.
    bool Step(const std::function<void()>& Body);
    void StartUpFailed();
    void OpenLogFile();
    void LogShare();
    // A copy on the same data folder that has finished its start-up answers here; one with a
    // window is asked to show it.
    bool AnotherCopyRuns() const;
    void RaiseOtherCopy() const;
    void OpenCopyBeacon();
    QString CopyBeaconName() const;
    // Takes the data folder's lock before anything in the folder is read. A copy that finds
    // the folder taken says so and ends the run, having written nothing; false then.
    bool ClaimDataFolder();
    // The end of a copy whose data folder another copy has: named, status 1.
    void RefuseSecondCopy();
    // The channel of the administration command, for the owner of the data folder.
    void OpenUserChannel();
    TUserReply Answer(const TUserRequest& Request);
    // No session may touch the program's own files, nor log in to a folder that leads to
    // them.
    void ProtectProgramFiles();
    void ReleaseDataFolder();
    // Appends the decision's line, date-stamped, when it has one; returns whether it allows.
    bool Logged(const TPolicyDecision& Decision);
    // Appends a line, when there is one.
    void AppendLogLine(const std::string& Line);
    void WriteSettings();
    // The limits, passive and link settings, given to the server before anything can start it.
    void ApplyServerSettings();
    // Those of FServerSettings and FTlsSettings the server can take while it runs.
    void ApplyLiveSettings();
    void ReloadUserTable();
    // Nothing, or where the listener could not move to.
    std::optional<TListenRefusal> ReloadSettings();
    // Listens on Addr and Port from now on, or stays where it was when it cannot.
    std::optional<TListenRefusal> MoveListener(const std::string& Addr, const std::string& Port);
    // The lines after "started": where the server listens, what it serves and how to log in.
    void LogStartLines();
    // ESocketException of the listener as a text that names the port and what to do.
    std::string ListenFailure(const ESocketException& Error) const;

    // The server's events.
    void FtpServerStart(TFtpServer* Sender);
    void FtpServerStop(TFtpServer* Sender);
    void FtpServerClientConnect(TFtpServer* Sender, TFtpCtrlSocket* Client, std::uint16_t Error);
    void FtpServerClientDisconnect(TFtpServer* Sender, TFtpCtrlSocket* Client, std::uint16_t Error);
    void FtpServerLimitReached(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpLimit Limit);
    void DataSessionLine(TFtpCtrlSocket* Client, const char* Text, std::uint16_t Error);

    std::unique_ptr<TFtpServer> FServer;
    TLogSink FLog;
    TUserStore FUsers;
    TAccessPolicy FPolicy{FUsers.Table()};
    TVirtualFolder FVirtualFolder;
    // [Data] PassiveAddress, looked up when it is a host name.
    TPassiveAddress* FPassiveAddress; // owned as a Qt child
    QString FIniFileName;
    QString FSettingsFilePath; // FIniFileName in the configuration folder, fixed at creation
    std::string FPortSetting;
    // --share: the host folder, its drive path and the rights; empty when nothing is shared.
    std::string FShareHostFolder;
    std::string FShareRights;
    // What the start-up logs once there is a log to read (a data folder without a lock).
    std::vector<std::string> FSettingsNotes;
    std::string FPassiveAddressSetting;
    // The settings in force, as read at the start or the last reload.
    TServerSettings FServerSettings;
    TTlsSettings FTlsSettings;
    // [Users] Anonymous as the policy has it.
    bool FAnonymousLogin = DefaultAnonymousLogin;
    std::string FAddrSetting; // [Data] Addr
    bool FInitialized = false;
    bool FShuttingDown = false;
    bool FStartFailed = false;
    bool FClosed = false;
    bool FWindowPlaceKept = false;
    QLocalServer* FCopyBeacon = nullptr; // owned as a Qt child
    std::unique_ptr<TLogFile> FLogFile;
    TFileLock FDataFolderLock;
    TUserChannel* FUserChannel = nullptr; // owned as a Qt child
};

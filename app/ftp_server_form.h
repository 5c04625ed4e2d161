// The main window: host of the FTP server, with its activity log, indicator, menu and settings.
// It wires the server's events to the access policy and the virtual folder and logs what they
// decide.
#pragma once

#include "app/access_policy.h"
#include "app/log_sink.h"
#include "app/passive_address.h"
#include "app/reload.h"
#include "app/settings.h"
#include "app/user_store.h"
#include "app/virtual_folder.h"
#include "engine/ftp_server.h"
#include "platform/file_lock.h"

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLocalServer;
class QMenu;
class QPlainTextEdit;
class QTabWidget;
class TIndicatorImage;
class TSessionsTable;
class TUserAdminWindow;
class TUserChannel;

// Posted by the window to itself once it has been shown, to finish its start-up.
constexpr int MSG_STARTUP = WM_USER + 1;

inline constexpr const char* DesignCaption = "FtpServerForm";
inline constexpr const char* StartingCaption = "Starting The Hollimer FTP Server 1.0";
inline constexpr const char* RunningCaption = "The Hollimer FTP Server 1.0";

class TFtpServerForm : public QMainWindow {
    Q_OBJECT

public:
    explicit TFtpServerForm(QWidget* Parent = nullptr);
    ~TFtpServerForm() override;

    // Start-up choices, set before the window is first shown.
    QString DataFolder;               // holds FTPUSERS.DAT; the executable's folder by default
    std::string PortOverride;         // listened on for this run; the port setting keeps its value
    bool LogToStdout = false;         // the log lines on standard output, not in the window
    bool CloseWhenStartFails = false; // for a run without a display, where nobody can press Start
    // The start-up ended without the server listening (user file or listening failed).
    bool StartFailed() const { return FStartFailed; }
    // Shares a host folder for this run to anonymous logins with these rights; set before the
    // window is first shown. Empty when it is shared, else why it cannot be.
    QString ShareFolder(const QString& HostFolder, const std::string& Rights);

    // Components.
    QFrame* StatusPanel;
    TIndicatorImage* GreenImage;
    TIndicatorImage* RedImage;
    QLabel* ClientCountLabel;
    QCheckBox* StartMinimizedCheckBox;
    QTabWidget* MainTabs; // "Protokoll" holds InfoMemo, "Sitzungen" the SessionsTable
    QPlainTextEdit* InfoMemo;
    TSessionsTable* SessionsTable;
    QMenu* FileMenu;
    QAction* StartServerAction;
    QAction* StopServerAction;
    QAction* SettingsAction;
    QAction* FileMenuSeparator;
    QAction* QuitAction;
    QMenu* ToolsMenu;
    QAction* ClearDisplayAction;
    QAction* UserAdminAction;
    QAction* AboutAction;
    std::unique_ptr<TFtpServer> FtpServer;
    TUserStore Users;
    TAccessPolicy Policy{Users.Table()};
    TVirtualFolder VirtualFolder;
    // Every log line goes through it; the window shows what it hands on.
    TLogSink Log;
    // The user administration window, created by the main routine; none in some tests.
    QPointer<TUserAdminWindow> UserAdmin;
    // [Data] PassiveAddress, looked up when it is a host name.
    TPassiveAddress* PassiveAddress; // owned as a Qt child

    // Fields.
    bool Initialized = false;
    QString IniFileName;
    QString SettingsFilePath; // IniFileName in the configuration folder, fixed at creation
    std::string ServerPort;
    int SavedTop = 0;
    int SavedLeft = 0;
    int SavedWidth = 0;
    int SavedHeight = 0;
    int KeptLogLines = DefaultLogLines; // [Window] LogLines, read at creation

    void StartServer();
    void StopServer();
    void UpdateClientCount();
    void AppendLog(const std::string& Line);
    static std::string LogStamp();
    void ReadPortSetting();
    void WritePortSetting();
    std::string UserFilePath() const;
    void LoadUserTable();
    void SaveUserTable();
    // SIGTERM and SIGINT (and SIGHUP with a window): every session hears 421 first, then the
    // window closes as at "Beenden" and the program ends.
    void ShutDown();
    // SIGHUP without a display (reload.cpp): FTPUSERS.DAT and the settings are read again, what
    // the server can take while it runs is given to it, and the log says what changed.
    void Reload();

    // Window and menu handlers.
    void FormShow();
    void WMStartup();
    void FormClose();
    void ImagesDblClick();
    void StartServerClick();
    void StopServerClick();
    // "Einstellungen" (settings_dialog.cpp).
    void SettingsClick();
    void QuitClick();
    void ClearDisplayClick();
    void UserAdminClick();
    void AboutClick();

    // Server state, connections and data sessions.
    void FtpServerStart(TFtpServer* Sender);
    void FtpServerStop(TFtpServer* Sender);
    void FtpServerClientConnect(TFtpServer* Sender, TFtpCtrlSocket* Client, std::uint16_t Error);
    void FtpServerClientDisconnect(TFtpServer* Sender, TFtpCtrlSocket* Client, std::uint16_t Error);
    void FtpServerStorSessionConnected(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                       std::uint16_t Error);
    void FtpServerStorSessionClosed(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                    std::uint16_t Error);
    void FtpServerRetrDataSent(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                               std::uint16_t Error);
    void FtpServerRetrSessionConnected(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                       std::uint16_t Error);
    void FtpServerRetrSessionClosed(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                    std::uint16_t Error);
    void FtpServerLimitReached(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpLimit Limit);

protected:
    bool event(QEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void FormCreate();
    void CreateComponents();
    void CreateMenu();
    void AssignServerEvents();
    void StartupFailed();
    // The light and the menu follow whether the server listens, whatever changed it.
    void ShowServerState();
    // A copy with the same settings file that has finished its start-up.
    bool AnotherCopyRuns() const;
    void OpenCopyBeacon();
    QString CopyBeaconName() const;
    // Takes the data folder's lock before anything in the folder is read. A copy that finds
    // the folder taken says so and closes, having written nothing; false then.
    bool ClaimDataFolder();
    // The channel of the administration command, for the owner of the data folder.
    void OpenUserChannel();
    // No session may touch the program's own files, nor log in to a folder that leads to
    // them.
    void ProtectProgramFiles();
    void ReleaseDataFolder();
    void DataSessionLine(TFtpCtrlSocket* Client, const char* Text, std::uint16_t Error);
    // Appends the decision's line, date-stamped, when it has one; returns whether it allows.
    bool Logged(const TPolicyDecision& Decision);
    void ShowLogLine(const QString& Text);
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
    // OK in "Einstellungen" (settings_dialog.cpp): the file is written; this applies it.
    void SettingsAccepted(bool PortChanged);

    // The lines after "started": where the server listens, what it serves and how to log in.
    void LogStartLines();
    // ESocketException of the listener as a text that names the port and what to do.
    std::string ListenFailure(const ESocketException& Error) const;

    // --share: the host folder, its drive path and the rights; empty when nothing is shared.
    std::string FShareHostFolder;
    std::string FShareRights;
    // What ApplyServerSettings could not take from the settings, for the log.
    std::vector<std::string> FSettingsNotes;
    std::string FPassiveAddressSetting;
    // The settings in force, as read at the start or the last reload.
    TServerSettings FServerSettings;
    TTlsSettings FTlsSettings;
    std::string FAddrSetting; // [Data] Addr
    bool FShuttingDown = false;
    bool FStartFailed = false;
    bool FClosed = false;
    QLocalServer* FCopyBeacon = nullptr; // owned as a Qt child
    TFileLock FDataFolderLock;
    TUserChannel* FUserChannel = nullptr; // owned as a Qt child
};

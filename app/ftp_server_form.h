// The main window: host of the FTP server, with its activity log, indicator, menu and settings.
#pragma once

#include "app/user_table.h"
#include "engine/ftp_server.h"

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLocalServer;
class QMenu;
class QPlainTextEdit;
class TIndicatorImage;
class Tverwaltung;

// Anonymous login: one switch for the whole process, false at start, never stored.
extern bool AnonymousAllowed;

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
    bool MirrorLogToStdout = false;   // every log line also on standard output
    bool CloseWhenStartFails = false; // for a run without a display, where nobody can press Start
    // The start-up ended without the server listening (user file or listening failed).
    bool StartFailed() const { return FStartFailed; }

    // Components.
    QFrame* Panel1;
    TIndicatorImage* GreenImage;
    TIndicatorImage* RedImage;
    QLabel* ClientCountLabel;
    QCheckBox* StartMinimizedCheckBox;
    QPlainTextEdit* InfoMemo;
    QMenu* File1;
    QAction* MnuStartServer;
    QAction* MnuStopServer;
    QAction* N1;
    QAction* MnuQuit;
    QMenu* Tools1;
    QAction* Cleardisplay1;
    QAction* Verwaltung1;
    QAction* About1;
    std::unique_ptr<TFtpServer> FtpServer1;
    TUserTable UserTable{};
    // The user administration window, created by the main routine; none in some tests.
    QPointer<Tverwaltung> Verwaltung;

    // Fields.
    bool Initialized = false;
    QString IniFileName;
    QString SettingsFilePath; // IniFileName in the configuration folder, fixed at creation
    std::string ServerPort;
    int SavedTop = 0;
    int SavedLeft = 0;
    int SavedWidth = 0;
    int SavedHeight = 0;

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
    std::string GetUserRights(const std::string& UserName) const;
    bool InsideUserPath(TFtpCtrlSocket* Client, const std::string& Path) const;

    // Window and menu handlers.
    void FormShow();
    void WMStartup();
    void FormClose();
    void ImagesDblClick();
    void MnuStartServerClick();
    void MnuStopServerClick();
    void MnuQuitClick();
    void Cleardisplay1Click();
    void Verwaltung1Click();
    void About1Click();

    // Server state, connections and data sessions.
    void FtpServer1Start(TFtpServer* Sender);
    void FtpServer1Stop(TFtpServer* Sender);
    void FtpServer1ClientConnect(TFtpServer* Sender, TFtpCtrlSocket* Client, std::uint16_t Error);
    void FtpServer1ClientDisconnect(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                    std::uint16_t Error);
    void FtpServer1StorSessionConnected(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                        std::uint16_t Error);
    void FtpServer1StorSessionClosed(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                     std::uint16_t Error);
    void FtpServer1RetrDataSent(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                std::uint16_t Error);
    void FtpServer1RetrSessionConnected(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                        std::uint16_t Error);
    void FtpServer1RetrSessionClosed(TFtpServer* Sender, TFtpCtrlSocket* Client, TWSocket* Data,
                                     std::uint16_t Error);

    // The virtual folder C:\VIRTUAL\, made up in memory.
    void FtpServer1BuildDirectory(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                  std::string& Directory, bool Detailed);

    // The access policy.
    void FtpServer1Authenticate(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                const std::string& UserName, const std::string& Password,
                                bool& Authenticated);
    void FtpServer1ChangeDirectory(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                   const std::string& Directory, bool& Allowed);
    void FtpServer1ValidateGet(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath,
                               bool& Allowed);
    void FtpServer1ValidatePut(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath,
                               bool& Allowed);
    void FtpServer1ValidateDele(TFtpServer* Sender, TFtpCtrlSocket* Client, std::string& FilePath,
                                bool& Allowed);
    void FtpServer1MakeDirectory(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                 const std::string& Directory, bool& Allowed);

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
    // A copy with the same settings file that has finished its start-up.
    bool AnotherCopyRuns() const;
    void OpenCopyBeacon();
    QString CopyBeaconName() const;
    void DataSessionLine(TFtpCtrlSocket* Client, const char* Text, std::uint16_t Error);
    // The first record named ANONYMOUS in any letter case, or none.
    const TFtpUserRec* AnonymousRecord() const;
    // The session's rights letter, upper-cased; empty for no right at all.
    std::string SessionRights(TFtpCtrlSocket* Client) const;

    bool FUserTableLoaded = false;
    bool FStartFailed = false;
    bool FClosed = false;
    QLocalServer* FCopyBeacon = nullptr; // owned as a Qt child
};

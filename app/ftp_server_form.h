// The main window: a view on the host, with its activity log, indicator, menu and settings.
#pragma once

#include "app/ftp_host.h"
#include "app/settings.h"

#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTabWidget;
class TIndicatorImage;
class TSessionsTable;
class TStatusLine;
class TTrayIcon;
class QLineEdit;
class QStackedWidget;
class TUserAdminWindow;

// Posted by the window to itself once it has been shown, to finish its start-up.
constexpr int MSG_STARTUP = WM_USER + 1;

inline constexpr const char* DesignCaption = "FtpServerForm";
inline constexpr const char* StartingCaption = "Starting The Hollimer FTP Server 1.0";
inline constexpr const char* RunningCaption = "The Hollimer FTP Server 1.0";

class TFtpServerForm : public QMainWindow {
    Q_OBJECT

public:
    // Shows Host and runs its start-up when first shown; closing the window ends the run.
    explicit TFtpServerForm(TFtpHost& Host, QWidget* Parent = nullptr);

    TFtpHost& Host;

    // Components.
    QFrame* StatusPanel;
    TIndicatorImage* GreenImage;
    TIndicatorImage* RedImage;
    QLabel* ClientCountLabel;
    QCheckBox* StartMinimizedCheckBox; // with a tray: starts in the tray
    QCheckBox* StartAtLoginCheckBox;   // "Mit dem Anmelden starten"
    QTabWidget* MainTabs; // "Protokoll" holds InfoMemo, "Sitzungen" the SessionsTable
    QPlainTextEdit* InfoMemo;
    // The Protokoll tab's filter: while it holds text, FilteredLog shows the lines that contain
    // it in place of InfoMemo.
    QLineEdit* LogFilterEdit;
    QPlainTextEdit* FilteredLog;
    QStackedWidget* LogStack;
    TTrayIcon* Tray;
    TSessionsTable* SessionsTable;
    // Running or not, the sessions, and the URLs to give others.
    TStatusLine* StatusLine;
    QMenu* FileMenu;
    QAction* StartServerAction;
    QAction* StopServerAction;
    QAction* SettingsAction;
    QAction* ShareFolderAction; // "Ordner freigeben …", for this run
    QAction* FileMenuSeparator;
    QAction* QuitAction;
    QMenu* ToolsMenu;
    QAction* ClearDisplayAction;
    QAction* UserAdminAction;
    QAction* AboutAction;
    // Asks which folder to share for this run and with which rights (r, w or a); nothing when
    // the user cancels. Tests put their answer here.
    struct TShareChoice {
        QString Folder;
        std::string Rights;
    };
    std::function<std::optional<TShareChoice>(QWidget* Parent)> ChooseShare;
    // The user administration window, created by the main routine; none in some tests.
    QPointer<TUserAdminWindow> UserAdmin;

    // Fields.
    // Where the window goes once its start-up has finished: the saved place, fitted to the
    // screen.
    int SavedTop = 0;
    int SavedLeft = 0;
    int SavedWidth = 0;
    int SavedHeight = 0;
    int KeptLogLines = DefaultLogLines; // [Window] LogLines, read at creation

    void UpdateClientCount();

    // Window and menu handlers.
    void FormShow();
    void WMStartup();
    void FormClose();
    void ImagesDblClick();
    void StartServerClick();
    void StopServerClick();
    void SettingsClick();
    void ShareFolderClick();
    void QuitClick();
    void ClearDisplayClick();
    void UserAdminClick();
    void AboutClick();
    // The user logs off or the system shuts down, which ends the process soon after this
    // returns: the sessions are told and the files saved before.
    void EndBeforeLogoff();

protected:
    bool event(QEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void CreateComponents();
    void CreateMenu();
    // The light and the menu follow whether the server listens, whatever changed it.
    void ShowServerState();
    void ShowLogLine(const QString& Text);
    // OK in "Einstellungen": the file is written; the host applies it.
    void SettingsAccepted(bool PortChanged);
    // The administrator's close: unsaved rows of the user administration and the sessions and
    // transfers under way are asked about; false when the answer was to stay.
    bool MayQuit();
    // Stopping the server cuts transfers under way: that is asked about first.
    bool MayStop();

    bool FClosed = false;
    // The run ends without anyone to ask (a signal, the logoff, a second copy).
    bool FEnding = false;
    // Datei → Beenden or the tray's Beenden: the close box alone may send the window to the tray.
    bool FQuitting = false;
    // The log's lines as they came, for the filter; as many as the window keeps.
    QStringList FLogLines;
    void ShowFilteredLog();
};

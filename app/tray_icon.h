// The program in the desktop's tray, where the desktop has one: the light of the server's state
// and a menu to show the window, start or stop the server and quit. The menu exists also
// without a tray, so that the window can be tested the same way everywhere.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class TFtpHost;

class TTrayIcon : public QObject {
    Q_OBJECT

public:
    struct TCommands {
        std::function<void()> ShowWindow, StartServer, StopServer, Quit;
    };
    TTrayIcon(TFtpHost& Host, TCommands Commands, QObject* Parent);
    ~TTrayIcon() override;

    // Whether the icon is in a tray: only then may the window go there.
    bool Shown() const;

    QMenu* Menu;
    QAction* ShowWindowAction; // "Fenster zeigen"
    QAction* StartStopAction;  // "Start Server" or "Stop Server", as the server is
    QAction* QuitAction;       // "Beenden"
    QSystemTrayIcon* Icon;     // none without a tray

private:
    void ShowState();

    TFtpHost& FHost;
    TCommands FCommands;
    // Of no widget: a tray icon's menu must not go with a window it outlives.
    std::unique_ptr<QMenu> FMenu;
};

// "Mit dem Anmelden starten": an entry that starts the program at the user's login, in
// $XDG_CONFIG_HOME/autostart (the Run key of the user's registry on Windows).
bool StartsAtLogin();
void SetStartAtLogin(bool Start);

#include "app/tray_icon.h"

#include "app/ftp_host.h"
#include "app/message_box.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSettings>
#include <QSystemTrayIcon>

namespace {

QIcon Light(const QColor& Color) {
    QPixmap Picture(32, 32);
    Picture.fill(Qt::transparent);
    QPainter Painter(&Picture);
    Painter.setRenderHint(QPainter::Antialiasing);
    Painter.setBrush(Color);
    Painter.setPen(QPen(Qt::black, 2));
    Painter.drawEllipse(3, 3, 26, 26);
    return QIcon(Picture);
}

#ifdef _WIN32
constexpr const char* RunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* RunValue = "Hollimer FTP Server";
#else
QString AutostartEntry() {
    QString Config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!QDir::isAbsolutePath(Config)) Config = QDir::homePath() + "/.config";
    return Config + "/autostart/ftpserv.desktop";
}
#endif

} // namespace

TTrayIcon::TTrayIcon(TFtpHost& Host, TCommands Commands, QObject* Parent)
    : QObject(Parent), FHost(Host), FCommands(std::move(Commands)) {
    FMenu = std::make_unique<QMenu>();
    Menu = FMenu.get();
    Menu->setObjectName("TrayMenu");
    ShowWindowAction = Menu->addAction("Fenster zeigen");
    ShowWindowAction->setObjectName("TrayShowWindowAction");
    StartStopAction = Menu->addAction("Start Server");
    StartStopAction->setObjectName("TrayStartStopAction");
    Menu->addSeparator();
    QuitAction = Menu->addAction("Beenden");
    QuitAction->setObjectName("TrayQuitAction");
    connect(ShowWindowAction, &QAction::triggered, this, [this] { FCommands.ShowWindow(); });
    connect(StartStopAction, &QAction::triggered, this, [this] {
        HandleExceptions([this] {
            if (FHost.Server().Active())
                FCommands.StopServer();
            else
                FCommands.StartServer();
        });
    });
    connect(QuitAction, &QAction::triggered, this, [this] { FCommands.Quit(); });

    Icon = nullptr;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        Icon = new QSystemTrayIcon(this);
        Icon->setContextMenu(Menu);
        connect(Icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Why) {
            if (Why == QSystemTrayIcon::Trigger || Why == QSystemTrayIcon::DoubleClick)
                FCommands.ShowWindow();
        });
    }
    connect(&Host, &TFtpHost::ServerStateChanged, this, &TTrayIcon::ShowState);
    connect(&Host, &TFtpHost::ClientCountChanged, this, &TTrayIcon::ShowState);
    ShowState();
    if (Icon) Icon->show();
}

TTrayIcon::~TTrayIcon() {
    // The icon, a child, goes after the menu.
    if (Icon) Icon->setContextMenu(nullptr);
}

bool TTrayIcon::Shown() const {
    return Icon && Icon->isVisible();
}

void TTrayIcon::ShowState() {
    const bool Running = FHost.Server().Active();
    StartStopAction->setText(Running ? "Stop Server" : "Start Server");
    if (!Icon) return;
    Icon->setIcon(Light(Running ? QColor(0, 200, 0) : QColor(220, 0, 0)));
    const int Sessions = Running ? FHost.Server().ClientCount() : 0;
    Icon->setToolTip(QString(ProgramDisplayName) + (Running ? ": läuft, " : ": gestoppt") +
                     (Running ? (Sessions == 1 ? QString("1 Sitzung")
                                               : QString("%1 Sitzungen").arg(Sessions))
                              : QString()));
}

bool StartsAtLogin() {
#ifdef _WIN32
    return QSettings(RunKey, QSettings::NativeFormat).contains(RunValue);
#else
    return QFile::exists(AutostartEntry());
#endif
}

void SetStartAtLogin(bool Start) {
    const QString Program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
#ifdef _WIN32
    QSettings Run(RunKey, QSettings::NativeFormat);
    if (Start)
        Run.setValue(RunValue, "\"" + Program + "\"");
    else
        Run.remove(RunValue);
#else
    const QString Entry = AutostartEntry();
    if (!Start) {
        QFile::remove(Entry);
        return;
    }
    QDir().mkpath(QFileInfo(Entry).absolutePath());
    QFile File(Entry);
    if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    // The program as it was started, so a portable copy starts itself.
    File.write(("[Desktop Entry]\nType=Application\nName=Hollimer FTP-Server\nExec=\"" + Program +
                "\"\nIcon=ftpserv\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
                   .toUtf8());
#endif
}

// Renders the main window and the administration window into PNG files for the README: a few
// example users, a real login over loopback for the log, passwords masked. Offscreen on Linux;
// the Windows build under Wine with the windows platform.
// Usage: screenshots OUTPUT_FOLDER (run by tools/screenshots.sh, tools/screenshots-windows.sh).
#include "app/ftp_host.h"
#include "app/ftp_server_form.h"
#include "app/message_box.h"
#include "app/settings.h"
#include "app/settings_dialog.h"
#include "app/user_admin_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {

bool WaitUntil(const std::function<bool()>& Condition, int TimeoutMs = 5000) {
    QDeadlineTimer Deadline(TimeoutMs);
    while (!Condition()) {
        if (Deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void SetUser(TUserStore& Users, int Number, const char* Name, const char* Password,
             const char* Path, const char* Rights) {
    TFtpUserRec Record = Users.Record(Number - 1);
    Record.SetName(Name);
    Record.SetPassword(Password);
    Record.SetPath(Path);
    Record.SetRights(Rights);
    Users.SetRecord(Number - 1, Record);
}

// One client session for the log: connect, log in, leave.
bool LogIn(std::uint16_t Port, const char* Name, const char* Password) {
    QTcpSocket Client;
    Client.connectToHost("127.0.0.1", Port);
    if (!WaitUntil([&] { return Client.state() == QAbstractSocket::ConnectedState; })) return false;
    Client.write(QByteArray("USER ") + Name + "\r\nPASS " + Password + "\r\nQUIT\r\n");
    return WaitUntil([&] { return Client.state() == QAbstractSocket::UnconnectedState; });
}

// A download that goes on while the windows are rendered: the data connection reads a
// little at a time, so the sessions table shows bytes, rate and progress.
class TSlowDownload {
public:
    bool Start(std::uint16_t Port, const char* Name, const char* Password, const char* File) {
        FControl.connectToHost("127.0.0.1", Port);
        if (!Reply("220")) return false;
        FControl.write(QByteArray("USER ") + Name + "\r\nPASS " + Password +
                       "\r\nTYPE I\r\nPASV\r\n");
        if (!Reply("227")) return false;
        const auto Match = QRegularExpression(R"((\d+),(\d+)\)\.?\s*$)").match(FLastReply);
        if (!Match.hasMatch()) return false;
        FData.setReadBufferSize(64 * 1024);
        FData.connectToHost("127.0.0.1",
                            Match.captured(1).toUShort() * 256 + Match.captured(2).toUShort());
        if (!WaitUntil([&] { return FData.state() == QAbstractSocket::ConnectedState; }))
            return false;
        FControl.write(QByteArray("RETR ") + File + "\r\n");
        return Reply("150");
    }
    // Takes about Rate bytes a second from the data connection for Ms milliseconds.
    void Read(int Ms, qint64 Rate) {
        for (int Tick = 0; Tick < Ms / 20; ++Tick) {
            const QDeadlineTimer Next(20);
            while (!Next.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            FData.read(Rate / 50);
        }
    }

private:
    bool Reply(const char* Code) {
        const bool Got = WaitUntil([&] {
            while (FControl.canReadLine()) {
                FLastReply = QString::fromLatin1(FControl.readLine()).trimmed();
                if (FLastReply.startsWith(Code)) return true;
            }
            return false;
        });
        if (!Got)
            std::fprintf(stderr, "screenshots: no %s reply, the last was \"%s\"\n", Code,
                         qUtf8Printable(FLastReply));
        return Got;
    }
    QTcpSocket FControl;
    QTcpSocket FData;
    QString FLastReply;
};

} // namespace

// Names the step that failed, so that a picture missing says why.
int Failed(const char* Step) {
    std::fprintf(stderr, "screenshots: %s failed\n", Step);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: screenshots OUTPUT_FOLDER\n", stderr);
        return 2;
    }
    QTemporaryDir Scratch;
    if (!Scratch.isValid()) return Failed("the scratch folder");
    // Nothing of the user's own settings is read or written.
    qputenv("XDG_CONFIG_HOME", Scratch.filePath("config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", Scratch.path().toUtf8());
#ifndef _WIN32
    qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication Application(argc, argv);
    QApplication::setApplicationDisplayName("Hollimer-FTP-Server");
    const QDir Output(QString::fromUtf8(argv[1]));
    SetMessageSink(StandardErrorSink());

#ifdef _WIN32
    // Under Wine, in a prefix of the run's own (tools/screenshots-windows.sh).
    const QString DriveC = "C:";
#else
    // Drive C is a folder of the scratch folder, with a file to download.
    const QString DriveC = Scratch.filePath("c");
#endif
    QDir().mkpath(DriveC + "/srv/ftp/anna");
    QDir().mkpath(Scratch.filePath("config"));
    {
        QFile Ini(
            Scratch.filePath("config/" + IniFileNameOf(QCoreApplication::applicationFilePath())));
        if (!Ini.open(QIODevice::WriteOnly)) return Failed("the settings file");
#ifndef _WIN32
        Ini.write(("[Drives]\nC=" + DriveC + "\n").toUtf8());
#endif
        QFile Big(DriveC + "/srv/ftp/anna/urlaub.mp4");
        if (!Big.open(QIODevice::WriteOnly) || !Big.resize(512LL * 1024 * 1024))
            return Failed("the file to download");
    }

    TFtpHost Host;
    // Beside drive C, not above it: no home may lie in the folder with the passwords.
    Host.DataFolder = Scratch.filePath("data");
    QDir().mkpath(Host.DataFolder);
    Host.PortOverride = "0";
    Host.Server().Addr = "127.0.0.1";
    TFtpServerForm Form(Host);
    TUserAdminWindow UserAdmin(Host);
    Form.UserAdmin = &UserAdmin;
    Form.show();
    if (!WaitUntil([&] { return Host.Server().Active(); })) return Failed("the server's start");

    SetUser(Host.Users(), 1, "anna", "anna-pw", "C:\\srv\\ftp\\anna\\", "a");
    SetUser(Host.Users(), 2, "bernd", "bernd-pw", "C:\\srv\\ftp\\bernd\\", "r");
    SetUser(Host.Users(), 3, "upload", "upload-pw", "C:\\srv\\ftp\\incoming\\", "w");
    SetUser(Host.Users(), 4, "anonymous", "", "C:\\srv\\ftp\\public\\", "r");
    const std::uint16_t Port = Host.Server().ServerWSocket()->GetSockName().Port;
    if (!LogIn(Port, "anna", "anna-pw") || !LogIn(Port, "bernd", "wrong"))
        return Failed("the logins");
    WaitUntil([&] { return Host.Server().ClientCount() == 0; });

    // A download under way, seen in the sessions tab and then, when it is cut, in the log.
    Form.resize(1040, 300);
    Form.MainTabs->setCurrentIndex(1);
    TSlowDownload Download;
    if (!Download.Start(Port, "anna", "anna-pw", "urlaub.mp4")) return Failed("the download");
    Download.Read(2500, 40 * 1000 * 1000);
    bool Saved = Form.grab().save(Output.filePath("sessions.png"));
    Form.MainTabs->setCurrentIndex(0);
    Form.resize(760, 300);
    QCoreApplication::processEvents();
    Form.InfoMemo->horizontalScrollBar()->setValue(0);

    Form.UserAdminAction->trigger();
    WaitUntil([&] { return UserAdmin.isVisible(); });
    UserAdmin.UserGrid->setCurrentCell(0, 0);
    QCoreApplication::processEvents();

    Saved = Saved && Form.grab().save(Output.filePath("main-window.png")) &&
            UserAdmin.grab().save(Output.filePath("admin-window.png"));
    UserAdmin.hide();
    Form.SettingsAction->trigger();
    auto* Settings = Form.findChild<TSettingsDialog*>();
    if (!Settings) return Failed("the settings dialog");
    QCoreApplication::processEvents();
    Saved = Saved && Settings->grab().save(Output.filePath("settings-dialog.png"));
    Settings->reject();
    Form.close();
    return Saved ? 0 : Failed("saving the pictures");
}

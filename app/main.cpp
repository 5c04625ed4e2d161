// The program: command line, application object, the host alone or with its windows, and the
// signals that stop it.
#include "app/ftp_host.h"
#include "app/ftp_server_form.h"
#include "app/message_box.h"
#include "app/message_boxes.h"
#include "app/user_admin_window.h"
#include "app/user_command.h"
#include "platform/stop_signals.h"
#include "platform/sysutils.h"
#include "platform/terminal.h"
#ifndef _WIN32
#include "platform/x_display.h"
#endif

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSessionManager>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

namespace {

// Bad usage: a wrong option or value, or no display for the window.
constexpr int UsageStatus = 2;

#ifdef _WIN32
constexpr const char* HelpText = R"(The Hollimer FTP Server.

Serves the users of FTPUSERS.DAT (in the data folder) on port 21, or the port of
[Data] Port in ftpserv.ini beside it. The data folder is the program's folder when the
user may write there, else %APPDATA%\Hollimer FTP Server.

  ftpserv --headless --share C:\pub --port 2121
      shares C:\pub read-only for this run: log in with any name and any password.
  ftpserv user add|set|remove|list ...
      manages the users of FTPUSERS.DAT, also while a server runs (ftpserv user --help).

Ctrl+C, Ctrl+Break, closing the console and logging off end the run after telling every
session. ftpservw.exe is the same program without a console, for the desktop.
Exit status: 0 after a normal end, 1 when the server could not start, 2 for bad usage.)";
#else
constexpr const char* HelpText = R"(The Hollimer FTP Server.

Serves the users of FTPUSERS.DAT (in the data folder) on port 21, or the port of
[Data] Port in the settings file $XDG_CONFIG_HOME/ftpserv.ini (~/.config/ftpserv.ini).
The data folder is the program's folder when the user may write there and it is not
where programs are installed, else ~/.local/share/ftpserv ($XDG_DATA_HOME/ftpserv).

  ftpserv --headless --share ~/pub --port 2121
      shares ~/pub read-only for this run: log in with any name and any password.
  ftpserv user add|set|remove|list ...
      manages the users of FTPUSERS.DAT, also while a server runs (ftpserv user --help).

Signals: SIGTERM and SIGINT end the run after telling every session; SIGHUP reloads
FTPUSERS.DAT and ftpserv.ini when headless, and ends the run like SIGTERM with a window.
Exit status: 0 after a normal end, 1 when the server could not start, 2 for bad usage.)";
#endif

bool HasArgument(int argc, char** argv, std::initializer_list<const char*> Names) {
    for (int I = 1; I < argc; ++I)
        for (const char* Name : Names)
            if (std::strcmp(argv[I], Name) == 0) return true;
    return false;
}

// Why no window can open, or nothing: without a display, or with an X server that does not
// answer, the toolkit would abort.
std::optional<QString> NoDisplay() {
#ifdef _WIN32
    return std::nullopt;
#else
    const auto IsSet = [](const char* Name) {
        const char* Value = std::getenv(Name);
        return Value && *Value;
    };
    if (IsSet("QT_QPA_PLATFORM") || IsSet("WAYLAND_DISPLAY")) return std::nullopt;
    const QString Hint = "; use --headless to run without one";
    if (!IsSet("DISPLAY"))
        return "no display to open the window on (DISPLAY is not set)" + Hint;
    const std::string Display = std::getenv("DISPLAY");
    if (!XServerAnswers(Display))
        return "no display to open the window on (no X server answers at DISPLAY=" +
               QString::fromLocal8Bit(Display.c_str()) + ")" + Hint;
    return std::nullopt;
#endif
}

#ifndef _WIN32
// Qt warns on standard error when the runtime folder is not set, and then makes the same
// folder itself; it is made here, quietly, as the system would make it.
void PrepareRuntimeFolder() {
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) return;
    // Named by the user id: $USER may be unset, or another user's name after su.
    const QString Folder = QDir::tempPath() + "/runtime-" + QString::number(CurrentUserId());
    if (!QDir().mkpath(Folder)) return;
    QFile::setPermissions(Folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", Folder.toUtf8());
}
#endif

int Refuse(const QString& Text) {
    WriteText(stderr, ("ftpserv: " + Text + "\n").toUtf8().toStdString());
    return UsageStatus;
}

// The windows over the host; closing the main window ends the run.
int RunWithWindows(TFtpHost& Host) {
    UseMessageBoxes();
    TFtpServerForm Form(Host);
    // Hidden until "Benutzerverwaltung"; it goes before the main window.
    TUserAdminWindow UserAdmin(Host);
    Form.UserAdmin = &UserAdmin;
    WatchStopSignals(&Form, [&Host] { Host.ShutDown(); });
    // A closed terminal: the window closes as at SIGTERM, so nothing is lost.
    WatchHangUpSignal(&Form, [&Host] { Host.ShutDown(); });
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &Form,
                     [&Form](QSessionManager&) { Form.EndBeforeLogoff(); });
#endif
    Form.show();
    return QApplication::exec();
}

// The host alone: the log on standard output, every message on standard error.
int RunAlone(TFtpHost& Host) {
    Host.Log().CopyToStandardOutput();
    WatchStopSignals(&Host, [&Host] { Host.ShutDown(); });
    // A closed terminal, or "systemctl reload": the files are read again.
    WatchHangUpSignal(&Host, [&Host] { Host.Reload(); });
    Host.StartUpAlone();
    const int Status = QCoreApplication::exec();
    return Host.StartFailed() ? 1 : Status;
}

// The program's options, for the check before anything starts and for the run.
void AddOptions(QCommandLineParser& Parser) {
    Parser.setApplicationDescription(HelpText);
    Parser.addHelpOption();
    Parser.addVersionOption();
    Parser.addOption({"headless", "Run without a display: the log lines go to standard output, "
                                  "every message to standard error."});
    Parser.addOption({"port",
                      "Listen on PORT for this run (0: any free port, named in the log); the "
                      "port setting keeps its value.",
                      "PORT"});
    Parser.addOption(
        {"data-dir", DataDirHelp(), "DIR"});
    Parser.addOption({"share",
                      "Share FOLDER for this run: any name and any password log in to it. "
                      "FTPUSERS.DAT is left as it is.",
                      "FOLDER"});
    Parser.addOption({"rights",
                      "What visitors of --share may do: r download (default), w upload new "
                      "files only (no downloads), a download, upload, replace, rename and "
                      "delete.",
                      "r|w|a"});
}

QString UsageError(const QCommandLineParser& Parser) {
    QString Text = Parser.errorText();
    if (Text.endsWith('.')) Text.chop(1);
    return Text + " (see --help)";
}

// An unknown option or a missing value is named before any display is looked for; help and
// version are written here too, as text (Qt's own would be a message box on Windows).
std::optional<int> AnswerAtOnce(int argc, char** argv) {
    QStringList Arguments;
    for (int I = 0; I < argc; ++I)
        Arguments << QString::fromLocal8Bit(argv[I]);
    QCommandLineParser Parser;
    AddOptions(Parser);
    if (!Parser.parse(Arguments)) return Refuse(UsageError(Parser));
    if (Parser.isSet("version")) {
        WriteText(stdout, "ftpserv 1.0\n");
        return 0;
    }
    if (Parser.isSet("help") || Parser.isSet("help-all")) {
        QCoreApplication Application(argc, argv);
        QCoreApplication::setApplicationName("ftpserv");
        // Qt's own options are Qt's to list; it exits after them.
        if (Parser.isSet("help-all")) Parser.process(Application);
        WriteText(stdout, Parser.helpText().toUtf8().toStdString());
        return 0;
    }
    return std::nullopt;
}

int Run(bool Headless) {
    QCoreApplication::setApplicationName("ftpserv");
    QCoreApplication::setApplicationVersion("1.0");

    QCommandLineParser Parser;
    AddOptions(Parser);
    if (!Parser.parse(QCoreApplication::arguments())) return Refuse(UsageError(Parser));
    if (!Parser.positionalArguments().isEmpty())
        return Refuse("unexpected argument " + Parser.positionalArguments().first() +
                      " (see --help)");

    const QString DataDir = Parser.value("data-dir");
    if (Parser.isSet("data-dir") && !QFileInfo(DataDir).isDir())
        return Refuse("--data-dir " + DataDir + ": no such folder");
    const QString Port = Parser.value("port");
    if (Parser.isSet("port") && Port != "0" && !IsPortSetting(Port.toStdString()))
        return Refuse("--port " + Port + ": not a port number (1-65535)");
    const QString Rights = Parser.value("rights");
    if (Parser.isSet("rights") && !Parser.isSet("share"))
        return Refuse("--rights " + Rights + ": only with --share");
    if (Parser.isSet("rights") && !QStringList{"r", "w", "a"}.contains(Rights, Qt::CaseInsensitive))
        return Refuse("--rights " + Rights + ": not one of r, w, a");
    const QString Share = Parser.value("share");
    if (Parser.isSet("share") && !QFileInfo(Share).isDir())
        return Refuse("--share " + Share + ": no such folder");
    if (Headless) SetMessageSink(StandardErrorSink());

    TFtpHost Host;
    if (Parser.isSet("data-dir")) Host.DataFolder = QDir(DataDir).absolutePath();
    if (Parser.isSet("port")) Host.PortOverride = Port.toStdString();
    if (Parser.isSet("share")) {
        const QString Refusal = Host.ShareFolder(
            QDir(Share).absolutePath(), Rights.isEmpty() ? "r" : Rights.toLower().toStdString());
        if (!Refusal.isEmpty()) return Refuse("--share " + Share + ": " + Refusal);
    }
    Host.EndWhenStartFails = Headless;
    // Without windows the log goes to standard output, the service's journal.
    Host.KeepLogFile = !Headless;
    return Headless ? RunAlone(Host) : RunWithWindows(Host);
}

} // namespace

int main(int argc, char** argv) {
    // The administration command needs no display and no window.
    if (argc > 1 && std::strcmp(argv[1], "user") == 0) return RunUserCommand(argc, argv);
    const bool Headless = HasArgument(argc, argv, {"--headless"});
    if (const std::optional<int> Answer = AnswerAtOnce(argc, argv)) return *Answer;
#ifndef _WIN32
    PrepareRuntimeFolder();
#endif
    // Without a display there is no window and no toolkit for one: the host runs alone.
    if (Headless) {
        // Qt's own event dispatcher: fewer system calls per wake-up than GLib's, whose
        // desktop integration nothing without a display needs.
        if (Headless) qputenv("QT_NO_GLIB", "1");
        QCoreApplication Application(argc, argv);
        return Run(Headless);
    }
    if (const std::optional<QString> Why = NoDisplay()) return Refuse(*Why);
    ReleaseOwnConsole();
    QApplication Application(argc, argv);
    QApplication::setApplicationDisplayName(ProgramDisplayName);
    return Run(false);
}

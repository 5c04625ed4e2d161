// The program: command line, application object, main window and the signals that stop it.
#include "app/ftp_server_form.h"
#include "app/message_box.h"
#include "app/user_admin_window.h"
#include "app/user_command.h"
#include "platform/stop_signals.h"
#include "platform/sysutils.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Bad usage: a wrong option or value, or no display for the window.
constexpr int UsageStatus = 2;

constexpr const char* HelpText = R"(The Hollimer FTP Server.

Serves the users of FTPUSERS.DAT (in the data folder) on port 21, or the port of
[Data] Port in the settings file $XDG_CONFIG_HOME/ftpserv.ini (~/.config/ftpserv.ini).

  ftpserv --headless --share ~/pub --port 2121
      shares ~/pub read-only for this run: log in with any name and any password.
  ftpserv user add|set|remove|list ...
      manages the users of FTPUSERS.DAT, also while a server runs (ftpserv user --help).

Signals: SIGTERM and SIGINT end the run after telling every session; SIGHUP reloads
FTPUSERS.DAT and ftpserv.ini when headless, and ends the run like SIGTERM with a window.
Exit status: 0 after a normal end, 1 when the server could not start, 2 for bad usage.)";

bool HasArgument(int argc, char** argv, std::initializer_list<const char*> Names) {
    for (int I = 1; I < argc; ++I)
        for (const char* Name : Names)
            if (std::strcmp(argv[I], Name) == 0) return true;
    return false;
}

bool HasDisplay() {
    for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* Value = std::getenv(Name);
        if (Value && *Value) return true;
    }
    return false;
}

// Qt warns on standard error when the runtime folder is not set, and then makes the same
// folder itself; it is made here, quietly, as the system would make it.
void PrepareRuntimeFolder() {
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) return;
    // Named by the user id: $USER may be unset, or another user's name after su.
    const QString Folder = QDir::tempPath() + "/runtime-" + QString::number(CurrentUserId());
    if (!QDir().mkpath(Folder)) return;
    QFile::setPermissions(Folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", Folder.toLocal8Bit());
}

QtMessageHandler QtDefaultHandler = nullptr;

// Qt's offscreen platform notes, harmlessly, that it has no use for a window's size limits.
void DropOffscreenNotes(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
    if (Text.contains("propagateSizeHints")) return;
    QtDefaultHandler(Type, Context, Text);
}

int Refuse(const QString& Text) {
    std::fprintf(stderr, "ftpserv: %s\n", qPrintable(Text));
    return UsageStatus;
}

} // namespace

int main(int argc, char** argv) {
    // The administration command needs no display and no window: no GUI application at all.
    if (argc > 1 && std::strcmp(argv[1], "user") == 0) return RunUserCommand(argc, argv);
    const bool Headless = HasArgument(argc, argv, {"--headless"});
    const bool InfoOnly =
        HasArgument(argc, argv, {"-h", "--help", "--help-all", "-v", "--version"});
    PrepareRuntimeFolder();
    // Without a display the same window runs on Qt's offscreen platform; help and version
    // need no display either.
    if (Headless || InfoOnly) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt's own event dispatcher: fewer system calls per wake-up than GLib's, whose
        // desktop integration nothing without a display needs.
        if (Headless) qputenv("QT_NO_GLIB", "1");
        QtDefaultHandler = qInstallMessageHandler(DropOffscreenNotes);
    } else if (!HasDisplay()) {
        return Refuse("no display to open the window on (DISPLAY is not set); "
                      "use --headless to run without one");
    }
    QApplication Application(argc, argv);
    QApplication::setApplicationName("ftpserv");
    QApplication::setApplicationVersion("1.0");
    QApplication::setApplicationDisplayName("Hollimer-FTP-Server");

    QCommandLineParser Parser;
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
        {"data-dir", "The folder of FTPUSERS.DAT (default: the program's folder).", "DIR"});
    Parser.addOption({"share",
                      "Share FOLDER for this run: any name and any password log in to it. "
                      "FTPUSERS.DAT is left as it is.",
                      "FOLDER"});
    Parser.addOption({"rights",
                      "What visitors of --share may do: r download (default), w upload new "
                      "files, a download, upload, replace, rename and delete.",
                      "r|w|a"});
    Parser.process(Application);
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

    TFtpServerForm Form;
    if (Parser.isSet("data-dir")) Form.DataFolder = QDir(DataDir).absolutePath();
    if (Parser.isSet("port")) Form.PortOverride = Port.toStdString();
    if (Parser.isSet("share")) {
        const QString Refusal = Form.ShareFolder(
            QDir(Share).absolutePath(), Rights.isEmpty() ? "r" : Rights.toLower().toStdString());
        if (!Refusal.isEmpty()) return Refuse("--share " + Share + ": " + Refusal);
    }
    Form.LogToStdout = Headless;
    if (Headless) Form.Log.CopyToStandardOutput();
    Form.CloseWhenStartFails = Headless;
    // Hidden until "Benutzerverwaltung"; it goes before the window whose table it edits.
    TUserAdminWindow UserAdmin(Form);
    Form.UserAdmin = &UserAdmin;
    WatchStopSignals(&Form, [&Form] { Form.ShutDown(); });
    // A closed terminal: without a display the files are read again, with one the window
    // closes as at SIGTERM, so nothing is lost.
    WatchHangUpSignal(&Form, [&Form, Headless] {
        if (Headless)
            Form.Reload();
        else
            Form.ShutDown();
    });
    // Nobody sees a headless window: it runs its show logic but is never painted.
    if (Headless) Form.setUpdatesEnabled(false);
    Form.show();
    const int Status = QApplication::exec();
    return Headless && Form.StartFailed() ? 1 : Status;
}

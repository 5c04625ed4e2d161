// The program: command line, application object, main window and the signals that stop it.
#include "app/ftp_server_form.h"
#include "app/message_box.h"
#include "app/user_admin_window.h"
#include "platform/stop_signals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

bool HasArgument(int argc, char** argv, std::initializer_list<const char*> Names) {
    for (int I = 1; I < argc; ++I)
        for (const char* Name : Names)
            if (std::strcmp(argv[I], Name) == 0) return true;
    return false;
}

QtMessageHandler QtDefaultHandler = nullptr;

// Qt's offscreen platform notes, harmlessly, that it has no use for a window's size limits.
void DropOffscreenNotes(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
    if (Text.contains("propagateSizeHints")) return;
    QtDefaultHandler(Type, Context, Text);
}

} // namespace

int main(int argc, char** argv) {
    const bool Headless = HasArgument(argc, argv, {"--headless"});
    // Without a display the same window runs on Qt's offscreen platform; help and version
    // need no display either.
    if (Headless || HasArgument(argc, argv, {"-h", "--help", "--help-all", "-v", "--version"})) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt's own event dispatcher: fewer system calls per wake-up than GLib's, whose
        // desktop integration nothing without a display needs.
        if (Headless) qputenv("QT_NO_GLIB", "1");
        QtDefaultHandler = qInstallMessageHandler(DropOffscreenNotes);
    }
    QApplication Application(argc, argv);
    QApplication::setApplicationName("ftpserv");
    QApplication::setApplicationVersion("1.0");
    QApplication::setApplicationDisplayName("Hollimer-FTP-Server");

    QCommandLineParser Parser;
    Parser.setApplicationDescription("The Hollimer FTP Server");
    Parser.addHelpOption();
    Parser.addVersionOption();
    Parser.addOption({"headless", "Run without a display: every log line also goes to standard "
                                  "output, every message to standard error."});
    Parser.addOption(
        {"port", "Listen on PORT for this run; the port setting keeps its value.", "PORT"});
    Parser.addOption(
        {"data-dir", "The folder of FTPUSERS.DAT (default: the program's folder).", "DIR"});
    Parser.process(Application);

    const QString DataDir = Parser.value("data-dir");
    if (Parser.isSet("data-dir") && !QFileInfo(DataDir).isDir()) {
        std::fprintf(stderr, "ftpserv: --data-dir %s: no such folder\n", qPrintable(DataDir));
        return 2;
    }
    if (Headless) SetMessageSink(StandardErrorSink());

    TFtpServerForm Form;
    if (Parser.isSet("data-dir")) Form.DataFolder = QDir(DataDir).absolutePath();
    if (Parser.isSet("port")) Form.PortOverride = Parser.value("port").toLocal8Bit().toStdString();
    Form.MirrorLogToStdout = Headless;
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

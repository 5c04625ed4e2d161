// The program: the application object, the server and its command line.
#include "engine/ftp_server.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <cstring>

namespace {

bool HasArgument(int argc, char** argv, const char* Name) {
    for (int I = 1; I < argc; ++I)
        if (std::strcmp(argv[I], Name) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Without a display the window system is Qt's offscreen platform.
    if (HasArgument(argc, argv, "--headless")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication Application(argc, argv);
    QApplication::setApplicationName("ftpserv");
    QApplication::setApplicationVersion("1.0");

    QCommandLineParser Parser;
    Parser.setApplicationDescription("The Hollimer FTP Server");
    Parser.addHelpOption();
    Parser.addVersionOption();
    Parser.addOption({"headless", "Run without a display; log lines go to standard output."});
    Parser.addOption({"port", "Listen on PORT for this run.", "PORT", "ftp"});
    Parser.process(Application);

    TFtpServer Server;
    Server.Banner = "220 Hollimer FTP Server ready";
    Server.Port = Parser.value("port").toStdString();
    Server.OnStart = [](TFtpServer*) { std::printf("Server started\n"), std::fflush(stdout); };
    Server.OnStop = [](TFtpServer*) { std::printf("Server stopped\n"), std::fflush(stdout); };
    try {
        Server.Start();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return QApplication::exec();
}

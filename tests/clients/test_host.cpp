// A minimal host for real-client tests: serves one user, bob / secret, whose home is drive C:,
// mapped to the folder given with --root, and prints the port it listens on.
#include "engine/ftp_server.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication Application(argc, argv);
    const QStringList Arguments = QCoreApplication::arguments();
    auto Value = [&](const char* Name, const char* Default) {
        const int At = Arguments.indexOf(Name);
        return At >= 0 && At + 1 < Arguments.size() ? Arguments[At + 1].toStdString()
                                                    : std::string(Default);
    };
    TFtpServer Server;
    Server.Addr = "127.0.0.1";
    Server.Port = Value("--port", "0");
    Server.Banner = "220 Hollimer FTP Server ready";
    Server.OnAuthenticate = [](TFtpServer*, TFtpCtrlSocket* Client, const std::string& User,
                               const std::string& Password, bool& Authenticated) {
        Authenticated = User == "bob" && Password == "secret";
        if (Authenticated) Client->HomePath = "C:\\";
    };
    TDriveMap Drives;
    Drives.Map('C', Value("--root", "/"));
    Server.FileSystem.SetDriveMap(Drives);
    Server.Start();
    std::printf("%u\n", Server.ServerWSocket()->GetSockName().Port);
    std::fflush(stdout);
    return QCoreApplication::exec();
}

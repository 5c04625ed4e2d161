// The server the control-connection fuzz targets talk to: one per process, on a free loopback
// port, with bob / x logged in to drive C:, a scratch folder holding a.txt.
#pragma once

#include "engine/ftp_server.h"
#include "platform/tls.h"
#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

struct TFuzzServer {
    // WithTls: AUTH TLS is offered, with a certificate made for the run.
    explicit TFuzzServer(bool WithTls) {
        static int Argc = 1;
        static char Name[] = "fuzz";
        static char* Argv[] = {Name, nullptr};
        Application = std::make_unique<QCoreApplication>(Argc, Argv);
        const std::string Folder = Root.path().toStdString();
        std::ofstream(Folder + "/a.txt") << "some content";
        if (WithTls) {
            TTlsContext::CreateSelfSigned(Folder + "/cert.pem", Folder + "/key.pem", {"localhost"});
            Server.Tls = std::make_shared<TTlsContext>(Folder + "/cert.pem", Folder + "/key.pem");
        }
        TDriveMap Drives;
        Drives.Map('C', Folder);
        Server.FileSystem.SetDriveMap(Drives);
        Server.Addr = "127.0.0.1";
        Server.Port = "0";
        Server.OnAuthenticate = [](TFtpServer*, TFtpCtrlSocket* Client, const std::string& User,
                                   const std::string& Password, bool& Authenticated) {
            Authenticated = User == "bob" && Password == "x";
            if (Authenticated) Client->HomePath = "C:\\";
        };
        Server.Start();
        Port = Server.ServerWSocket()->GetSockName().Port;
    }

    // After an input: every session has ended and the server still listens, or the run stops.
    void CheckEveryoneLeft() {
        if (!WaitUntil([&] { return Server.ClientCount() == 0; }, 3000)) {
            std::fprintf(stderr, "a session did not end\n");
            std::abort();
        }
        if (!Server.Active()) std::abort();
    }

    std::unique_ptr<QCoreApplication> Application;
    QTemporaryDir Root;
    TFtpServer Server;
    std::uint16_t Port = 0;
};

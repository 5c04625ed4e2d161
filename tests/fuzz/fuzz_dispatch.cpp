// Fuzz target: any bytes on a control connection, through line assembly and the dispatcher,
// into a logged-in session whose drive is a scratch folder. The server must survive every
// input and end the session cleanly.
#include "engine/ftp_server.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

struct Harness {
    Harness() {
        static int Argc = 1;
        static char Name[] = "fuzz_dispatch";
        static char* Argv[] = {Name, nullptr};
        Application = std::make_unique<QCoreApplication>(Argc, Argv);
        std::ofstream(Root.path().toStdString() + "/a.txt") << "some content";
        TDriveMap Drives;
        Drives.Map('C', Root.path().toStdString());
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
    std::unique_ptr<QCoreApplication> Application;
    QTemporaryDir Root;
    TFtpServer Server;
    std::uint16_t Port = 0;
};

Harness& TheHarness() {
    static Harness* Instance = new Harness; // lives until the process ends
    return *Instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    Harness& H = TheHarness();
    {
        TTestClient Client;
        if (!Client.Connect(H.Port)) std::abort();
        Client.Send(std::string(reinterpret_cast<const char*>(Data), Size));
        Client.ShutdownSend();
        Client.ReadAll(3000);
    }
    if (!WaitUntil([&] { return H.Server.ClientCount() == 0; }, 3000)) {
        std::fprintf(stderr, "a session did not end\n");
        std::abort();
    }
    if (!H.Server.Active()) std::abort();
    return 0;
}

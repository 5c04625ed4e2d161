// Fuzz target: a control connection after AUTH TLS. The first byte of the input chooses where
// the rest goes: 0 raw where the ClientHello belongs (a broken TLS stream), 1 through a
// completed handshake as the protected session's command lines, 2 raw after a completed
// handshake (broken records in the middle of a session). The server must survive every input
// and end the session cleanly.
#include "engine/ftp_server.h"
#include "platform/tls.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

struct Harness {
    Harness() {
        static int Argc = 1;
        static char Name[] = "fuzz_tls_control";
        static char* Argv[] = {Name, nullptr};
        Application = std::make_unique<QCoreApplication>(Argc, Argv);
        const std::string Folder = Root.path().toStdString();
        std::ofstream(Folder + "/a.txt") << "some content";
        TTlsContext::CreateSelfSigned(Folder + "/cert.pem", Folder + "/key.pem", {"localhost"});
        Server.Tls = std::make_shared<TTlsContext>(Folder + "/cert.pem", Folder + "/key.pem");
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
    if (Size == 0) return 0;
    Harness& H = TheHarness();
    const unsigned Where = Data[0] % 3;
    const std::string Bytes(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    {
        TTestClient Client;
        if (!Client.Connect(H.Port) || Client.ReadLine().rfind("220", 0) != 0) std::abort();
        if (Client.Command("AUTH TLS") != "234 AUTH TLS successful.") std::abort();
        if (Where != 0 && !Client.StartTls()) std::abort();
        if (Where == 2)
            ::send(Client.Handle(), Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
        else
            Client.Send(Bytes);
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

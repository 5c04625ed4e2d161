// Fuzz target: a control connection after AUTH TLS. The first byte of the input chooses where
// the rest goes: 0 raw where the ClientHello belongs (a broken TLS stream), 1 through a
// completed handshake as the protected session's command lines, 2 raw after a completed
// handshake (broken records in the middle of a session). The server must survive every input
// and end the session cleanly.
#include "tests/fuzz/fuzz_server.h"
#include "tests/support/test_client.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace {

TFuzzServer& TheServer() {
    static TFuzzServer* Instance = new TFuzzServer(true); // lives until the process ends
    return *Instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0) return 0;
    TFuzzServer& H = TheServer();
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
    H.CheckEveryoneLeft();
    return 0;
}

// Fuzz target: any bytes on a control connection, through line assembly and the dispatcher,
// into a logged-in session whose drive is a scratch folder. The server must survive every
// input and end the session cleanly.
#include "tests/fuzz/fuzz_server.h"
#include "tests/support/test_client.h"

#include <cstdlib>
#include <string>

namespace {

TFuzzServer& TheServer() {
    static TFuzzServer* Instance = new TFuzzServer(false); // lives until the process ends
    return *Instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    TFuzzServer& H = TheServer();
    {
        TTestClient Client;
        if (!Client.Connect(H.Port)) std::abort();
        Client.Send(std::string(reinterpret_cast<const char*>(Data), Size));
        Client.ShutdownSend();
        Client.ReadAll(3000);
    }
    H.CheckEveryoneLeft();
    return 0;
}

/*
 * Starts an FTP server on a loopback port for one test and takes a TTestClient through greeting
 * and login. The server runs on the test's own thread, so it answers only while events are pumped,
 * as the client does when it waits. Converse then checks scripted replies on a connected client.
 */
#include "tests/support/server_fixture.h"

#include "tests/support/event_loop.h"

void ServerFixture::SetUp() {
    Server = std::make_unique<TFtpServer>();
    // Assigned as strings: GCC 12 warns falsely (-Wrestrict) on short literals here.
    Server->Addr = "127.0.0.1";
    // Port 0 lets the system pick a free port; Port() asks the listening socket which one it got.
    Server->Port = std::string("0");
    Server->Banner = std::string("220 Test server ready");
    Server->OnAuthenticate = [this](TFtpServer*, TFtpCtrlSocket* Client, const std::string& User,
                                    const std::string& Password, bool& Authenticated) {
        Authenticated = User == "bob" && Password == "secret";
        if (Authenticated) Client->HomePath = BobHome;
    };
    Server->Start();
    ASSERT_TRUE(Server->Active());
}

void ServerFixture::TearDown() {
    Server.reset();
    PumpEvents(5);
}

std::uint16_t ServerFixture::Port() const {
    return Server->ServerWSocket()->GetSockName().Port;
}

void ServerFixture::Connect(TTestClient& Client) {
    ASSERT_TRUE(Client.Connect(Port()));
    ASSERT_EQ(Client.ReadLine(), "220 Test server ready");
}

void ServerFixture::Login(TTestClient& Client) {
    Connect(Client);
    ASSERT_EQ(Client.Command("USER bob"), "331 Password required for bob.");
    ASSERT_EQ(Client.Command("PASS secret"), "230 User bob logged in.");
}

TFtpCtrlSocket* ServerFixture::OnlySession() const {
    EXPECT_EQ(Server->ClientList().size(), 1u);
    // EXPECT_EQ does not end the function: no session gives null, and several give the first.
    return Server->ClientList().empty() ? nullptr : Server->ClientList().front();
}

void Converse(TTestClient& Client, const std::vector<Exchange>& Script) {
    for (const Exchange& Step : Script)
        EXPECT_EQ(Client.Command(Step.Line), Step.Answer) << Step.Line;
}

// USER, PASS, QUIT, NOOP, SYST and STRU, and the login gate of the other commands.
#include "tests/support/event_loop.h"
#include "tests/support/server_fixture.h"

namespace {

// Plays command and reply pairs against a live server and compares the exact reply text. The
// host's part is varied through the OnAuthenticate handler, which several tests replace or remove,
// and through BobHome, the directory bob is to enter after his password. Where a reply does not
// tell enough, the tests look at the single session's state and current directory.
class Login : public ServerFixture {};

} // namespace

TEST_F(Login, StatesAndReplies) {
    // Each inner list is one connection, so no state carries over between them. A wrong password
    // uses up the USER: the right one sent next gets 503, not 230. Blanks and tabs around an
    // argument are dropped, and an empty name is refused at PASS rather than at USER. SYST needs a
    // login, while STRU and NOOP do not.
    const std::vector<std::vector<Exchange>> Scripts = {
        {{"PASS x", "503 Login with USER first."}},
        {{"USER bob", "331 Password required for bob."},
         {"PASS wrong", "530 Login incorrect."},
         {"PASS secret", "503 Login with USER first."}},
        {{"USER   bob \t", "331 Password required for bob."},
         {"PASS  secret ", "230 User bob logged in."},
         {"SYST", "215 UNIX Type: L8 Rezivido Dodudadar Iraze"},
         {"PWD", "257 \"C:/TEMP/\" is current directory."}},
        {{"USER", "331 Password required for ."}, {"PASS", "530 Login incorrect."}},
        {{"SYST", "530 Please login with USER and PASS."},
         {"STRU F", "200 Ok. STRU parameter 'F' ignored."},
         {"NOOP", "200 Ok. Parameter was ''."},
         {"NOOP x", "200 Ok. Parameter was 'x'."}},
        // USER while logged in logs the session out until the next successful PASS.
        {{"USER bob", "331 Password required for bob."},
         {"PASS secret", "230 User bob logged in."},
         {"USER alice", "331 Password required for alice."},
         {"PWD", "530 Please login with USER and PASS."},
         {"USER bob", "331 Password required for bob."},
         {"PASS secret", "230 User bob logged in."},
         {"XPWD", "257 \"C:/TEMP/\" is current directory."}},
    };
    for (const auto& Script : Scripts) {
        TTestClient Client;
        Connect(Client);
        Converse(Client, Script);
    }
}

TEST_F(Login, TheHostGetsTheTrimmedNameAndPassword) {
    // The password starts as "unset" so that the empty string found later proves the handler ran
    // and received an empty password.
    std::string SeenUser, SeenPassword = "unset";
    // The handler leaves its bool& untouched and the login still succeeds, so the flag arrives as
    // true and a host must clear it to refuse.
    Server->OnAuthenticate = [&](TFtpServer*, TFtpCtrlSocket*, const std::string& User,
                                 const std::string& Password, bool&) {
        SeenUser = User;
        SeenPassword = Password;
    };
    TTestClient Client;
    Connect(Client);
    Converse(Client, {{"USER  anna ", "331 Password required for anna."},
                      {"PASS", "230 User anna logged in."}});
    EXPECT_EQ(SeenUser, "anna");
    EXPECT_EQ(SeenPassword, "");
}

TEST_F(Login, WithoutAnAuthenticateHandlerNobodyGetsIn) {
    // With no handler to decide, the answer is a refusal, even for a password that works
    // elsewhere.
    Server->OnAuthenticate = nullptr;
    TTestClient Client;
    Connect(Client);
    Converse(Client, {{"USER bob", "331 Password required for bob."},
                      {"PASS secret", "530 Login incorrect."}});
}

TEST_F(Login, AHomeThatCannotBeEnteredIsAnsweredWith501) {
    // The password is accepted here; what fails is entering the home, with the same message that a
    // UNC argument gets from AssignCurrentDir.
    BobHome = "\\\\srv\\share\\";
    TTestClient Client;
    Connect(Client);
    Converse(Client, {{"USER bob", "331 Password required for bob."},
                      {"PASS secret", "501 Cannot accept UNC path"}});
    // A home that fails ends the attempt and leaves the directory alone, so the client has to
    // start again with USER.
    EXPECT_EQ(OnlySession()->FtpState, ftpcReady);
    EXPECT_EQ(OnlySession()->CurrentDir, "C:\\TEMP\\");
}

TEST_F(Login, AnExceptionFromTheHostKeepsWaitingForThePassword) {
    // The exception's text becomes the 501 reply. Unlike a wrong password, it leaves the session
    // waiting, so PASS can be repeated without a new USER.
    Server->OnAuthenticate = [](TFtpServer*, TFtpCtrlSocket*, const std::string&,
                                const std::string&, bool&) { throw Exception("user table gone"); };
    TTestClient Client;
    Connect(Client);
    Converse(Client,
             {{"USER bob", "331 Password required for bob."}, {"PASS pw", "501 user table gone"}});
    EXPECT_EQ(OnlySession()->FtpState, ftpcWaitingPassword);
}

TEST_F(Login, EveryFileCommandWaitsForTheLogin) {
    TTestClient Client;
    Connect(Client);
    // The arguments are well formed, PORT's six numbers included, so the 530 comes from the login
    // gate and not from a syntax check.
    for (const char* Keyword :
         {"CDUP",  "CWD x",  "XPWD",   "PWD",    "PORT 1,2,3,4,5,6", "STOR x", "RETR x", "SYST",
          "LIST",  "NLST",   "TYPE I", "DELE x", "SIZE x",           "REST 1", "RNFR x", "RNTO x",
          "MKD x", "XMKD x", "APPE x", "RMD x",  "XRMD x",           "PASV"})
        EXPECT_EQ(Client.Command(Keyword), "530 Please login with USER and PASS.") << Keyword;
    EXPECT_EQ(Client.Command("ABOR"), "225 ABOR command successful.");
}

TEST_F(Login, QuitAnswersEverythingAlreadyReceivedThenCloses) {
    TTestClient Client;
    Connect(Client);
    // Both commands go out in one piece, so NOOP is already waiting when QUIT is handled and must
    // be answered before the close.
    ASSERT_TRUE(Client.Send("QUIT\r\nNOOP\r\n"));
    EXPECT_EQ(Client.ReadLine(), "221 Goodbye.");
    EXPECT_EQ(Client.ReadLine(), "200 Ok. Parameter was ''.");
    EXPECT_TRUE(Client.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
}

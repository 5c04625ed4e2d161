// FTPS (RFC 4217): AUTH TLS, PBSZ and PROT, protected data connections that must resume the
// control connection's TLS session, RequireTls, implicit TLS, and clients that break the
// handshake.
#include "platform/tls.h"
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <functional>

namespace {

using std::chrono::milliseconds;

constexpr char NotResumed[] =
    "426 Connection closed; the TLS session of the control connection was not resumed.";

// The suite shares one certificate, and SetUp gives each test's server a context made from it. A
// typical test calls SecureLogin, takes the session of the control connection from
// Client.Session() and hands it to Protected, which presents it on the data connection.
class Tls : public TransferFixture {
protected:
    // One certificate for the suite: making a key costs more than a test.
    static void SetUpTestSuite() {
        // The folder must exist before CertificateFile and KeyFile are called, as both dereference
        // the pointer. It stays until TearDownTestSuite resets it, which deletes the folder with
        // the key.
        CertificateFolder = std::make_unique<QTemporaryDir>();
        TTlsContext::CreateSelfSigned(CertificateFile(), KeyFile(), {"localhost", "127.0.0.1"});
    }
    static void TearDownTestSuite() { CertificateFolder.reset(); }
    static std::string CertificateFile() {
        return CertificateFolder->filePath("cert.pem").toStdString();
    }
    static std::string KeyFile() { return CertificateFolder->filePath("key.pem").toStdString(); }

    void SetUp() override {
        TransferFixture::SetUp();
        // The context is held by a shared pointer on the server, so a test can take TLS away from
        // the running server by resetting it.
        Server->Tls = std::make_shared<TTlsContext>(CertificateFile(), KeyFile());
        // Counts the handshakes the server reports as complete, so tests can tell a secured
        // connection from one that merely connected.
        Server->OnClientSecured = [this](TFtpServer*, TFtpCtrlSocket*) { ++Secured; };
        // Kept in order and with repeats, so a test can require that exactly one limit fired and
        // which one.
        Server->OnLimitReached = [this](TFtpServer*, TFtpCtrlSocket*, TFtpLimit Limit) {
            Reached.push_back(Limit);
        };
    }

    // For what is read when the server starts: limits, the implicit port.
    void Restart() {
        // Callers change the settings first and restart afterwards, and they connect their clients
        // after that, since Stop comes before Start. The port may be a new one.
        Server->Stop();
        Server->Start();
        ASSERT_TRUE(Server->Active());
    }

    // AUTH TLS and the handshake.
    void Secure(TTestClient& Client, const TTlsOptions& Options = {}) {
        // The 234 is the last line in clear. The handshake may start only after it has been read,
        // or its bytes would be taken for part of the TLS stream.
        ASSERT_EQ(Client.Command("AUTH TLS"), "234 AUTH TLS successful.");
        ASSERT_TRUE(Client.StartTls(Options));
    }

    // Connects, secures the connection, logs in as bob and protects the data connections.
    void SecureLogin(TTestClient& Client, const TTlsOptions& Options = {},
                     const char* Level = "P") {
        Connect(Client);
        Secure(Client, Options);
        // The order matters: the server refuses PROT before PBSZ, and both before AUTH TLS. Level
        // "C" leaves the data connections in clear while the control connection stays encrypted.
        Converse(Client, {
                             {"USER bob", "331 Password required for bob."},
                             {"PASS secret", "230 User bob logged in."},
                             {"PBSZ 0", "200 PBSZ=0"},
                             {std::string("PROT ") + Level,
                              std::string("200 Protection level set to ") + Level + "."},
                         });
    }

    // Replies tells how far a transfer got: empty when the data connection could not be prepared,
    // one entry when the command was refused, two when it started and then ended one way or the
    // other.
    struct TTransfer {
        std::vector<std::string> Replies;
        std::string Received;
        bool Resumed = false;
        bool ClosedCleanly = false; // close_notify ended the data connection
    };

    // Command over a data connection protected with TLS, resuming Resume (a fresh session
    // when null); an upload sends Content.
    TTransfer Protected(TTestClient& Control, TDataMode Mode, const std::string& Command,
                        const TTlsSession& Resume, const std::string& Content = {}) {
        TTransfer Result;
        TTestClient Data;
        TTestListener Listener;
        if (!PrepareData(Control, Mode, Data, Listener)) return Result;
        Result.Replies.push_back(Control.Command(Command));
        // Without a 150 there is no transfer and no closing reply, so waiting for one below would
        // only run into a timeout.
        if (Result.Replies.back().rfind("150", 0) != 0) return Result;
        EXPECT_TRUE(AttachData(Mode, Data, Listener, LastPassivePort));
        TTlsOptions Options;
        // This is what ties the data connection to the control connection. With a null session the
        // client does a full handshake, which the server may then turn away.
        Options.Resume = Resume;
        // A failed handshake is no failure here. The closing reply is read in either case, so the
        // caller can check why the transfer ended.
        if (Data.StartTls(Options)) {
            Result.Resumed = Data.TlsResumed();
            // Only STOR sends; any other command is treated as a download. ClosedCleanly is set on
            // that side alone, so it stays false for an upload.
            if (Command.rfind("STOR", 0) == 0) {
                EXPECT_TRUE(Data.Send(Content));
                // In stream mode the end of the data connection marks the end of the file, so the
                // server cannot answer 226 before this close.
                Data.Close();
            } else {
                Result.Received = Data.ReadAll();
                Result.ClosedCleanly = Data.TlsClosedCleanly();
            }
        }
        // The closing reply must be taken off the control connection, or the next command would
        // read it as its own answer.
        Result.Replies.push_back(Control.ReadLine());
        return Result;
    }

    // The server still serves: a new session secures itself, logs in and downloads.
    void ServesANewSession() {
        // It brings its own file, so it can be called at the end of a test whatever that test left
        // in the home.
        WriteFile("home/check.txt", "still serving");
        TTestClient Client;
        SecureLogin(Client);
        const TTlsSession Session = Client.Session();
        EXPECT_EQ(Protected(Client, TDataMode::Passive, "RETR check.txt", Session).Received,
                  "still serving");
    }

    int Secured = 0;
    std::vector<TFtpLimit> Reached;
    static std::unique_ptr<QTemporaryDir> CertificateFolder;
};

// Empty until SetUpTestSuite runs.
std::unique_ptr<QTemporaryDir> Tls::CertificateFolder;

// The first flight of a TLS client, made in memory.
std::string ClientHello() {
    SSL_CTX* Context = SSL_CTX_new(TLS_client_method());
    SSL* Ssl = SSL_new(Context);
    // Memory buffers stand in for the socket, so no connection is needed to obtain the bytes.
    BIO* In = BIO_new(BIO_s_mem());
    BIO* Out = BIO_new(BIO_s_mem());
    // The SSL object now owns both buffers and frees them in SSL_free, which is why they are not
    // freed here.
    SSL_set_bio(Ssl, In, Out);
    // The call writes the ClientHello to Out and then stops, because In holds no answer. That it
    // does not succeed is expected, so its result is not looked at.
    SSL_connect(Ssl);
    char* Bytes = nullptr;
    // Bytes points into the buffer of Out and not at a copy, so Hello has to be built before
    // SSL_free releases it.
    const long Size = BIO_get_mem_data(Out, &Bytes);
    std::string Hello(Bytes, static_cast<std::size_t>(Size));
    SSL_free(Ssl);
    SSL_CTX_free(Context);
    return Hello;
}

// Runs each of its tests once per data connection mode, which the test reads with GetParam().
class TlsTransfers : public Tls, public testing::WithParamInterface<TDataMode> {};

} // namespace

INSTANTIATE_IN_EVERY_MODE(TlsTransfers);

TEST_F(Tls, RepliesOfAuthPbszProtAndCcc) {
    TTestClient Client;
    Connect(Client);
    // Before AUTH TLS, PBSZ and PROT are refused for their order. AUTH without a name and AUTH
    // with an unknown one get different replies, and neither starts a handshake, so Secure can
    // follow.
    Converse(Client, {
                         {"PBSZ 0", "503 PBSZ only after AUTH TLS."},
                         {"PROT P", "503 PROT only after AUTH TLS."},
                         {"CCC", "534 CCC refused: the control connection stays encrypted."},
                         {"AUTH", "501 Syntax error in parameter."},
                         {"AUTH KERBEROS_V4", "504 AUTH KERBEROS_V4 is not supported."},
                     });
    Secure(Client);
    // The levels are set in an order that shows a change: C first, then P in lower case. S, E and
    // X are refused after that and must not disturb it. The closing NOOP shows that the session
    // goes on encrypted after the refused CCC.
    Converse(Client, {
                         {"PROT P", "503 PROT only after PBSZ."},
                         {"PBSZ", "501 Syntax error in parameter."},
                         {"PBSZ 1024", "200 PBSZ=0"}, // TLS has no buffer to size
                         {"PROT C", "200 Protection level set to C."},
                         {"PROT p", "200 Protection level set to P."},
                         {"PROT S", "536 Protection level S is not supported."},
                         {"PROT E", "536 Protection level E is not supported."},
                         {"PROT X", "504 Unknown protection level 'X'."},
                         {"PROT", "501 Syntax error in parameter."},
                         {"AUTH TLS", "503 TLS is already on."},
                         {"AUTH SSL", "503 TLS is already on."},
                         {"CCC", "534 CCC refused: the control connection stays encrypted."},
                         {"NOOP", "200 Ok. Parameter was ''."},
                     });
    // P was the last level accepted, so the three refusals after it left the protection on.
    EXPECT_TRUE(OnlySession()->ProtectData) << "the last level set stays";
}

TEST_F(Tls, EveryNameOfAuthSecuresTheControlConnection) {
    // Whatever name is used, and in whatever case, the reply names plain TLS.
    for (const char* Command : {"AUTH TLS", "AUTH SSL", "AUTH TLS-C", "auth tls"}) {
        TTestClient Client;
        Connect(Client);
        EXPECT_EQ(Client.Command(Command), "234 AUTH TLS successful.") << Command;
        ASSERT_TRUE(Client.StartTls()) << Command;
        EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.") << Command;
        EXPECT_TRUE(OnlySession()->TlsOpen());
        Client.Close();
        // The next round asks for OnlySession, so the server must have let go of this one first.
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    }
    // One handshake for each of the four names.
    EXPECT_EQ(Secured, 4);
}

TEST_F(Tls, OnlyAServerWithACertificateOffersTls) {
    TTestClient Client;
    Connect(Client);
    const std::vector<std::string> Offered = {"211-Features:",
                                              " AUTH TLS",
                                              " EPRT",
                                              " EPSV",
                                              " MDTM",
                                              " MFMT",
                                              " MLST type*;size*;modify*;perm*;",
                                              " PBSZ",
                                              " PROT",
                                              " REST STREAM",
                                              " SIZE",
                                              " TVFS",
                                              " UTF8",
                                              "211 End"};
    EXPECT_EQ(Client.CommandLines("FEAT"), Offered);
    // No restart is needed: the session that is already connected sees the change in its next
    // FEAT.
    Server->Tls.reset();
    std::vector<std::string> Plain = Offered;
    // The features without TLS are derived from the first list, so everything but these three
    // lines has to stay the same and in the same order.
    std::erase_if(Plain, [](const std::string& Line) {
        return Line == " AUTH TLS" || Line == " PBSZ" || Line == " PROT";
    });
    EXPECT_EQ(Client.CommandLines("FEAT"), Plain);
    EXPECT_EQ(Client.Command("AUTH TLS"), "431 TLS is not available on this server.");
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.") << "still in clear";
}

TEST_F(Tls, AuthAfterALoginInClearAsksForTheLoginAgain) {
    TTestClient Client;
    Login(Client);
    // The login was made in clear, so it does not carry over into the encrypted session: PWD is
    // refused until USER and PASS have been sent again.
    Secure(Client);
    Converse(Client, {
                         {"PWD", "530 Please login with USER and PASS."},
                         {"USER bob", "331 Password required for bob."},
                         {"PASS secret", "230 User bob logged in."},
                         {"PWD", "257 \"C:/home/\" is current directory."},
                     });
}

TEST_F(Tls, LinesSentTogetherWithAuthAreNotServed) {
    TTestClient Client;
    Connect(Client);
    // Both lines go out in one send, so USER is likely to reach the server before any handshake.
    // Text that arrived in clear must not be carried over and run as if it had come through TLS.
    ASSERT_TRUE(Client.Send("AUTH TLS\r\nUSER bob\r\n"));
    EXPECT_EQ(Client.ReadLine(), "234 AUTH TLS successful.");
    EXPECT_EQ(Client.Drain(100), "") << "nothing more in clear";
    ASSERT_TRUE(Client.StartTls());
    // Had the USER line been kept, PASS would now log bob in. The 503 shows that it was dropped.
    EXPECT_EQ(Client.Command("PASS secret"), "503 Login with USER first.");
}

TEST_P(TlsTransfers, ProtectedTransfersResumeTheControlSession) {
    // One MiB, 1,048,576 random bytes, so that the file spans many TLS records and a lost or
    // swapped piece would show.
    const std::string Content = RandomBytes(1 << 20);
    WriteFile("home/a.bin", Content);
    // A MaxVersion of 0 sets no upper bound, which is how the last case arrives at TLS 1.3.
    // Without tickets, TLS 1.2 resumes by the session id, which the server has to remember itself.
    const struct {
        const char* Name;
        int MaxVersion;
        bool Tickets;
        std::string Version;
    } Cases[] = {
        {"TLS 1.2 with tickets", TLS1_2_VERSION, true, "TLSv1.2"},
        {"TLS 1.2 by session id", TLS1_2_VERSION, false, "TLSv1.2"},
        // The server gives its tickets after the handshake and again after the login.
        {"TLS 1.3", 0, true, "TLSv1.3"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTestClient Client;
        SecureLogin(Client, {.MaxVersion = Case.MaxVersion, .Tickets = Case.Tickets});
        EXPECT_EQ(Client.TlsVersion(), Case.Version);
        // Taken after the login, so that with TLS 1.3 the tickets sent by then have been received.
        // The one session then serves all three transfers of the round.
        const TTlsSession Session = Client.Session();
        ASSERT_TRUE(Session);

        TTransfer Down = Protected(Client, GetParam(), "RETR a.bin", Session);
        EXPECT_EQ(Down.Replies, (std::vector<std::string>{"150 Opening data connection for a.bin.",
                                                          "226 File sent ok"}));
        // Compared inside EXPECT_TRUE, so that a failure prints the size received and not a
        // megabyte of random bytes.
        EXPECT_TRUE(Down.Received == Content) << Down.Received.size() << " bytes";
        EXPECT_TRUE(Down.Resumed);
        // A close_notify lets the client tell a complete file from a connection that was cut off.
        EXPECT_TRUE(Down.ClosedCleanly);

        TTransfer Up = Protected(Client, GetParam(), "STOR up.bin", Session, Content);
        EXPECT_EQ(Up.Replies, (std::vector<std::string>{"150 Opening data connection for up.bin.",
                                                        "226 File received ok"}));
        EXPECT_TRUE(Up.Resumed);
        EXPECT_TRUE(ReadFile("home/up.bin") == Content);

        TTransfer List = Protected(Client, GetParam(), "LIST", Session);
        EXPECT_EQ(List.Replies,
                  (std::vector<std::string>{"150 Opening data connection for directory list.",
                                            "226 File sent ok"}));
        // The listing must contain the file uploaded just before, which shows that it is up to
        // date as well as readable.
        EXPECT_NE(List.Received.find(" up.bin\r\n"), std::string::npos) << List.Received;
        EXPECT_TRUE(List.ClosedCleanly);
        Client.Close();
        // Each case starts with no session left over from the one before.
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    }
}

// The same with the encryption and decryption on worker threads.
TEST_P(TlsTransfers, ProtectedTransfersOnWorkerThreads) {
    // Set before the restart, so that the server comes up with its two worker threads.
    Server->TransferThreads = 2;
    Restart();
    // Three MiB, larger than in the test above, so that the work is handed over many times in each
    // direction.
    const std::string Content = RandomBytes(3 << 20);
    WriteFile("home/a.bin", Content);
    TTestClient Client;
    SecureLogin(Client);
    const TTlsSession Session = Client.Session();
    const TTransfer Down = Protected(Client, GetParam(), "RETR a.bin", Session);
    EXPECT_EQ(Down.Replies.back(), "226 File sent ok");
    EXPECT_TRUE(Down.Received == Content) << Down.Received.size() << " bytes";
    EXPECT_TRUE(Down.ClosedCleanly);
    const TTransfer Up = Protected(Client, GetParam(), "STOR up.bin", Session, Content);
    EXPECT_EQ(Up.Replies.back(), "226 File received ok");
    EXPECT_TRUE(ReadFile("home/up.bin") == Content);
    const TTransfer List = Protected(Client, GetParam(), "LIST", Session);
    EXPECT_NE(List.Received.find(" up.bin\r\n"), std::string::npos) << List.Received;
    EXPECT_TRUE(List.ClosedCleanly);
}

TEST_P(TlsTransfers, AborDuringAProtectedDownloadThenTheNextTransferWorks) {
    // 64 MiB is far more than the sockets will buffer, so the download is still running when ABOR
    // arrives.
    WriteFile("home/big.bin", std::string(64 << 20, 'b'));
    WriteFile("home/small.txt", "small");
    TTestClient Client;
    SecureLogin(Client);
    const TTlsSession Session = Client.Session();
    TTestClient Data;
    TTestListener Listener;
    // Protected would read the file to its end, so the steps are taken one by one here to keep the
    // data connection open in the middle of the transfer.
    ASSERT_TRUE(StartTransfer(Client, GetParam(), "RETR big.bin", Data, Listener));
    TTlsOptions Options;
    Options.Resume = Session;
    ASSERT_TRUE(Data.StartTls(Options));
    // Some of the file must have arrived; otherwise ABOR might hit a transfer that had not begun
    // to send.
    EXPECT_FALSE(Data.Drain(20).empty());
    // An abort during a transfer brings two replies: 426 for the transfer, then 225 for ABOR
    // itself. Both are read, so that the next command gets its own answer.
    EXPECT_EQ(Client.Command("ABOR"), "426 Connection closed; ABORT requested by client.");
    EXPECT_EQ(Client.ReadLine(), "225 ABOR command successful.");
    // Reads what was still under way until the server has closed the connection. How much that is
    // depends on timing, so it is not checked.
    Data.ReadAll();
    EXPECT_EQ(Protected(Client, GetParam(), "RETR small.txt", Session).Received, "small");
}

TEST_P(TlsTransfers, ADataConnectionThatHangsInItsHandshakeTimesOut) {
    TFtpLimits Given;
    Given.DataConnectTimeout = milliseconds(300);
    Server->Limits = Given;
    // Limits are read when the server starts, so the new timeout needs a restart to count.
    Restart();
    WriteFile("home/a.txt", "after the timeout");
    TTestClient Client;
    SecureLogin(Client);
    const TTlsSession Session = Client.Session();
    // The client hangs at two points: first it connects and says nothing, then it sends its
    // ClientHello and never goes on. A connection that has been accepted is still subject to the
    // timeout until its handshake is done.
    for (const bool SaysHello : {false, true}) {
        // Cleared for each round, so that the check below sees just the limit of this round.
        Reached.clear();
        TTestClient Data;
        TTestListener Listener;
        ASSERT_TRUE(StartTransfer(Client, GetParam(), "RETR a.txt", Data, Listener));
        if (SaysHello) {
            ASSERT_TRUE(Data.StartTls({.HelloOnly = true}));
        }
        EXPECT_EQ(Client.ReadLine(), "426 Connection closed; data connection timed out.");
        EXPECT_EQ(Reached, std::vector<TFtpLimit>{TFtpLimit::DataConnectTimeout});
        EXPECT_TRUE(Data.WaitClosed());
        // The same control connection and session still work after the timeout, so it ended one
        // transfer and not the login.
        EXPECT_EQ(Protected(Client, GetParam(), "RETR a.txt", Session).Received,
                  "after the timeout");
    }
}

TEST_F(Tls, ADataConnectionMustResumeTheControlSessionUnlessThatIsOff) {
    WriteFile("home/a.txt", "resumed or not");
    const struct {
        bool Required;
        bool Resume;
        // The first digit is used below as well: '2' means the transfer is expected to succeed,
        // '4' that it is refused.
        std::string Closing;
    } Cases[] = {
        {true, true, "226 File sent ok"},
        {true, false, NotResumed},
        {false, false, "226 File sent ok"},
    };
    for (const auto& Case : Cases) {
        // The first round leaves up.txt behind. Without removing it, the check that a refused
        // upload creates no file would find that old one.
        std::remove(HostPath("home/up.txt").c_str());
        // Changed on the running server before this round's client connects.
        Server->RequireTlsResumption = Case.Required;
        TTestClient Client;
        SecureLogin(Client);
        const TTlsSession Session = Client.Session();
        for (const TDataMode Mode : {TDataMode::Passive, TDataMode::Active}) {
            const std::string Trace = DataModeName(Mode) + (Case.Required ? " required" : "") +
                                      (Case.Resume ? " resumed" : " fresh");
            const TTransfer Down =
                Protected(Client, Mode, "RETR a.txt", Case.Resume ? Session : nullptr);
            EXPECT_EQ(Down.Replies.back(), Case.Closing) << Trace;
            // The client can finish its fresh handshake before the server turns it away, so
            // Resumed is checked apart from the closing reply.
            EXPECT_EQ(Down.Resumed, Case.Resume) << Trace;
            // A refused connection must not receive a single byte of the file.
            EXPECT_EQ(Down.Received, Case.Closing[0] == '2' ? "resumed or not" : "") << Trace;
            const TTransfer Up =
                Protected(Client, Mode, "STOR up.txt", Case.Resume ? Session : nullptr, "uploaded");
            EXPECT_EQ(Up.Replies.back(),
                      Case.Closing[0] == '2' ? std::string("226 File received ok") : NotResumed)
                << Trace;
            // A refused stranger leaves the session as it was.
            EXPECT_EQ(Protected(Client, Mode, "RETR a.txt", Session).Received, "resumed or not")
                << Trace;
        }
        // After refused uploads in both modes there must be no file at all, not even an empty one.
        EXPECT_EQ(Exists("home/up.txt"), Case.Closing[0] == '2');
        EXPECT_EQ(ReadFile("home/up.txt"), Case.Closing[0] == '2' ? "uploaded" : "");
        Client.Close();
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    }
}

// Clients with several control connections (rclone) resume the latest ticket of any of them,
// also one from the handshake of a connection that is still logging in as the same user.
TEST_F(Tls, ASessionOfTheSameUsersOtherConnectionMayBeResumed) {
    WriteFile("home/a.txt", "pooled");
    TTestClient Client;
    SecureLogin(Client);
    // Opens a further control connection and stops short of the password, so the session it
    // returns belongs to a connection that has at most named its user.
    const auto HandshakeSession = [&](TTestClient& Other, const char* User) {
        Connect(Other);
        Secure(Other);
        if (User) {
            EXPECT_EQ(Other.Command(std::string("USER ") + User).substr(0, 3), "331");
        }
        return Other.Session();
    };
    // Declared outside the lambda, so that these connections are still open while their sessions
    // are used.
    TTestClient SameUser, NoUser, OtherUser;
    const struct {
        TTlsSession Session;
        std::string Closing;
    } Cases[] = {
        {HandshakeSession(SameUser, "bob"), "226 File sent ok"},
        {HandshakeSession(NoUser, nullptr), NotResumed},
        {HandshakeSession(OtherUser, "anna"), NotResumed},
    };
    for (const auto& Case : Cases) {
        const TTransfer Down = Protected(Client, TDataMode::Passive, "RETR a.txt", Case.Session);
        // True in the refused cases too. TLS itself resumes the session, since all connections
        // share the server's context, and the refusal comes from comparing whose session it is.
        EXPECT_TRUE(Down.Resumed);
        EXPECT_EQ(Down.Replies.back(), Case.Closing);
    }
}

TEST_F(Tls, RequireTlsRefusesLoginsInClearAndTransfersInClear) {
    Server->RequireTls = true;
    WriteFile("home/a.txt", "protected");
    TTestClient Client;
    Connect(Client);
    // Both USER and PASS are refused with the hint to use AUTH TLS, so a client that ignores the
    // first answer still does not get in.
    Converse(Client, {
                         {"USER bob", "530 TLS is required: use AUTH TLS first."},
                         {"PASS secret", "530 TLS is required: use AUTH TLS first."},
                         {"PWD", "530 Please login with USER and PASS."},
                     });
    Client.Close();
    // The login is encrypted in both rounds; they differ in the data connections, which RequireTls
    // covers as well.
    for (const char* Level : {"C", "P"}) {
        TTestClient Secure;
        SecureLogin(Secure, {}, Level);
        const TTlsSession Session = Secure.Session();
        if (Level[0] == 'C') {
            // A passive port is ready, so the 521 below is about the protection level and not
            // about a missing data connection.
            ASSERT_NE(PassivePortOf(Secure.Command("PASV")), 0);
            for (const char* Command :
                 {"RETR a.txt", "STOR b.txt", "APPE b.txt", "LIST", "NLST", "MLSD"})
                EXPECT_EQ(Secure.Command(Command),
                          "521 Data connections must be protected: use PBSZ 0 and PROT P first.")
                    << Command;
        } else {
            EXPECT_EQ(Protected(Secure, TDataMode::Passive, "RETR a.txt", Session).Received,
                      "protected");
        }
    }
    // STOR and APPE were refused before they could create their file.
    EXPECT_FALSE(Exists("home/b.txt"));
}

TEST_F(Tls, ATlsClientOnADataConnectionInClearFailsOnlyItsTransfer) {
    // Large enough that the server is still sending when the client gives up.
    WriteFile("home/big.bin", std::string(64 << 20, 'b'));
    WriteFile("home/a.txt", "in clear");
    TTestClient Client;
    // With level C the control connection is encrypted and the server sends files in clear.
    SecureLogin(Client, {}, "C");
    const std::uint16_t PassivePort = PassivePortOf(Client.Command("PASV"));
    EXPECT_EQ(Client.Command("RETR big.bin"), "150 Opening data connection for big.bin.");
    TTestClient Data;
    ASSERT_TRUE(Data.Connect(PassivePort));
    // The client waits for a ServerHello and gets the bytes of the file, so its handshake fails.
    EXPECT_FALSE(Data.StartTls()) << "the server sends the file in clear";
    // Closing with unread bytes in the socket resets the connection, which is how the server
    // learns that the transfer failed.
    Data.Close();
    // The text is kept and checked last, so that a skip under Wine comes after the checks that
    // hold everywhere.
    const std::string Closing = Client.ReadLine(10000);
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR a.txt"), "in clear");
    if (UnderWine() && Closing.rfind("226 ", 0) == 0)
        GTEST_SKIP() << "Wine's recv reports the reset of a close with unread bytes as the end";
    EXPECT_EQ(Closing.substr(0, 4), "426 ");
}

TEST_F(Tls, BrokenHandshakesEndOnlyTheirOwnSession) {
    TFtpLimits Given;
    // Short, so that the two silent cases end quickly. The other cases are expected to end without
    // it.
    Given.LoginTimeout = milliseconds(300);
    Server->Limits = Given;
    Restart();
    const std::string Hello = ClientHello();
    // Makes sure that a whole ClientHello was produced, so that half of it below really is a
    // truncated one.
    ASSERT_GT(Hello.size(), 100u);
    const struct {
        const char* Name;
        std::function<void(TTestClient&)> Break;
        bool TimedOut; // the login timeout ended it
    } Cases[] = {
        {"commands in clear", [](TTestClient& C) { C.Send("USER bob\r\nPASS secret\r\n"); }, false},
        {"a truncated ClientHello, then the end",
         [&](TTestClient& C) {
             // The server is left with an incomplete record. The end of the stream tells it that
             // the rest will not come, so it need not wait for the timeout.
             C.Send(Hello.substr(0, Hello.size() / 2));
             C.ShutdownSend();
         },
         false},
        {"a handshake record of garbage",
         [](TTestClient& C) {
             // The length of 5 is given because the text holds a zero byte, at which it would
             // otherwise be cut to three. The last two bytes announce 0x20, or 32, bytes, and
             // exactly that many follow, so the record is complete and its content is what fails.
             C.Send(std::string("\x16\x03\x01\x00\x20", 5) + std::string(0x20, '\xEE'));
         },
         false},
        {"a record longer than TLS allows",
         [](TTestClient& C) { C.Send(std::string("\x16\x03\x01\xFF\xFF", 5)); }, false},
        {"a reset after the ClientHello",
         [](TTestClient& C) {
             TTlsOptions Options;
             Options.HelloOnly = true;
             C.StartTls(Options);
             // After a proper ClientHello the connection is reset, so the server meets the error
             // while it is answering or waiting for the client.
             C.Reset();
         },
         false},
        {"silence after the 234", [](TTestClient&) {}, true},
        {"silence after the ClientHello",
         [](TTestClient& C) {
             TTlsOptions Options;
             Options.HelloOnly = true;
             C.StartTls(Options);
         },
         true},
    };
    // Logged in before the broken clients come, so the login timeout does not touch it. It is also
    // the one session that stays in the client count below.
    TTestClient Bystander;
    SecureLogin(Bystander);
    for (const auto& Case : Cases) {
        Reached.clear();
        TTestClient Client;
        Connect(Client);
        ASSERT_EQ(Client.Command("AUTH TLS"), "234 AUTH TLS successful.");
        Case.Break(Client);
        // The client that reset its own connection is already closed and has nothing left to
        // receive.
        if (Client.IsOpen()) {
            EXPECT_TRUE(Client.WaitClosed(5000)) << Case.Name;
            const std::string Received = Client.Drain();
            // A 331 would mean that the USER sent in clear had been served. Nor may a 421 be sent
            // as plain text to a client that expects TLS.
            EXPECT_EQ(Received.find("331 "), std::string::npos) << Case.Name;
            EXPECT_EQ(Received.find("421 "), std::string::npos) << Case.Name << ": in clear";
        }
        // Back to one means that the broken session is gone and the bystander is still there.
        EXPECT_TRUE(WaitUntil([&] { return Server->ClientCount() == 1; })) << Case.Name;
        // The rounds that break the handshake must end through the failure itself. Just the two
        // silent ones may use up the login timeout.
        EXPECT_EQ(Reached, Case.TimedOut ? std::vector<TFtpLimit>{TFtpLimit::LoginTimeout}
                                         : std::vector<TFtpLimit>{})
            << Case.Name;
    }
    EXPECT_EQ(Bystander.Command("NOOP"), "200 Ok. Parameter was ''.");
    ServesANewSession();
}

TEST_F(Tls, Tls12OffersAuthenticatedEncryptionOnly) {
    // Each row has the client offer one group of cipher suites. When the server accepts none of
    // them, the handshake fails.
    const struct {
        const char* Offered;
        bool Accepted;
    } Cases[] = {
        {"SHA1", false},                // every CBC suite with SHA-1
        {"kRSA", false},                // no forward secrecy
        {"ECDHE+AESGCM", true},
        {"ECDHE+CHACHA20", true},
    };
    for (const auto& Case : Cases) {
        TTestClient Client;
        Connect(Client);
        ASSERT_EQ(Client.Command("AUTH TLS"), "234 AUTH TLS successful.");
        // Held to TLS 1.2, because otherwise both sides would agree on TLS 1.3, whose suites are
        // chosen separately, and the list offered here would not matter.
        EXPECT_EQ(Client.StartTls({.MaxVersion = TLS1_2_VERSION, .Ciphers = Case.Offered}),
                  Case.Accepted)
            << Case.Offered;
    }
}

TEST_F(Tls, RenegotiationIsRefused) {
    TTestClient Client;
    // TLS 1.3 has no renegotiation, so the test needs a connection held to 1.2.
    SecureLogin(Client, {.MaxVersion = TLS1_2_VERSION});
    // This only marks the connection for a new handshake, and a result of 1 says no more than
    // that. The messages are sent by SSL_do_handshake below.
    ASSERT_EQ(SSL_renegotiate(Client.Ssl()), 1);
    int Result = 0;
    // WANT_READ and WANT_WRITE mean that the handshake is still waiting for the other side, so it
    // is tried again until it has an outcome. WaitUntil keeps the server running between the
    // tries.
    ASSERT_TRUE(WaitUntil([&] {
        Result = SSL_do_handshake(Client.Ssl());
        const int Error = SSL_get_error(Client.Ssl(), Result);
        return Error != SSL_ERROR_WANT_READ && Error != SSL_ERROR_WANT_WRITE;
    }));
    EXPECT_NE(Result, 1);
    EXPECT_TRUE(Client.WaitClosed());
    // The server ends the whole session and does not just ignore the request.
    EXPECT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    ServesANewSession();
}

TEST_F(Tls, ImplicitTlsSecuresTheConnectionBeforeTheGreetingAndProtectsData) {
    // Port 0 lets the system pick a free port, which is read back after the restart. The string
    // has to be set before it, as the port is opened when the server starts.
    Server->ImplicitTlsPort = std::string("0");
    Restart();
    ASSERT_NE(Server->ImplicitTlsWSocket(), nullptr);
    const std::uint16_t ImplicitPort = Server->ImplicitTlsWSocket()->GetSockName().Port;
    ASSERT_NE(ImplicitPort, 0);
    // The implicit port is a second listener beside the ordinary one, which the last lines of the
    // test use again.
    EXPECT_NE(ImplicitPort, Port());
    WriteFile("home/a.txt", "implicitly protected");

    TTestClient Clear;
    ASSERT_TRUE(Clear.Connect(ImplicitPort));
    EXPECT_EQ(Clear.Drain(100), "") << "no greeting in clear";
    // A command in clear is no handshake, so the server closes the connection without an answer.
    ASSERT_TRUE(Clear.Send("USER bob\r\n"));
    EXPECT_TRUE(Clear.WaitClosed());

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ImplicitPort));
    // No AUTH comes first: the client starts TLS as soon as it is connected, and the greeting
    // follows inside it.
    ASSERT_TRUE(Client.StartTls());
    EXPECT_EQ(Client.ReadLine(), "220 Test server ready");
    // The client in clear above was never counted, as its handshake did not complete.
    EXPECT_EQ(Secured, 1);
    Converse(Client, {
                         {"AUTH TLS", "503 TLS is already on."},
                         {"USER bob", "331 Password required for bob."},
                         {"PASS secret", "230 User bob logged in."},
                     });
    const TTlsSession Session = Client.Session();
    // Neither PBSZ nor PROT has been sent on this connection, yet the data connections are
    // protected: implicit TLS starts out that way.
    for (const TDataMode Mode : {TDataMode::Passive, TDataMode::Active}) {
        const TTransfer Down = Protected(Client, Mode, "RETR a.txt", Session);
        EXPECT_EQ(Down.Received, "implicitly protected") << DataModeName(Mode);
        EXPECT_TRUE(Down.Resumed);
        EXPECT_EQ(Down.Replies.back(), "226 File sent ok");
    }
    // PROT C is still the client's to choose.
    Converse(Client, {{"PBSZ 0", "200 PBSZ=0"}, {"PROT C", "200 Protection level set to C."}});
    // Download uses a plain data connection, so it can read the file only if PROT C really
    // switched the protection off.
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR a.txt"), "implicitly protected");

    TTestClient Explicit;
    // AUTH TLS on the ordinary port goes on working while the implicit one is open.
    SecureLogin(Explicit);
}

TEST_F(Tls, AnImplicitHandshakeHasTheLoginTimeoutFromTheConnection) {
    TFtpLimits Given;
    // The pause below takes 400 of these 1000 milliseconds, which leaves room for the rest of the
    // handshake and the login.
    Given.LoginTimeout = milliseconds(1000);
    Server->Limits = Given;
    Server->ImplicitTlsPort = std::string("0");
    Restart();
    const std::uint16_t ImplicitPort = Server->ImplicitTlsWSocket()->GetSockName().Port;
    // A handshake that spans a few rounds of the timeout checks, well within the timeout.
    TTestClient Slow;
    ASSERT_TRUE(Slow.Connect(ImplicitPort));
    // The first call sends just the ClientHello. After the pause the second call carries the same
    // handshake through to its end.
    ASSERT_TRUE(Slow.StartTls({.HelloOnly = true}));
    PumpEvents(400);
    ASSERT_TRUE(Slow.StartTls());
    EXPECT_EQ(Slow.ReadLine(), "220 Test server ready");
    EXPECT_EQ(Slow.Command("USER bob"), "331 Password required for bob.");
    EXPECT_EQ(Slow.Command("PASS secret"), "230 User bob logged in.");
    // The timeout did not fire during the slow handshake, and the login is now complete, so what
    // Reached holds later comes from the silent client.
    EXPECT_EQ(Reached, std::vector<TFtpLimit>{});
    // One that never ends is ended by the login timeout.
    TTestClient Silent;
    ASSERT_TRUE(Silent.Connect(ImplicitPort));
    // It never sends a byte, so the time has to count from the connection itself; a timer started
    // by the first message would never run.
    EXPECT_TRUE(Silent.WaitClosed());
    // Exactly one entry: the slow client, logged in by now, is not caught by the login timeout.
    EXPECT_EQ(Reached, std::vector<TFtpLimit>{TFtpLimit::LoginTimeout});
}

// Cutting the control connection's byte stream into command lines.
#include "tests/support/event_loop.h"
#include "tests/support/server_fixture.h"

namespace {

// Sees each command line as the session cuts it, without disturbing the server. On connect the
// session's own OnCommand is copied and replaced by a handler that records the line and then calls
// the copy, so commands are still carried out and answered. Tests can thus compare both the raw
// lines and the replies.
class LineAssembly : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        Server->OnClientConnect = [this](TFtpServer*, TFtpCtrlSocket* Client, std::uint16_t) {
            auto Dispatch = Client->OnCommand;
            Client->OnCommand = [this, Dispatch](TFtpCtrlSocket* Sender, char* Buf,
                                                 std::int32_t Len) {
                EXPECT_EQ(Buf[Len], '\0') << "a line is followed by a 0 byte";
                // Built from the length, not up to the 0 byte, so that a 0 inside a line is kept.
                Lines.emplace_back(Buf, static_cast<std::size_t>(Len));
                Dispatch(Sender, Buf, Len);
            };
        };
    }
    std::vector<std::string> Lines;
};

struct Case {
    std::vector<std::string> Reads; // sent with a pause between them
    std::vector<std::string> Lines;
};

} // namespace

TEST_F(LineAssembly, CutsLinesAsTheyArrive) {
    // In the last case the first read completes "NOOP 1" and leaves "NOO"; the second completes
    // "NOOP 2" at a bare LF and leaves "NOOP 3" with its CR; the lone LF then ends that line. A CR
    // elsewhere is data, as in "A\rB".
    const Case Cases[] = {
        {{"USER a\r\nPASS b\r\n"}, {"USER a", "PASS b"}},
        {{"NOOP\n"}, {"NOOP"}},
        {{"NO", "OP\r\n"}, {"NOOP"}},
        {{"\r\n"}, {""}},
        {{"A\rB\r\n"}, {"A\rB"}},
        {{std::string("NOOP a\0b\r\n", 10)}, {std::string("NOOP a\0b", 8)}},
        {{"NOOP 1\r\nNOO", "P 2\nNOOP 3\r", "\n"}, {"NOOP 1", "NOOP 2", "NOOP 3"}},
    };
    for (const Case& C : Cases) {
        TTestClient Client;
        Connect(Client);
        Lines.clear();
        for (const std::string& Read : C.Reads) {
            ASSERT_TRUE(Client.Send(Read));
            // Gives the server time to read this part by itself; sent back to back, the parts
            // could arrive as one.
            PumpEvents(30);
        }
        // One reply per line, the empty one included; once they are in, the lines have been
        // recorded.
        for (std::size_t I = 0; I < C.Lines.size(); ++I)
            Client.ReadLine();
        EXPECT_EQ(Lines, C.Lines);
        ASSERT_EQ(Server->ClientList().size(), 1u);
        EXPECT_EQ(Server->ClientList().front()->CommandCount,
                  static_cast<std::int32_t>(C.Lines.size()));
        Client.Close();
        // The next case expects its own session to be the sole one in the list.
        ASSERT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
    }
}

TEST_F(LineAssembly, LastCommandAtStaysZeroUntilALineIsComplete) {
    TTestClient Client;
    Connect(Client);
    TFtpCtrlSocket* Session = OnlySession();
    ASSERT_TRUE(Client.Send("NOO"));
    PumpEvents(30);
    EXPECT_EQ(Session->LastCommandAt, 0);
    EXPECT_GT(Session->ConnectedAt, 0);
    EXPECT_EQ(Client.Command("P"), "200 Ok. Parameter was ''.");
    // Not strictly greater, since both times may fall on the same clock tick.
    EXPECT_GE(Session->LastCommandAt, Session->ConnectedAt);
}

TEST_F(LineAssembly, AnOverlongLineIsRefusedOnceAndReadingGoesOn) {
    TTestClient Client;
    Connect(Client);
    // 2046 bytes before the LF, CR included, is the longest line there is; one more is too long.
    const std::string Longest = "NOOP " + std::string(2040, 'x');
    EXPECT_EQ(Client.Command(Longest), "200 Ok. Parameter was '" + std::string(2040, 'x') + "'.");
    // No LF within 100000 bytes: the line is refused once and its rest skipped up to the LF sent
    // next.
    ASSERT_TRUE(Client.Send("NOOP " + std::string(100000, 'y')));
    ASSERT_TRUE(Client.Send("\r\nNOOP after\r\n"));
    EXPECT_EQ(Client.ReadLine(), "500 Command line too long.");
    EXPECT_EQ(Client.ReadLine(), "200 Ok. Parameter was 'after'.");
    // 5 + 2041 characters and the CR make 2047, one too many.
    EXPECT_EQ(Client.Command("NOOP " + std::string(2041, 'z')), "500 Command line too long.");
    EXPECT_EQ(Client.Command("NOOP again"), "200 Ok. Parameter was 'again'.");
}

TEST_F(LineAssembly, ReceiveBufferSizeCannotChangeWhileALineIsBuffered) {
    TTestClient Client;
    Connect(Client);
    TFtpCtrlSocket* Session = OnlySession();
    ASSERT_TRUE(Client.Send("NOOP partial"));
    ASSERT_TRUE(WaitUntil([&] { return Session->RcvCount() > 0; }));
    try {
        Session->SetRcvSize(4096);
        ADD_FAILURE() << "no exception";
    } catch (const EFtpCtrlSocketException& E) {
        EXPECT_EQ(E.Message(), "Data in buffer, can't change size");
    }
    EXPECT_EQ(Session->RcvSize(), 2048);
    // An empty command sends just the line end, which completes the partial line and empties the
    // buffer, so the size may change now.
    EXPECT_EQ(Client.Command(""), "200 Ok. Parameter was 'partial'.");
    Session->SetRcvSize(4096);
    EXPECT_EQ(Session->RcvSize(), 4096);
    // A session with a partial line in its buffer is destroyed without trouble.
    ASSERT_TRUE(Client.Send("NOOP half"));
    ASSERT_TRUE(WaitUntil([&] { return Session->RcvCount() > 0; }));
    Client.Close();
    EXPECT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }));
}

// Many sessions at once and clients that misbehave: afterwards the server still serves, every
// session is gone, no descriptor is left open and nothing acknowledged with 226 is lost.
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#endif

#include <functional>
#include <memory>
#include <random>

namespace {

// Subjects the server to misbehaving clients and to a thousand sessions at once, then checks that
// it still serves and has let go of everything. The fixture stores a 4 MiB file and counts the
// open descriptors of the process, which holds both the server and its clients; the count must be
// the same at the end. Each fault is a free function that gets the fixture and two unconnected
// clients, and once it returns those clients are destroyed before normal transfers, a wait for
// zero sessions and the recount follow. Random content comes from fixed seeds, so a failing run
// can be repeated with the same bytes.
std::string RandomBytes(std::size_t Size, unsigned Seed) {
    std::mt19937 Generator(Seed);
    std::string Bytes(Size, '\0');
    for (char& Byte : Bytes)
        Byte = static_cast<char>(Generator());
    return Bytes;
}

// What this process has open; on Windows not counted (its handles include threads and events).
int OpenDescriptors() {
    int Count = 0;
#ifndef _WIN32
    // The count includes ".", ".." and the descriptor opendir itself uses. These are the same in
    // each call, so only the difference between two counts means anything.
    if (DIR* Folder = opendir("/proc/self/fd")) {
        while (readdir(Folder))
            ++Count;
        closedir(Folder);
    }
#endif
    return Count;
}

class LoadAndFaults : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        Served = RandomBytes(4 * 1024 * 1024, 1);
        WriteFile("home/big.bin", Served);
        // Counted after the base SetUp, so that what the running server keeps open belongs to the
        // baseline.
        DescriptorsBefore = OpenDescriptors();
    }

    // A well-behaved client downloads and uploads; an upload acknowledged with 226 must be on
    // disk whole at that moment.
    void ExpectServed(TDataMode Mode) {
        TTestClient Client;
        Login(Client);
        std::vector<std::string> Replies;
        // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both values on a
        // mismatch, here 4 MiB of binary data each.
        EXPECT_TRUE(Download(Client, Mode, "RETR big.bin", &Replies) == Served);
        EXPECT_EQ(Replies.back(), "226 File sent ok");
        // The extra 17 bytes make the last block a partial one.
        const std::string Content = RandomBytes(1024 * 1024 + 17, 2);
        // The name is the one the upload faults use, so whatever they left behind must not block
        // or mix with this upload.
        EXPECT_EQ(Upload(Client, Mode, "STOR victim.bin", Content).back(), "226 File received ok");
        EXPECT_TRUE(ReadFile("home/victim.bin") == Content);
        EXPECT_EQ(Client.Command("QUIT"), "221 Goodbye.");
        EXPECT_TRUE(Client.WaitClosed());
    }

    // Serving comes first, since those clients open descriptors and sessions too. Only after the
    // session count has dropped to zero can the descriptor count be compared.
    void ExpectCleanAftermath() {
        ExpectServed(TDataMode::Passive);
        ExpectServed(TDataMode::Active);
        EXPECT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }, 10000))
            << Server->ClientCount() << " sessions left";
        PumpEvents(20);
        EXPECT_EQ(OpenDescriptors(), DescriptorsBefore);
    }

    // A passive data connection with a small receive buffer, so the server's sending backs up.
    void OpenSlowData(TTestClient& Control, TTestClient& Data) {
        const std::uint16_t DataPort = PassivePortOf(Control.Command("PASV"));
        // ASSERT macros return from the function they stand in, so this helper has to return void.
        ASSERT_NE(DataPort, 0);
        ASSERT_TRUE(Data.Connect(DataPort, 5000, 4096));
    }

    std::string Served;
    int DescriptorsBefore = 0;
};

// Needed ahead of its definition because TFault takes a Faults& while Faults itself has TFault as
// its parameter type.
class Faults;

// Name becomes the last part of the test's name, so it must be unique and hold only letters,
// digits and underscores. Misbehave may return with connections still open, as the test destroys
// both clients afterwards.
struct TFault {
    const char* Name;
    std::function<void(Faults&, TTestClient& Control, TTestClient& Data)> Misbehave;
};

// The faults are free functions and could not reach protected fixture members; these declarations
// make the ones they use public.
class Faults : public LoadAndFaults, public testing::WithParamInterface<TFault> {
public:
    using LoadAndFaults::Connect;
    using LoadAndFaults::ExpectServed;
    using LoadAndFaults::Login;
    using LoadAndFaults::OpenSlowData;
    using LoadAndFaults::Server;
};

TEST_P(Faults, TheServerStillServesAndLeavesNothingBehind) {
    {
        // The inner block ends the clients' lives before the aftermath is checked. Still alive,
        // they could keep sessions and descriptors open and the counts would not come back.
        TTestClient Control, Data;
        GetParam().Misbehave(*this, Control, Data);
    }
    ExpectCleanAftermath();
}

void ResetDuringDownload(Faults& F, TTestClient& Control, TTestClient& Data) {
    F.Login(Control);
    F.OpenSlowData(Control, Data);
    EXPECT_EQ(Control.Command("RETR big.bin"), "150 Opening data connection for big.bin.");
    // Getting some bytes first proves that the transfer is under way. With the small receive
    // buffer most of the 4 MiB is still unsent when the reset comes.
    EXPECT_FALSE(Data.Drain(20).empty());
    Data.Reset();
    Control.Reset();
}

void ResetDuringUpload(Faults& F, TTestClient& Control, TTestClient& Data) {
    F.Login(Control);
    const std::uint16_t DataPort = PassivePortOf(Control.Command("PASV"));
    ASSERT_TRUE(Data.Connect(DataPort));
    EXPECT_EQ(Control.Command("STOR victim.bin"), "150 Opening data connection for victim.bin.");
    EXPECT_TRUE(Data.Send(RandomBytes(256 * 1024, 3)));
    // Gives the server time to take in part of the upload, so that the reset strikes in the middle
    // of receiving.
    PumpEvents(20);
    Data.Reset();
    Control.Reset();
}

void StopsReadingDuringDownload(Faults& F, TTestClient& Control, TTestClient& Data) {
    F.Login(Control);
    F.OpenSlowData(Control, Data);
    EXPECT_EQ(Control.Command("RETR big.bin"), "150 Opening data connection for big.bin.");
    PumpEvents(100);
    // Others are served while this download stands still.
    F.ExpectServed(TDataMode::Passive);
    // The stalled session's own control connection must answer as well, and with the NOOP reply
    // next in line: no closing reply to the download may have come before it.
    EXPECT_EQ(Control.Command("NOOP"), "200 Ok. Parameter was ''.");
    Control.Close();
    Data.Close();
}

void HalfALineThenClose(Faults& F, TTestClient& Control, TTestClient&) {
    F.Connect(Control);
    // Without a line end the command stays incomplete, in a session that has not logged in.
    EXPECT_TRUE(Control.Send("USER bo"));
    PumpEvents(20);
    Control.Close();
}

void HalfALineThenReset(Faults& F, TTestClient& Control, TTestClient&) {
    F.Login(Control);
    EXPECT_TRUE(Control.Send("STOR victim.b"));
    PumpEvents(20);
    Control.Reset();
}

void JunkFlood(Faults& F, TTestClient& Control, TTestClient&) {
    F.Login(Control);
    EXPECT_TRUE(Control.Send(RandomBytes(1024 * 1024, 4)));
    // After the junk the session still answers, logged in as before.
    EXPECT_TRUE(Control.Send("\r\nXPWD\r\n"));
    std::string Line;
    // Skips the replies to the junk until one starts with "257 ". The line limit and the two break
    // cases keep the loop finite, and the check after it then reports the last line read.
    for (int I = 0; I < 100000 && Line.rfind("257 ", 0) != 0; ++I) {
        Line = Control.ReadLine(10000);
        if (Line == "<timeout>" || Line == "<closed>") break;
    }
    EXPECT_EQ(Line, "257 \"C:/home/\" is current directory.");
    EXPECT_EQ(F.Server->ClientCount(), 1);
    Control.Reset();
}

void OverlongLines(Faults& F, TTestClient& Control, TTestClient&) {
    F.Login(Control);
    std::string Burst;
    // Each line is 102407 bytes with its "NOOP " and line end, so the burst exceeds 6 MiB. Every
    // one must give a single 500: if the rest of a long line were read as a new command, extra
    // replies would upset the count and the final NOOP.
    for (int I = 0; I < 64; ++I)
        Burst += "NOOP " + std::string(100 * 1024, 'x') + "\r\n";
    EXPECT_TRUE(Control.Send(Burst + "NOOP\r\n"));
    for (int I = 0; I < 64; ++I)
        ASSERT_EQ(Control.ReadLine(), "500 Command line too long.") << I;
    EXPECT_EQ(Control.ReadLine(), "200 Ok. Parameter was ''.");
    // And a last one that never ends.
    EXPECT_TRUE(Control.Send(std::string(300 * 1024, 'y')));
    // The refusal has to come although no line end was sent, so the server cannot be waiting for
    // the whole line before it judges the length.
    EXPECT_EQ(Control.ReadLine(), "500 Command line too long.");
    Control.Reset();
}

INSTANTIATE_TEST_SUITE_P(
    Clients, Faults,
    testing::Values(TFault{"ResetDuringDownload", ResetDuringDownload},
                    TFault{"ResetDuringUpload", ResetDuringUpload},
                    TFault{"StopsReadingDuringDownload", StopsReadingDuringDownload},
                    TFault{"HalfALineThenClose", HalfALineThenClose},
                    TFault{"HalfALineThenReset", HalfALineThenReset},
                    TFault{"JunkFlood", JunkFlood}, TFault{"OverlongLines", OverlongLines}),
    [](const testing::TestParamInfo<TFault>& Info) { return std::string(Info.param.Name); });

TEST_F(LoadAndFaults, AThousandSessionsLoggedInAtOnceAreAllAnswered) {
    // Loopback costs two descriptors a session here: ours and the server's.
    const int Sessions = 1000;
#ifndef _WIN32
    // With 10 descriptors open beforehand this is 2000 + 10 + 64 = 2074, the 64 being spare.
    const rlim_t Needed = 2 * Sessions + static_cast<rlim_t>(DescriptorsBefore) + 64;
    rlimit Limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Limit), 0);
    // An ordinary process may raise its soft limit only up to the hard one, so a lower hard limit
    // skips the test instead of failing it.
    if (Limit.rlim_max != RLIM_INFINITY && Limit.rlim_max < Needed)
        GTEST_SKIP() << "the hard limit of open files is " << Limit.rlim_max;
    const rlimit Saved = Limit;
    if (Limit.rlim_cur != RLIM_INFINITY && Limit.rlim_cur < Needed) {
        Limit.rlim_cur = Needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Limit), 0);
    }
#endif

    std::vector<std::unique_ptr<TTestClient>> Clients;
    for (int I = 0; I < Sessions; ++I) {
        Clients.push_back(std::make_unique<TTestClient>());
        Connect(*Clients.back());
        // A fatal failure inside Connect only leaves Connect, so the loop has to ask for it and
        // stop.
        if (HasFatalFailure()) break;
    }
    ASSERT_EQ(Server->ClientCount(), Sessions);
    // Every session gets its whole login at once, then one more command each.
    for (auto& Client : Clients)
        ASSERT_TRUE(Client->Send("USER bob\r\nPASS secret\r\n"));
    // The first session left unanswered ends the test: every wait stays bounded.
    for (auto& Client : Clients) {
        ASSERT_EQ(Client->ReadLine(10000), "331 Password required for bob.");
        ASSERT_EQ(Client->ReadLine(10000), "230 User bob logged in.");
    }
    // All commands are sent before the first answer is read, so a thousand requests are pending
    // together.
    for (auto& Client : Clients)
        ASSERT_TRUE(Client->Send("PWD\r\n"));
    for (auto& Client : Clients)
        ASSERT_EQ(Client->ReadLine(10000), "257 \"C:/home/\" is current directory.");
    EXPECT_EQ(Server->ClientCount(), Sessions);

    // Destroying the clients ends their connections; the server then has to notice a thousand
    // closures at about the same time.
    Clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return Server->ClientCount() == 0; }, 30000))
        << Server->ClientCount() << " sessions left";
    PumpEvents(20);
    EXPECT_EQ(OpenDescriptors(), DescriptorsBefore);
#ifndef _WIN32
    setrlimit(RLIMIT_NOFILE, &Saved);
#endif
    ExpectServed(TDataMode::Passive);
}

// A client that sends its whole upload and closes before the STOR has even arrived.
TEST_F(LoadAndFaults, AnUploadClosedBeforeItsStorIsStillStoredWhole) {
    // One upload is tiny and the other 256 KiB, so the early end is tried with little and with
    // much data waiting.
    for (const std::size_t Size : {std::size_t{100}, std::size_t{256 * 1024}}) {
        SCOPED_TRACE(Size);
        TTestClient Client, Data;
        Login(Client);
        ASSERT_TRUE(Data.Connect(PassivePortOf(Client.Command("PASV"))));
        const std::string Content = RandomBytes(Size, 5);
        ASSERT_TRUE(Data.Send(Content));
        Data.ShutdownSend();
        // Lets the server meet the data and the end of the connection while it has no STOR yet. It
        // must keep both until the command names the file.
        PumpEvents(100);
        EXPECT_EQ(Client.Command("STOR early.bin"), "150 Opening data connection for early.bin.");
        EXPECT_EQ(Client.ReadLine(), "226 File received ok");
        EXPECT_TRUE(ReadFile("home/early.bin") == Content);
    }
}

} // namespace

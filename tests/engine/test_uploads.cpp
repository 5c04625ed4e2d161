// STOR and APPE in both data connection modes: what lands on disk and which replies follow.
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif
#include <sys/stat.h>

namespace {

// Drives STOR and APPE from clients logged in to the fixture's server, then compares the control
// replies and the bytes left under home/. TEST_P cases take the connection mode from GetParam,
// which GoogleTest allows only there, so TEST_F cases choose a mode themselves. Simple cases call
// Upload, which returns the replies as a list. Cases that must act in mid-transfer go step by
// step: prepare the data connection, send the command, attach, send bytes, close, read the final
// reply. Host handlers are set on Server before the client logs in.
class Uploads : public TransferFixture, public testing::WithParamInterface<TDataMode> {};

// Builds the full reply list of a successful STOR, so comparing against it also rules out extra
// lines. Name must be spelled as in the command, folder included. APPE words its 150 differently
// and cannot use this.
std::vector<std::string> StorReplies(const std::string& Name) {
    return {"150 Opening data connection for " + Name + ".", "226 File received ok"};
}

} // namespace

// Without an instantiation GoogleTest would run none of the TEST_P cases below.
INSTANTIATE_IN_EVERY_MODE(Uploads);

TEST_P(Uploads, StorCreatesAndReplaces) {
    const std::string Large = RandomBytes(6 * 1024 * 1024 + 3);
    // Far longer than its 5-byte replacement, so an upload that overwrote without truncating would
    // leave a visible run of 'o' behind "short".
    WriteFile("home/old.bin", std::string(10 * 1024 * 1024, 'o'));
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Upload(Client, GetParam(), "STOR new.bin", Large), StorReplies("new.bin"));
    // EXPECT_TRUE on a comparison, unlike EXPECT_EQ, does not print megabytes of random bytes on a
    // mismatch.
    EXPECT_TRUE(ReadFile("home/new.bin") == Large);
    EXPECT_EQ(Upload(Client, GetParam(), "STOR old.bin", "short"), StorReplies("old.bin"));
    EXPECT_EQ(ReadFile("home/old.bin"), "short");
    // Refused before any data connection is used.
    EXPECT_EQ(Upload(Client, GetParam(), "STOR sub/x.bin", "x"),
              std::vector<std::string>{
                  "553 Cannot STOR. Datei C:\\home\\sub\\x.bin kann nicht erstellt werden"});
}

// No byte ever arrives, so creating and truncating the file must not depend on a first block being
// written. The second half shows the truncation: "old content" has to be gone.
TEST_P(Uploads, AnEmptyUploadLeavesAnEmptyFile) {
    WriteFile("home/full.txt", "old content");
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Upload(Client, GetParam(), "STOR none.txt", ""), StorReplies("none.txt"));
    EXPECT_TRUE(Exists("home/none.txt"));
    EXPECT_EQ(ReadFile("home/none.txt"), "");
    EXPECT_EQ(Upload(Client, GetParam(), "STOR full.txt", ""), StorReplies("full.txt"));
    EXPECT_EQ(ReadFile("home/full.txt"), "");
}

TEST_P(Uploads, RestartOffsetsAndAppend) {
    WriteFile("home/partial.bin", std::string(100, 'p') + "tail to be overwritten");
    WriteFile("home/five.bin", std::string(5000, 'f'));
    TTestClient Client;
    Login(Client);
    Client.Command("REST 100");
    // A STOR after REST writes in place and does not truncate. "NEW" covers the bytes at offsets
    // 100 to 102, "tai", and the "l to be overwritten" behind them stays.
    EXPECT_EQ(Upload(Client, GetParam(), "STOR partial.bin", "NEW"), StorReplies("partial.bin"));
    EXPECT_EQ(ReadFile("home/partial.bin"), std::string(100, 'p') + "NEWl to be overwritten");
    // An offset beyond the end would leave a gap of zeros (REST 1 TiB: a 1 TiB file).
    Client.Command("REST 100");
    // A missing file counts as 0 bytes long, so any offset above 0 is refused, and the refusal
    // must not leave an empty gap.bin behind.
    EXPECT_EQ(Upload(Client, GetParam(), "STOR gap.bin", "after gap"),
              std::vector<std::string>{
                  "554 Restart offset 100 is beyond the end of the file (0 bytes)."});
    EXPECT_FALSE(Exists("home/gap.bin"));
    // This is 2 to the power of 40, which does not fit in 32 bits; the reply has to quote it in
    // full.
    Client.Command("REST 1099511627776");
    EXPECT_EQ(Upload(Client, GetParam(), "STOR five.bin", "x"),
              std::vector<std::string>{"554 Restart offset 1099511627776 is beyond the end of "
                                       "the file (5000 bytes)."});
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces. The one-element lists above have no such comma.
    EXPECT_EQ(Upload(Client, GetParam(), "APPE missing.bin", "fresh"),
              (std::vector<std::string>{
                  "150 APPE supported.  Ready to append file \"missing.bin\" at offset 0.",
                  "226 File received ok"}));
    EXPECT_EQ(ReadFile("home/missing.bin"), "fresh");
    // APPE ignores the restart offset: the 150 names the file's size, 5000, instead of 10, and the
    // new bytes go to the end.
    Client.Command("REST 10");
    EXPECT_EQ(Upload(Client, GetParam(), "APPE five.bin", "+more"),
              (std::vector<std::string>{
                  "150 APPE supported.  Ready to append file \"five.bin\" at offset 5000.",
                  "226 File received ok"}));
    EXPECT_EQ(ReadFile("home/five.bin"), std::string(5000, 'f') + "+more");

    // Many blocks: every one after the first lands behind it, at the file's own offset.
    const std::string Large = RandomBytes(3 * 1024 * 1024 + 11);
    Client.Command("REST 100");
    // The file is 122 bytes long here, 100 of 'p' and 22 of tail. Large runs well past that end,
    // so nothing of the tail survives and the expected content is just the prefix and Large.
    EXPECT_EQ(Upload(Client, GetParam(), "STOR partial.bin", Large), StorReplies("partial.bin"));
    EXPECT_TRUE(ReadFile("home/partial.bin") == std::string(100, 'p') + Large);
    Upload(Client, GetParam(), "APPE five.bin", Large);
    EXPECT_TRUE(ReadFile("home/five.bin") == std::string(5000, 'f') + "+more" + Large);
}

// Commands handled while data is flowing must not change what the running transfer does with later
// blocks. If NOOP or PWD turned the append into something else, "two;" would not land behind
// "start;one;".
TEST_P(Uploads, NoopDuringAnUploadLeavesItsKindAlone) {
    WriteFile("home/log.txt", "start;");
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(PrepareData(Client, GetParam(), Data, Listener));
    EXPECT_EQ(Client.Command("APPE log.txt"),
              "150 APPE supported.  Ready to append file \"log.txt\" at offset 6.");
    // Attached only after the 150 has been read.
    ASSERT_TRUE(AttachData(GetParam(), Data, Listener, LastPassivePort));
    ASSERT_TRUE(Data.Send("one;"));
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(Client.Command("PWD"), "257 \"C:/home/\" is current directory.");
    ASSERT_TRUE(Data.Send("two;"));
    Data.Close();
    EXPECT_EQ(Client.ReadLine(), "226 File received ok");
    EXPECT_EQ(ReadFile("home/log.txt"), "start;one;two;");
}

TEST_F(Uploads, SharingModesBetweenAnUploadAndADownloadOfTheSameFile) {
    // The download must still be running when the other client tries its STOR. Nothing reads the
    // data connection until ReadAll below, and 16 MiB is meant to be more than the sockets buffer,
    // so the server cannot finish early.
    WriteFile("home/shared.bin", RandomBytes(16 * 1024 * 1024));
    TTestClient Downloader, Uploader;
    Login(Downloader);
    Login(Uploader);
    // A download holds the file: a replacing upload cannot take it exclusively.
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(PrepareData(Downloader, TDataMode::Passive, Data, Listener, true));
    EXPECT_EQ(Downloader.Command("RETR shared.bin"), "150 Opening data connection for shared.bin.");
    EXPECT_EQ(Upload(Uploader, TDataMode::Passive, "STOR shared.bin", "replacement"),
              std::vector<std::string>{
                  "553 Cannot STOR. Datei C:\\home\\shared.bin kann nicht erstellt werden"});
    // The refused STOR must neither cut the download short nor disturb its final reply.
    EXPECT_EQ(Data.ReadAll().size(), 16u * 1024 * 1024);
    EXPECT_EQ(Downloader.ReadLine(), "226 File sent ok");

    // An upload holds the file exclusively: a download cannot open it meanwhile.
    TTestClient UpData;
    // With true as the last argument the data connection is used without a later AttachData call.
    ASSERT_TRUE(PrepareData(Uploader, TDataMode::Passive, UpData, Listener, true));
    EXPECT_EQ(Uploader.Command("STOR shared.bin"), "150 Opening data connection for shared.bin.");
    ASSERT_TRUE(UpData.Send("first block"));
    // Waiting until the bytes are on disk proves the upload has the file open; otherwise the RETR
    // could get there first and succeed.
    ASSERT_TRUE(WaitUntil([&] { return HasArrived("home/shared.bin", "first block"); }));
    std::vector<std::string> Replies;
    Download(Downloader, TDataMode::Passive, "RETR shared.bin", &Replies);
    EXPECT_EQ(Replies,
              std::vector<std::string>{
                  "550 Cannot RETR. Datei C:\\home\\shared.bin kann nicht geöffnet werden"});
    UpData.Close();
    // The 226 must be read before the next RETR, because until then the upload may still hold the
    // file.
    EXPECT_EQ(Uploader.ReadLine(), "226 File received ok");
    EXPECT_EQ(Download(Downloader, TDataMode::Passive, "RETR shared.bin"), "first block");
}

TEST_F(Uploads, AFileARunningUploadWritesCannotBeDeletedRenamedOrReplacedByAnother) {
    WriteFile("home/important.dat", std::string(1000, 'i'));
    TTestClient Uploader, Other;
    Login(Uploader);
    Login(Other);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Uploader, TDataMode::Passive, "STOR important.dat", Data, Listener));
    ASSERT_TRUE(Data.Send("acknowledged bytes"));
    ASSERT_TRUE(WaitUntil([&] { return HasArrived("home/important.dat", "acknowledged bytes"); }));
    // RNFR only reports that the file exists, so it succeeds even now; the rename itself is
    // refused at RNTO.
    Converse(Other, {
                        {"DELE important.dat", "450 File 'C:\\home\\important.dat' can't be deleted."},
                        {"RNFR important.dat", "350 File exists, ready for destination name."},
                        {"RNTO moved.dat", "450 File 'C:\\home\\important.dat' can't be renamed."},
                    });
    EXPECT_EQ(Upload(Other, TDataMode::Passive, "STOR important.dat", "other"),
              std::vector<std::string>{
                  "553 Cannot STOR. Datei C:\\home\\important.dat kann nicht erstellt werden"});
    // More data after the refusals shows that none of them disturbed the open file.
    ASSERT_TRUE(Data.Send(" and more"));
    Data.Close();
    EXPECT_EQ(Uploader.ReadLine(), "226 File received ok");
    EXPECT_EQ(ReadFile("home/important.dat"), "acknowledged bytes and more");
    EXPECT_FALSE(Exists("home/moved.dat"));
    // The same DELE now succeeds, so the refusal above was due to the running upload and not to
    // the file or the user.
    EXPECT_EQ(Other.Command("DELE important.dat"), "250 File 'C:\\home\\important.dat' deleted.");
}

#ifndef _WIN32
// The folder that the 150 was given for must receive the file, even if its path leads elsewhere by
// the time data comes. Here home/sub becomes home/sub.old and a link to outside takes its name.
// Looking the path up again would follow that link and create outside/new.txt.
TEST_F(Uploads, AFolderRenamedAndLinkedAwayAfterThe150StillReceivesTheUpload) {
    MakeDir("home/sub");
    MakeDir("outside");
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(PrepareData(Client, TDataMode::Passive, Data, Listener));
    ASSERT_EQ(Client.Command("STOR sub/new.txt"), "150 Opening data connection for sub/new.txt.");
    // On the host, between the 150 and the data connection.
    ASSERT_EQ(::rename(HostPath("home/sub").c_str(), HostPath("home/sub.old").c_str()), 0);
    ASSERT_EQ(::symlink(HostPath("outside").c_str(), HostPath("home/sub").c_str()), 0);
    ASSERT_TRUE(AttachData(TDataMode::Passive, Data, Listener, LastPassivePort));
    ASSERT_TRUE(Data.Send("the upload"));
    Data.Close();
    EXPECT_EQ(Client.ReadLine(), "226 File received ok");
    EXPECT_FALSE(Exists("outside/new.txt"));
    EXPECT_EQ(ReadFile("home/sub.old/new.txt"), "the upload");
}
#endif

TEST_F(Uploads, RefusalsByTheHost) {
    // A host can refuse in two ways, by clearing Allowed or by throwing, and the replies differ.
    // Names matching neither word leave Allowed as it came, so the "../x.txt" cases below are
    // refused by the server itself.
    Server->OnValidatePut = [](TFtpServer*, TFtpCtrlSocket*, std::string& FilePath, bool& Allowed) {
        if (FilePath.find("denied") != std::string::npos) Allowed = false;
        if (FilePath.find("broken") != std::string::npos) throw Exception("policy broke");
    };
    TTestClient Client;
    Login(Client);
    // STOR answers 553 and passes on the exception's text, while APPE answers 550 and keeps the
    // text to itself.
    const std::pair<std::string, std::string> Cases[] = {
        {"STOR denied.txt", "553 Permission Denied"},
        {"APPE denied.txt", "550 Cannot APPE."},
        {"STOR broken.txt", "553 Cannot STOR. policy broke"},
        {"APPE broken.txt", "550 APPE failed."},
        {"STOR ../x.txt", "553 Cannot STOR. No permission"},
        {"APPE ../x.txt", "550 APPE failed."},
    };
    // Each expected list holds one reply, so the refusal must come instead of the 150 and not
    // after it.
    for (const auto& [Line, Reply] : Cases)
        EXPECT_EQ(Upload(Client, TDataMode::Passive, Line, "x"), std::vector<std::string>{Reply});
}

TEST_P(Uploads, AHostExceptionWhenTheConnectionOpensRefusesTheUpload) {
    Server->OnStorSessionConnected = [](TFtpServer*, TFtpCtrlSocket*, TWSocket*, std::uint16_t) {
        throw Exception("no uploads today");
    };
    TTestClient Client;
    Login(Client);
    for (const char* Command : {"STOR a.txt", "APPE a.txt"}) {
        // rfind with position 0 tests whether the command starts with "STOR".
        const std::string Refusal = std::string(Command).rfind("STOR", 0) == 0
                                        ? "553 Cannot STOR. no uploads today"
                                        : "550 APPE failed.";
        TTestClient Data;
        TTestListener Listener;
        ASSERT_TRUE(PrepareData(Client, GetParam(), Data, Listener, IsPassive(GetParam())));
        std::string First = Client.Command(Command);
        // In passive mode the refusal is the direct answer to the command. In the other mode the
        // server connects only after its 150, so that line comes first and the refusal follows as
        // a second reply.
        if (!IsPassive(GetParam())) {
            ASSERT_TRUE(AttachData(GetParam(), Data, Listener, 0));
            EXPECT_EQ(First.rfind("150", 0), 0u);
            First = Client.ReadLine();
        }
        EXPECT_EQ(First, Refusal);
        EXPECT_TRUE(Data.WaitClosed());
        // Replies arrive in order, so a stray second refusal or a 226 would be read here in place
        // of the NOOP answer.
        EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.") << "no further reply";
        EXPECT_FALSE(OnlySession()->DataChannel.Busy());
    }
    // Checked after both commands: neither STOR nor APPE may leave a file when the handler refuses
    // the connection.
    EXPECT_FALSE(Exists("home/a.txt"));
}

// By the time this handler throws the data has been received, so the exception must change neither
// the 226 nor the file.
TEST_P(Uploads, AHostExceptionWhenTheConnectionClosesStillGetsAReply) {
    Server->OnStorSessionClosed = [](TFtpServer*, TFtpCtrlSocket*, TWSocket*, std::uint16_t) {
        throw Exception("bookkeeping failed");
    };
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Upload(Client, GetParam(), "STOR a.txt", "data"), StorReplies("a.txt"));
    EXPECT_EQ(ReadFile("home/a.txt"), "data");
}

TEST_P(Uploads, AHostExceptionForABlockKeepsWhatCameBefore) {
    int Blocks = 0;
    Server->OnStorDataAvailable = [&](TFtpServer*, TFtpCtrlSocket*, TWSocket*, char*, std::int32_t,
                                      std::uint16_t) {
        // Fails on the third call only. Were later blocks still passed to the handler, they would
        // raise the count past 3 without throwing again.
        if (++Blocks == 3) throw Exception("quota exceeded");
    };
    TTestClient Client;
    Login(Client);
    const std::string Sent = RandomBytes(1024 * 1024);
    const auto Replies = Upload(Client, GetParam(), "STOR q.bin", Sent);
    EXPECT_EQ(Replies.back(), "426 Connection closed; quota exceeded.");
    EXPECT_EQ(Blocks, 3) << "blocks after the failure are dropped before the host sees them";
    // The length is not fixed, since it depends on how the received bytes fall into blocks. The
    // test therefore asks only for a non-empty prefix of Sent.
    const std::string Kept = ReadFile("home/q.bin");
    EXPECT_FALSE(Kept.empty());
    EXPECT_TRUE(Sent.compare(0, Kept.size(), Kept) == 0) << "the first two blocks, intact";
}

TEST_P(Uploads, EveryReceivedBlockFiresStorDataAvailableOnceBeforeItIsWritten) {
    std::string Seen;
    std::int32_t Largest = 0;
    Server->OnStorDataAvailable = [&](TFtpServer*, TFtpCtrlSocket*, TWSocket*, char* Buf,
                                      std::int32_t Len, std::uint16_t) {
        Seen.append(Buf, static_cast<std::size_t>(Len));
        Largest = std::max(Largest, Len);
    };
    TTestClient Client;
    Login(Client);
    // No block may exceed XferSize, so this length takes at least four blocks, and the odd 5 bytes
    // make sure that a partial one is among them.
    const std::string Sent = RandomBytes(3 * TDataChannel::XferSize() + 5);
    EXPECT_EQ(Upload(Client, GetParam(), "STOR big.bin", Sent), StorReplies("big.bin"));
    // Equality proves both order and count: a block reported twice would make Seen longer than
    // Sent, a skipped one shorter.
    EXPECT_TRUE(Seen == Sent);
    EXPECT_LE(Largest, TDataChannel::XferSize());
    EXPECT_TRUE(ReadFile("home/big.bin") == Sent);
}

TEST_P(Uploads, AClientClosingWithAnErrorKeepsWhatArrived) {
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Client, GetParam(), "STOR cut.bin", Data, Listener));
    ASSERT_TRUE(Data.Send("arrived"));
    // A reset can discard bytes the receiver has not read yet, so the test waits until they are in
    // the file.
    ASSERT_TRUE(WaitUntil([&] { return HasArrived("home/cut.bin", "arrived"); }));
    Data.Reset();
    const std::string Reply = Client.ReadLine();
    // Checked before the skip below, which leaves the test, so that the kept bytes are verified
    // under Wine too.
    EXPECT_EQ(ReadFile("home/cut.bin"), "arrived");
    if (UnderWine()) GTEST_SKIP() << "Wine's recv reports a reset by the peer as the end: " << Reply;
    EXPECT_EQ(Reply, ResetReply);
}

TEST_F(Uploads, AnUploadThatNeverGetsItsConnectionChangesNothing) {
    WriteFile("home/kept.txt", "old content");
    TTestClient Client;
    Login(Client);
    std::uint16_t DeadPort;
    {
        TTestListener Gone;
        // The listener is destroyed at the end of this block, leaving a port number where nobody
        // listens and a connection attempt is refused.
        DeadPort = Gone.Port();
    }
    for (const char* Name : {"never.txt", "kept.txt"}) {
        // Sent anew for each file, so both STOR commands aim at the dead port.
        Client.Command(PortCommandFor(DeadPort));
        EXPECT_EQ(Client.Command(std::string("STOR ") + Name),
                  std::string("150 Opening data connection for ") + Name + ".");
        EXPECT_EQ(Client.ReadLine(),
                  "426 Connection closed; transfer aborted. Error #" +
                      std::to_string(TTransport::SystemErrorNumber(ECONNREFUSED)));
    }
    // The 150 alone must neither create nor truncate the target; that has to wait for the data
    // connection.
    EXPECT_FALSE(Exists("home/never.txt"));
    EXPECT_EQ(ReadFile("home/kept.txt"), "old content") << "replaced only once data can come";
}

TEST_F(Uploads, AReadOnlyTargetCannotBeReplaced) {
    WriteFile("home/ro.txt", "read only");
    ::chmod(HostPath("home/ro.txt").c_str(), 0444);
    MakeDir("home/rodir");
#ifndef _WIN32
    ::chmod(HostPath("home/rodir").c_str(), 0555);
#endif
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR ro.txt", "x"),
              std::vector<std::string>{
                  "553 Cannot STOR. Datei C:\\home\\ro.txt kann nicht erstellt werden"});
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "APPE ro.txt", "x"),
              std::vector<std::string>{"550 APPE failed."});
#ifndef _WIN32 // a folder's read-only flag does not keep files out on Windows
    // Here the file does not exist yet; it is the folder's mode 0555 that forbids a new entry, and
    // the reply reads the same as for a read-only file.
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR rodir/new.txt", "x"),
              std::vector<std::string>{
                  "553 Cannot STOR. Datei C:\\home\\rodir\\new.txt kann nicht erstellt werden"});
#endif
    EXPECT_EQ(ReadFile("home/ro.txt"), "read only");
#ifndef _WIN32
    ::chmod(HostPath("home/rodir").c_str(), 0755);
#endif
}

#ifndef _WIN32
TEST_F(Uploads, AFullDiskIsReportedAndKeepsWhatWasWritten) {
    MakeDir("home/small");
    // A 1 MiB file system makes the 4 MiB upload fail partway. Mounting needs privileges, so the
    // test is skipped where they are lacking.
    if (::mount("tmpfs", HostPath("home/small").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const std::string Sent = RandomBytes(4 * 1024 * 1024);
    TTestClient Client;
    Login(Client);
    const auto Replies = Upload(Client, TDataMode::Passive, "STOR small/full.bin", Sent);
    // Read before the unmount, because a tmpfs loses its content with it. The checks wait until
    // the mount is gone.
    const std::string Kept = ReadFile("home/small/full.bin");
    ::umount2(HostPath("home/small").c_str(), MNT_DETACH);
    EXPECT_EQ(Replies, (std::vector<std::string>{"150 Opening data connection for small/full.bin.",
                                                 "426 Connection closed; Stream-Write-Fehler."}));
    EXPECT_FALSE(Kept.empty());
    EXPECT_LT(Kept.size(), Sent.size());
    EXPECT_TRUE(Sent.compare(0, Kept.size(), Kept) == 0) << "what was written is intact";
    // The failed write ends only the transfer; the control session keeps answering.
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.");
}
#endif

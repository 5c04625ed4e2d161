// RETR, REST and TYPE, and the block-by-block send loop, in both data connection modes.
#include "engine/path_resolution.h"
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include <sys/stat.h>

namespace {

// Downloads files and host-supplied streams, then compares the bytes, the replies and the
// channel's counters. TEST_P cases run once per data mode and take it from GetParam(); TEST_F
// cases name a mode themselves or need none. Server hooks let a test refuse a file, swap in a
// stream or look at the session in the middle of a transfer.
class Downloads : public TransferFixture, public testing::WithParamInterface<TDataMode> {};

// The block a file the engine opened goes out in: a sendfile block, or on Windows, whose
// transport moves no file bytes itself, the buffer's.
std::int64_t FileBlockSize() {
#ifdef _WIN32
    return TDataChannel::XferSize();
#else
    return TDataChannel::SendFileBlockSize();
#endif
}

} // namespace

INSTANTIATE_IN_EVERY_MODE(Downloads);

TEST_P(Downloads, FilesArriveByteForByte) {
    const std::pair<std::string, std::string> Files[] = {
        {"empty.bin", ""},
        {"block.bin", RandomBytes(2048)},
        {"large.bin", RandomBytes(5 * 1024 * 1024 + 17)},
        {"crlf.txt", "line\r\nline\n"},
    };
    TTestClient Client;
    Login(Client);
    // Type A is accepted but converts nothing: crlf.txt mixes both line endings and must arrive
    // unchanged.
    EXPECT_EQ(Client.Command("TYPE A"), "200 Type set to A.");
    for (const auto& [Name, Content] : Files) {
        WriteFile("home/" + Name, Content);
        std::vector<std::string> Replies;
        EXPECT_TRUE(Download(Client, GetParam(), "RETR " + Name, &Replies) == Content) << Name;
        EXPECT_EQ(Replies,
                  (std::vector<std::string>{"150 Opening data connection for " + Name + ".",
                                            "226 File sent ok"}));
    }
    // ByteCount adds up over all downloads of the session and is not reset between them: 0 + 2048
    // + 5242897 + 11 = 5244956.
    EXPECT_EQ(OnlySession()->DataChannel.ByteCount, 2048 + 5 * 1024 * 1024 + 17 + 11);
}

TEST_P(Downloads, RestartOffsets) {
    const std::string Content = RandomBytes(1000);
    WriteFile("home/f.bin", Content);
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Client.Command("REST 100"),
              "350 REST supported. Ready to resume at byte offset 100.");
    // Of the 1000 bytes, the 900 from offset 100 on are sent.
    EXPECT_TRUE(Download(Client, GetParam(), "RETR f.bin") == Content.substr(100));
    EXPECT_TRUE(Download(Client, GetParam(), "RETR f.bin") == Content) << "one REST, one transfer";
    EXPECT_EQ(Client.Command("REST 5000"),
              "350 REST supported. Ready to resume at byte offset 5000.");
    std::vector<std::string> Replies;
    // Offset 5000 lies beyond the end of the 1000-byte file. That is no error: nothing is sent and
    // the transfer still ends with 226.
    EXPECT_EQ(Download(Client, GetParam(), "RETR f.bin", &Replies), "");
    EXPECT_EQ(Replies.back(), "226 File sent ok");
}

TEST_P(Downloads, AFileThatCannotBeReadIsRefusedBeforeAnyConnectionIsUsed) {
    MakeDir("home/folder");
    TTestClient Client;
    Login(Client);
    // One name is missing along with its folder, the other exists but is a directory. Both must
    // fail when the file is opened.
    for (const std::string Name : {"sub/none.txt", "folder"}) {
        std::vector<std::string> Replies;
        EXPECT_EQ(Download(Client, GetParam(), "RETR " + Name, &Replies), "<refused>");
        // The 550 must be the only reply, since a 150 before it would announce a transfer that
        // never comes.
        EXPECT_EQ(Replies, std::vector<std::string>{"550 Cannot RETR. Datei C:\\home\\" +
                                                    SlashesToBackslashes(Name) +
                                                    " kann nicht geöffnet werden"});
    }
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.") << "nothing else was sent";
}

TEST_P(Downloads, TheClientClosingEarlyEndsWithTheRegularReply) {
    WriteFile("home/big.bin", RandomBytes(32 * 1024 * 1024));
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Client, GetParam(), "RETR big.bin", Data, Listener));
    // Some data has to arrive first, so that the client's close falls in the middle of a running
    // transfer.
    EXPECT_FALSE(Data.Drain(20).empty());
    // This closes only the client's sending direction. The server reads it as the end of the
    // connection and stops with the regular 226.
    Data.ShutdownSend();
    EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
    // A count below the full 32 MiB proves that the client's close ended the transfer and not the
    // end of the file.
    EXPECT_LT(OnlySession()->DataChannel.ByteCount, 32 * 1024 * 1024);
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_P(Downloads, AResetByTheClientIsReportedWithItsError) {
    WriteFile("home/big.bin", RandomBytes(32 * 1024 * 1024));
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Listener;
    ASSERT_TRUE(StartTransfer(Client, GetParam(), "RETR big.bin", Data, Listener));
    EXPECT_FALSE(Data.Drain(20).empty());
    // Unlike the orderly close in the test above, a reset is an error and must be reported as 426.
    Data.Reset();
    const std::string Reply = Client.ReadLine();
    if (UnderWine() && Reply == "226 File sent ok")
        GTEST_SKIP() << "Wine's recv reports a reset by the peer as the end";
    // A reset can surface while the server reads or while it sends, with different system errors,
    // so either number is accepted.
    EXPECT_TRUE(Reply == ResetReply ||
                Reply == "426 Connection closed; transfer aborted. Error #32")
        << Reply;
}

TEST_F(Downloads, APassiveConnectionMadeBeforeRetrGetsItsFirstBlockBeforeThe150) {
    // The file is larger than two blocks, so a count of one block before the 150 cannot be
    // mistaken for the whole file.
    const std::size_t Size = 2 * TDataChannel::SendFileBlockSize() + 10000;
    WriteFile("home/f.bin", RandomBytes(Size));
    // Stays at -1 if no 150 ever passes the hook, which the comparison below would then catch.
    std::int64_t SentBefore150 = -1;
    Server->OnAnswerToClient = [&](TFtpServer*, TFtpCtrlSocket* Session, std::string& Answer) {
        // The hook runs just before the answer goes out, so the count holds what was sent ahead of
        // the 150.
        if (Answer.rfind("150", 0) == 0) SentBefore150 = Session->DataChannel.ByteCount;
    };
    TTestClient Client;
    Login(Client);
    TTestClient Data;
    TTestListener Unused;
    ASSERT_TRUE(PrepareData(Client, TDataMode::Passive, Data, Unused, true));
    EXPECT_EQ(Client.Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(SentBefore150, FileBlockSize());
    EXPECT_EQ(Data.ReadAll().size(), Size);
    EXPECT_EQ(Client.ReadLine(), "226 File sent ok");
}

// Files the engine opens and streams the host supplies are paced alike: one event per block.
TEST_P(Downloads, EveryBlockFiresRetrDataSentOnce) {
    std::unique_ptr<TStream> HostStream;
    int Events = 0;
    Server->OnRetrDataSent = [&](TFtpServer*, TFtpCtrlSocket*, TWSocket*, std::uint16_t) {
        ++Events;
    };
    Server->OnRetrSessionConnected = [&](TFtpServer*, TFtpCtrlSocket* Session, TWSocket*,
                                         std::uint16_t) {
        // Moving the stream out leaves HostStream empty, so it is used for one transfer and rounds
        // with a file skip this step.
        if (HostStream) Session->DataChannel.UseStream(std::move(HostStream), TStreamOwner::Host);
    };
    Server->OnRetrSessionClosed = [&](TFtpServer*, TFtpCtrlSocket* Session, TWSocket*,
                                      std::uint16_t) {
        // Only a stream the host supplied is released here; one the engine opened stays the
        // engine's to drop.
        if (Session->DataChannel.StreamOwner() == TStreamOwner::Host)
            Session->DataChannel.ReleaseStream();
    };
    TTestClient Client;
    Login(Client);
    for (const bool FromHost : {false, true}) {
        // A file the engine opened goes out in sendfile blocks, a host stream through the buffer.
        const std::int64_t Block = FromHost ? TDataChannel::XferSize() : FileBlockSize();
        // The sizes lie around the block borders: 1 byte and one full block fire one event, Block
        // + 1 fires two and 3 * Block + 5 fires four.
        for (const std::int64_t Size : {std::int64_t{1}, Block, Block + 1, 3 * Block + 5}) {
            const std::string Content = RandomBytes(static_cast<std::size_t>(Size));
            std::string Expected = Content;
            if (FromHost) {
                // A host stream is sent from the position the host left it at.
                auto Stream = std::make_unique<TMemoryStream>();
                Stream->WriteString("skipped" + Content);
                // "skipped" is 7 characters long, so sending starts at Content. The b.bin written
                // in the file rounds is still on the disk, but its bytes must not be the ones
                // sent.
                Stream->Seek(7, soBeginning);
                HostStream = std::move(Stream);
            } else {
                WriteFile("home/b.bin", Content);
            }
            Events = 0;
            std::vector<std::string> Replies;
            EXPECT_TRUE(Download(Client, GetParam(), "RETR b.bin", &Replies) == Expected)
                << Size << (FromHost ? " from the host" : " from a file");
            EXPECT_EQ(Replies.back(), "226 File sent ok");
            // This is the block count rounded up. A full last block must not cause an extra event
            // for an empty read.
            EXPECT_EQ(Events, (Size + Block - 1) / Block)
                << Size << (FromHost ? " from the host" : "");
        }
    }
}

TEST_F(Downloads, RestAndTypeArguments) {
    // "$10" is read as hexadecimal, giving 16. The largest signed 64-bit value is accepted and one
    // more is refused instead of wrapping round. A trailing blank spoils a REST number, while TYPE
    // tolerates blanks and repeats its argument as it was sent.
    const std::pair<std::string, std::string> Cases[] = {
        {"REST 0", "350 REST supported. Ready to resume at byte offset 0."},
        {"REST -5", "501 Required byte offset parameter bad or missing."},
        {"REST $10", "350 REST supported. Ready to resume at byte offset 16."},
        {"REST 9223372036854775807",
         "350 REST supported. Ready to resume at byte offset 9223372036854775807."},
        {"REST 100 ", "501 Syntax error in parameter: '100 ' ist kein gültiger Integerwert."},
        {"REST", "501 Syntax error in parameter: '' ist kein gültiger Integerwert."},
        {"REST 9223372036854775808",
         "501 Syntax error in parameter: '9223372036854775808' ist kein gültiger Integerwert."},
        {"TYPE i", "200 Type set to i."},
        {"TYPE  I ", "200 Type set to  I ."},
        {"TYPE A N", "500 'TYPE A N': command not understood."},
        {"TYPE L 8", "500 'TYPE L 8': command not understood."},
        {"TYPE", "500 'TYPE ': command not understood."},
    };
    TTestClient Client;
    Login(Client);
    for (const auto& [Line, Reply] : Cases)
        EXPECT_EQ(Client.Command(Line), Reply);
    // The last accepted REST set 9223372036854775807, so a zero here can only come from what
    // followed it.
    EXPECT_EQ(OnlySession()->DataChannel.RestartOffset, 0) << "a refused REST resets the offset";
}

TEST_F(Downloads, HostRefusalsAndExceptions) {
    WriteFile("home/a.txt", "a");
    // The hook has three ways to act: clear Allowed for a bare 550, throw to have the message
    // added to the 550, or rewrite the path so that another file is served.
    Server->OnValidateGet = [](TFtpServer*, TFtpCtrlSocket*, std::string& FilePath, bool& Allowed) {
        if (FilePath.find("secret") != std::string::npos) Allowed = false;
        if (FilePath.find("broken") != std::string::npos) throw Exception("policy broke");
        if (FilePath.find("alias") != std::string::npos) FilePath = "C:\\home\\a.txt";
    };
    // This hook runs once the data connection is up, after the 150. A refusal here can no longer
    // be a 550 and ends the transfer with 426.
    Server->OnRetrSessionConnected = [](TFtpServer*, TFtpCtrlSocket* Session, TWSocket*,
                                        std::uint16_t) {
        if (Session->DataChannel.TargetPath.find("refused") != std::string::npos)
            throw Exception("Access prohibed !");
    };
    WriteFile("home/refused.txt", "r");
    TTestClient Client;
    Login(Client);
    const std::pair<std::string, std::string> Refusals[] = {
        {"RETR secret.txt", "550 Cannot RETR."},
        {"RETR broken.txt", "550 Cannot RETR. policy broke"},
        {"RETR ../outside.txt", "550 Cannot RETR. No permission"},
    };
    for (const auto& [Command, Reply] : Refusals) {
        std::vector<std::string> Replies;
        EXPECT_EQ(Download(Client, TDataMode::Passive, Command, &Replies), "<refused>");
        EXPECT_EQ(Replies, std::vector<std::string>{Reply});
    }
    // No alias.txt exists, so the "a" proves that the path rewritten by the hook was the one
    // opened.
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR alias.txt"), "a");
    std::vector<std::string> Replies;
    Download(Client, TDataMode::Passive, "RETR refused.txt", &Replies);
    EXPECT_EQ(Replies.back(), "426 Connection closed; Access prohibed !.");
}

// A host that serves a file not on the disk supplies its stream when it allows the download.
TEST_F(Downloads, AHostStreamIsSentFromItsPositionAndLeftToTheHost) {
    Server->OnValidateGet = [](TFtpServer*, TFtpCtrlSocket* Session, std::string&, bool&) {
        auto Stream = std::make_unique<TMemoryStream>();
        Stream->WriteString("skip:generated");
        // "skip:" is 5 characters long, so only "generated" is sent.
        Stream->Seek(5, soBeginning);
        Session->DataChannel.UseStream(std::move(Stream), TStreamOwner::Host);
    };
    bool StreamStillThere = false;
    Server->OnRetrSessionClosed = [&](TFtpServer*, TFtpCtrlSocket* Session, TWSocket*,
                                      std::uint16_t) {
        // The engine must leave a host stream in place until this hook has run; the host then lets
        // go of it itself.
        StreamStillThere = Session->DataChannel.XferStream() != nullptr;
        Session->DataChannel.ReleaseStream();
    };
    TTestClient Client;
    Login(Client);
    // No such file exists, so a stream supplied during validation must spare the engine from
    // opening one.
    EXPECT_EQ(Download(Client, TDataMode::Active, "RETR not-on-disk"), "generated");
    EXPECT_TRUE(StreamStillThere);
}

TEST_F(Downloads, AStreamTheHostLeavesBehindIsDroppedAndNeverSentAgain) {
    WriteFile("home/a.txt", "from the disk");
    bool Supply = true;
    Server->OnRetrSessionConnected = [&](TFtpServer*, TFtpCtrlSocket* Session, TWSocket*,
                                         std::uint16_t) {
        if (!Supply) return;
        auto Stream = std::make_unique<TMemoryStream>();
        Stream->WriteString("from the host");
        Stream->Seek(0, soBeginning);
        // The stream takes the place of a.txt, and no close hook releases it, so the engine has to
        // drop it when the transfer ends.
        Session->DataChannel.UseStream(std::move(Stream), TStreamOwner::Host);
    };
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR a.txt"), "from the host");
    EXPECT_EQ(OnlySession()->DataChannel.XferStream(), nullptr);
    // With the hook now idle, a stream kept from the first transfer would show up as "from the
    // host" again.
    Supply = false;
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR a.txt"), "from the disk");
}

TEST_F(Downloads, AFailedActiveConnectIsNotReportedAsSuccess) {
    WriteFile("home/a.txt", "a");
    TTestClient Client;
    Login(Client);
    std::uint16_t DeadPort;
    {
        // The listener lives only inside this block. Once it is gone its port is known but nobody
        // listens there, so the server's connect is refused.
        TTestListener Gone;
        DeadPort = Gone.Port();
    }
    EXPECT_EQ(Client.Command(PortCommandFor(DeadPort)), "200 Port command successful.");
    // The 150 goes out before the result of the connect is known, so the failure has to follow as
    // a second reply.
    EXPECT_EQ(Client.Command("RETR a.txt"), "150 Opening data connection for a.txt.");
    // The number for a refused connection differs between systems, so it is asked from TTransport
    // instead of being written out.
    EXPECT_EQ(Client.ReadLine(),
              "426 Connection closed; transfer aborted. Error #" +
                  std::to_string(TTransport::SystemErrorNumber(ECONNREFUSED)));
}

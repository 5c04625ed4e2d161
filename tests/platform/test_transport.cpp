// The transport on its own: how its calls end, over a loopback connection, and the addresses.
#include "platform/transport.h"
#include "tests/platform/file_handles.h"
#include "tests/platform/loopback.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Readiness reports of the server's end are counted.
struct CountedLoopback : Loopback {
    // The base is built before the counter is initialised, so the handler must not run during its
    // constructor. It does not: the base adopts the server's handle last and asks for no
    // readiness.
    CountedLoopback() : Loopback([this] { ++Readable; }) {}
    // Until readiness reports something to read (a peek would take a pending error).
    bool WaitReadable() {
        // Compared with the count so far and not with zero, since earlier waits have already
        // raised it.
        const int Before = Readable;
        Server->WantRead(true);
        const bool Reported = WaitUntil([&] { return Readable > Before; });
        // Interest ends with the wait, so bytes a test leaves in the socket are not reported again
        // and again while later calls pump events.
        Server->WantRead(false);
        return Reported;
    }
    int Readable = 0;
};

} // namespace

TEST(Transport, AShortReadSaysTheSocketIsEmptySoTheLoopDoesNotAskAgainForNothing) {
    CountedLoopback Pair;
    ASSERT_TRUE(Pair.Client.Send("hello"));
    ASSERT_TRUE(Pair.WaitReadable());
    char Buffer[100];
    // Five bytes in a buffer of 100 is a short read, so one result carries both the count and
    // WaitRead. The next call confirms it with a count of 0.
    EXPECT_EQ(Pair.Server->Receive(Buffer, sizeof Buffer), (TIoResult{5, TIoStatus::WaitRead}));
    EXPECT_EQ(Pair.Server->Receive(Buffer, sizeof Buffer), (TIoResult{0, TIoStatus::WaitRead}));

    ASSERT_TRUE(Pair.Client.Send("0123456789"));
    ASSERT_TRUE(Pair.WaitReadable());
    // Four bytes fill the buffer of four, which leaves open whether more is waiting, so the status
    // is Done. The remaining six then come as a short read.
    EXPECT_EQ(Pair.Server->Receive(Buffer, 4), (TIoResult{4, TIoStatus::Done})) << "more is there";
    EXPECT_EQ(Pair.Server->Receive(Buffer, sizeof Buffer), (TIoResult{6, TIoStatus::WaitRead}));

    Pair.Client.Close();
    ASSERT_TRUE(Pair.WaitReadable());
    // Peek reports the end without using it up, and the Receive after it reports the same.
    EXPECT_EQ(Pair.Server->Peek(), (TIoResult{0, TIoStatus::End}));
    EXPECT_EQ(Pair.Server->Receive(Buffer, sizeof Buffer), (TIoResult{0, TIoStatus::End}));
}

TEST(Transport, AResetFailsWithItsCodeAndAFullSocketWaitsForWritability) {
    CountedLoopback Pair;
    Pair.Server->SetBufferSizes(4096, 0);
    const std::string Block(64 * 1024, 'x');
    TIoResult Sent;
    // The client reads nothing, so the sends fill the buffers between the two ends until the
    // socket takes no more. How much fits depends on the system, so only the final status is
    // checked.
    while (Sent.Status == TIoStatus::Done)
        Sent = Pair.Server->Send(Block.data(), Block.size());
    EXPECT_EQ(Sent.Status, TIoStatus::WaitWrite);
    EXPECT_FALSE(Pair.Server->WritableWithin(0));

    // Skipped only from here on, after the full socket has been checked under Wine as well.
    if (UnderWine()) GTEST_SKIP() << "Wine's recv reports a reset by the peer as the end";
    Pair.Client.Reset();
    ASSERT_TRUE(Pair.WaitReadable());
    char Buffer[100];
    EXPECT_EQ(Pair.Server->Receive(Buffer, sizeof Buffer),
              (TIoResult{0, TIoStatus::Failed, ECONNRESET}));
}

#ifdef _WIN32

// TransmitFile blocks without overlapped I/O and serves two transfers at a time on the desktop
// editions: the Winsock transport moves no file bytes, and its callers read and write them.
TEST(Transport, WinsockRefusesFilesAndLeavesTheBytesToTheCaller) {
    QTemporaryFile File;
    ASSERT_TRUE(File.open());
    ASSERT_EQ(File.write("0123456789"), 10);
    ASSERT_TRUE(File.flush());
    const TFileHandle Handle = OpenFileHandle(File.fileName(), true);
    ASSERT_NE(Handle, NoFileHandle);
    CountedLoopback Pair;
    EXPECT_FALSE(Pair.Server->SendsFiles());
    EXPECT_FALSE(Pair.Server->ReceivesIntoFiles());
    EXPECT_EQ(Pair.Server->SendFile(Handle, 5), (TIoResult{0, TIoStatus::Refused}));
    EXPECT_EQ(Pair.Client.Drain(20), "");

    ASSERT_TRUE(Pair.Client.Send("abc"));
    ASSERT_TRUE(Pair.WaitReadable());
    // A value the call cannot produce here, so the check for 0 below proves that a refusal sets
    // Stored too.
    std::size_t Stored = 99;
    EXPECT_EQ(Pair.Server->ReceiveIntoFile(Handle, 1024, Stored),
              (TIoResult{0, TIoStatus::Refused}));
    EXPECT_EQ(Stored, 0u);
    char Buffer[16];
    EXPECT_EQ(Pair.Server->Receive(Buffer, sizeof Buffer), (TIoResult{3, TIoStatus::WaitRead}))
        << "the bytes wait for a receive";
    CloseFileHandle(Handle);
}

#else

TEST(Transport, SendFileRefusesWhatItCannotSendAndLeavesItToTheCaller) {
    QTemporaryFile File;
    ASSERT_TRUE(File.open());
    ASSERT_EQ(File.write("0123456789"), 10);
    ASSERT_TRUE(File.flush());
    // Starting at offset 2, a send of five bytes must deliver "23456" and leave the offset at 2 +
    // 5 = 7.
    const int Handle = ::open(File.fileName().toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ::lseek(Handle, 2, SEEK_SET);
    // A second open, not a dup, gives this descriptor its own offset, so moving it to the end
    // leaves the first one at 2.
    const int AtEnd = ::open(File.fileName().toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ::lseek(AtEnd, 0, SEEK_END);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    // The pipe has as many bytes as the send asks for, so it is refused for being a pipe and not
    // for being empty.
    ASSERT_EQ(::write(Pipe[1], "abc", 3), 3);

    CountedLoopback Pair;
    EXPECT_TRUE(Pair.Server->SendsFiles());
    const std::pair<const char*, int> Refused[] = {{"a file at its end", AtEnd},
                                                   {"a pipe", Pipe[0]}};
    for (const auto& [What, From] : Refused)
        EXPECT_EQ(Pair.Server->SendFile(From, 3), (TIoResult{0, TIoStatus::Refused})) << What;
    EXPECT_EQ(Pair.Server->SendFile(Handle, 5), (TIoResult{5, TIoStatus::Done}));
    EXPECT_EQ(::lseek(Handle, 0, SEEK_CUR), 7) << "the file's offset moves with what went";
    // Exactly these five bytes arrive, which also shows that the refused calls sent nothing.
    EXPECT_EQ(Pair.Client.Drain(50), "23456");
    for (const int H : {Handle, AtEnd, Pipe[0], Pipe[1]})
        ::close(H);
}

TEST(Transport, ReceiveIntoFileSaysHowMuchTheFileTookAndDropsTheRest) {
    QTemporaryFile File;
    ASSERT_TRUE(File.open());
    const QByteArray Name = File.fileName().toUtf8();
    // Two openings of the same file: one takes the bytes, the other makes every write fail.
    const int Writable = ::open(Name.constData(), O_WRONLY | O_CLOEXEC);
    const int ReadOnly = ::open(Name.constData(), O_RDONLY | O_CLOEXEC);
    CountedLoopback Pair;
    // Each case waits for its bytes: a later case's must not come with them.
    const struct {
        const char* Bytes;
        int Into;
        std::size_t Stored;
    } Cases[] = {{"head:", Writable, 5}, {"lost", ReadOnly, 0}, {"tail", Writable, 4}};
    for (const auto& Case : Cases) {
        ASSERT_TRUE(Pair.Client.Send(Case.Bytes));
        ASSERT_TRUE(Pair.WaitReadable());
        std::size_t Stored = 99;
        // Each case brings far fewer than the 1024 bytes allowed, so the socket is known to be
        // empty and the status is WaitRead, even when the file refused them.
        EXPECT_EQ(Pair.Server->ReceiveIntoFile(Case.Into, 1024, Stored),
                  (TIoResult{std::strlen(Case.Bytes), TIoStatus::WaitRead}))
            << Case.Bytes;
        EXPECT_EQ(Stored, Case.Stored) << Case.Bytes;
    }
    // Opened anew by name, so the check reads what is in the file and not the state of the
    // temporary file object.
    QFile Check(File.fileName());
    ASSERT_TRUE(Check.open(QIODevice::ReadOnly));
    EXPECT_EQ(Check.readAll().toStdString(), "head:tail");
    for (const int H : {Writable, ReadOnly})
        ::close(H);
}

#endif

TEST(Transport, PrivateNetworkAddresses) {
    const std::pair<const char*, bool> Cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.178.20", true},
        {"192.169.0.1", false},
        {"169.254.1.1", true},
        {"100.64.0.1", true},
        {"100.128.0.1", false},
        {"8.8.8.8", false},
        {"203.0.113.9", false},
        {"::1", true},
        {"fe80::1", true},
        {"fd12:3456::1", true},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.2", true},
        {"::ffff:8.8.8.8", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& [Address, Private] : Cases)
        EXPECT_EQ(TTransport::IsPrivateNetworkAddress(Address), Private) << Address;
}

TEST(Transport, PortNumbers) {
    EXPECT_EQ(TTransport::ResolvePort("2121"), 2121);
    // 0 is a valid result, the port to listen on when the system is to choose one, so failure has
    // to be -1.
    EXPECT_EQ(TTransport::ResolvePort("0"), 0);
    // One above the largest port: it must fail, not wrap round to 0 in 16 bits.
    EXPECT_EQ(TTransport::ResolvePort("65536"), -1);
    EXPECT_EQ(TTransport::ResolvePort("ftp"), -1) << "service names are the engine's";
    EXPECT_EQ(TTransport::ResolvePort(""), -1);
}

// What a user reads names an error by the number the system's documentation gives it.
TEST(Transport, ErrorNumbersAreTheSystemsOwn) {
#ifdef _WIN32
    // On Windows the errno constants differ from Winsock's numbers, so ECONNRESET has to be
    // translated to 10054. A code without a Winsock counterpart passes through unchanged.
    const std::pair<int, int> Cases[] = {
        {ECONNRESET, 10054},   {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},
        {EHOSTUNREACH, 10065}, {EPROTO, EPROTO}, // none of Winsock's: as it is
    };
#else
    // Here errno is already the system's own number, so each code comes back as it went in.
    const std::pair<int, int> Cases[] = {{ECONNRESET, ECONNRESET}, {EPROTO, EPROTO}};
#endif
    for (const auto& [Code, Number] : Cases)
        EXPECT_EQ(TTransport::SystemErrorNumber(Code), Number) << Code;
}

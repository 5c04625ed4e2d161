// The socket layer: listening, accepting, connecting, sending and closing on loopback, and
// files sent and received by the transfer pool's workers.
#include "platform/wsocket.h"
#include "platform/tls.h"
#include "platform/transfer_pool.h"
#include "tests/platform/file_handles.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <memory>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// One certificate for the protected connections of these tests.
TTlsContext& TestTls() {
    // The folder is declared before the context, so at exit the context is destroyed first and the
    // folder with its files goes last. Both are made at the first call and shared by later
    // callers.
    static QTemporaryDir Folder;
    static const std::unique_ptr<TTlsContext> Context = [] {
        const std::string Certificate = Folder.filePath("cert.pem").toStdString();
        const std::string Key = Folder.filePath("key.pem").toStdString();
        TTlsContext::CreateSelfSigned(Certificate, Key, {"127.0.0.1"});
        return std::make_unique<TTlsContext>(Certificate, Key);
    }();
    return *Context;
}

// Bytes that differ from one offset to the next.
std::string Pattern(std::size_t Size, unsigned Step) {
    std::string Bytes(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        Bytes[I] = static_cast<char>(I * Step >> 5);
    return Bytes;
}

// A listening TWSocket that adopts the first connection into Accepted.
struct Listener {
    Listener() {
        Socket.SetAddr("127.0.0.1");
        // Port 0 lets the system pick a free port, which Port() reads back once Listen has bound
        // the socket.
        Socket.SetPort("0");
        Socket.OnSessionAvailable = [this](TCustomWSocket* Sender, std::uint16_t) {
            // A later connection replaces the socket held here and destroys the old one, while
            // Received and Closes keep growing across connections. The handlers capture this, so a
            // Listener has to stay at its address.
            Accepted = std::make_unique<TWSocket>();
            Accepted->OnDataAvailable = [this](TCustomWSocket* S, std::uint16_t) {
                char Buffer[4096];
                // Takes at most 4096 bytes for each event; longer input arrives over several
                // events. A result of zero or less adds nothing.
                const int Got = S->Receive(Buffer, sizeof Buffer);
                if (Got > 0) Received.append(Buffer, static_cast<std::size_t>(Got));
            };
            Accepted->OnSessionClosed = [this](TCustomWSocket*, std::uint16_t Error) {
                Closes.push_back(Error);
            };
            // The handlers are set before the handle is adopted, so they are in place for the
            // connection's first event.
            Accepted->SetHSocket(Sender->Accept());
        };
        Socket.Listen();
    }
    std::uint16_t Port() { return Socket.GetSockName().Port; }
    // Members are destroyed in reverse order, so Closes and Received are gone before Accepted is.
    // That works because destroying a connected socket fires no OnSessionClosed, which a test
    // below checks.
    TWSocket Socket;
    std::unique_ptr<TWSocket> Accepted;
    std::string Received;
    std::vector<std::uint16_t> Closes;
};

} // namespace

TEST(WSocket, ListenReportsBoundThenListeningAndCloseReportsClosed) {
    TWSocket Socket;
    std::vector<std::pair<TSocketState, TSocketState>> Changes;
    Socket.OnChangeState = [&](TCustomWSocket*, TSocketState From, TSocketState To) {
        Changes.emplace_back(From, To);
    };
    Socket.SetAddr("127.0.0.1");
    Socket.SetPort("0");
    Socket.Listen();
    EXPECT_EQ(Socket.State(), wsListening);
    try {
        // The setter itself throws while the socket is not closed, so the listening port stays as
        // it was.
        Socket.SetPort("21");
        ADD_FAILURE() << "port changed while listening";
    } catch (const ESocketException& E) {
        EXPECT_EQ(E.Message(), "Cannot change Port if not closed");
    }
    Socket.Close();
    // The second Close must add no change: the list below ends with a single step from listening
    // to closed.
    Socket.Close();
    EXPECT_EQ(Changes, (std::vector<std::pair<TSocketState, TSocketState>>{
                           {wsClosed, wsBound}, {wsBound, wsListening}, {wsListening, wsClosed}}));
}

TEST(WSocket, ListenOnATakenPortRaisesWithTheSystemText) {
    Listener First;
    TWSocket Second;
    Second.SetAddr("127.0.0.1");
    Second.SetPort(std::to_string(First.Port()));
    try {
        Second.Listen();
        ADD_FAILURE() << "no exception";
    } catch (const ESocketException& E) {
#ifdef _WIN32
        // Winsock's own number, with the system's text for it.
        EXPECT_EQ(E.Message().rfind("Error 10048 in function bind\r\n", 0), 0u) << E.Message();
#else
        // 98 is Linux's number for EADDRINUSE.
        EXPECT_EQ(E.Message(), "Error 98 in function bind\r\nAddress already in use");
#endif
        // Code is compared with the errno constant on both platforms, even where the message text
        // carries Winsock's number.
        EXPECT_EQ(E.Code(), EADDRINUSE);
        EXPECT_TRUE(E.AddressInUse());
    }
    EXPECT_EQ(Second.State(), wsClosed);
}

TEST(WSocket, DataSentArrivesThroughTheLoopEvenWhenTheSendDrainedAtOnce) {
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    int Sent = 0;
    Server.Accepted->OnDataSent = [&](TCustomWSocket*, std::uint16_t) { ++Sent; };
    EXPECT_EQ(Server.Accepted->SendStr("hello\r\n"), 7);
    // The seven bytes have already left by now, as AllSent shows, yet the event waits for the loop
    // to run.
    EXPECT_EQ(Sent, 0) << "never from inside the send call";
    EXPECT_TRUE(Server.Accepted->AllSent());
    ASSERT_TRUE(WaitUntil([&] { return Sent == 1; }));
    EXPECT_EQ(Client.ReadLine(), "hello");
}

TEST(WSocket, AQueueThatBacksUpDrainsOnWriteReadinessInOrder) {
    Listener Server;
    TTestClient Client;
    // The small size passed here helps the server's output back up, since the client does not read
    // until the Drain calls below.
    ASSERT_TRUE(Client.Connect(Server.Port(), 5000, 4096));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    int Sent = 0;
    Server.Accepted->OnDataSent = [&](TCustomWSocket*, std::uint16_t) { ++Sent; };
    std::string Expected;
    for (int I = 0; I < 2000; ++I) {
        // The leading number makes each block distinct, so a swapped or missing block shows up.
        // The 2000 blocks add up to 8,008,890 bytes.
        const std::string Block = std::to_string(I) + std::string(4000, 'b') + "\n";
        Server.Accepted->SendStr(Block);
        Expected += Block;
    }
    EXPECT_FALSE(Server.Accepted->AllSent());
    std::string Got;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Client and server share this thread: Drain takes what has arrived, and WaitUntil
            // runs the loop between tries so that the server can write more.
            Got += Client.Drain(5);
            return Got.size() >= Expected.size();
        },
        20000));
    EXPECT_EQ(Got.size(), Expected.size());
    // EXPECT_TRUE on the comparison keeps gtest from printing both strings of some eight million
    // bytes when they differ.
    EXPECT_TRUE(Got == Expected);
    // The count is a lower bound because the queue may run empty more than once on the way.
    EXPECT_TRUE(WaitUntil([&] { return Sent >= 1; }));
}

#ifndef _WIN32
// The system itself sends and receives files on Linux alone (sendfile, splice).

TEST(WSocket, SendFileGoesFromTheFileOffsetAndKeepsLaterBytesBehindIt) {
    std::string Content(3 * 1024 * 1024, '\0');
    for (std::size_t I = 0; I < Content.size(); ++I)
        Content[I] = static_cast<char>(I * 131 >> 5);
    QTemporaryFile File;
    ASSERT_TRUE(File.open());
    ASSERT_EQ(File.write(Content.data(), static_cast<qint64>(Content.size())),
              static_cast<qint64>(Content.size()));
    // Without the flush, bytes could still sit in Qt's buffer, where the descriptor opened below
    // would not see them.
    ASSERT_TRUE(File.flush());
    // A separate open gives this descriptor its own offset, independent of the one QTemporaryFile
    // uses.
    const int Handle = ::open(File.fileName().toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Handle, 0);
    ::lseek(Handle, 100, SEEK_SET);

    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port(), 5000, 4096));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    const int Small = 4096;
    // The send buffer is shrunk before the first send, so that 2 MiB cannot fit and the rest of
    // the file part has to wait for write readiness.
    setsockopt(Server.Accepted->HSocket(), SOL_SOCKET, SO_SNDBUF, &Small, sizeof Small);
    int Sent = 0;
    Server.Accepted->OnDataSent = [&](TCustomWSocket*, std::uint16_t) { ++Sent; };
    const int Len = 2 * 1024 * 1024;
    // The full length is returned although part of it is still pending; the caller counts those
    // bytes as accepted.
    EXPECT_EQ(Server.Accepted->SendFile(Handle, Len), Len);
    EXPECT_FALSE(Server.Accepted->AllSent()) << "small buffers back the file part up";
    EXPECT_EQ(Server.Accepted->SendFile(Handle, 10), 0) << "nothing is queued behind a file part";
    // Unlike a second file part, a string is accepted behind a pending one and goes out after it.
    EXPECT_EQ(Server.Accepted->SendStr("tail"), 4);
    const std::string Expected = Content.substr(100, Len) + "tail";
    std::string Got;
    EXPECT_TRUE(WaitUntil(
        [&] {
            Got += Client.Drain(5);
            return Got.size() >= Expected.size();
        },
        20000));
    EXPECT_TRUE(Got == Expected);
    // One event covers both the file part and the tail queued behind it. The pump that follows
    // gives a surplus event time to show up.
    ASSERT_TRUE(WaitUntil([&] { return Sent == 1; }));
    PumpEvents(20);
    EXPECT_EQ(Sent, 1) << "one data-sent for the whole backed-up part";
    // The send moves the descriptor's own offset by the length sent, to 2,097,252, so the next
    // SendFile carries on there without a seek.
    EXPECT_EQ(::lseek(Handle, 0, SEEK_CUR), 100 + Len);

    // A part that drains at once still reports through the loop, never from inside the call.
    EXPECT_EQ(Server.Accepted->SendFile(Handle, 1000), 1000);
    EXPECT_EQ(Sent, 1);
    ASSERT_TRUE(WaitUntil([&] { return Sent == 2; }));
    EXPECT_TRUE(Client.Drain(50) == Content.substr(100 + Len, 1000));
    ::close(Handle);
}

TEST(WSocket, ReceiveIntoFileWritesAtTheFileOffsetAndReportsAFileThatRefuses) {
    QTemporaryFile File;
    ASSERT_TRUE(File.open());
    ASSERT_EQ(File.write("head:"), 5);
    ASSERT_TRUE(File.flush());
    const QByteArray Name = File.fileName().toUtf8();
    const int Handle = ::open(Name.constData(), O_WRONLY | O_CLOEXEC);
    ::lseek(Handle, 5, SEEK_SET);
    // Writes through a descriptor opened for reading fail, which gives the test a file that
    // refuses while the socket itself stays healthy.
    const int ReadOnly = ::open(Name.constData(), O_RDONLY | O_CLOEXEC);
    int Target = Handle;
    std::vector<bool> Failures;
    std::vector<int> Results;
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    Server.Accepted->OnDataAvailable = [&](TCustomWSocket* S, std::uint16_t) {
        bool Failed = false;
        // Target is captured by reference, so the test can switch files between events. A call
        // takes at most 1 MiB, so the upload of 3 MiB and 7 bytes needs at least four calls.
        Results.push_back(S->ReceiveIntoFile(Target, 1024 * 1024, Failed));
        Failures.push_back(Failed);
    };
    std::string Sent(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t I = 0; I < Sent.size(); ++I)
        Sent[I] = static_cast<char>(I * 7 >> 3);
    ASSERT_TRUE(Client.Send(Sent));
    // The file offset serves as the progress mark: it reaches 3,145,740, the five bytes of the
    // head plus the 3,145,735 sent.
    ASSERT_TRUE(WaitUntil(
        [&] { return ::lseek(Handle, 0, SEEK_CUR) == 5 + static_cast<off_t>(Sent.size()); },
        20000));
    QFile Check(File.fileName());
    ASSERT_TRUE(Check.open(QIODevice::ReadOnly));
    EXPECT_TRUE(Check.readAll().toStdString() == "head:" + Sent);
    EXPECT_EQ(std::count(Failures.begin(), Failures.end(), true), 0);

    // A file that takes nothing: the bytes are dropped and the call says so.
    Target = ReadOnly;
    // Cleared before each send, so that front() below belongs to the first call for the new bytes.
    Failures.clear();
    ASSERT_TRUE(Client.Send("lost"));
    ASSERT_TRUE(WaitUntil([&] { return !Failures.empty(); }));
    EXPECT_TRUE(Failures.front());
    // Going back to the first descriptor shows that the failed write did not close the connection,
    // and that "tail" lands directly behind the upload.
    Target = Handle;
    Failures.clear();
    ASSERT_TRUE(Client.Send("tail"));
    ASSERT_TRUE(WaitUntil([&] { return !Failures.empty(); }));
    EXPECT_FALSE(Failures.front());
    Check.seek(0);
    EXPECT_TRUE(Check.readAll().toStdString() == "head:" + Sent + "tail") << "nothing of lost";

    Results.clear();
    Client.Close();
    ASSERT_TRUE(WaitUntil([&] { return !Server.Closes.empty(); }));
    // A result of 0 from ReceiveIntoFile stands for the end of the peer's stream, as with recv,
    // and is not a file failure.
    EXPECT_NE(std::find(Results.begin(), Results.end(), 0), Results.end()) << "the peer's close";
    for (const int H : {Handle, ReadOnly})
        ::close(H);
}

TEST(WSocket, SendFileLeavesToTheCallerWhatItCannotSend) {
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    int Sent = 0;
    Server.Accepted->OnDataSent = [&](TCustomWSocket*, std::uint16_t) { ++Sent; };
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    // The pipe holds three bytes, so the 0 below comes from the kind of handle and not from a lack
    // of data.
    ASSERT_EQ(::write(Pipe[1], "abc", 3), 3);
    QTemporaryFile Empty;
    ASSERT_TRUE(Empty.open());
    const int AtEnd = ::open(Empty.fileName().toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    const std::pair<const char*, int> Cases[] = {{"a file at its end", AtEnd}, {"a pipe", Pipe[0]}};
    for (const auto& [What, Handle] : Cases) {
        // A result of 0 means nothing was taken and the connection is still usable, so the caller
        // can send the data another way. A socket that is not connected gives -1 instead, as
        // checked below.
        EXPECT_EQ(Server.Accepted->SendFile(Handle, 3), 0) << What;
        EXPECT_TRUE(Server.Accepted->AllSent()) << What;
        EXPECT_EQ(Server.Accepted->State(), wsConnected) << What;
    }
    // Data-sent comes through the loop, so the loop has to run before the count of zero means
    // anything.
    PumpEvents(20);
    EXPECT_EQ(Sent, 0);
    EXPECT_EQ(Client.Drain(20), "");
    TWSocket Closed;
    EXPECT_EQ(Closed.SendFile(AtEnd, 3), -1);
    for (const int Handle : {Pipe[0], Pipe[1], AtEnd})
        ::close(Handle);
}

#endif

TEST(WSocket, AWorkerSendsAFileFromItsOffsetInClearAndUnderTls) {
    const std::string Content = Pattern(3 * 1024 * 1024, 131);
    QTemporaryFile File;
    ASSERT_TRUE(File.open());
    ASSERT_EQ(File.write(Content.data(), static_cast<qint64>(Content.size())),
              static_cast<qint64>(Content.size()));
    ASSERT_TRUE(File.flush());
    const auto Pool = std::make_shared<TTransferPool>(2);
    for (const bool Tls : {false, true}) {
        SCOPED_TRACE(Tls ? "under TLS" : "in clear");
        // Opened anew in each round, because a send leaves the offset behind the last byte it
        // took.
        const TFileHandle Handle = OpenFileHandle(File.fileName(), false);
        ASSERT_NE(Handle, NoFileHandle);
        SeekFileHandle(Handle, 100);
        Listener Server;
        TTestClient Client;
        ASSERT_TRUE(Client.Connect(Server.Port()));
        ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
        TWSocket& Socket = *Server.Accepted;
        // The pool is set before the transfer starts, and both rounds share the same two workers.
        Socket.SetTransferPool(Pool);
        if (Tls) {
            Socket.StartTls(TestTls(), false);
            ASSERT_TRUE(Client.StartTls());
            // The client's handshake can finish before the server's side has, so the server's
            // state is waited for on its own.
            ASSERT_TRUE(WaitUntil([&] { return Socket.TlsOpen(); }));
        }
        int Sent = 0;
        Socket.OnDataSent = [&](TCustomWSocket*, std::uint16_t) { ++Sent; };
        const int Len = 2 * 1024 * 1024;
        EXPECT_EQ(Socket.SendFile(Handle, Len), Len);
        std::string Got;
        EXPECT_TRUE(WaitUntil(
            [&] {
                Got += Client.Drain(5);
                return Got.size() >= static_cast<std::size_t>(Len);
            },
            20000));
        EXPECT_TRUE(Got == Content.substr(100, Len));
        ASSERT_TRUE(WaitUntil([&] { return Sent == 1; }));
        // Read after data-sent has arrived, when the worker is done with the file: 100 + 2,097,152
        // = 2,097,252.
        EXPECT_EQ(OffsetOfFileHandle(Handle), 100 + Len);
        CloseFileHandle(Handle);
    }
}

TEST(WSocket, AWorkerDecryptsAProtectedUploadIntoItsFileAtItsOffset) {
    QTemporaryFile File;
    ASSERT_TRUE(File.open());
    ASSERT_EQ(File.write("head:"), 5);
    ASSERT_TRUE(File.flush());
    const TFileHandle Handle = OpenFileHandle(File.fileName(), true);
    ASSERT_NE(Handle, NoFileHandle);
    SeekFileHandle(Handle, 5);
    const auto Pool = std::make_shared<TTransferPool>(2);
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    TWSocket& Socket = *Server.Accepted;
    Socket.SetTransferPool(Pool);
    Socket.StartTls(TestTls(), false);
    ASSERT_TRUE(Client.StartTls());
    ASSERT_TRUE(WaitUntil([&] { return Socket.TlsOpen(); }));
    EXPECT_TRUE(Socket.CanReceiveIntoFile());
    bool FileFailed = false;
    Socket.OnDataAvailable = [&](TCustomWSocket* S, std::uint16_t) {
        bool Failed = false;
        S->ReceiveIntoFile(Handle, 1024 * 1024, Failed);
        // Failures accumulate, so a later successful call cannot hide an earlier one.
        FileFailed = FileFailed || Failed;
    };
    const std::string Sent = Pattern(3 * 1024 * 1024 + 7, 7 * 4);
    ASSERT_TRUE(Client.Send(Sent));
    Client.ShutdownSend();
    // The end of the client's stream is the signal that the upload is over. By the time the close
    // is reported, the whole file must have been written, which the checks below rely on.
    ASSERT_TRUE(WaitUntil([&] { return !Server.Closes.empty(); }, 20000));
    EXPECT_EQ(Server.Closes, std::vector<std::uint16_t>{0});
    EXPECT_FALSE(FileFailed);
    // Counts the decrypted bytes that reached the file, 3,145,735, without the overhead of the TLS
    // records.
    EXPECT_EQ(Socket.BytesIntoFiles(), static_cast<std::int64_t>(Sent.size()));
    EXPECT_EQ(OffsetOfFileHandle(Handle), static_cast<std::int64_t>(5 + Sent.size()));
    CloseFileHandle(Handle);
    QFile Check(File.fileName());
    ASSERT_TRUE(Check.open(QIODevice::ReadOnly));
    EXPECT_TRUE(Check.readAll().toStdString() == "head:" + Sent);
}


TEST(WSocket, APeerCloseDeliversTheRestFirstThenClosesOnce) {
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(Client.Send("last words"));
    // The client closes without waiting for the accept, so data and close may both be waiting when
    // the server adopts the connection.
    Client.Close();
    ASSERT_TRUE(WaitUntil([&] { return !Server.Closes.empty(); }));
    EXPECT_EQ(Server.Received, "last words");
    EXPECT_EQ(Server.Closes, std::vector<std::uint16_t>{0});
    EXPECT_EQ(Server.Accepted->State(), wsClosed);
    PumpEvents(20);
    EXPECT_EQ(Server.Closes.size(), 1u);
}

TEST(WSocket, AResetCarriesItsErrorCode) {
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    if (UnderWine()) GTEST_SKIP() << "Wine's recv reports a reset by the peer as the end";
    Client.Reset();
    ASSERT_TRUE(WaitUntil([&] { return !Server.Closes.empty(); }));
    EXPECT_EQ(Server.Closes, std::vector<std::uint16_t>{ECONNRESET});
}

TEST(WSocket, CloseFiresSessionClosedOnceBeforeReturningButNotWhenDestroyed) {
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    Server.Accepted->Close();
    // Checked without running the loop in between, which proves that Close calls the handler
    // itself.
    EXPECT_EQ(Server.Closes, std::vector<std::uint16_t>{0});
    Server.Accepted->Close();
    EXPECT_EQ(Server.Closes.size(), 1u);
    EXPECT_TRUE(Client.WaitClosed());

    TTestClient Second;
    ASSERT_TRUE(Second.Connect(Server.Port()));
    // Accepted still holds the closed first socket here, so a test for null would pass at once;
    // the connected state marks the new one.
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted->State() == wsConnected; }));
    Server.Accepted.reset();
    EXPECT_EQ(Server.Closes.size(), 1u);
    EXPECT_TRUE(Second.WaitClosed());
}

TEST(WSocket, AHandlerExceptionAbortsTheSocket) {
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    Server.Accepted->OnDataAvailable = [](TCustomWSocket*, std::uint16_t) {
        throw Exception("handler failed");
    };
    ASSERT_TRUE(Client.Send("x"));
    // The exception does not leave the event loop; the socket layer catches it and closes the
    // connection, which reaches OnSessionClosed.
    ASSERT_TRUE(WaitUntil([&] { return !Server.Closes.empty(); }));
    EXPECT_EQ(Server.Accepted->State(), wsClosed);
    EXPECT_TRUE(Client.WaitClosed());
}

TEST(WSocket, ConnectReportsTheOutcomeLaterAndClosesAfterAFailure) {
    Listener Server;
    TWSocket Socket;
    std::vector<std::string> Events;
    Socket.OnSessionConnected = [&](TCustomWSocket*, std::uint16_t Error) {
        Events.push_back("connected " + std::to_string(Error));
    };
    Socket.OnSessionClosed = [&](TCustomWSocket*, std::uint16_t Error) {
        Events.push_back("closed " + std::to_string(Error));
    };
    Socket.SetAddr("127.0.0.1");
    Socket.SetPort(std::to_string(Server.Port()));
    Socket.LingerOnOff = wsLingerOff;
    Socket.Connect();
    EXPECT_TRUE(Events.empty());
    ASSERT_TRUE(WaitUntil([&] { return !Events.empty(); }));
    EXPECT_EQ(Events, std::vector<std::string>{"connected 0"});
    EXPECT_EQ(Socket.State(), wsConnected);
    EXPECT_EQ(Socket.GetPeerAddr(), "127.0.0.1");
    try {
        Socket.Connect();
        ADD_FAILURE() << "connected twice";
    } catch (const ESocketException& E) {
        EXPECT_EQ(E.Message(), "Connect: Socket already in use");
    }
    Socket.Close();
    // Drops the "closed 0" of the Close above, so that the second attempt starts from an empty
    // list.
    Events.clear();

    // Nobody listens on the closed listener's port any more.
    const std::uint16_t DeadPort = Server.Port();
    Server.Socket.Close();
    Socket.SetPort(std::to_string(DeadPort));
    Socket.Connect();
    ASSERT_TRUE(WaitUntil([&] { return Events.size() == 2; }));
    // The failure's code comes with the connected event, and the close that follows carries 0.
    EXPECT_EQ(Events,
              (std::vector<std::string>{"connected " + std::to_string(ECONNREFUSED), "closed 0"}));
    EXPECT_EQ(Socket.State(), wsClosed);
}

TEST(WSocket, ConnectRefusesAtOnceWithoutPortOrAddress) {
    TWSocket Socket;
    // With both missing, the port is reported first. The second case has a port given by service
    // name, so the check moves on to the address.
    const std::pair<std::string, std::string> Cases[] = {
        {"", "Connect: No Port Specified"}, {"ftp-data", "Connect: No IP Address Specified"}};
    for (const auto& [Port, Message] : Cases) {
        Socket.SetAddr("");
        Socket.SetPort(Port);
        try {
            Socket.Connect();
            ADD_FAILURE() << "no exception for " << Message;
        } catch (const ESocketException& E) {
            EXPECT_EQ(E.Message(), Message);
        }
    }
}

TEST(WSocket, ShutdownAndPausedReading) {
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    Server.Accepted->PauseReceiving();
    ASSERT_TRUE(Client.Send("early"));
    // The loop runs for a while so that a socket still reading would have picked the bytes up;
    // they wait in the system until reading resumes.
    PumpEvents(50);
    EXPECT_EQ(Server.Received, "") << "paused sockets do not read";
    Server.Accepted->ResumeReceiving();
    ASSERT_TRUE(WaitUntil([&] { return Server.Received == "early"; }));
    Server.Accepted->ShutDown(wsShutdownBoth);
    EXPECT_TRUE(Client.WaitClosed());
    Server.Accepted->Close();
    // Shutting down and then closing yields a single session-closed between them.
    EXPECT_EQ(Server.Closes.size(), 1u);
}

TEST(WSocket, APausedSocketStillSeesAPeerCloseWhenNothingWaits) {
    Listener Server;
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(Server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return Server.Accepted != nullptr; }));
    Server.Accepted->PauseReceiving();
    Client.Close();
    // Reading is never resumed here, so the close has to be noticed while the socket is still
    // paused.
    ASSERT_TRUE(WaitUntil([&] { return !Server.Closes.empty(); }));
}

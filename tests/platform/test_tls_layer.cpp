// TLS over a transport on its own, with the test client as its peer: the clear bytes before
// it, the handshake stepped from readiness as the socket steps it, and the one read loop.
#include "platform/tls_layer.h"
#include "tests/platform/loopback.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace {

class TlsLayer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Folder = std::make_unique<QTemporaryDir>();
        TTlsContext::CreateSelfSigned(Path("cert.pem"), Path("key.pem"), {"127.0.0.1"});
        Context = std::make_unique<TTlsContext>(Path("cert.pem"), Path("key.pem"));
    }
    static void TearDownTestSuite() {
        Context.reset();
        Folder.reset();
    }
    static std::string Path(const char* Name) { return Folder->filePath(Name).toStdString(); }

    // A data connection's TLS: no session tickets of its own.
    void StartTls(std::size_t ClearFirst) {
        Tls = std::make_unique<TTlsLayer>(*Context, *Server, false, ClearFirst);
    }
    bool Handshake() {
        Step();
        return Client.StartTls() && WaitUntil([&] { return Tls->Open(); });
    }
    void Step() {
        const TIoResult Next = Tls->Handshake();
        Server->WantRead(Next.Status == TIoStatus::WaitRead);
        Server->WantWrite(Next.Status == TIoStatus::WaitWrite);
    }
    // Runs Send on the client and waits until what its TLS wrote, and Raw bytes more, have
    // reached the server's socket, so that one receive can find all of it.
    bool SendAndWait(const std::function<void()>& Send, std::uint64_t Raw = 0) {
        const auto Before = BIO_number_written(SSL_get_wbio(Client.Ssl()));
        Send();
        const auto Written = BIO_number_written(SSL_get_wbio(Client.Ssl())) - Before + Raw;
        return WaitUntil([&] { return QueuedAtServer() >= Written; });
    }
    // What has reached the server's socket and waits to be read.
    std::uint64_t QueuedAtServer() const {
#ifdef _WIN32
        u_long Queued = 0;
        ioctlsocket(Server->Handle(), FIONREAD, &Queued);
#else
        int Queued = 0;
        ioctl(Server->Handle(), FIONREAD, &Queued);
#endif
        return static_cast<std::uint64_t>(Queued);
    }

    Loopback Pair{[this] { Step(); }, [this] { Step(); }};
    TTransport* const Server = Pair.Server.get();
    TTestClient& Client = Pair.Client;
    std::unique_ptr<TTlsLayer> Tls;
    static std::unique_ptr<QTemporaryDir> Folder;
    static std::unique_ptr<TTlsContext> Context;
};

std::unique_ptr<QTemporaryDir> TlsLayer::Folder;
std::unique_ptr<TTlsContext> TlsLayer::Context;

} // namespace

TEST_F(TlsLayer, TheReplyQueuedBeforeTlsGoesInClearAndNothingElseBeforeTheHandshake) {
    StartTls(8);
    EXPECT_EQ(Tls->State(), TTlsLayer::TState::Clear);
    const std::string Queued = "234 OK\r\nsecret";
    EXPECT_EQ(Tls->Send(Queued.data(), Queued.size()), (TIoResult{8, TIoStatus::Done}));
    EXPECT_EQ(Tls->State(), TTlsLayer::TState::Handshake);
    EXPECT_EQ(Tls->Send(Queued.data() + 8, 6), (TIoResult{0, TIoStatus::WaitWrite}));
    char Buffer[16];
    EXPECT_EQ(Tls->Receive(Buffer, sizeof Buffer), (TIoResult{0, TIoStatus::WaitRead}));
    EXPECT_EQ(Client.ReadLine(), "234 OK");
    EXPECT_EQ(Client.Drain(20), "") << "nothing after the clear bytes before the handshake";

    ASSERT_TRUE(Handshake());
    EXPECT_EQ(Tls->Send(Queued.data() + 8, 6), (TIoResult{6, TIoStatus::Done}));
    EXPECT_EQ(Client.Drain(50), "secret");
}

TEST_F(TlsLayer, OneReceiveTakesRecordAfterRecordAndTheEndComesWithTheLastBytes) {
    StartTls(0);
    ASSERT_TRUE(Handshake());
    std::string Sent;
    ASSERT_TRUE(SendAndWait([&] {
        for (char Letter = 'a'; Letter < 'i'; ++Letter) {
            const std::string Record(1000, Letter);
            EXPECT_TRUE(Client.Send(Record));
            Sent += Record;
        }
        Client.ShutdownSend();
    }));
    std::string Buffer(64 * 1024, '\0');
    EXPECT_EQ(Tls->Receive(Buffer.data(), 100), (TIoResult{100, TIoStatus::Done}));
    EXPECT_EQ(Tls->Receive(Buffer.data() + 100, Buffer.size() - 100),
              (TIoResult{Sent.size() - 100, TIoStatus::End}));
    Buffer.resize(Sent.size());
    EXPECT_TRUE(Buffer == Sent);
    EXPECT_EQ(Tls->Receive(Buffer.data(), Buffer.size()), (TIoResult{0, TIoStatus::End}));
}

TEST_F(TlsLayer, ABrokenRecordFailsAsAProtocolErrorAfterTheBytesBeforeIt) {
    StartTls(0);
    ASSERT_TRUE(Handshake());
    // The second is not written through the client's TLS: its five bytes are no record.
    const char Broken[] = "\x17\x03\x03\x00\x05garbage";
    ASSERT_TRUE(SendAndWait(
        [&] {
            EXPECT_TRUE(Client.Send("whole"));
            EXPECT_EQ(::send(Client.Handle(), Broken, sizeof Broken - 1, 0), 12);
        },
        sizeof Broken - 1));
    char Buffer[100];
    EXPECT_EQ(Tls->Receive(Buffer, sizeof Buffer), (TIoResult{5, TIoStatus::Failed, EPROTO}));
    EXPECT_EQ(std::string(Buffer, 5), "whole");
}

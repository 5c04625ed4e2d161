// What the window shows of sessions and their transfers: the transfer line in the log after each
// download and upload.
#include "tests/app/host_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"
#include "tests/support/transfer_fixture.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QRegularExpression>

namespace {

class SessionsView : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        FtpDir = Temp.filePath("ftp");
        ASSERT_TRUE(QDir().mkpath(FtpDir));
    }

    // The form serving bob, who may do anything in FtpDir.
    std::unique_ptr<TFtpServerForm> ServingBob() {
        TUserTable Table{};
        SetUser(Table, 1, "bob", "secret", DrivePath(""), "a");
        return StartedForm(Table);
    }

    void LogIn(TTestClient& Client, const TFtpServerForm& Form) {
        ASSERT_TRUE(Client.Connect(ListeningPort(Form)));
        ASSERT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
        ASSERT_EQ(Client.Command("USER bob").substr(0, 3), "331");
        ASSERT_EQ(Client.Command("PASS secret").substr(0, 3), "230");
    }

    // Opens Data to the passive port EPSV names.
    void OpenData(TTestClient& Control, TTestClient& Data, int ReceiveBuffer = 0) {
        const std::uint16_t Port = ExtendedPassivePortOf(Control.Command("EPSV"));
        ASSERT_NE(Port, 0);
        ASSERT_TRUE(Data.Connect(Port, 5000, ReceiveBuffer));
    }

    std::string Download(TTestClient& Control, const std::string& Name) {
        TTestClient Data;
        OpenData(Control, Data);
        EXPECT_EQ(Control.Command("RETR " + Name).substr(0, 3), "150");
        const std::string Bytes = Data.ReadAll();
        EXPECT_EQ(Control.ReadLine().substr(0, 3), "226");
        return Bytes;
    }

    void Upload(TTestClient& Control, const std::string& Name, const std::string& Bytes) {
        TTestClient Data;
        OpenData(Control, Data);
        ASSERT_EQ(Control.Command("STOR " + Name).substr(0, 3), "150");
        ASSERT_TRUE(Data.Send(Bytes));
        Data.Close();
        ASSERT_EQ(Control.ReadLine(10000).substr(0, 3), "226");
    }

    // The path a session names a file of FtpDir by: "C:\...\ftp\a.bin".
    std::string DrivePath(const std::string& Name) const {
        QString Path = FtpDir + "/" + QString::fromStdString(Name);
        return "C:" + Path.replace('/', '\\').toStdString();
    }

    QString FtpDir;
};

// Waits until the log has a line matching Expected.
testing::AssertionResult LogGetsLine(const TFtpServerForm& Form, const std::string& Expected) {
    WaitUntil([&] { return LogHasLine(Form, Expected); });
    return LogHasLine(Form, Expected);
}

// The line right after the one matching First.
QString LineAfter(const TFtpServerForm& Form, const std::string& First) {
    const QStringList Lines = LogLines(Form);
    for (qsizetype N = 0; N + 1 < Lines.size(); ++N)
        if (IsLogLine(Lines[N], First)) return Lines[N + 1];
    return "<none>";
}

class TransferLines : public SessionsView, public testing::WithParamInterface<int> {};

} // namespace

// Each transfer reports its own bytes, right after its action line, whichever thread moved
// them: two downloads in one session, then an upload.
TEST_P(TransferLines, EachTransferReportsItsOwnBytes) {
    WriteSettings("[Data]\nTransferThreads=" + std::to_string(GetParam()) + "\n");
    WriteBytes(FtpDir + "/a.bin", RandomBytes(100'000, 1));
    WriteBytes(FtpDir + "/b.bin", RandomBytes(3'000'000, 2));
    auto Form = ServingBob();
    ASSERT_EQ(Form->FtpServer->TransferThreads, static_cast<unsigned>(GetParam()));
    TTestClient Client;
    LogIn(Client, *Form);

    EXPECT_EQ(Download(Client, "a.bin").size(), 100'000u);
    EXPECT_EQ(Download(Client, "b.bin").size(), 3'000'000u);
    const std::string Sent = RandomBytes(1'234'567, 3);
    Upload(Client, "c.bin", Sent);
    EXPECT_EQ(ReadBytes(FtpDir + "/c.bin"), Sent);

    const struct {
        std::string Done;
        std::string Line;
    } Cases[] = {
        {"loaded " + DrivePath("a.bin") + " from Server",
         "download " + DrivePath("a.bin") + ": 100,000 bytes"},
        {"loaded " + DrivePath("b.bin") + " from Server",
         "download " + DrivePath("b.bin") + ": 3,000,000 bytes"},
        {"wrote " + DrivePath("c.bin") + " on Server",
         "upload " + DrivePath("c.bin") + ": 1,234,567 bytes"},
    };
    for (const auto& Case : Cases) {
        const std::string Action = "<stamp> User: bob " + Case.Done;
        ASSERT_TRUE(LogGetsLine(*Form, Action));
        EXPECT_TRUE(IsLogLine(LineAfter(*Form, Action), "<stamp> ! User: bob IP: 127.0.0.1 " +
                                                            Case.Line +
                                                            " in <rest> s, <rest> MB/s"));
    }
    const QRegularExpression Figures(R"( in \d+\.\d\d s, \d{1,3}(,\d\d\d)*\.\d MB/s$)");
    for (const QString& Line : LogLines(*Form)) {
        if (Line.contains(" bytes in ")) {
            EXPECT_TRUE(Figures.match(Line).hasMatch()) << Line.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TransferLines, testing::Values(0, 2),
                         [](const auto& Info) { return "Workers" + std::to_string(Info.param); });

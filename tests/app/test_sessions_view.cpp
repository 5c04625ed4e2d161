// What the window shows of sessions and their transfers: the sessions tab beside the log, which
// follows each session through its login and transfers, ends one on request, and the transfer
// line in the log after each download and upload.
#include "app/sessions_view.h"
#include "tests/app/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"
#include "tests/support/transfer_fixture.h"

#include <QAction>
#include <QDir>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>

namespace {

class SessionsView : public WindowFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        FtpDir = Temp.filePath("ftp");
        ASSERT_TRUE(QDir().mkpath(FtpDir));
    }

    // The form serving bob, who may do anything in FtpDir.
    std::unique_ptr<TFtpServerForm> ServingBob() {
        TUserTable Table{};
        // DrivePath with an empty name gives the folder itself with a backslash at its end,
        // "C:\...\ftp\".
        SetUser(Table, 1, "bob", "secret", DrivePath(""), "a");
        return StartedForm(Table);
    }

    // With Tls, over AUTH TLS and with protected data connections, which resume Session.
    void LogIn(TTestClient& Client, const TFtpServerForm& Form, bool Tls = false) {
        ASSERT_TRUE(Client.Connect(ListeningPort(Form)));
        ASSERT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
        if (Tls) {
            // The handshake may start only after the 234 has been read in plain text, and it comes
            // before USER so that the password already goes encrypted.
            ASSERT_EQ(Client.Command("AUTH TLS").substr(0, 3), "234");
            ASSERT_TRUE(Client.StartTls());
        }
        ASSERT_EQ(Client.Command("USER bob").substr(0, 3), "331");
        ASSERT_EQ(Client.Command("PASS secret").substr(0, 3), "230");
        if (!Tls) return;
        // PBSZ has to come before PROT, as FTP over TLS demands, and PROT P must be accepted
        // before the first data connection that uses TLS.
        ASSERT_EQ(Client.Command("PBSZ 0").substr(0, 3), "200");
        ASSERT_EQ(Client.Command("PROT P").substr(0, 3), "200");
        // The session is taken after several replies have been read, since under TLS 1.3 the
        // tickets that allow resuming arrive only after the handshake.
        Session = Client.Session();
        ASSERT_TRUE(Session);
    }

    // The data connection of a transfer whose 150 has come, under TLS when the login was.
    void Protect(TTestClient& Data) {
        // After a plain login there is no session and nothing to do, so Download and Upload serve
        // both kinds of login.
        if (!Session) return;
        TTlsOptions Options;
        Options.Resume = Session;
        ASSERT_TRUE(Data.StartTls(Options));
    }

    // Opens Data to the passive port EPSV names.
    void OpenData(TTestClient& Control, TTestClient& Data, int ReceiveBuffer = 0) {
        const std::uint16_t Port = ExtendedPassivePortOf(Control.Command("EPSV"));
        ASSERT_NE(Port, 0);
        ASSERT_TRUE(Data.Connect(Port, 5000, ReceiveBuffer));
    }

    // ASSERT macros work only in functions that return nothing, so this one, which returns the
    // bytes, checks with EXPECT and goes on after a failure.
    std::string Download(TTestClient& Control, const std::string& Name) {
        TTestClient Data;
        OpenData(Control, Data);
        EXPECT_EQ(Control.Command("RETR " + Name).substr(0, 3), "150");
        Protect(Data);
        const std::string Bytes = Data.ReadAll();
        EXPECT_EQ(Control.ReadLine().substr(0, 3), "226");
        return Bytes;
    }

    void Upload(TTestClient& Control, const std::string& Name, const std::string& Bytes) {
        TTestClient Data;
        OpenData(Control, Data);
        ASSERT_EQ(Control.Command("STOR " + Name).substr(0, 3), "150");
        Protect(Data);
        ASSERT_TRUE(Data.Send(Bytes));
        // Closing the connection is what tells the server that the file is complete. Without it
        // the server would wait for more and the 226 would not come.
        Data.Close();
        ASSERT_EQ(Control.ReadLine(10000).substr(0, 3), "226");
    }

    // The path a session names a file of FtpDir by: "C:\...\ftp\a.bin".
    std::string DrivePath(const std::string& Name) const {
        // With FtpDir "/tmp/x/ftp" and Name "a.bin" this gives "C:\tmp\x\ftp\a.bin". The replace
        // changes Path in place, which is why it is a copy and not const.
        QString Path = FtpDir + "/" + QString::fromStdString(Name);
        return "C:" + Path.replace('/', '\\').toStdString();
    }

    // Starts a download of Name onto Data, a connection that reads nothing until told, so the
    // transfer stays under way.
    void StartSlowDownload(TTestClient& Control, TTestClient& Data, const std::string& Name) {
        // The small receive buffer fills quickly, and TCP then holds the server back. Protect is
        // not called, so this works after a plain login only.
        OpenData(Control, Data, 64 * 1024);
        ASSERT_EQ(Control.Command("RETR " + Name).substr(0, 3), "150");
    }

    QString FtpDir;
    TTlsSession Session;
};

QString Cell(const TSessionsTable& Table, int Row, int Column) {
    const QTableWidgetItem* Item = Table.item(Row, Column);
    return Item ? Item->text() : "<none>";
}

// The Bytes column, written the German way ("1.048.576").
qint64 BytesShown(const TSessionsTable& Table, int Row) {
    // Without the dots "1.048.576" reads as 1048576. An empty or missing cell is no number and
    // gives 0, so waiting for more than 0 also waits for the cell to be filled.
    return Cell(Table, Row, 6).remove('.').toLongLong();
}

int ProgressShown(const TSessionsTable& Table, int Row) {
    const auto* Bar = qobject_cast<const QProgressBar*>(Table.cellWidget(Row, 8));
    // A row without a progress bar gives -1, which cannot be mistaken for a bar that stands at 0.
    return Bar ? Bar->value() : -1;
}

// Waits until the log has a line matching Expected.
testing::AssertionResult LogGetsLine(const TFtpServerForm& Form, const std::string& Expected) {
    // The result of the wait is dropped on purpose: the look at the log after it gives the answer,
    // and that is also right when the line came at the last moment.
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

// 16 MiB is meant to be more than the socket buffers on both sides take up, so a download whose
// client does not read cannot finish.
constexpr std::size_t BigSize = 16 * 1024 * 1024;

struct TTransferCase {
    unsigned Threads;
    bool Tls;
};

// GoogleTest finds this function by the type of its argument, so it must stay in the namespace of
// TTransferCase. Without it a failure would show the raw bytes of the case.
void PrintTo(const TTransferCase& Case, std::ostream* Out) {
    *Out << Case.Threads << " transfer threads" << (Case.Tls ? ", TLS" : "");
}

class TransferLines : public SessionsView, public testing::WithParamInterface<TTransferCase> {};

} // namespace

TEST_F(SessionsView, ATabBesideTheLog) {
    auto Form = NewForm();
    EXPECT_EQ(Form->size(), QSize(960, 500));
    QTabWidget* Tabs = Form->MainTabs;
    EXPECT_EQ(Tabs, Form->findChild<QTabWidget*>("MainTabs"));
    ASSERT_EQ(Tabs->count(), 2);
    EXPECT_EQ(Tabs->tabText(0), "Protokoll");
    EXPECT_TRUE(Tabs->widget(0)->isAncestorOf(Form->InfoMemo));
    EXPECT_EQ(Tabs->tabText(1), "Sitzungen");
    EXPECT_EQ(Tabs->widget(1), Form->findChild<TSessionsTable*>("SessionsTable"));
    const TSessionsTable& Table = *Form->SessionsTable;
    QStringList Titles;
    for (int Column = 0; Column < Table.columnCount(); ++Column)
        Titles << Table.horizontalHeaderItem(Column)->text();
    EXPECT_EQ(Titles, QStringList({"Benutzer", "Adresse", "Verbunden seit", "Ordner", "TLS",
                                   "Übertragung", "Bytes", "Rate", "Fortschritt"}));
    EXPECT_EQ(Table.DisconnectAction->objectName(), "DisconnectAction");
    EXPECT_EQ(Table.DisconnectAction->text(), "Verbindung trennen");
    EXPECT_EQ(Table.contextMenuPolicy(), Qt::ActionsContextMenu);
    EXPECT_TRUE(Table.actions().contains(Table.DisconnectAction));

    // Nothing refreshes while nobody looks: the log is in front, or the window is hidden.
    StartUp(*Form);
    EXPECT_EQ(Tabs->currentIndex(), 0);
    EXPECT_FALSE(Table.RefreshTimer->isActive());
    Tabs->setCurrentIndex(1);
    EXPECT_TRUE(Table.RefreshTimer->isActive());
    const QRect Client = Form->centralWidget()->rect();
    EXPECT_TRUE(Client.contains(Tabs->geometry()))
        << testing::PrintToString(Tabs->geometry()) << " in " << testing::PrintToString(Client);
    EXPECT_GT(Table.viewport()->height(), 0);
    const int Height = Table.height();
    Form->resize(960, 700);
    EXPECT_TRUE(WaitUntil([&] { return Table.height() > Height + 150; }));
    Form->hide();
    EXPECT_FALSE(Table.RefreshTimer->isActive());
}

// A session's row from its login through a download to its end.
TEST_F(SessionsView, TheTableFollowsASession) {
    WriteBytes(FtpDir + "/big.bin", RandomBytes(BigSize, 4));
    auto Form = ServingBob();
    // The table refreshes only while its tab is in front, so without this line the waits below
    // would see no rows.
    Form->MainTabs->setCurrentIndex(1);
    const TSessionsTable& Table = *Form->SessionsTable;
    EXPECT_EQ(Table.rowCount(), 0);

    TTestClient Client;
    LogIn(Client, *Form);
    // The wait asks for the name as well as the row, so the checks after it do not run on a
    // session that has not logged in yet.
    ASSERT_TRUE(WaitUntil([&] { return Table.rowCount() == 1 && Cell(Table, 0, 0) == "bob"; }));
    EXPECT_EQ(Cell(Table, 0, 1), "127.0.0.1");
    EXPECT_TRUE(QRegularExpression(R"(^\d\d:\d\d:\d\d$)").match(Cell(Table, 0, 2)).hasMatch())
        << Cell(Table, 0, 2).toStdString();
    EXPECT_EQ(Cell(Table, 0, 3).toStdString(), DrivePath(""));
    EXPECT_EQ(Cell(Table, 0, 4), "nein");
    EXPECT_EQ(Cell(Table, 0, 5), "");
    EXPECT_EQ(ProgressShown(Table, 0), -1);

    TTestClient Data;
    StartSlowDownload(Client, Data, "big.bin");
    ASSERT_TRUE(WaitUntil([&] { return BytesShown(Table, 0) > 0; }));
    EXPECT_EQ(Cell(Table, 0, 5), "↓ big.bin");
    EXPECT_TRUE(Cell(Table, 0, 7).endsWith(" MB/s")) << Cell(Table, 0, 7).toStdString();
    const qint64 First = BytesShown(Table, 0);
    // The client has read nothing so far, so the count must have stopped short of the whole file.
    EXPECT_LT(First, qint64{BigSize});
    const int FirstProgress = ProgressShown(Table, 0);
    EXPECT_GE(FirstProgress, 0);
    EXPECT_LT(FirstProgress, 1000);

    // The client reads some more and stops again: the row follows.
    std::string Received;
    // The condition itself does the reading: each pass takes what has arrived until 2 MiB are
    // there. That makes room for the server to send more, and then the reading stops again. The
    // bytes are kept so that the total can be checked at the end.
    ASSERT_TRUE(WaitUntil([&] {
        Received += Data.Drain(10);
        return Received.size() >= 2 * 1024 * 1024;
    }));
    ASSERT_TRUE(WaitUntil([&] { return BytesShown(Table, 0) > First; }));
    EXPECT_GT(ProgressShown(Table, 0), FirstProgress);
    Received += Data.ReadAll();
    EXPECT_EQ(Received.size(), BigSize);
    EXPECT_EQ(Client.ReadLine().substr(0, 3), "226");
    // The row changes at a later refresh and not with the 226, so the empty cell has to be waited
    // for. The progress bar goes with it.
    EXPECT_TRUE(WaitUntil([&] { return Cell(Table, 0, 5).isEmpty(); }));
    EXPECT_EQ(ProgressShown(Table, 0), -1);

    EXPECT_EQ(Client.Command("QUIT").substr(0, 3), "221");
    EXPECT_TRUE(WaitUntil([&] { return Table.rowCount() == 0; }));
}

// "Verbindung trennen" ends the chosen session the way Stop Server does: its download is cut
// and logged as failed; the other session goes on.
TEST_F(SessionsView, DisconnectingASessionCutsItsDownload) {
    WriteBytes(FtpDir + "/big.bin", RandomBytes(BigSize, 5));
    auto Form = ServingBob();
    Form->MainTabs->setCurrentIndex(1);
    TSessionsTable& Table = *Form->SessionsTable;
    TTestClient Other, Client, Data;
    LogIn(Other, *Form);
    LogIn(Client, *Form);
    StartSlowDownload(Client, Data, "big.bin");
    ASSERT_TRUE(WaitUntil([&] { return Table.rowCount() == 2 && BytesShown(Table, 1) > 0; }));

    Table.selectRow(1);
    Table.DisconnectAction->trigger();
    EXPECT_EQ(Client.ReadLine().substr(0, 3), "426");
    EXPECT_TRUE(Client.WaitClosed());
    EXPECT_TRUE(LogGetsLine(*Form, "<stamp> User: bob failed to load " + DrivePath("big.bin") +
                                       " from Server"));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! User: bob IP: 127.0.0.1 download " +
                                      DrivePath("big.bin") +
                                      ": <rest> bytes in <rest> s, <rest> MB/s, failed"));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! User: bob IP: 127.0.0.1 disconnected by the "
                                      "administrator"));
    EXPECT_TRUE(WaitUntil([&] { return Table.rowCount() == 1; }));
    EXPECT_EQ(Other.Command("NOOP").substr(0, 3), "200");
}

// "Adresse sperren" ends every session of the chosen row's address and keeps the address out
// for the ban time; another address goes on.
TEST_F(SessionsView, BanningAnAddressEndsItsSessionsAndKeepsItOut) {
    auto Form = ServingBob();
    Form->MainTabs->setCurrentIndex(1);
    TSessionsTable& Table = *Form->SessionsTable;
    TTestClient First, Second, Elsewhere;
    LogIn(First, *Form);
    LogIn(Second, *Form);
    Elsewhere.SourceAddress = "127.0.0.2";
    LogIn(Elsewhere, *Form);
    ASSERT_TRUE(WaitUntil([&] {
        Table.Refresh();
        return Table.rowCount() == 3;
    }));
    for (int Row = 0; Row < 3; ++Row)
        if (Cell(Table, Row, 1) == "127.0.0.1") Table.selectRow(Row);

    Table.BanAction->trigger();
    for (TTestClient* Banned : {&First, &Second}) {
        EXPECT_EQ(Banned->ReadLine(), "421 Your address is banned, try again later.");
        EXPECT_TRUE(Banned->WaitClosed());
    }
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! IP: 127.0.0.1 banned by the administrator for 15 "
                                  "minutes"));
    TTestClient Again;
    ASSERT_TRUE(Again.Connect(ListeningPort(*Form)));
    EXPECT_EQ(Again.ReadLine(), "421 Your address is banned, try again later.");
    EXPECT_EQ(Elsewhere.Command("NOOP").substr(0, 3), "200");
}

// The rate is what moved over the last seconds: a transfer whose bytes came in one step a
// moment ago does not show 0.
TEST_F(SessionsView, TheRateCoversTheLastSecondsAndTheColumnsFitTheirText) {
    WriteBytes(FtpDir + "/big.bin", RandomBytes(BigSize, 6));
    auto Form = ServingBob();
    Form->MainTabs->setCurrentIndex(1);
    TSessionsTable& Table = *Form->SessionsTable;
    TTestClient Client, Data;
    LogIn(Client, *Form);
    StartSlowDownload(Client, Data, "big.bin");
    // The client reads nothing more: the bytes stand still once the buffers are full.
    qint64 Shown = -1;
    ASSERT_TRUE(WaitUntil([&] {
        Table.Refresh();
        const qint64 Now = BytesShown(Table, 0);
        const bool Still = Now > 0 && Now == Shown;
        Shown = Now;
        PumpEvents(300);
        return Still;
    }));
    PumpEvents(1100);
    Table.Refresh();
    EXPECT_NE(Cell(Table, 0, 7), "0,0 MB/s") << "nothing moved in the last second alone";
    const QHeaderView& Header = *Table.horizontalHeader();
    for (int Column = 0; Column + 1 < Table.columnCount(); ++Column) {
        const QString Title = Table.horizontalHeaderItem(Column)->text();
        EXPECT_GT(Header.sectionSize(Column), Header.fontMetrics().horizontalAdvance(Title))
            << Title.toStdString();
        const QString Text = Cell(Table, 0, Column);
        EXPECT_GT(Header.sectionSize(Column), Table.fontMetrics().horizontalAdvance(Text))
            << Text.toStdString();
    }
}

// An upload cut off the same way keeps what arrived and is logged as failed, with its bytes.
TEST_F(SessionsView, DisconnectingASessionCutsItsUpload) {
    auto Form = ServingBob();
    Form->MainTabs->setCurrentIndex(1);
    TSessionsTable& Table = *Form->SessionsTable;
    TTestClient Client, Data;
    LogIn(Client, *Form);
    OpenData(Client, Data);
    ASSERT_EQ(Client.Command("STOR up.bin").substr(0, 3), "150");
    ASSERT_TRUE(Data.Send(RandomBytes(1'000'000, 6)));
    // Data stays open, so the upload is still under way, but all bytes sent must have been counted
    // before the cut. Only then can the log line and the file size below be checked to the byte.
    ASSERT_TRUE(WaitUntil([&] { return BytesShown(Table, 0) == 1'000'000; }));
    EXPECT_EQ(Cell(Table, 0, 5), "↑ up.bin");
    EXPECT_EQ(ProgressShown(Table, 0), -1) << "an upload has no known size";

    Table.selectRow(0);
    Table.DisconnectAction->trigger();
    EXPECT_TRUE(Client.WaitClosed());
    EXPECT_TRUE(LogGetsLine(*Form, "<stamp> User: bob failed to write " + DrivePath("up.bin") +
                                       " on Server"));
    // The log groups digits with commas, "1,000,000", while the table uses dots.
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! User: bob IP: 127.0.0.1 upload " +
                                      DrivePath("up.bin") +
                                      ": 1,000,000 bytes in <rest> s, <rest> MB/s, failed"));
    EXPECT_EQ(ReadBytes(FtpDir + "/up.bin").size(), 1'000'000u);
}

// Each transfer reports its own bytes, right after its action line, whichever thread moved or
// decrypted them: two downloads in one session, then an upload.
TEST_P(TransferLines, EachTransferReportsItsOwnBytes) {
    WriteSettings("[Data]\nTransferThreads=" + std::to_string(GetParam().Threads) + "\n");
    WriteBytes(FtpDir + "/a.bin", RandomBytes(100'000, 1));
    WriteBytes(FtpDir + "/b.bin", RandomBytes(3'000'000, 2));
    auto Form = ServingBob();
    ASSERT_EQ(Form->Host.Server().TransferThreads, GetParam().Threads);
    TTestClient Client;
    LogIn(Client, *Form, GetParam().Tls);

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

// Both ways of moving data, with no transfer threads and with two, run plain and under TLS, which
// makes four runs of the test.
INSTANTIATE_TEST_SUITE_P(Ways, TransferLines,
                         testing::Values(TTransferCase{0, false}, TTransferCase{2, false},
                                         TTransferCase{0, true}, TTransferCase{2, true}),
                         [](const auto& Info) {
                             // GoogleTest allows only letters, digits and underscores here and
                             // wants each name once. Two threads with TLS become "Workers2Tls".
                             return "Workers" + std::to_string(Info.param.Threads) +
                                    (Info.param.Tls ? "Tls" : "");
                         });

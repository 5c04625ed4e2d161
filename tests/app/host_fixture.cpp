/*
 * Builds the surroundings a host test runs in: temporary folders, a settings file and a user file
 * written as raw bytes, and hosts that listen on loopback. SetUp diverts message boxes and
 * questions into the fixture's lists, so nothing waits for a person, and TearDown takes the
 * diversion back. Settings and users are written first, then a host is made and started, and its
 * captured lines are matched against patterns with placeholders. Waiting goes through the event
 * loop, because the host under test runs on the test's own thread.
 */
#include "tests/app/host_fixture.h"

#include "app/settings.h"
#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <atomic>
#include <thread>

// Lines holds what is logged once this connection stands; anything the base constructor logged
// came before it.
TTestHost::TTestHost() {
    connect(&Log(), &TLogSink::LineAppended, this, [this](const QString& Line) { Lines << Line; });
}

void HostFixture::SetUp() {
    ASSERT_TRUE(Temp.isValid());
    DataDir = Temp.filePath("data");
    ASSERT_TRUE(QDir().mkpath(DataDir));
    UseConfigFolder("config");
    // Both sinks capture this fixture, so they must not outlive it; TearDown clears them for that
    // reason.
    SetMessageSink([this](TMessageKind Kind, const QString& Title, const QString& Text) {
        Messages.push_back({Kind, Title, Text});
    });
    SetQuestionSink([this](QWidget*, const QString& Text, const std::vector<TAnswer>& Offered) {
        Questions.push_back({Text, Offered});
        if (Answers.empty()) return Offered.front();
        // Scripted answers are used up from the front, one for each question, and are not checked
        // against what was offered.
        const TAnswer Answer = Answers.front();
        Answers.erase(Answers.begin());
        return Answer;
    });
}

void HostFixture::TearDown() {
    SetMessageSink(nullptr);
    SetQuestionSink(nullptr);
    PumpEvents(5);
}

// SettingsFile builds on ConfigDir, so after a second call the settings helpers read and write in
// the new folder while the old one keeps its file.
void HostFixture::UseConfigFolder(const QString& Name) {
    ConfigDir = Temp.filePath(Name);
    ASSERT_TRUE(QDir().mkpath(ConfigDir));
    qputenv("XDG_CONFIG_HOME", ConfigDir.toUtf8());
}

QString HostFixture::SettingsFile() const {
    return ConfigDir + "/" + IniFileNameOf(QCoreApplication::applicationFilePath());
}

void HostFixture::WriteSettings(const std::string& IniText) const {
    WriteBytes(SettingsFile(), IniText);
}

// Key needs a slash, since both parts are indexed: "Window/Top" reads Top from section Window. The
// file is opened anew on each call, so the value is the one on disk and not one a host holds in
// memory.
QString HostFixture::Setting(const QString& Key) const {
    const QStringList Parts = Key.split('/');
    return QString::fromStdString(
        TIniFile(SettingsFile()).ReadString(Parts[0], Parts[1], "<missing>"));
}

QString HostFixture::UserFile() const {
    return DataDir + "/FTPUSERS.DAT";
}

// The records go out back to back with no header or separator, so record n starts at (n - 1) times
// the record size.
void HostFixture::WriteUserFile(const TUserTable& Table) const {
    std::string Bytes;
    for (const TFtpUserRec& Record : Table)
        Bytes.append(reinterpret_cast<const char*>(Record.Bytes.data()), Record.Bytes.size());
    WriteBytes(UserFile(), Bytes);
}

std::string HostFixture::ReadBytes(const QString& Path) const {
    QFile File(Path);
    // A marker instead of a failure lets the caller's comparison show that the file could not be
    // opened.
    if (!File.open(QIODevice::ReadOnly)) return "<unreadable>";
    return File.readAll().toStdString();
}

void HostFixture::WriteBytes(const QString& Path, const std::string& Bytes) const {
    QFile File(Path);
    // A failed ASSERT leaves only this method; the calling test goes on with the file as it is.
    ASSERT_TRUE(File.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(File.write(Bytes.data(), static_cast<qint64>(Bytes.size())),
              static_cast<qint64>(Bytes.size()));
}

std::unique_ptr<TTestHost> HostFixture::NewHost(const std::string& Port) {
    auto Host = std::make_unique<TTestHost>();
    Host->DataFolder = DataDir;
    Host->Server().Addr = "127.0.0.1";
    Host->PortOverride = Port;
    return Host;
}

void HostFixture::StartUp(TFtpHost& Host) {
    // Counted beforehand so that a message left from an earlier start does not end the wait at
    // once.
    const std::size_t MessagesBefore = Messages.size();
    Host.StartUpAlone();
    EXPECT_TRUE(WaitUntil([&] {
        return Host.Server().Active() || Messages.size() > MessagesBefore || Host.Closed();
    })) << "the start-up did not finish";
}

// The user file is written before the host exists, so the start-up finds Table on disk.
std::unique_ptr<TTestHost> HostFixture::StartedHost(const TUserTable& Table) {
    WriteUserFile(Table);
    auto Host = NewHost();
    StartUp(*Host);
    return Host;
}

std::uint16_t HostFixture::ListeningPort(const TFtpHost& Host) const {
    // With port "0" the system picks the number, so it has to be asked of the listening socket.
    return Host.Server().ServerWSocket()->GetSockName().Port;
}

// AskServer blocks, and the server that answers it needs this thread's event loop, so the call
// runs on a second thread. Its own limit of 5000 lies below the 10000 waited here, which lets it
// give up first. Result and Reply belong to that thread until join, and the expectation comes
// after the join so that the thread is finished either way.
TAskResult HostFixture::Ask(const TUserRequest& Request, TUserReply& Reply) {
    std::atomic<bool> Finished = false;
    TAskResult Result = TAskResult::NoServer;
    std::thread Command([&] {
        Result = AskServer(DataDir, Request, Reply, 5000);
        Finished = true;
    });
    const bool InTime = WaitUntil([&] { return Finished.load(); }, 10000);
    Command.join();
    EXPECT_TRUE(InTime);
    return Result;
}

// Number counts from 1 as the slots are named in tests, so 1 edits index 0; a number outside the
// table makes at() throw.
void SetUser(TUserTable& Table, int Number, const std::string& Name, const std::string& Password,
             const std::string& Path, const std::string& Rights) {
    TFtpUserRec& Record = Table.at(static_cast<std::size_t>(Number - 1));
    Record.SetName(Name);
    Record.SetPassword(Password);
    Record.SetPath(Path);
    Record.SetRights(Rights);
}

void SetUser(TUserStore& Users, int Number, const std::string& Name, const std::string& Password,
             const std::string& Path, const std::string& Rights) {
    // Works on a copy and hands back just the one record, so the store takes the change through
    // SetRecord and its other records stay as they were.
    TUserTable Table = Users.Table();
    SetUser(Table, Number, Name, Password, Path, Rights);
    Users.SetRecord(Number - 1, Table[static_cast<std::size_t>(Number - 1)]);
}

TUserRequest AddRequest(const std::string& Name, const std::string& Folder,
                        const std::string& Password) {
    TUserRequest Request;
    Request.Verb = TUserVerb::Add;
    Request.Name = Name;
    Request.Folder = Folder;
    Request.Rights = std::string("a"); // from a literal, GCC 12 for MinGW warns falsely
    Request.Password = Password;
    return Request;
}

QString TestDrive(const QTemporaryDir& Temp, const QString& Name) {
#ifdef _WIN32
    (void)Temp;
    (void)Name;
    return qEnvironmentVariable("FTPSERV_TEST_OWN_DRIVE_C") == "1" ? "C:" : "";
#else
    return Temp.filePath(Name);
#endif
}

std::string DriveLine(char Letter, const QString& Folder) {
#ifdef _WIN32
    (void)Letter;
    (void)Folder;
    return "";
#else
    return std::string(1, Letter) + "=" + Folder.toStdString() + "\n";
#endif
}

std::unique_ptr<TWSocket> TakenPort() {
    auto Socket = std::make_unique<TWSocket>();
    Socket->SetAddr("127.0.0.1");
    Socket->SetPort("0");
    Socket->Listen();
    return Socket;
}

const QStringList& LogLines(const TTestHost& Host) {
    return Host.Lines;
}

namespace {

// The date-and-time prefix: the system locale's short date "/" its long time.
QString StampPattern() {
#ifdef _WIN32
    // Windows takes its locale from the user's settings, not from the environment: the pattern
    // is the one a stamp of now has, with its numbers and the day's half left open.
    const QLocale Locale = QLocale::system();
    // Escaping comes before the digits are opened up; the other way round the \d+ just put in
    // would be escaped into literal text.
    const QDateTime Now = QDateTime::currentDateTime();
    QString Pattern =
        QRegularExpression::escape(Locale.toString(Now.date(), QLocale::ShortFormat) + "/" +
                                   Locale.toString(Now.time(), QLocale::LongFormat));
    Pattern.replace(QRegularExpression(R"(\d+)"), R"(\d+)");
    const QString Halves = "(" + QRegularExpression::escape(Locale.amText()) + "|" +
                           QRegularExpression::escape(Locale.pmText()) + ")";
    // The loop must stop at the first hit: Halves contains both texts, so a second pass would
    // replace inside the alternatives just inserted.
    for (const QString& Half : {Locale.amText(), Locale.pmText()})
        if (!Half.isEmpty() && Pattern.contains(QRegularExpression::escape(Half))) {
            Pattern.replace(QRegularExpression::escape(Half), Halves);
            break;
        }
    return Pattern;
#else
    // The pinned locale (de_DE) and zone (UTC).
    return R"(\d\d\.\d\d\.\d\d/\d\d:\d\d:\d\d UTC)";
#endif
}

} // namespace

// The text is cut at each "<stamp>" and the pieces are escaped, so that dots and backslashes in
// paths match literally. "<stamp> User: bob" gives an empty piece and " User: bob", joined by the
// stamp pattern. "<rest>" is looked for in its escaped form because the escaping has already run.
// The anchors make the whole line count, not a part of it.
testing::AssertionResult IsLogLine(const QString& Actual, const std::string& Expected) {
    const QString Stamp = StampPattern();
    QStringList Pieces;
    for (const QString& Piece : QString::fromStdString(Expected).split("<stamp>"))
        Pieces << QRegularExpression::escape(Piece).replace(QRegularExpression::escape("<rest>"),
                                                            ".*");
    const QRegularExpression Pattern("^" + Pieces.join(Stamp) + "$");
    if (Pattern.match(Actual).hasMatch()) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "log line \"" << Actual.toStdString() << "\" is not \"" << Expected << "\"";
}

// One matching line anywhere is enough; order and repetition are not checked, and an empty list
// fails.
testing::AssertionResult HasLine(const QStringList& Lines, const std::string& Expected) {
    for (const QString& Line : Lines)
        if (IsLogLine(Line, Expected)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no log line \"" << Expected << "\" in:\n"
                                       << Lines.join('\n').toStdString();
}

testing::AssertionResult LogHasLine(const TTestHost& Host, const std::string& Expected) {
    return HasLine(LogLines(Host), Expected);
}

#include "tests/app/host_fixture.h"

#include "app/settings.h"
#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>

void HostFixture::SetUp() {
    ASSERT_TRUE(Temp.isValid());
    DataDir = Temp.filePath("data");
    ASSERT_TRUE(QDir().mkpath(DataDir));
    UseConfigFolder("config");
    SetMessageSink([this](TMessageKind Kind, const QString& Title, const QString& Text) {
        Messages.push_back({Kind, Title, Text});
    });
}

void HostFixture::TearDown() {
    SetMessageSink(nullptr);
    PumpEvents(5);
}

void HostFixture::UseConfigFolder(const QString& Name) {
    ConfigDir = Temp.filePath(Name);
    ASSERT_TRUE(QDir().mkpath(ConfigDir));
    qputenv("XDG_CONFIG_HOME", ConfigDir.toLocal8Bit());
}

QString HostFixture::SettingsFile() const {
    return ConfigDir + "/" + IniFileNameOf(QCoreApplication::applicationFilePath());
}

void HostFixture::WriteSettings(const std::string& IniText) const {
    WriteBytes(SettingsFile(), IniText);
}

QString HostFixture::Setting(const QString& Key) const {
    const QStringList Parts = Key.split('/');
    return QString::fromStdString(
        TIniFile(SettingsFile()).ReadString(Parts[0], Parts[1], "<missing>"));
}

QString HostFixture::UserFile() const {
    return DataDir + "/FTPUSERS.DAT";
}

void HostFixture::WriteUserFile(const TUserTable& Table) const {
    std::string Bytes;
    for (const TFtpUserRec& Record : Table)
        Bytes.append(reinterpret_cast<const char*>(Record.Bytes.data()), Record.Bytes.size());
    WriteBytes(UserFile(), Bytes);
}

std::string HostFixture::ReadBytes(const QString& Path) const {
    QFile File(Path);
    if (!File.open(QIODevice::ReadOnly)) return "<unreadable>";
    return File.readAll().toStdString();
}

void HostFixture::WriteBytes(const QString& Path, const std::string& Bytes) const {
    QFile File(Path);
    ASSERT_TRUE(File.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(File.write(Bytes.data(), static_cast<qint64>(Bytes.size())),
              static_cast<qint64>(Bytes.size()));
}

std::unique_ptr<TFtpServerForm> HostFixture::NewForm(const std::string& Port) {
    auto Form = std::make_unique<TTestForm>();
    Form->Host.DataFolder = DataDir;
    Form->Host.Server().Addr = "127.0.0.1";
    Form->Host.PortOverride = Port;
    return Form;
}

void HostFixture::StartUp(TFtpServerForm& Form) {
    const std::size_t MessagesBefore = Messages.size();
    Form.show();
    EXPECT_TRUE(WaitUntil([&] {
        return Form.Host.Server().Active() || Messages.size() > MessagesBefore || !Form.isVisible();
    })) << "the start-up did not finish";
}

std::unique_ptr<TFtpServerForm> HostFixture::StartedForm(const TUserTable& Table) {
    WriteUserFile(Table);
    auto Form = NewForm();
    StartUp(*Form);
    return Form;
}

std::uint16_t HostFixture::ListeningPort(const TFtpServerForm& Form) const {
    return Form.Host.Server().ServerWSocket()->GetSockName().Port;
}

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
    TUserTable Table = Users.Table();
    SetUser(Table, Number, Name, Password, Path, Rights);
    Users.SetRecord(Number - 1, Table[static_cast<std::size_t>(Number - 1)]);
}

std::unique_ptr<TWSocket> TakenPort() {
    auto Socket = std::make_unique<TWSocket>();
    Socket->SetAddr("127.0.0.1");
    Socket->SetPort("0");
    Socket->Listen();
    return Socket;
}

QStringList LogLines(const TFtpServerForm& Form) {
    const QString Text = Form.InfoMemo->toPlainText();
    return Text.isEmpty() ? QStringList() : Text.split('\n');
}

testing::AssertionResult IsLogLine(const QString& Actual, const std::string& Expected) {
    // The pinned locale (de_DE) and zone (UTC): short date "/" long time.
    const QString Stamp = R"(\d\d\.\d\d\.\d\d/\d\d:\d\d:\d\d UTC)";
    QStringList Pieces;
    for (const QString& Piece : QString::fromStdString(Expected).split("<stamp>"))
        Pieces << QRegularExpression::escape(Piece).replace(QRegularExpression::escape("<rest>"),
                                                            ".*");
    const QRegularExpression Pattern("^" + Pieces.join(Stamp) + "$");
    if (Pattern.match(Actual).hasMatch()) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "log line \"" << Actual.toStdString() << "\" is not \"" << Expected << "\"";
}

testing::AssertionResult LogHasLine(const TFtpServerForm& Form, const std::string& Expected) {
    const QStringList Lines = LogLines(Form);
    for (const QString& Line : Lines)
        if (IsLogLine(Line, Expected)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no log line \"" << Expected << "\" in:\n"
                                       << Lines.join('\n').toStdString();
}

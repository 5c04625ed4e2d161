// The main window: its components and menu, the start-up and its settings, the indicator, the
// user count and log lines, the second-copy check, failures at start-up, and the close.
#include "app/indicator_image.h"
#include "app/message_boxes.h"
#include "app/settings.h"
#include "app/user_admin_window.h"
#include "tests/app/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"
#include "tests/support/transfer_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

namespace {

// Fixture for the tests of the main window. A test writes settings, a user file or both, builds a
// window with NewForm, and brings it up with StartUp or a bare show. It then checks widgets, log
// lines, recorded messages and questions, and the files on disk. The order matters: the settings
// and DataDir in place when NewForm is called are the ones that window works with.
class MainWindow : public WindowFixture {
protected:
    // Reading the greeting here means the server has accepted the session when the helper returns,
    // so counts and log lines can be checked next. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    void ConnectClient(TTestClient& Client, const TFtpServerForm& Form) {
        ASSERT_TRUE(Client.Connect(ListeningPort(Form)));
        ASSERT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
    }
};

// Uses isHidden, not isVisible: it tells whether the image itself was hidden, so the answer does
// not depend on the window around it being on screen.
bool Shows(const QWidget* Image) {
    return !Image->isHidden();
}

// Tries the port by really listening on it. The result holds for that moment only: another program
// can still take the port before the server does.
bool PortIsFree(std::uint16_t Port) {
    TWSocket Probe;
    Probe.SetPort(std::to_string(Port));
    try {
        Probe.Listen();
    } catch (const ESocketException&) {
        return false;
    }
    // The probe must let go of the port here, or the server under test would find it taken by the
    // test itself.
    Probe.Close();
    return true;
}

} // namespace

// Nothing is started here, so these are the values straight after construction. The start-up moves
// the window afterwards: the design position is 267, 244, while a first start without settings
// ends at 0, 244.
TEST_F(MainWindow, ComponentsAsDesigned) {
    auto Form = NewForm();
    EXPECT_EQ(Form->objectName(), "FtpServerForm");
    EXPECT_EQ(Form->windowTitle(), DesignCaption);
    EXPECT_EQ(Form->pos(), QPoint(267, 244));
    EXPECT_EQ(Form->size(), QSize(960, 500));
    for (const char* Name : {"StatusPanel", "GreenImage", "RedImage", "ClientCountLabel",
                             "StartMinimizedCheckBox", "InfoMemo"})
        EXPECT_NE(Form->findChild<QWidget*>(Name), nullptr) << Name;

    EXPECT_TRUE(Form->GreenImage->isHidden());
    EXPECT_FALSE(Form->RedImage->isHidden());
    EXPECT_EQ(Form->GreenImage->pos(), QPoint(16, 12));
    // The two images lie on the same spot and exactly one is shown, so switching the indicator
    // means hiding one and showing the other.
    EXPECT_EQ(Form->RedImage->pos(), Form->GreenImage->pos());
    EXPECT_EQ(Form->GreenImage->size(), QSize(9, 15));
    EXPECT_EQ(Form->RedImage->size(), QSize(9, 15));
    // Pixel 4, 7 is the centre of a 9 x 15 image. The colours are compared by ratio, so another
    // shade passes as long as green is more than twice the red, and the reverse for the red image.
    const QColor Green = Form->GreenImage->pixmap().toImage().pixelColor(4, 7);
    const QColor Red = Form->RedImage->pixmap().toImage().pixelColor(4, 7);
    EXPECT_GT(Green.green(), 2 * Green.red());
    EXPECT_GT(Red.red(), 2 * Red.green());
    EXPECT_EQ(Form->ClientCountLabel->pos(), QPoint(44, 12));
    EXPECT_EQ(Form->StartMinimizedCheckBox->pos(), QPoint(236, 12));
    EXPECT_EQ(Form->StartMinimizedCheckBox->text(), "Starte Minimiert");
    EXPECT_EQ(Form->StatusPanel->maximumHeight(), 41);
    EXPECT_EQ(Form->StatusPanel->minimumHeight(), 41);

    const QPlainTextEdit* Memo = Form->InfoMemo;
    EXPECT_TRUE(Memo->toPlainText().isEmpty());
    EXPECT_EQ(Memo->font().family(), "Courier New");
    EXPECT_EQ(Memo->font().pointSize(), 8);
    EXPECT_EQ(Memo->palette().color(QPalette::Base), QColor(192, 192, 192));
    EXPECT_EQ(Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_FALSE(Memo->isReadOnly());

    EXPECT_EQ(Form->Host.Server().Addr, "127.0.0.1"); // the fixture's; the window's own is below
    // A host built on its own, because the form from NewForm already carries the loopback address
    // of the fixture.
    EXPECT_EQ(TFtpHost().Server().Addr, "::") << "IPv6 and IPv4 unless the settings say";
    EXPECT_EQ(Form->Host.Server().Banner, "220 Hollimer FTP Server ready");
    EXPECT_EQ(Form->Host.Server().MaxClients, 0);
    EXPECT_TRUE(Form->Host.Server().OnBuildDirectory);
    EXPECT_FALSE(Form->Host.Server().OnAlterDirectory);
    // No handler is set for single commands or for altering a directory, while building a
    // directory and authenticating do have one. A handler added to the host has to be reflected
    // here.
    EXPECT_FALSE(Form->Host.Server().OnClientCommand);
    EXPECT_TRUE(Form->Host.Server().OnAuthenticate);
}

TEST_F(MainWindow, TheMenu) {
    auto Form = NewForm();
    const QList<QAction*> Bar = Form->menuBar()->actions();
    ASSERT_EQ(Bar.size(), 3);
    EXPECT_EQ(Bar[0]->menu(), Form->findChild<QMenu*>("FileMenu"));
    EXPECT_EQ(Bar[1]->menu(), Form->findChild<QMenu*>("ToolsMenu"));
    EXPECT_EQ(Bar[2], Form->findChild<QAction*>("AboutAction"));
    // The third entry is a plain action in the bar without a drop-down menu, so a click on it acts
    // at once.
    EXPECT_EQ(Bar[2]->menu(), nullptr);
    EXPECT_EQ(Form->FileMenu->title(), "Datei");
    EXPECT_EQ(Form->ToolsMenu->title(), "&Tools");
    EXPECT_EQ(Bar[2]->text(), "Über");

    struct Item {
        // Object names and texts in the order of the menu. The separator counts as an action with
        // an empty text, so the first menu has six entries.
        QMenu* Menu;
        std::vector<std::pair<const char*, const char*>> Actions;
    } Items[] = {
        {Form->FileMenu,
         {{"StartServerAction", "&Start Server"},
          {"StopServerAction", "S&top Server"},
          {"SettingsAction", "Einstellungen"},
          {"ShareFolderAction", "Ordner freigeben …"},
          {"FileMenuSeparator", ""},
          {"QuitAction", "Beenden"}}},
        {Form->ToolsMenu,
         {{"ClearDisplayAction", "Lösche Display"}, {"UserAdminAction", "Benutzerverwaltung"}}},
    };
    for (const Item& I : Items) {
        const QList<QAction*> Actions = I.Menu->actions();
        // Stops the test on a different count, because the loop below indexes Actions by the
        // positions of the expected list.
        ASSERT_EQ(Actions.size(), static_cast<qsizetype>(I.Actions.size()));
        for (std::size_t N = 0; N < I.Actions.size(); ++N) {
            EXPECT_EQ(Actions[N]->objectName(), I.Actions[N].first);
            EXPECT_EQ(Actions[N]->text(), I.Actions[N].second);
        }
    }
    EXPECT_TRUE(Form->FileMenuSeparator->isSeparator());
}

// Runs the actions in one sequence on one window. The checks build on each other: Messages is
// empty until the About box, so that box is entry 0, and the server is running again before the
// window quits.
TEST_F(MainWindow, MenuActions) {
    auto Form = NewForm();
    StartUp(*Form);
    ASSERT_FALSE(LogLines(*Form).isEmpty());
    Form->ClearDisplayAction->trigger();
    EXPECT_TRUE(Form->InfoMemo->toPlainText().isEmpty());

    Form->UserAdminAction->trigger(); // without an administration window: nothing
    EXPECT_TRUE(Messages.empty());

    Form->AboutAction->trigger();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Kind, TMessageKind::Information);
    EXPECT_EQ(Messages[0].Title, "Hollimer-FTP-Server");
    EXPECT_TRUE(Messages[0].Text.contains("Hollimer FTP-Server"));
    EXPECT_TRUE(Messages[0].Text.contains("1.0"));

    Form->StopServerAction->trigger();
    EXPECT_FALSE(Form->Host.Server().Active());
    Form->StartServerAction->trigger();
    EXPECT_TRUE(Form->Host.Server().Active());

    // Quitting goes through the close: the window disappears, the server stops and the bounds are
    // saved, which the width on disk shows.
    Form->QuitAction->trigger();
    EXPECT_FALSE(Form->isVisible());
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_EQ(Setting("Window/Width"), "960");
}

TEST_F(MainWindow, LogLinesCannotBeUndoneButTypingCan) {
    auto Form = NewForm();
    StartUp(*Form);
    const QString Logged = Form->InfoMemo->toPlainText();
    ASSERT_FALSE(Logged.isEmpty());
    // Lines written by the log must leave no undo step, or Ctrl+Z in the editable memo would
    // remove them.
    Form->InfoMemo->undo();
    EXPECT_EQ(Form->InfoMemo->toPlainText(), Logged);

    // insertPlainText works at the cursor, so the cursor goes to the end first. One undo then
    // takes back exactly the typed text and leaves the logged lines.
    Form->InfoMemo->moveCursor(QTextCursor::End);
    Form->InfoMemo->insertPlainText(" typed");
    Form->InfoMemo->undo();
    EXPECT_EQ(Form->InfoMemo->toPlainText(), Logged);
}

TEST_F(MainWindow, TheWindowKeepsOnlyTheLastLogLines) {
    // Zero, a negative number and a missing key all give 10000 lines. Zero therefore means the
    // default, neither an empty log nor one without limit.
    const std::pair<std::string, int> Settings[] = {
        {"LogLines=3", 3}, {"LogLines=0", 10000}, {"LogLines=-2", 10000}, {"", 10000}};
    for (const auto& [Line, Kept] : Settings) {
        WriteSettings("[Window]\n" + Line + "\n");
        // Each window is a temporary that is gone before the next settings are written, so each
        // case is read by a new window.
        EXPECT_EQ(NewForm()->KeptLogLines, Kept) << Line;
    }
    WriteSettings("[Window]\nLogLines=3\n");
    auto Form = NewForm();
    // With three lines kept, appending seven drops 1 to 4 from the top and leaves 5, 6 and 7.
    for (int Number = 1; Number <= 7; ++Number)
        Form->Host.Log().Append("line " + std::to_string(Number));
    EXPECT_EQ(LogLines(*Form), (QStringList{"line 5", "line 6", "line 7"}));
    // Typing after the last line can still be taken back.
    Form->InfoMemo->moveCursor(QTextCursor::End);
    // Dropping old lines must not disturb the undo of what was typed: the undo removes the typed
    // text and brings back none of the dropped lines.
    Form->InfoMemo->insertPlainText(" typed");
    Form->InfoMemo->undo();
    EXPECT_EQ(LogLines(*Form), (QStringList{"line 5", "line 6", "line 7"}));
}

TEST_F(MainWindow, ControlCharactersCannotReachTheLogButUmlautsDo) {
    // Each control character becomes one question mark, so BEL followed by ESC gives two. The
    // count goes by character, not byte: the two bytes c2 9b are one control character and give
    // one mark. Line breaks and the Unicode line and paragraph separators are replaced too.
    // Umlauts pass unchanged, and each byte that is not valid UTF-8 shows as U+FFFD. The NUL case
    // passes its length of 5, since a plain literal would end at the NUL.
    const std::pair<std::string, QString> Cases[] = {
        {"evil\x1b]0;T\x07\x1b[2J", "evil?]0;T??[2J"},
        {"a\bb\x7f!", "a?b?!"},
        {"csi \xc2\x9b[2J nel \xc2\x85 end", "csi ?[2J nel ? end"},
        {"one\r\ntwo\vthree\ffour\ttab", "one??two?three?four?tab"},
        {std::string("nul\0!", 5), "nul?!"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9 end", "line?para? end"},
        {"Grüße von Jörg Müller, ÄÖÜ ß", "Grüße von Jörg Müller, ÄÖÜ ß"},
        {"no utf-8 \xff\xfe", QString("no utf-8 ") + QChar(0xFFFD) + QChar(0xFFFD)},
    };
    auto Form = NewForm();
    for (const auto& [Line, Shown] : Cases) {
        Form->InfoMemo->clear();
        Form->Host.Log().Append(Line);
        // Comparing with a list of one entry also shows that no case was split: a line holding CR
        // and LF still takes up one line of the log.
        EXPECT_EQ(LogLines(*Form), QStringList{Shown}) << Line;
    }

    // Before any login, from a client.
    Form->InfoMemo->clear();
    // The cases above fed the log directly, without a server. From here the same text comes over
    // the network, as a user name sent before any login.
    StartUp(*Form);
    TTestClient Client;
    ConnectClient(Client, *Form);
    EXPECT_EQ(Client.Command("USER evil\x1b]0;T\x07\x1b[2J").substr(0, 4), "331 ");
    EXPECT_EQ(Client.Command("QUIT"), "221 Goodbye.");
    // The disconnect is logged when the server handles the closed connection, which can be after
    // the client has read its goodbye, so the line is waited for.
    EXPECT_TRUE(WaitUntil([&] {
        return LogHasLine(*Form, "<stamp> ! User: evil?]0;T??[2J IP: 127.0.0.1 disconnected");
    }));
}

TEST_F(MainWindow, TheFirstStartWithoutSettings) {
    ASSERT_FALSE(QFile::exists(SettingsFile()));
    auto Form = NewForm();
    StartUp(*Form);
    ASSERT_TRUE(Form->Host.Server().Active());
    EXPECT_EQ(Form->windowTitle(), RunningCaption);
    // Without saved bounds the left edge is 0 and not the 267 of the design; the top and the size
    // stay as designed.
    EXPECT_EQ(Form->pos(), QPoint(0, 244));
    EXPECT_EQ(Form->size(), QSize(960, 500));
    EXPECT_FALSE(Form->StartMinimizedCheckBox->isChecked());
    // The port key is there from the first start on; the window keys come at the close.
    EXPECT_EQ(Setting("Data/Port"), "ftp");
    EXPECT_EQ(Setting("Window/Top"), "<missing>");

    Form->close();
    const std::pair<const char*, const char*> Written[] = {
        {"Window/Top", "244"},    {"Window/Left", "0"},         {"Window/Width", "960"},
        {"Window/Height", "500"}, {"Window/RunMinimized", "0"}, {"Data/Port", "ftp"},
    };
    for (const auto& [Key, Value] : Written)
        EXPECT_EQ(Setting(Key), Value) << Key;
    // The user file is created at the first close, every record with rights "r".
    TUserTable Table{};
    LoadUserTable(Table, UserFile().toStdString());
    // Index 249 is record 250, since records are numbered from 1. No user was ever entered there,
    // so the rights come from the default for empty records.
    EXPECT_EQ(Table[249].Rights(), "r");
}

// Missing or unreadable values fall back to 0, 244, 960 and 500. The size is then raised to at
// least 310 x 250, and the position is moved so that the window ends inside the screen. Left 2000
// with width 400 becomes 1024 - 400 = 624, and top 700 with height 300 becomes 768 - 300 = 468. A
// window wider than the screen keeps its right edge at the screen's: 1024 - 2000 = -976.
// Hexadecimal is read in both spellings, so $10 is 16 and 0x20 is 32.
TEST_F(MainWindow, SavedBoundsAreFittedToTheScreen) {
    // The test screen is 1024 x 768.
    struct Case {
        std::string Window;
        QPoint Pos;
        QSize Size;
    } Cases[] = {
        {"Width=200\nHeight=250\n", {0, 244}, {310, 250}},
        {"Height=100\n", {0, 244}, {960, 250}},
        {"Left=2000\nWidth=400\n", {624, 244}, {400, 500}},
        {"Left=-5\nTop=-7\n", {0, 0}, {960, 500}},
        {"Top=700\nHeight=300\n", {0, 468}, {960, 300}},
        {"Left=100\nWidth=2000\n", {1024 - 2000, 244}, {2000, 500}},     // wider than the screen
        {"Left=12\nTop=34\nWidth=abc\nHeight=\n", {12, 34}, {960, 500}}, // not numbers
        {"Left=$10\nTop=0x20\n", {16, 32}, {960, 500}},
    };
    int Number = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Window);
        // Each case gets a configuration folder of its own, fit1, fit2 and so on, so no key saved
        // in one case can reach the next.
        UseConfigFolder(QString("fit%1").arg(++Number));
        WriteSettings("[Window]\n" + C.Window);
        auto Form = NewForm();
        StartUp(*Form);
        const QRect Expected(C.Pos, C.Size);
        // The fitted values are kept in the form as well. They are checked for each case,
        // including the one whose real window position the test platform changes.
        EXPECT_EQ(QRect(Form->SavedLeft, Form->SavedTop, Form->SavedWidth, Form->SavedHeight),
                  Expected);
        // The offscreen platform moves a window wider than its screen on its own.
        if (C.Size.width() <= 1024) {
            EXPECT_EQ(Form->frameGeometry().topLeft(), C.Pos);
        }
        EXPECT_EQ(Form->size(), C.Size);
    }
}

TEST_F(MainWindow, TheAddressSettingIsListenedOn) {
    WriteSettings("[Data]\nAddr=0.0.0.0\n");
    // The address is read when the host is built; this temporary one is never started.
    EXPECT_EQ(TFtpHost().Server().Addr, "0.0.0.0");
    WriteSettings("[Data]\nAddr=::1\n");
    // Built by hand instead of through NewForm, which would put the fixture's loopback address
    // over the setting under test. The data folder and the port therefore have to be given here,
    // and port 0 lets the system pick a free one.
    TTestForm Form;
    Form.Host.DataFolder = DataDir;
    Form.Host.PortOverride = "0";
    StartUp(Form);
    ASSERT_TRUE(Form.Host.Server().Active());
    // Asks the listening socket itself, which shows the address really bound and not just the one
    // configured.
    EXPECT_EQ(Form.Host.Server().ServerWSocket()->GetSockName().Host, "::1");
    Form.close();
}

TEST_F(MainWindow, LimitsAndLinksComeFromTheSettingsWithTheirDefaults) {
    using std::chrono::milliseconds;
    {
        // A copy, because the temporary host is gone at the end of this statement.
        const TFtpLimits Limits = TFtpHost().Server().Limits;
        EXPECT_EQ(Limits.MaxClientsPerAddress, 16);
        EXPECT_EQ(Limits.MaxLoginFailures, 3);
        EXPECT_EQ(Limits.LoginFailureDelay, milliseconds(1000));
        EXPECT_EQ(Limits.BanFailures, 10);
        EXPECT_EQ(Limits.BanWindow, milliseconds(10 * 60 * 1000));
        EXPECT_EQ(Limits.BanTime, milliseconds(15 * 60 * 1000));
        EXPECT_EQ(Limits.LoginTimeout, milliseconds(60 * 1000));
        EXPECT_EQ(Limits.IdleTimeout, milliseconds(900 * 1000));
        EXPECT_EQ(Limits.DataConnectTimeout, milliseconds(60 * 1000));
        EXPECT_EQ(Limits.StallTimeout, milliseconds(300 * 1000));
        EXPECT_EQ(Limits.MaxReplyBacklog, 1024u * 1024u);
        EXPECT_FALSE(TFtpHost().Server().AllowLinksOutOfHome);
    }
    // The units differ by key: BanWindow and BanTime are minutes, the other times are seconds.
    // BanWindow=3 becomes 3 x 60 x 1000 ms, and LoginFailureDelay=2 becomes 2000 ms. A count or
    // time of 0 is kept as 0 and does not bring back the default. Blanks around the dash of the
    // port range are allowed.
    WriteSettings("[Data]\nPassivePorts=21000 - 21010\nPassiveAddress=198.51.100.7\n"
                  "[Limits]\nMaxClients=50\nMaxClientsPerAddress=4\nMaxLoginFailures=0\n"
                  "LoginFailureDelay=2\nBanFailures=5\nBanWindow=3\nBanTime=-1\n"
                  "LoginTimeout=0\nIdleTimeout=30\nDataConnectTimeout=7\nStallTimeout=9\n"
                  "[Security]\nAllowLinksOutOfHome=1\n");
    auto Form = NewForm();
    StartUp(*Form);
    const TFtpServer& Server = Form->Host.Server();
    EXPECT_EQ(Server.MaxClients, 50);
    EXPECT_EQ(Server.Limits.MaxClientsPerAddress, 4);
    EXPECT_EQ(Server.Limits.MaxLoginFailures, 0);
    EXPECT_EQ(Server.Limits.LoginFailureDelay, milliseconds(2000));
    EXPECT_EQ(Server.Limits.BanFailures, 5);
    EXPECT_EQ(Server.Limits.BanWindow, milliseconds(3 * 60 * 1000));
    EXPECT_EQ(Server.Limits.BanTime, milliseconds(0)) << "a negative number is off";
    EXPECT_EQ(Server.Limits.LoginTimeout, milliseconds(0));
    EXPECT_EQ(Server.Limits.IdleTimeout, milliseconds(30 * 1000));
    EXPECT_EQ(Server.Limits.DataConnectTimeout, milliseconds(7 * 1000));
    EXPECT_EQ(Server.Limits.StallTimeout, milliseconds(9 * 1000));
    EXPECT_EQ(Server.PassivePorts.First(), 21000);
    EXPECT_EQ(Server.PassivePorts.Last(), 21010);
    EXPECT_EQ(Server.PassiveAddress, "198.51.100.7");
    EXPECT_TRUE(Server.AllowLinksOutOfHome);
}

TEST_F(MainWindow, PassiveSettingsThatCannotBeUsedAreLogged) {
    // A range needs two numbers with a dash, the first at least 1, the last at most 65535 and not
    // below the first. Equal ends are a range of one port. Anything else gives nullopt, including
    // a single number, and never a range cut to fit.
    const std::pair<std::string, std::optional<std::pair<std::uint16_t, std::uint16_t>>> Ranges[] =
        {
            {"50000-50100", std::pair<std::uint16_t, std::uint16_t>{50000, 50100}},
            {" 1024 - 1024 ", std::pair<std::uint16_t, std::uint16_t>{1024, 1024}},
            {"50100-50000", std::nullopt},
            {"0-10", std::nullopt},
            {"60000-70000", std::nullopt},
            {"50000", std::nullopt},
            {"a-b", std::nullopt},
            {"", std::nullopt},
        };
    for (const auto& [Text, Range] : Ranges)
        EXPECT_EQ(ParsePortRange(Text), Range) << Text;

    // Two unusable values in one start: neither keeps the server from starting, each only falls
    // back and leaves a log line.
    WriteSettings("[Data]\nPassivePorts=50000\nPassiveAddress=no-such-host.invalid\n");
    auto Form = NewForm();
    StartUp(*Form);
    EXPECT_TRUE(Form->Host.Server().PassivePorts.AnyPort());
    EXPECT_TRUE(LogHasLine(
        *Form, "<stamp> ! app_tests.ini [Data] PassivePorts=50000: not a port range such as "
               "50000-50100; using none (any port)"));
    // The host name is looked up while the server already runs, so the outcome is waited for. The
    // port range is judged during the start-up, and its line is there at once.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return LogHasLine(*Form,
                              "<stamp> ! PassiveAddress no-such-host.invalid cannot be resolved");
        },
        15000));
    EXPECT_EQ(Form->Host.Server().PassiveAddress, "");
    Form->close();

    // A host name is looked up; an IPv6 address cannot be named in a 227 reply.
    UseConfigFolder("named");
    WriteSettings("[Data]\nPassiveAddress=localhost\n");
    Form = NewForm();
    StartUp(*Form);
    EXPECT_TRUE(
        WaitUntil([&] { return Form->Host.Server().PassiveAddress == "127.0.0.1"; }, 15000));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! PassiveAddress localhost is 127.0.0.1"));
    Form->close();
    UseConfigFolder("v6");
    WriteSettings("[Data]\nPassiveAddress=2001:db8::1\n");
    Form = NewForm();
    StartUp(*Form);
    // No wait is needed here: the text is already an address, so there is nothing to look up and
    // the fallback is settled by the end of the start-up.
    EXPECT_EQ(Form->Host.Server().PassiveAddress, "");
    EXPECT_TRUE(LogHasLine(
        *Form,
        "<stamp> ! PassiveAddress 2001:db8::1 is no IPv4 address: the local address is used"));
}

TEST_F(MainWindow, ALimitReachedIsLogged) {
    // One failure is enough to be disconnected, and without a delay the refusal comes at once.
    // Both clients are under the same login limit of one second, so the exchange of Guesser has to
    // finish within it.
    WriteSettings("[Limits]\nLoginTimeout=1\nMaxLoginFailures=1\nLoginFailureDelay=0\n");
    TUserTable Table{};
    SetUser(Table, 1, "bob", "b0b-pw", "C:\\", "r");
    auto Form = StartedForm(Table);
    ASSERT_TRUE(Form->Host.Server().Active());
    TTestClient Guesser, Silent;
    ConnectClient(Guesser, *Form);
    ConnectClient(Silent, *Form);
    EXPECT_EQ(Guesser.Command("USER bob"), "331 Password required for bob.");
    EXPECT_EQ(Guesser.Command("PASS wrong"), "530 Login incorrect.");
    EXPECT_TRUE(Guesser.WaitClosed());
    // Silent sends nothing after connecting. The wait of 3000 ms leaves room for the limit of one
    // second to run out.
    EXPECT_EQ(Silent.ReadLine(3000), "421 No login in time, closing control connection.");
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! User: bob IP: 127.0.0.1 disconnected after 1 failed "
                                  "logins"));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! 127.0.0.1 disconnected: no login within 1 s"));
}

TEST_F(MainWindow, ThePortSettingIsListenedOn) {
    // This test needs one fixed port, so on a machine where it is taken it is skipped and not
    // failed.
    if (!PortIsFree(2121)) GTEST_SKIP() << "port 2121 is in use on this machine";
    WriteSettings("[Data]\nPort=2121\n");
    // An empty port for the run leaves the setting in force; the test below gives one and gets the
    // opposite result.
    auto Form = NewForm("");
    StartUp(*Form);
    ASSERT_TRUE(Form->Host.Server().Active());
    EXPECT_EQ(Form->Host.PortSetting(), "2121");
    EXPECT_EQ(ListeningPort(*Form), 2121);
}

TEST_F(MainWindow, APortGivenForTheRunLeavesThePortSettingAlone) {
    WriteSettings("[Data]\nPort=2121\n");
    auto Form = NewForm("0");
    StartUp(*Form);
    ASSERT_TRUE(Form->Host.Server().Active());
    // Port 0 had the system choose, so the server listens elsewhere while the setting still says
    // 2121. The close must write back the setting and not the port of this run.
    EXPECT_NE(ListeningPort(*Form), 2121);
    Form->close();
    EXPECT_EQ(Setting("Data/Port"), "2121");
}

TEST_F(MainWindow, StartMinimizedIsReadAtStartAndSavedAtClose) {
    WriteSettings("[Window]\nRunMinimized=1\n");
    auto Form = NewForm();
    StartUp(*Form);
    EXPECT_TRUE(Form->StartMinimizedCheckBox->isChecked());
    EXPECT_TRUE(Form->isMinimized());
    Form->close();
    EXPECT_EQ(Setting("Window/RunMinimized"), "1");

    // The second window starts from the 1 saved by the first. Clearing the box changes only what
    // the next start does, and that is saved at the close.
    auto Next = NewForm();
    StartUp(*Next);
    Next->StartMinimizedCheckBox->setChecked(false);
    Next->close();
    EXPECT_EQ(Setting("Window/RunMinimized"), "0");
}

TEST_F(MainWindow, TheIndicatorFollowsTheServer) {
    auto Form = NewForm();
    StartUp(*Form);
    ASSERT_TRUE(Form->Host.Server().Active());
    EXPECT_TRUE(Shows(Form->GreenImage));
    EXPECT_FALSE(Shows(Form->RedImage));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Velbrost FTP Server started"));

    // Stops the server through the host, past the menu and the indicator. The images must follow
    // the state of the server and not the click that changed it.
    Form->Host.StopServer();
    EXPECT_FALSE(Shows(Form->GreenImage));
    EXPECT_TRUE(Shows(Form->RedImage));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Velbrost FTP Server stopped"));

    // A double click on the visible image switches the server: red starts it, green stops it.
    QTest::mouseDClick(Form->RedImage, Qt::LeftButton);
    EXPECT_TRUE(Form->Host.Server().Active());
    EXPECT_TRUE(Shows(Form->GreenImage));
    EXPECT_FALSE(Shows(Form->RedImage));

    QTest::mouseDClick(Form->GreenImage, Qt::LeftButton);
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_TRUE(Shows(Form->RedImage));
}

TEST_F(MainWindow, StartAndStopCanOnlyBeChosenWhenTheyAct) {
    // The blocker holds the port for as long as it is open, which makes the first start fail in a
    // known way.
    const std::unique_ptr<TWSocket> Blocker = TakenPort();
    auto Form = NewForm(std::to_string(Blocker->GetSockName().Port));
    StartUp(*Form);
    // The port was taken: red, and only Start can be chosen.
    const auto Offered = [&](bool Start, bool Stop) {
        // Compares both actions at once, so each check also shows that the other action is not
        // offered.
        return Form->StartServerAction->isEnabled() == Start &&
               Form->StopServerAction->isEnabled() == Stop;
    };
    EXPECT_TRUE(Shows(Form->RedImage));
    EXPECT_TRUE(Offered(true, false));
    Blocker->Close();
    // The failed start has not used up the window: the same port is tried again and works once the
    // blocker is closed.
    Form->StartServerAction->trigger();
    ASSERT_TRUE(Form->Host.Server().Active());
    EXPECT_TRUE(Shows(Form->GreenImage));
    EXPECT_TRUE(Offered(false, true));
    // Starting a running server from elsewhere (a double click's twin, a script) changes
    // nothing: it keeps listening and stays green.
    Form->Host.StartServer();
    EXPECT_TRUE(Form->Host.Server().Active());
    EXPECT_TRUE(Shows(Form->GreenImage));
    EXPECT_FALSE(Shows(Form->RedImage));
    Form->StopServerAction->trigger();
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_TRUE(Shows(Form->RedImage));
    EXPECT_TRUE(Offered(true, false));
}

TEST_F(MainWindow, ConnectionsAreCountedAndLogged) {
    auto Form = NewForm();
    StartUp(*Form);
    // The label has a text of its own for nobody, then the number: "1 User", "2 User". Sessions
    // count from the connection on, before any login.
    EXPECT_EQ(Form->ClientCountLabel->text(), "Kein User im System");

    TTestClient First, Second;
    ConnectClient(First, *Form);
    EXPECT_EQ(Form->ClientCountLabel->text(), "1 User");
    // A session has this home folder before anyone logs in.
    EXPECT_EQ(Form->Host.Server().ClientList().front()->HomePath, "C:\\virtual");
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! 127.0.0.1 connected"));
    ConnectClient(Second, *Form);
    EXPECT_EQ(Form->ClientCountLabel->text(), "2 User");

    // The name given with USER is enough for the disconnect line; no password is sent in this
    // test.
    EXPECT_EQ(First.Command("USER carl"), "331 Password required for carl.");
    EXPECT_EQ(First.Command("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(WaitUntil([&] { return Form->ClientCountLabel->text() == "1 User"; }));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! User: carl IP: 127.0.0.1 disconnected"));
    Second.Close();
    EXPECT_TRUE(WaitUntil([&] { return Form->ClientCountLabel->text() == "Kein User im System"; }));
    // This client never gave a name, so the name in the line is empty and two blanks stand side by
    // side.
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! User:  IP: 127.0.0.1 disconnected"));
}

TEST_F(MainWindow, DataSessionErrorsAreLoggedWithoutAStamp) {
    using TEvent = TFtpSrvDataSessionConnectedEvent TFtpServerEvents::*;
    // Pointers to the event members, so that one loop can call each handler the host has set.
    // Opening an upload and opening a download have different texts, while closing either has the
    // same one.
    const std::pair<TEvent, std::string> Cases[] = {
        {&TFtpServerEvents::OnStorSessionConnected, " Data session failed to open. Error #"},
        {&TFtpServerEvents::OnStorSessionClosed, " Data session closed. Error #"},
        {&TFtpServerEvents::OnRetrDataSent, " Data sent. Error #"},
        {&TFtpServerEvents::OnRetrSessionConnected, " Data session connected. Error #"},
        {&TFtpServerEvents::OnRetrSessionClosed, " Data session closed. Error #"},
    };
    auto Form = NewForm();
    TFtpServer& Server = Form->Host.Server();
    TFtpCtrlSocket Session(nullptr);
    // The session has no connection behind it. Its address is filled in here because the log line
    // starts with it.
    Session.PeerAddrCache = "10.0.0.7";
    for (const auto& [Event, Text] : Cases) {
        Form->InfoMemo->clear();
        (Server.*Event)(&Server, &Session, Session.DataChannel.Socket, 0);
        // Error code 0 means success and is not logged; any other code is put at the end of the
        // text, as 10061 is below.
        EXPECT_TRUE(LogLines(*Form).isEmpty()) << Text;
        (Server.*Event)(&Server, &Session, Session.DataChannel.Socket, 10061);
        EXPECT_EQ(LogLines(*Form),
                  QStringList{QString::fromStdString("! 10.0.0.7" + Text + "10061")});
    }
}

TEST_F(MainWindow, TheDriveMapComesFromTheSettings) {
    const QString C = Temp.filePath("c");
    // A slash at the end is dropped, and a small drive letter counts as the capital one. A
    // relative folder is taken from the configuration folder. An empty value leaves the drive
    // unmapped, just as a missing key does.
    WriteSettings("[Drives]\nC=" + C.toStdString() + "/\nd=" + Temp.filePath("d").toStdString() +
                  "\nE=relative/e\nF=\n");
    auto Form = NewForm();
    const TWinFileSystem& Files = Form->Host.Server().FileSystem;
    EXPECT_EQ(Files.DriveMap().HostFolder('C'), C.toStdString());
    EXPECT_EQ(Files.DriveMap().HostFolder('D'), Temp.filePath("d").toStdString());
    EXPECT_EQ(Files.DriveMap().HostFolder('E'), (ConfigDir + "/relative/e").toStdString());
    EXPECT_EQ(Files.DriveMap().HostFolder('F'), std::nullopt);
    EXPECT_EQ(Files.DriveMap().HostFolder('G'), std::nullopt);

    UseConfigFolder("without-c");
    WriteSettings("[Drives]\nD=/srv/d\n");
    // Drive C is the exception: without a key of its own it is the root of the host, even when
    // other drives are mapped.
    EXPECT_EQ(NewForm()->Host.Server().FileSystem.DriveMap().HostFolder('C'), "/");
}

TEST_F(MainWindow, ASecondCopyOnTheSameDataFolderBringsTheFirstToTheFrontAndSaysSo) {
    TUserTable Table{};
    SetUser(Table, 1, "bob", "secret", "C:\\ftp\\", "a");
    WriteUserFile(Table);
    auto First = NewForm();
    StartUp(*First);
    ASSERT_EQ(First->windowTitle(), RunningCaption);
    // Minimized, so that being brought to the front can be seen as a change of state.
    First->showMinimized();
    QSignalSpy Raised(&First->Host, &TFtpHost::RaiseRequested);
    const std::string Users = ReadBytes(UserFile());
    // An old time stamp shows whether the second copy rewrites the file.
    {
        QFile File(UserFile());
        ASSERT_TRUE(File.open(QIODevice::ReadWrite));
        File.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)),
                         QFileDevice::FileModificationTime);
    }
    // The first window has not closed yet, so no bounds are on disk. If the key appears later, the
    // second copy wrote it.
    ASSERT_EQ(Setting("Window/Width"), "<missing>");

    auto Second = NewForm();
    Second->show();
    // Waits for both effects, since the second window closing itself and the request reaching the
    // first are separate events.
    ASSERT_TRUE(WaitUntil([&] { return !Second->isVisible() && !Raised.isEmpty(); }));
    EXPECT_FALSE(First->isMinimized());
    EXPECT_EQ(Second->windowTitle(), DesignCaption);
    EXPECT_FALSE(Second->Host.Server().Active());
    EXPECT_TRUE(Second->Host.StartFailed());
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_TRUE(Messages[0].Text.contains(
        QString("is in use by process %1").arg(QCoreApplication::applicationPid())))
        << Messages[0].Text.toStdString();
    EXPECT_TRUE(LogLines(*Second).isEmpty());
    // The data folder is the first copy's: the second wrote nothing, neither the user file nor
    // the settings.
    EXPECT_EQ(ReadBytes(UserFile()), Users);
    EXPECT_EQ(QFileInfo(UserFile()).lastModified().date().year(), 2001);
    EXPECT_EQ(Setting("Window/Width"), "<missing>");

    EXPECT_TRUE(First->isVisible());
    EXPECT_TRUE(First->Host.Server().Active());
}

TEST_F(MainWindow, ACopyWithTheSameSettingsOnAnotherDataFolderRunsBesideTheFirst) {
    auto First = NewForm();
    StartUp(*First);
    ASSERT_TRUE(First->Host.Server().Active());
    // The folder is changed before the second window is built and leaves the first where it was.
    // The data folder alone decides whether a copy is a second one; the shared settings do not
    // matter.
    DataDir = Temp.filePath("other-data");
    ASSERT_TRUE(QDir().mkpath(DataDir));
    auto Second = NewForm();
    StartUp(*Second);
    EXPECT_TRUE(Second->isVisible());
    EXPECT_EQ(Second->windowTitle(), RunningCaption);
    EXPECT_TRUE(Second->Host.Server().Active());
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(First->Host.Server().Active());
}

// As above, but with separate settings too: nothing is shared between the two copies.
TEST_F(MainWindow, ACopyWithAnotherConfigurationFolderRunsOnAnotherDataFolder) {
    auto First = NewForm();
    StartUp(*First);
    ASSERT_TRUE(First->Host.Server().Active());
    UseConfigFolder("other");
    DataDir = Temp.filePath("other-data");
    ASSERT_TRUE(QDir().mkpath(DataDir));
    auto Second = NewForm();
    StartUp(*Second);
    EXPECT_TRUE(Second->isVisible());
    EXPECT_EQ(Second->windowTitle(), RunningCaption);
    EXPECT_TRUE(Second->Host.Server().Active());
}

TEST_F(MainWindow, ACopyWithAnotherConfigurationOnTheSameDataFolderWritesNothing) {
    TUserTable Table{};
    SetUser(Table, 1, "bob", "secret", "C:\\ftp\\", "a");
    WriteUserFile(Table);
    auto First = NewForm();
    StartUp(*First);
    ASSERT_TRUE(First->Host.Server().Active());
    const std::string Users = ReadBytes(UserFile());
    {
        QFile File(UserFile());
        ASSERT_TRUE(File.open(QIODevice::ReadWrite));
        File.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)),
                         QFileDevice::FileModificationTime);
    }
    // Only the configuration changes; DataDir stays. The copy must still be turned away, because
    // the claim is on the data folder.
    UseConfigFolder("other");

    auto Second = NewForm();
    Second->show();
    ASSERT_TRUE(WaitUntil([&] { return !Second->isVisible(); }));
    EXPECT_TRUE(Second->Host.StartFailed());
    EXPECT_FALSE(Second->Host.Server().Active());
    EXPECT_EQ(Messages.size(), 1u);
    EXPECT_TRUE(LogLines(*Second).isEmpty());
    EXPECT_EQ(ReadBytes(UserFile()), Users);
    EXPECT_EQ(QFileInfo(UserFile()).lastModified().date().year(), 2001);
    // The other configuration folder was empty, so a settings file there could only come from the
    // copy that was turned away.
    EXPECT_FALSE(QFile::exists(SettingsFile()));
    EXPECT_TRUE(First->Host.Server().Active());

    // Once the first window has closed, the folder is free for the next.
    First->close();
    // The first window object still exists at this point, so it is the close, not the destruction,
    // that frees the folder.
    auto Third = NewForm();
    StartUp(*Third);
    EXPECT_TRUE(Third->Host.Server().Active());
}

TEST_F(MainWindow, ClosingWithClientsConnectedClosesEverySession) {
    auto Form = NewForm();
    StartUp(*Form);
    TTestClient First, Second;
    ConnectClient(First, *Form);
    ConnectClient(Second, *Form);
    Form->close();
    ASSERT_EQ(Questions.size(), 1u);
    // Neither client has logged in, yet both count as sessions. Without a transfer the question
    // leaves that part out.
    EXPECT_EQ(Questions[0].Text, "2 Sitzungen verbunden. Trotzdem beenden?");
    EXPECT_TRUE(First.WaitClosed());
    EXPECT_TRUE(Second.WaitClosed());
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_EQ(Form->Host.Server().ClientCount(), 0);
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Velbrost FTP Server stopped"));
}

TEST_F(MainWindow, APortInUseIsReportedAndTheWindowKeepsRunning) {
    const std::unique_ptr<TWSocket> Blocker = TakenPort();
    auto Form = NewForm(std::to_string(Blocker->GetSockName().Port));
    StartUp(*Form);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Messages[0].Title, "Hollimer-FTP-Server");
    EXPECT_TRUE(Messages[0].Text.startsWith("cannot listen on port " +
                                            QString::number(Blocker->GetSockName().Port) +
                                            " at 127.0.0.1: another program uses it"))
        << Messages[0].Text.toStdString();
    EXPECT_TRUE(Form->Host.StartFailed());
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_TRUE(Shows(Form->RedImage));
    // The title changes although the server is not listening: it shows that the start-up ran to
    // its end, while the red image shows the state of the server.
    EXPECT_EQ(Form->windowTitle(), RunningCaption);
    // Gives a close queued behind the failed start time to run, so that the next check would
    // notice it.
    PumpEvents(50);
    EXPECT_TRUE(Form->isVisible());

    // It can be started again once the port is free.
    Blocker->Close();
    QTest::mouseDClick(Form->RedImage, Qt::LeftButton);
    EXPECT_TRUE(Form->Host.Server().Active());
}

TEST_F(MainWindow, WithoutAnyoneToPressStartAFailedStartClosesTheWindow) {
    const std::unique_ptr<TWSocket> Blocker = TakenPort();
    auto Form = NewForm(std::to_string(Blocker->GetSockName().Port));
    // The difference from the test above: with this set, the same failure reports its message and
    // then ends the run.
    Form->Host.EndWhenStartFails = true;
    Form->show();
    ASSERT_TRUE(WaitUntil([&] { return !Form->isVisible(); }));
    EXPECT_TRUE(Form->Host.StartFailed());
    EXPECT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Setting("Window/Width"), "960"); // closed through its close sequence
}

TEST_F(MainWindow, AnUnreadableUserFileStopsTheStartUp) {
    // A file of 1000 bytes that cannot be read as a user table.
    const std::string Short(1000, 'x');
    WriteBytes(UserFile(), Short);
    WriteSettings("[Window]\nLeft=5\nTop=6\n[Data]\nPort=2121\n");
    auto Form = NewForm();
    StartUp(*Form);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Kind, TMessageKind::Error);
    EXPECT_TRUE(Messages[0].Text.contains("FTPUSERS.DAT")) << Messages[0].Text.toStdString();
    PumpEvents(50);
    EXPECT_TRUE(Form->Host.StartFailed());
    EXPECT_FALSE(Form->Host.Server().Active());
    // The start-up stopped before the window took its saved place: title and position are still
    // the designed ones, although the settings ask for 5, 6.
    EXPECT_EQ(Form->windowTitle(), DesignCaption);
    EXPECT_EQ(Form->pos(), QPoint(267, 244));
    EXPECT_TRUE(Form->isVisible());

    // It can still be started from the menu.
    Form->Host.Server().Port = "0";
    Form->StartServerAction->trigger();
    EXPECT_TRUE(Form->Host.Server().Active());

    // The close leaves the file and the settings it could not read as they are.
    Form->close();
    EXPECT_EQ(ReadBytes(UserFile()), Short);
    EXPECT_EQ(Setting("Window/Left"), "5");
    // No bounds were saved, so a close after a failed read must not write the window keys, even if
    // the server was started by hand in between.
    EXPECT_EQ(Setting("Window/Width"), "<missing>");
    EXPECT_EQ(Setting("Data/Port"), "2121");
}

TEST_F(MainWindow, AUserTableThatCannotBeSavedIsReportedAndTheRestOfTheCloseGoesOn) {
    auto Form = NewForm();
    StartUp(*Form);
    ASSERT_TRUE(Form->Host.Server().Active());
    // A folder of the file's name: nothing can replace it.
    ASSERT_TRUE(QDir().mkpath(UserFile()));
    Form->close();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Kind, TMessageKind::Error);
    EXPECT_TRUE(Messages[0].Text.contains("FTPUSERS.DAT")) << Messages[0].Text.toStdString();
    EXPECT_FALSE(Form->Host.Server().Active());
    // The settings are written although saving the users failed; one error must not cost the rest
    // of the close.
    EXPECT_EQ(Setting("Window/Width"), "960");
    EXPECT_EQ(Setting("Data/Port"), "ftp");
}

TEST_F(MainWindow, AWindowClosedBeforeItWasShownLeavesTheUserFileAlone) {
    TUserTable Table{};
    SetUser(Table, 1, "bob", "secret", "C:\\ftp\\", "a");
    WriteUserFile(Table);
    const std::string Users = ReadBytes(UserFile());
    auto Form = NewForm();
    // Without a show there was no start-up, so the table was never loaded. Saving it here would
    // replace bob's record with an empty one.
    Form->close();
    EXPECT_EQ(ReadBytes(UserFile()), Users);
}

TEST_F(MainWindow, AWindowClosedBeforeItsStartUpFinishedDoesNotStartTheServer) {
    auto Form = NewForm();
    Form->show();
    Form->close();
    // The start-up is queued by the show and has not run when the window closes. Running the event
    // loop gives it its chance, and it must then do nothing. The title shows that the start had
    // been announced but not finished.
    PumpEvents(50);
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_EQ(Form->windowTitle(), StartingCaption);
}

namespace {

// A main window serving bob in the folder ftp of drive C, with the user administration beside it.
class QuittingMainWindow : public MainWindow {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        WriteSettings("[Drives]\nC=" + Temp.path().toStdString() + "\n");
        ASSERT_TRUE(QDir(Temp.path()).mkpath("ftp"));
        TUserTable Table{};
        SetUser(Table, 1, "bob", "secret", "C:\\ftp\\", "a");
        Form = StartedForm(Table);
        ASSERT_TRUE(Form->Host.Server().Active());
        // The administration works on the host inside Form, and Form gets a plain pointer back.
        // Neither owns the other, so a test that replaces one has to renew the link.
        Admin = std::make_unique<TUserAdminWindow>(Form->Host);
        Form->UserAdmin = Admin.get();
    }
    void TearDown() override {
        // Admin refers to the host inside Form and has to go first; both go before the fixture
        // clears up beneath them.
        Admin.reset();
        Form.reset();
        HostFixture::TearDown();
    }

    // A name typed into the second row and left there, as if Aktualisieren was forgotten.
    void TypeWithoutAktualisieren() {
        Admin->show();
        ASSERT_TRUE(WaitUntil([&] { return Admin->isVisible(); }));
        // Grid rows count from 0, so row 1 is user 2, the record that NameOnDisk(2) reads.
        Admin->UserGrid->item(1, TUserAdminWindow::ColNames)->setText("dave");
        Admin->UserGrid->item(1, TUserAdminWindow::ColRights)->setText("r");
    }

    void LogIn(TTestClient& Client) {
        ConnectClient(Client, *Form);
        ASSERT_EQ(Client.Command("USER bob").substr(0, 3), "331");
        ASSERT_EQ(Client.Command("PASS secret").substr(0, 3), "230");
    }

    // Takes the user number from 1 and reads the file anew on each call, so it shows what was
    // saved and not what the window holds.
    std::string NameOnDisk(int Number) const {
        TUserTable OnDisk{};
        LoadUserTable(OnDisk, UserFile().toStdString());
        return OnDisk[static_cast<std::size_t>(Number - 1)].Name();
    }

    std::unique_ptr<TFtpServerForm> Form;
    // Declared after Form, so it is also destroyed before it if the members are left to their
    // destructors.
    std::unique_ptr<TUserAdminWindow> Admin;
};

} // namespace

TEST_F(QuittingMainWindow, RowsNotTakenOverAreAskedAboutFirst) {
    TypeWithoutAktualisieren();
    // Cancel must leave everything running, and the edited row stays in the grid for the second
    // attempt.
    Answers = {TAnswer::Cancel};
    Form->QuitAction->trigger();
    ASSERT_EQ(Questions.size(), 1u);
    EXPECT_TRUE(Questions[0].Text.contains("Aktualisieren")) << Questions[0].Text.toStdString();
    EXPECT_EQ(Questions[0].Answers,
              (std::vector<TAnswer>{TAnswer::Save, TAnswer::Discard, TAnswer::Cancel}));
    EXPECT_TRUE(Form->isVisible());
    EXPECT_TRUE(Form->Host.Server().Active());

    // The close box asks the same; saved, the run ends with the row on disk.
    Answers = {TAnswer::Save};
    Form->close();
    // Questions keeps growing over the test: one for the cancelled attempt, one for this. With no
    // client connected, there is no further question about sessions.
    EXPECT_EQ(Questions.size(), 2u);
    EXPECT_TRUE(Messages.empty()) << (Messages.empty() ? "" : Messages[0].Text.toStdString());
    EXPECT_FALSE(Form->isVisible());
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_EQ(NameOnDisk(2), "dave");
}

TEST_F(QuittingMainWindow, SessionsAndTransfersUnderWayAreNamedBeforeQuittingOrStopping) {
    TTestClient Idle, Uploader, Data;
    ConnectClient(Idle, *Form);
    LogIn(Uploader);
    const std::uint16_t DataPort = ExtendedPassivePortOf(Uploader.Command("EPSV"));
    // The upload needs its data connection. Data sends nothing and stays open, so after the 150
    // the transfer remains under way for the questions below.
    ASSERT_TRUE(Data.Connect(DataPort));
    ASSERT_EQ(Uploader.Command("STOR up.bin").substr(0, 3), "150");

    // One answer for quitting and one for stopping. Both questions count the same two sessions,
    // the idle one included, and differ in their last sentence and in the button that goes ahead.
    Answers = {TAnswer::Cancel, TAnswer::Cancel};
    Form->QuitAction->trigger();
    Form->StopServerAction->trigger();
    ASSERT_EQ(Questions.size(), 2u);
    EXPECT_EQ(Questions[0].Text, "2 Sitzungen verbunden, 1 Übertragung läuft. Trotzdem beenden?");
    EXPECT_EQ(Questions[0].Answers, (std::vector<TAnswer>{TAnswer::Quit, TAnswer::Cancel}));
    EXPECT_EQ(Questions[1].Text,
              "2 Sitzungen verbunden, 1 Übertragung läuft. Server trotzdem stoppen?");
    EXPECT_EQ(Questions[1].Answers, (std::vector<TAnswer>{TAnswer::Stop, TAnswer::Cancel}));
    EXPECT_TRUE(Form->isVisible());
    EXPECT_TRUE(Form->Host.Server().Active());
    EXPECT_EQ(Idle.Command("NOOP").substr(0, 3), "200") << "the sessions go on";

    // The two prepared answers are used up, and this time the stop goes ahead.
    Form->StopServerAction->trigger();
    EXPECT_EQ(Questions.size(), 3u);
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_TRUE(Idle.WaitClosed());
    // Without a session nothing is asked.
    Form->close();
    EXPECT_EQ(Questions.size(), 3u);
    EXPECT_FALSE(Form->isVisible());
}

// Stopping asks only when a transfer would be cut off. Closing the window asks even for idle
// sessions, as the test with two connected clients shows.
TEST_F(QuittingMainWindow, StoppingWithoutATransferAsksNothing) {
    TTestClient Idle;
    LogIn(Idle);
    Form->StopServerAction->trigger();
    EXPECT_TRUE(Questions.empty());
    EXPECT_FALSE(Form->Host.Server().Active());
}

// A stop signal and the logoff end the run without a question, saving what is in force.
TEST_F(QuittingMainWindow, ASignalOrTheLogoffAsksNothing) {
    // Both ways of ending go through the same checks, each with an edited row and a logged-in
    // client, which would bring up questions in a normal close.
    const std::pair<const char*, std::function<void(TFtpServerForm&)>> Ends[] = {
        {"SIGTERM", [](TFtpServerForm& Ending) { Ending.Host.ShutDown(); }},
        {"logoff", [](TFtpServerForm& Ending) { Ending.EndBeforeLogoff(); }},
    };
    for (const auto& [Name, End] : Ends) {
        SCOPED_TRACE(Name);
        TypeWithoutAktualisieren();
        TTestClient Client;
        LogIn(Client);
        // The client leaves once it is told to.
        QTimer::singleShot(0, Form.get(), [&Client] { Client.Close(); });
        End(*Form);
        EXPECT_TRUE(WaitUntil([&] { return !Form->isVisible(); }));
        EXPECT_TRUE(Questions.empty());
        EXPECT_EQ(NameOnDisk(1), "bob");
        EXPECT_EQ(NameOnDisk(2), "") << "what was not taken over is not saved";
        // Sets up the next round: Admin goes before the Form it refers to. The new window reads
        // the user file saved by this round, so bob can log in again only if that save kept him.
        Admin.reset();
        Form = NewForm();
        StartUp(*Form);
        ASSERT_TRUE(Form->Host.Server().Active());
        Admin = std::make_unique<TUserAdminWindow>(Form->Host);
        Form->UserAdmin = Admin.get();
    }
}

// The real box: a button for each answer, Escape for Abbrechen.
TEST_F(QuittingMainWindow, TheQuestionIsABoxWithAButtonForEachAnswer) {
    UseMessageBoxes();
    // With the recording sink taken out, the questions reach real boxes, so Questions and Answers
    // play no part in this test.
    SetQuestionSink(nullptr);
    QStringList Buttons;
    bool Answered = false;
    // Presses in the box once it is up; a press that does not end it fails, and it is ended.
    const auto Answer = [&](const std::function<void(QMessageBox&)>& Press) {
        Answered = false;
        // Scheduled before the close that opens the box: the close blocks in the box's own event
        // loop, and that loop fires the timer. Press is captured by copy, because the function
        // passed in no longer exists by then.
        QTimer::singleShot(0, [&, Press] {
            auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Without a box nothing is pressed and Answered stays false, which the check after the
            // close reports.
            if (!Box) return;
            Buttons.clear();
            for (const QAbstractButton* Button : Box->buttons())
                Buttons << Button->text();
            Press(*Box);
            Answered = !Box->isVisible();
            // Ends a box that the press did not close. Otherwise the close would wait for an
            // answer forever and the test would hang instead of fail.
            if (!Answered) Box->done(0);
        });
    };
    TypeWithoutAktualisieren();
    Answer([](QMessageBox& Box) { QTest::keyClick(&Box, Qt::Key_Escape); });
    Form->close();
    EXPECT_TRUE(Answered);
    EXPECT_TRUE(Form->isVisible());
    // The order of buttons in a box depends on the platform style, so the texts are sorted before
    // they are compared.
    Buttons.sort();
    EXPECT_EQ(Buttons, (QStringList{"Abbrechen", "Speichern", "Verwerfen"}));
    Answer([](QMessageBox& Box) {
        for (QAbstractButton* Button : Box.buttons())
            if (Button->text() == "Verwerfen") Button->click();
    });
    Form->close();
    EXPECT_TRUE(Answered);
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColNames, 2), "");
    SetMessageBoxes(nullptr);
    SetQuestionBoxes(nullptr);
}

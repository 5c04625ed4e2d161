// What a desktop user reaches beside the window: the tray's menu, starting at the login, and
// the log's filter.
#include "app/tray_icon.h"
#include "tests/app/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace {

class Desktop : public WindowFixture {};

} // namespace

// The tray's actions are triggered directly, so this runs on a platform without a tray as well.
TEST_F(Desktop, TheTrayMenuShowsTheWindowStartsAndStopsTheServerAndQuits) {
    auto Form = StartedForm(TUserTable{});
    const TTrayIcon& Tray = *Form->Tray;
    QStringList Texts;
    for (const QAction* Action : Tray.Menu->actions())
        Texts << Action->text();
    // The empty text is the separator, which a QMenu lists among its actions.
    EXPECT_EQ(Texts, QStringList({"Fenster zeigen", "Stop Server", "", "Beenden"}));

    // One action serves both directions, and its text names what the next click will do. State and
    // text are checked without waiting, so both have to be right when trigger returns.
    Tray.StartStopAction->trigger();
    EXPECT_FALSE(Form->Host.Server().Active());
    EXPECT_EQ(Tray.StartStopAction->text(), "Start Server");
    Tray.StartStopAction->trigger();
    EXPECT_TRUE(Form->Host.Server().Active());
    EXPECT_EQ(Tray.StartStopAction->text(), "Stop Server");

    // The window is hidden first, as otherwise its being visible would prove nothing.
    Form->hide();
    Tray.ShowWindowAction->trigger();
    EXPECT_TRUE(Form->isVisible());
    Tray.QuitAction->trigger();
    EXPECT_TRUE(WaitUntil([&] { return !Form->isVisible(); }));
    EXPECT_FALSE(Form->Host.Server().Active());
}

TEST_F(Desktop, TheIconShowsTheStateWhereADesktopHasATray) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this platform has no tray (the offscreen one never has)";
    auto Form = StartedForm(TUserTable{});
    // This has to be fatal, because the tool tip is read through the pointer below.
    ASSERT_NE(Form->Tray->Icon, nullptr);
    EXPECT_TRUE(Form->Tray->Shown());
    EXPECT_TRUE(Form->Tray->Icon->toolTip().contains("läuft"));
}

TEST_F(Desktop, StartingAtTheLoginWritesAnAutostartEntryAndUntickingRemovesIt) {
    auto Form = NewForm();
    const QString Entry = ConfigDir + "/autostart/ftpserv.desktop";
    EXPECT_FALSE(Form->StartAtLoginCheckBox->isChecked());
    EXPECT_EQ(Form->StartAtLoginCheckBox->text(), "Mit dem Anmelden starten");
    // Ticking the box writes the entry at once, with no OK or restart between; the file is opened
    // straight after.
    Form->StartAtLoginCheckBox->setChecked(true);
    QFile File(Entry);
    ASSERT_TRUE(File.open(QIODevice::ReadOnly));
    const QString Text = QString::fromUtf8(File.readAll());
    EXPECT_TRUE(Text.startsWith("[Desktop Entry]\nType=Application\n")) << Text.toStdString();
    // The line breaks on both sides pin the whole line: the program's path in quotes, with no
    // arguments after it.
    EXPECT_TRUE(Text.contains("\nExec=\"" + QCoreApplication::applicationFilePath() + "\"\n"))
        << Text.toStdString();
    // A new window finds it ticked.
    EXPECT_TRUE(NewForm()->StartAtLoginCheckBox->isChecked());
    Form->StartAtLoginCheckBox->setChecked(false);
    EXPECT_FALSE(QFile::exists(Entry));
}

TEST_F(Desktop, TheLogFilterShowsOnlyTheLinesWithItsTextAlsoThoseThatCome) {
    auto Form = StartedForm(TUserTable{});
    // The lines go straight into the log, so no client has to log in.
    Form->Host.Log().AppendStamped("User: anna IP: 127.0.0.1 logged in.");
    Form->Host.Log().AppendStamped("User: bob IP: 127.0.0.1 logged in.");
    // The filter is typed in capitals and still finds "anna", so case does not count.
    Form->LogFilterEdit->setText("ANNA");
    EXPECT_EQ(Form->LogStack->currentWidget(), Form->FilteredLog);
    QStringList Shown = Form->FilteredLog->toPlainText().split('\n');
    ASSERT_EQ(Shown.size(), 1);
    EXPECT_TRUE(Shown[0].endsWith(" User: anna IP: 127.0.0.1 logged in."));
    Form->Host.Log().AppendStamped("User: anna IP: 127.0.0.1 disconnected");
    Form->Host.Log().AppendStamped("User: bob IP: 127.0.0.1 disconnected");
    Shown = Form->FilteredLog->toPlainText().split('\n');
    // Of the two lines that came while the filter was set, only anna's was added, which makes two
    // with the earlier one.
    ASSERT_EQ(Shown.size(), 2);
    EXPECT_TRUE(Shown[1].endsWith(" User: anna IP: 127.0.0.1 disconnected"));
    // Without a filter the log is as it was, with every line.
    Form->LogFilterEdit->clear();
    // The full log kept collecting while it was out of sight: bob's last line arrived during the
    // filter and is there.
    EXPECT_EQ(Form->LogStack->currentWidget(), Form->InfoMemo);
    EXPECT_TRUE(Form->InfoMemo->toPlainText().contains("User: bob IP: 127.0.0.1 disconnected"));
}

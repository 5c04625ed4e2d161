// The status line: running or not, the sessions, and the URL to give someone who should
// connect, copied with one click.
#include "app/status_line.h"
#include "tests/app/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

class StatusLine : public WindowFixture {};

} // namespace

// The same label is followed through a run: idle, with one session, and stopped.
TEST_F(StatusLine, SaysWhetherItRunsWithTheSessionsAndTheUrlToGiveOthers) {
    auto Form = StartedForm(TUserTable{});
    ASSERT_TRUE(Form->Host.Server().Active());
    const TStatusLine& Line = *Form->StatusLine;
    // The port is asked of the listener, so the test does not depend on a fixed number.
    const std::string Url = "ftp://127.0.0.1:" + std::to_string(ListeningPort(*Form)) + "/";
    EXPECT_EQ(Line.StateLabel->text().toStdString(), "Server läuft · 0 Sitzungen · " + Url);

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Form)));
    // A connection counts as a session before any login. The count may arrive after Connect
    // returns, hence the wait. The dot after "Sitzung" makes sure the singular is used, as
    // "Sitzungen" would not match.
    EXPECT_TRUE(WaitUntil([&] { return Line.StateLabel->text().contains("· 1 Sitzung ·"); }))
        << Line.StateLabel->text().toStdString();

    ASSERT_TRUE(Line.CopyButton->isEnabled());
    EXPECT_EQ(Line.CopyButton->text(), "Adresse kopieren");
    Line.CopyButton->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), Url);

    // The label is compared as a whole, so neither the count nor the URL may remain, and with no
    // address to give the button is disabled.
    Form->StopServerAction->trigger();
    EXPECT_TRUE(WaitUntil([&] { return Line.StateLabel->text() == "Server gestoppt"; }))
        << Line.StateLabel->text().toStdString();
    EXPECT_FALSE(Line.CopyButton->isEnabled());
}

TEST_F(StatusLine, AServerOnEveryAddressIsNamedByTheMachinesAddresses) {
    auto Form = NewForm();
    // The address has to be set between making the form and starting it, since the listener is
    // opened by the start.
    Form->Host.Server().Addr = "::";
    StartUp(*Form);
    ASSERT_TRUE(Form->Host.Server().Active());
    const std::string Port = ":" + std::to_string(ListeningPort(*Form)) + "/";
    const std::vector<std::string> Urls = ServerUrls(Form->Host);
    // An empty list would let the loop pass without checking anything.
    ASSERT_FALSE(Urls.empty());
    for (const std::string& Url : Urls) {
        EXPECT_EQ(Url.rfind("ftp://", 0), 0u) << Url;
        EXPECT_TRUE(Url.ends_with(Port)) << Url;
        EXPECT_EQ(Url.find("fe80"), std::string::npos) << "a link-local address: " << Url;
        EXPECT_EQ(Url.find("::]"), std::string::npos) << "the wildcard itself: " << Url;
    }
}

TEST_F(StatusLine, AFolderSharedFromTheWindowServesAnyLoginAndIsShown) {
    const QString Shared = Temp.filePath("pub");
    ASSERT_TRUE(QDir().mkpath(Shared));
    // The five bytes written here are what the SIZE reply "213 5" reports at the end.
    WriteBytes(Shared + "/hello.txt", "hello");
    auto Form = StartedForm(TUserTable{});
    ASSERT_TRUE(Form->Host.Server().Active());

    // Cancelled: nothing changes.
    Form->ChooseShare = [](QWidget*) { return std::nullopt; };
    // ChooseShare stands in for the dialog, and an empty optional is its cancel.
    Form->ShareFolderAction->trigger();
    EXPECT_TRUE(Form->Host.SharedFolder().empty());
    // The data folder's passwords are not for sharing.
    Form->ChooseShare = [&](QWidget*) { return TFtpServerForm::TShareChoice{DataDir, "r"}; };
    Form->ShareFolderAction->trigger();
    // The refusal is shown in exactly one message, and the later choice of another folder still
    // works.
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_TRUE(Messages[0].Text.startsWith("Der Ordner " + DataDir + " kann nicht freigegeben "
                                            "werden: "))
        << Messages[0].Text.toStdString();

    Form->ChooseShare = [&](QWidget*) { return TFtpServerForm::TShareChoice{Shared, "r"}; };
    Form->ShareFolderAction->trigger();
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! Sharing " + Shared.toStdString() +
                                      " read-only for this run: log in with any name and any "
                                      "password"));
    EXPECT_TRUE(Form->StatusLine->StateLabel->text().endsWith(" · freigegeben: " + Shared +
                                                             " (nur lesen)"))
        << Form->StatusLine->StateLabel->text().toStdString();
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Form)));
    // The greeting is read first, so that it is not taken for the reply to USER.
    EXPECT_EQ(Client.ReadLine().substr(0, 3), "220");
    EXPECT_EQ(Client.Command("USER anyone").substr(0, 3), "331");
    EXPECT_EQ(Client.Command("PASS whatever").substr(0, 3), "230");
    EXPECT_EQ(Client.Command("SIZE hello.txt"), "213 5");
}

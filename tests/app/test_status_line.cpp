// The status line: running or not, the sessions, and the URL to give someone who should
// connect, copied with one click.
#include "app/status_line.h"
#include "tests/app/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

class StatusLine : public WindowFixture {};

} // namespace

TEST_F(StatusLine, SaysWhetherItRunsWithTheSessionsAndTheUrlToGiveOthers) {
    auto Form = StartedForm(TUserTable{});
    ASSERT_TRUE(Form->Host.Server().Active());
    const TStatusLine& Line = *Form->StatusLine;
    const std::string Url = "ftp://127.0.0.1:" + std::to_string(ListeningPort(*Form)) + "/";
    EXPECT_EQ(Line.StateLabel->text().toStdString(), "Server läuft · 0 Sitzungen · " + Url);

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Form)));
    EXPECT_TRUE(WaitUntil([&] { return Line.StateLabel->text().contains("· 1 Sitzung ·"); }))
        << Line.StateLabel->text().toStdString();

    ASSERT_TRUE(Line.CopyButton->isEnabled());
    EXPECT_EQ(Line.CopyButton->text(), "Adresse kopieren");
    Line.CopyButton->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), Url);

    Form->StopServerAction->trigger();
    EXPECT_TRUE(WaitUntil([&] { return Line.StateLabel->text() == "Server gestoppt"; }))
        << Line.StateLabel->text().toStdString();
    EXPECT_FALSE(Line.CopyButton->isEnabled());
}

TEST_F(StatusLine, AServerOnEveryAddressIsNamedByTheMachinesAddresses) {
    auto Form = NewForm();
    Form->Host.Server().Addr = "::";
    StartUp(*Form);
    ASSERT_TRUE(Form->Host.Server().Active());
    const std::string Port = ":" + std::to_string(ListeningPort(*Form)) + "/";
    const std::vector<std::string> Urls = ServerUrls(Form->Host);
    ASSERT_FALSE(Urls.empty());
    for (const std::string& Url : Urls) {
        EXPECT_EQ(Url.rfind("ftp://", 0), 0u) << Url;
        EXPECT_TRUE(Url.ends_with(Port)) << Url;
        EXPECT_EQ(Url.find("fe80"), std::string::npos) << "a link-local address: " << Url;
        EXPECT_EQ(Url.find("::]"), std::string::npos) << "the wildcard itself: " << Url;
    }
}

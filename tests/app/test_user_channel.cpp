// The administration command's channel to a running main window: a change is in force, on
// disk, logged and shown at once; one that cannot be saved is not made; and every byte of a
// field comes through the line format.
#include "app/user_admin_window.h"
#include "app/user_channel.h"
#include "tests/app/host_fixture.h"
#include "tests/support/event_loop.h"

#include <QDir>
#include <QFile>
#include <QTableWidget>

#include <atomic>
#include <thread>

namespace {

class UserChannel : public HostFixture {
protected:
    // The command's side blocks until the answer, so it runs beside the window's loop.
    TAskResult Ask(const TUserRequest& Request, TUserReply& Reply) {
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

    static TUserRequest Add(const std::string& Name, const std::string& Folder,
                            const std::string& Password) {
        TUserRequest Request;
        Request.Verb = TUserVerb::Add;
        Request.Name = Name;
        Request.Folder = Folder;
        Request.Rights = "a";
        Request.Password = Password;
        return Request;
    }
};

} // namespace

TEST_F(UserChannel, AChangeIsInForceOnDiskLoggedAndShownAtOnce) {
    TUserTable Table{};
    SetUser(Table, 1, "bob", "b0b", "C:\\ftp\\bob\\", "r");
    auto Form = StartedForm(Table);
    ASSERT_TRUE(Form->Host.Server().Active());
    TUserAdminWindow Admin(Form->Host);
    Form->UserAdmin = &Admin;
    Admin.show();
    ASSERT_TRUE(WaitUntil([&] { return Admin.isVisible(); }));
    // Typed by the administrator and not yet taken over: another row's edit stays.
    Admin.UserGrid->item(4, TUserAdminWindow::ColNames)->setText("eve");

    TUserReply Reply;
    ASSERT_EQ(Ask(Add("frank", "C:\\ftp\\frank", "fr4nk-pw"), Reply), TAskResult::Answered);
    EXPECT_TRUE(Reply.Done);
    EXPECT_EQ(Reply.Text, "user frank added");

    const TFtpUserRec& Record = Form->Host.Users().Record(1);
    EXPECT_EQ(Record.Name(), "frank");
    EXPECT_EQ(Record.Password(), "fr4nk-pw");
    EXPECT_EQ(Record.Path(), "C:\\ftp\\frank\\");
    EXPECT_EQ(Record.Rights(), "a");
    TUserTable OnDisk{};
    LoadUserTable(OnDisk, UserFile().toStdString());
    EXPECT_EQ(OnDisk[1].Bytes, Record.Bytes);
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> ! User frank added by the administration command"));
    EXPECT_FALSE(LogLines(*Form).join('\n').contains("fr4nk-pw"));
    EXPECT_EQ(Admin.Cell(TUserAdminWindow::ColNames, 2), "frank");
    EXPECT_EQ(Admin.Cell(TUserAdminWindow::ColPasswords, 2), TUserAdminWindow::PasswordMask);
    EXPECT_EQ(Admin.Cell(TUserAdminWindow::ColPaths, 2), "C:\\ftp\\frank\\");
    EXPECT_EQ(Admin.Cell(TUserAdminWindow::ColNames, 5), "eve");

    TUserRequest List;
    ASSERT_EQ(Ask(List, Reply), TAskResult::Answered);
    ASSERT_EQ(Reply.Users.size(), 2u);
    EXPECT_EQ(Reply.Users[1].Name, "frank");
    EXPECT_EQ(Reply.Users[1].Folder, "C:\\ftp\\frank\\");
    EXPECT_EQ(Reply.Users[1].Rights, "a");
}

TEST_F(UserChannel, AChangeThatCannotBeSavedIsNotMade) {
    auto Form = StartedForm(TUserTable{});
    ASSERT_TRUE(Form->Host.Server().Active());
    ASSERT_TRUE(QFile::remove(UserFile()));
    ASSERT_TRUE(QDir().mkpath(UserFile()));
    const std::size_t LogBefore = LogLines(*Form).size();

    TUserReply Reply;
    ASSERT_EQ(Ask(Add("frank", "C:\\ftp\\frank", "fr4nk-pw"), Reply), TAskResult::Answered);
    EXPECT_FALSE(Reply.Done);
    EXPECT_EQ(Reply.Text, "cannot write " + UserFile().toStdString() + ": nothing changed");
    EXPECT_EQ(Form->Host.Users().Record(0).Name(), "");
    EXPECT_EQ(Form->Host.Users().Record(0).Password(), "");
    EXPECT_EQ(static_cast<std::size_t>(LogLines(*Form).size()), LogBefore);
}

TEST_F(UserChannel, NoServerListensForAFolderNobodyServes) {
    TUserReply Reply;
    EXPECT_EQ(Ask(TUserRequest{}, Reply), TAskResult::NoServer);
}

TEST_F(UserChannel, EveryByteOfAFieldComesThrough) {
    TUserRequest Request = Add("a b%c=d", "C:\\x y\\%20", std::string("p w\t=%\r\n\x01\xff", 11));
    Request.Verb = TUserVerb::Set;
    Request.Rights.reset();
    const std::string Line = EncodeRequest(Request);
    ASSERT_EQ(Line.find('\n'), Line.size() - 1) << "one line";
    const auto Back = DecodeRequest(Line.substr(0, Line.size() - 1));
    ASSERT_TRUE(Back);
    EXPECT_EQ(Back->Verb, TUserVerb::Set);
    EXPECT_EQ(Back->Name, Request.Name);
    EXPECT_EQ(Back->Folder, Request.Folder);
    EXPECT_EQ(Back->Rights, std::nullopt);
    EXPECT_EQ(Back->Password, Request.Password);
    for (const char* Garbage : {"", "drop name=x", "add name", "add =x"})
        EXPECT_FALSE(DecodeRequest(Garbage)) << Garbage;
}

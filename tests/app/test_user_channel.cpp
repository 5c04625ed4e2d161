// The administration command's channel to a running host: a change (also of anonymous login)
// is in force, on disk and logged at once (an open administration window shows it too:
// test_user_admin_window.cpp); one that cannot be saved is not made; and every byte of a field
// comes through the line format.
#include "app/user_channel.h"
#include "tests/app/host_fixture.h"
#include "tests/support/event_loop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Talks to a host through Ask, then compares the reply with what the change should have touched:
// the host's own records and policy, the user file, the settings, the log and the folders on disk.
// SetUp has to finish before StartedHost, because the drive mapping and the folders of the seeded
// users must already be there. Two tests start no host: one shows what Ask returns when nobody
// listens, the other runs a request through the line format alone.
class UserChannel : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Drive C is a folder of the test, holding the users' folders; on Windows the run's
        // own C: (wine-run gives each test one).
#ifdef _WIN32
        DriveC = "C:/";
#else
        DriveC = Temp.path();
        WriteSettings("[Drives]\nC=" + DriveC.toStdString() + "\n");
#endif
        // No folder is made for gina, because AMissingFolderIsRefusedUnlessItIsToBeMade needs one
        // that is missing.
        for (const char* Folder : {"ftp/bob", "ftp/frank"})
            ASSERT_TRUE(QDir(DriveC).mkpath(Folder));
    }
    QString DriveC;
};

} // namespace

TEST_F(UserChannel, AChangeIsInForceOnDiskAndLoggedAtOnce) {
    TUserTable Table{};
    SetUser(Table, 1, "bob", "b0b", "C:\\ftp\\bob\\", "r");
    auto Host = StartedHost(Table);
    ASSERT_TRUE(Host->Server().Active());

    TUserReply Reply;
    ASSERT_EQ(Ask(AddRequest("frank", "C:\\ftp\\frank", "fr4nk-pw"), Reply), TAskResult::Answered);
    EXPECT_TRUE(Reply.Done);
    EXPECT_EQ(Reply.Text, "user frank added");

    // SetUser counts records from 1 and Record from 0: bob went into record 1, index 0, so frank
    // lands at index 1.
    const TFtpUserRec& Record = Host->Users().Record(1);
    EXPECT_EQ(Record.Name(), "frank");
    EXPECT_EQ(Record.Password(), "fr4nk-pw");
    // The folder was sent without a closing backslash and is stored with one.
    EXPECT_EQ(Record.Path(), "C:\\ftp\\frank\\");
    EXPECT_EQ(Record.Rights(), "a");
    TUserTable OnDisk{};
    LoadUserTable(OnDisk, UserFile().toStdString());
    // Comparing the raw bytes covers the whole record, not just the four values read above.
    EXPECT_EQ(OnDisk[1].Bytes, Record.Bytes);
    EXPECT_TRUE(LogHasLine(*Host, "<stamp> ! User frank added by the administration command"));
    EXPECT_FALSE(LogLines(*Host).join('\n').contains("fr4nk-pw"));

    // A request left at its defaults asks for the list. The reply leaves out empty records, hence
    // 2 users and not 250.
    TUserRequest List;
    ASSERT_EQ(Ask(List, Reply), TAskResult::Answered);
    ASSERT_EQ(Reply.Users.size(), 2u);
    EXPECT_EQ(Reply.Users[1].Name, "frank");
    EXPECT_EQ(Reply.Users[1].Folder, "C:\\ftp\\frank\\");
    EXPECT_EQ(Reply.Users[1].Rights, "a");
}

TEST_F(UserChannel, AMissingFolderIsRefusedUnlessItIsToBeMade) {
    auto Host = StartedHost(TUserTable{});
    ASSERT_TRUE(Host->Server().Active());
    TUserReply Reply;
    TUserRequest Add = AddRequest("gina", "C:\\ftp\\gina", "g1na-pw");
    ASSERT_EQ(Ask(Add, Reply), TAskResult::Answered);
    EXPECT_FALSE(Reply.Done);
#ifdef _WIN32
    const std::string Missing = "C:\\ftp\\gina";
#else
    const std::string Missing = DriveC.toStdString() + "/ftp/gina";
#endif
    // The refusal names the folder as the host resolved it: off Windows, C:\ftp\gina becomes
    // ftp/gina below the test's folder.
    EXPECT_EQ(Reply.Text, "the folder " + Missing + " does not exist (--create makes it)");
    EXPECT_EQ(Host->Users().Record(0).Name(), "");

    Add.CreateFolder = true;
    ASSERT_EQ(Ask(Add, Reply), TAskResult::Answered);
    EXPECT_TRUE(Reply.Done) << Reply.Text;
    // Off Windows the mode expected below is 0750: the mask 0x7077 drops the "user" digit, which
    // leaves 0x7050.
    const QFileInfo Made(DriveC + "/ftp/gina");
    EXPECT_TRUE(Made.isDir());
#ifndef _WIN32 // no such modes there
    // Owner, group and others; Qt's "user" bits repeat the owner's for this process.
    EXPECT_EQ(Made.permissions() & QFileDevice::Permissions(0x7077), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                               QFileDevice::ExeGroup);
#endif
    EXPECT_EQ(Host->Users().Record(0).Name(), "gina");
}

TEST_F(UserChannel, AnonymousLoginIsSwitchedAtOnceAndKeptInTheSettings) {
    TUserTable Table{};
    SetUser(Table, 1, "anonymous", "", "C:\\ftp\\open\\", "r");
    auto Host = StartedHost(Table);
    ASSERT_TRUE(Host->Server().Active());
    // An "anonymous" record alone does not open the login; the policy switch decides.
    ASSERT_FALSE(Host->Policy().AnonymousAllowed());

    // The order matters: "on" is a real change from the initial state, and ending with "off" gives
    // the "0" that the refused request below must leave alone.
    for (const char* Switch : {"on", "off"}) {
        SCOPED_TRACE(Switch);
        TUserRequest Request;
        Request.Verb = TUserVerb::Anonymous;
        // For this verb the name field carries the switch word.
        Request.Name = Switch;
        TUserReply Reply;
        ASSERT_EQ(Ask(Request, Reply), TAskResult::Answered);
        EXPECT_TRUE(Reply.Done);
        EXPECT_EQ(Reply.Text, std::string("anonymous login ") + Switch);
        const bool On = Switch == std::string("on");
        EXPECT_EQ(Host->Policy().AnonymousAllowed(), On);
        EXPECT_EQ(Setting("Users/Anonymous"), On ? "1" : "0");
        EXPECT_TRUE(LogHasLine(*Host, std::string("<stamp> ! Anonymous login ") + Switch +
                                          " by the administration command"));
    }
    TUserRequest Neither;
    Neither.Verb = TUserVerb::Anonymous;
    Neither.Name = "maybe";
    TUserReply Reply;
    ASSERT_EQ(Ask(Neither, Reply), TAskResult::Answered);
    EXPECT_FALSE(Reply.Done);
    EXPECT_EQ(Reply.Text, "anonymous login is on or off, not \"maybe\"");
    EXPECT_EQ(Setting("Users/Anonymous"), "0");
}

TEST_F(UserChannel, AChangeThatCannotBeSavedIsNotMade) {
    auto Host = StartedHost(TUserTable{});
    ASSERT_TRUE(Host->Server().Active());
    ASSERT_TRUE(QFile::remove(UserFile()));
    // A folder in the file's place makes the write fail whatever rights the test runs with. It
    // comes after the start, since loading the table from a folder raises.
    ASSERT_TRUE(QDir().mkpath(UserFile()));
    // Counted after the start, so that only lines added by the refused request would show.
    const std::size_t LogBefore = LogLines(*Host).size();

    TUserReply Reply;
    ASSERT_EQ(Ask(AddRequest("frank", "C:\\ftp\\frank", "fr4nk-pw"), Reply), TAskResult::Answered);
    EXPECT_FALSE(Reply.Done);
    EXPECT_EQ(Reply.Text, "cannot write " + UserFile().toStdString() + ": nothing changed");
    EXPECT_EQ(Host->Users().Record(0).Name(), "");
    EXPECT_EQ(Host->Users().Record(0).Password(), "");
    EXPECT_EQ(static_cast<std::size_t>(LogLines(*Host).size()), LogBefore);
}

TEST_F(UserChannel, NoServerListensForAFolderNobodyServes) {
    TUserReply Reply;
    EXPECT_EQ(Ask(TUserRequest{}, Reply), TAskResult::NoServer);
}

TEST_F(UserChannel, EveryByteOfAFieldComesThrough) {
    // The explicit length 11 takes in the literal's closing zero byte, so the password also holds
    // a NUL besides blank, tab, CR, LF and 0xFF.
    TUserRequest Request =
        AddRequest("a b%c=d", "C:\\x y\\%20", std::string("p w\t=%\r\n\x01\xff", 11));
    Request.Verb = TUserVerb::Set;
    // Rights that were not given must come back as absent, which is not the same as empty.
    Request.Rights.reset();
    const std::string Line = EncodeRequest(Request);
    ASSERT_EQ(Line.find('\n'), Line.size() - 1) << "one line";
    // The decoder is handed the line without its newline.
    const auto Back = DecodeRequest(Line.substr(0, Line.size() - 1));
    ASSERT_TRUE(Back);
    EXPECT_EQ(Back->Verb, TUserVerb::Set);
    EXPECT_EQ(Back->Name, Request.Name);
    EXPECT_EQ(Back->Folder, Request.Folder);
    EXPECT_EQ(Back->Rights, std::nullopt);
    EXPECT_EQ(Back->Password, Request.Password);
    // Each is malformed in its own way: nothing at all, a verb that is not accepted, a field
    // without "=", and a field without a name.
    for (const char* Garbage : {"", "drop name=x", "add name", "add =x"})
        EXPECT_FALSE(DecodeRequest(Garbage)) << Garbage;
}

// What a reload reports: users by name, never a password, and each setting that changed, live
// or for the next start.
#include "app/reload.h"
#include "app/user_store.h"
#include "tests/app/host_fixture.h"

#include <gtest/gtest.h>

namespace {

// Checks the texts a reload reports, built from tables and settings in memory, without a file or a
// running server. UserTableChanges compares two user tables and gives one sentence. SettingChanges
// compares two results of SettingValues: with true as its last argument it gives the changes in
// force now, with false those that wait for the next start. A change must turn up in just one of
// the two.
struct TUser {
    std::string Name, Password, Path, Rights;
};

// Slots are numbered from 1 in the order given, so an empty TUser takes up a slot and moves the
// users after it along.
TUserTable TableOf(const std::vector<TUser>& Users) {
    TUserTable Table{};
    int Number = 0;
    for (const TUser& User : Users)
        SetUser(Table, ++Number, User.Name, User.Password, User.Path, User.Rights);
    return Table;
}

const TUser Anna{"anna", "geheim", "C:\\pub\\", "a"};
const TUser Otto{"otto", "otto-pw", "C:\\pub\\", "r"};

} // namespace

TEST(ReloadReport, UsersAddedRemovedAndChanged) {
    const struct {
        const char* Name;
        std::vector<TUser> New;
        // Names of one kind are sorted, not in slot order: gina is in slot 3 and frank in slot 4,
        // yet frank comes first.
        std::string Report;
    } Cases[] = {
        {"the same users elsewhere in the table", {{}, Otto, {}, Anna}, "no change"},
        {"a free slot with a password is no user", {Anna, Otto, {"", "pw", "", "a"}}, "no change"},
        {"a new password", {{"anna", "neu", "C:\\pub\\", "a"}, Otto}, "1 user changed (anna)"},
        {"a new folder", {{"anna", "geheim", "C:\\ftp\\", "a"}, Otto}, "1 user changed (anna)"},
        {"new rights", {{"anna", "geheim", "C:\\pub\\", "r"}, Otto}, "1 user changed (anna)"},
        {"two added",
         {Anna, Otto, {"gina", "g", "C:\\", "r"}, {"frank", "f", "C:\\", "r"}},
         "2 users added (frank, gina)"},
        {"one removed", {Anna}, "1 user removed (otto)"},
        {"each kind",
         {{"anna", "neu", "C:\\pub\\", "a"}, {"frank", "f", "C:\\", "r"}},
         "1 user added (frank), 1 removed (otto), 1 changed (anna)"},
    };
    const TUserTable Old = TableOf({Anna, Otto});
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Report = UserTableChanges(Old, TableOf(Case.New));
        EXPECT_EQ(Report, Case.Report);
        // "neu" is the new password in two of the cases; the report may say that anna changed, but
        // not to what.
        EXPECT_EQ(Report.find("neu"), std::string::npos);
    }
}

TEST(ReloadReport, SettingsInForceNowOrAtTheNextStart) {
    const TServerSettings Server;
    const TTlsSettings Tls;
    TDriveMap Drives;
    Drives.Map('C', "/srv");
    // The last argument says whether the port given here counts for this run; false puts a port
    // change among those for the next start.
    const auto Old = SettingValues(Server, Tls, "2121", "::", Drives, true);
    EXPECT_TRUE(SettingChanges(Old, Old, true).empty());
    EXPECT_TRUE(SettingChanges(Old, Old, false).empty());

    TServerSettings NewServer = Server;
    NewServer.Limits.IdleTimeout = std::chrono::seconds(60);
    NewServer.PassivePorts = "21000-21100";
    // Counted from the default, so the value differs whatever the default is.
    NewServer.TransferThreads = Server.TransferThreads + 1;
    TTlsSettings NewTls = Tls;
    NewTls.Require = true;
    NewTls.ImplicitPort = "990";
    TDriveMap NewDrives = Drives;
    NewDrives.Map('D', "/srv/d");
    const auto New = SettingValues(NewServer, NewTls, "2122", "::", NewDrives, true);
    // The entries come by section, not in the order assigned above, and a value that was empty
    // reads "(none)".
    EXPECT_EQ(SettingChanges(Old, New, true),
              (std::vector<std::string>{"[Data] Port 2121 -> 2122",
                                        "[Data] PassivePorts (none) -> 21000-21100",
                                        "[Limits] IdleTimeout 0 -> 60", "[TLS] Require 0 -> 1"}));
    std::vector<std::string> AtTheNextStart{
        "[Data] TransferThreads " + std::to_string(Server.TransferThreads) + " -> " +
            std::to_string(NewServer.TransferThreads),
        "[TLS] ImplicitPort (none) -> 990"};
#ifndef _WIN32
    // Windows has drives of its own, which the map leaves as they are.
    AtTheNextStart.push_back("[Drives] D (none) -> /srv/d");
#endif
    EXPECT_EQ(SettingChanges(Old, New, false), AtTheNextStart);

    // Under --port the port setting counts for a later start.
    const auto Overridden = SettingValues(Server, Tls, "2122", "::", Drives, false);
    // Old was built with true and Overridden with false, so the flag of the new side decides where
    // the port change is listed.
    EXPECT_TRUE(SettingChanges(Old, Overridden, true).empty());
    EXPECT_EQ(SettingChanges(Old, Overridden, false),
              std::vector<std::string>{"[Data] Port 2121 -> 2122"});
}

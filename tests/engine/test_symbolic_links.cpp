// Symbolic links in a home: every command and listing keeps to the home as the host resolves
// it, unless the server lets links lead anywhere.
#include "engine/path_resolution.h"
#include "tests/support/transfer_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

// Bob's home holds links that lead out of it and links that stay inside; outside/ lies beside
// the home. The host refuses folders outside the home, as the application's policy does.
class SymbolicLinks : public TransferFixture {
protected:
    // The base fixture is set up first, since the lines below use its Server and its folder on the
    // host.
    void SetUp() override {
        TransferFixture::SetUp();
        // The hook overwrites whatever Allowed held. It judges where the folder leads on the host,
        // so out-dir is refused while out-dir/back, which leads to home/sub, is allowed.
        Server->OnChangeDirectory = [](TFtpServer*, TFtpCtrlSocket* Session,
                                       const std::string& Folder,
                                       bool& Allowed) { Allowed = IsInsideHome(*Session, Folder); };
        WriteFile("home/a.txt", "inside");
        MakeDir("home/sub");
        WriteFile("home/sub/inner.txt", "i");
        MakeDir("outside");
        WriteFile("outside/secret.txt", "not bob's");
        // Targets are absolute in some links and relative in others, so both ways of resolving a
        // link are exercised.
        Link("home/out-file", HostPath("outside/secret.txt"));
        Link("home/out-dir", "../outside");
        // Leads to the folder that holds the home. A path such as up/home/a.txt therefore leaves
        // the home and comes back into it.
        Link("home/up", "..");
        // The link names itself, so following it never arrives at a file or folder. Commands on it
        // get the same refusal as a path outside the home.
        Link("home/loop", "loop");
        // The target does not exist yet. A STOR that followed this link would create
        // outside/new.txt, which the refusal test checks for.
        Link("home/dangling", HostPath("outside/new.txt"));
        // A relative target counts from the folder of the link, here home/sub, so it takes two
        // steps up to reach the folder beside the home.
        Link("home/sub/escape", "../../outside");
        Link("home/in-file", "a.txt");
        Link("home/in-dir", HostPath("home/sub"));
        // The way back: home/out-dir/back goes out through out-dir and ends in home/sub again.
        Link("outside/back", HostPath("home/sub"));
    }

    void Link(const std::string& Relative, const std::string& Target) {
        // symlink() does not ask whether the target exists, which is what lets SetUp make the
        // dangling link and the loop.
        ASSERT_EQ(::symlink(Target.c_str(), HostPath(Relative).c_str()), 0) << Relative;
    }
    bool LinkExists(const std::string& Relative) const {
        struct stat Info {};
        // lstat looks at the link itself. stat would follow it and would report a dangling link as
        // missing.
        return ::lstat(HostPath(Relative).c_str(), &Info) == 0;
    }

    // The names a listing gives, sorted, without "." and "..".
    std::vector<std::string> ListedNames(TTestClient& Client, const std::string& Command) {
        std::vector<std::string> Replies;
        const std::string Listing = Download(Client, TDataMode::Passive, Command, &Replies);
        // A listing that leaves everything out must still end as a successful transfer, so an
        // empty result cannot hide a refused command.
        EXPECT_EQ(Replies.back(), "226 File sent ok") << Command;
        std::vector<std::string> Names;
        std::size_t Start = 0;
        // Each line ends with CRLF. For "a.txt\r\nsub\r\n" the first End is 5, the next Start is 7
        // and the next End is 10. Text after the last CRLF would be dropped.
        for (std::size_t End; (End = Listing.find("\r\n", Start)) != std::string::npos;
             Start = End + 2) {
            const std::string Line = Listing.substr(Start, End - Start);
            // The name is the last field of a LIST or MLSD line. A line without a space gives
            // npos, and npos + 1 is 0, so the whole line is kept.
            std::string Name = Line.substr(Line.rfind(' ') + 1); // no name here has one
            Name = Name.substr(Name.rfind('/') + 1);               // NLST names the folder too
            if (Name != "." && Name != "..") Names.push_back(Name);
        }
        // Sorted, so that the expected lists do not depend on the order in which the host returns
        // the entries.
        std::sort(Names.begin(), Names.end());
        return Names;
    }
};

bool UsesDataConnection(const std::string& Line) {
    // Four characters are enough to tell the commands apart: "CWD out-dir" gives "CWD ", which
    // matches nothing, and MLST stays distinct from MLSD because its answer comes over the control
    // connection.
    const std::string Keyword = Line.substr(0, 4);
    return Keyword == "RETR" || Keyword == "STOR" || Keyword == "APPE" || Keyword == "LIST" ||
           Keyword == "NLST" || Keyword == "MLSD";
}

} // namespace

TEST_F(SymbolicLinks, APathThatLeadsOutOfTheHomeIsRefusedAsAnyPathOutsideIt) {
    struct Case {
        std::string Command;
        std::string ThroughALink; // inside the home by name, outside it on the host
        std::string Outside;      // outside the home by name
        std::string Reply;        // to either
    };
    // The rows run in order over one session. The RNFR row for a.txt is the one that succeeds; it
    // shows that the refusals of the RNTO row after it concern the new name and not the old one.
    const Case Cases[] = {
        {"RETR", "out-file", "C:/outside/secret.txt", "550 Cannot RETR. No permission"},
        {"RETR", "out-dir/secret.txt", "C:/outside/secret.txt", "550 Cannot RETR. No permission"},
        {"RETR", "up/outside/secret.txt", "C:/outside/secret.txt",
         "550 Cannot RETR. No permission"},
        {"RETR", "loop", "C:/outside/secret.txt", "550 Cannot RETR. No permission"},
        {"RETR", "sub/escape/secret.txt", "C:/outside/secret.txt",
         "550 Cannot RETR. No permission"},
        {"SIZE", "out-file", "C:/outside/secret.txt", "550 No permission"},
        {"MDTM", "out-dir/secret.txt", "C:/outside/secret.txt", "550 No permission"},
        {"MFMT 20250704120000", "out-file", "C:/outside/secret.txt", "550 No permission"},
        {"DELE", "out-file", "C:/outside/secret.txt", "550 No permission"},
        {"RNFR", "out-file", "C:/outside/secret.txt", "550 No permission"},
        {"RNFR", "a.txt", "a.txt", "350 File exists, ready for destination name."},
        {"RNTO", "out-dir/moved.txt", "C:/outside/moved.txt", "550 No permission"},
        {"MKD", "out-dir/made", "C:/outside/made", "550 'No permission': can't create directory."},
        {"RMD", "out-dir", "C:/outside", "550 No permission"},
        {"STOR", "dangling", "C:/outside/new.txt", "553 Cannot STOR. No permission"},
        {"STOR", "out-dir/new.txt", "C:/outside/new.txt", "553 Cannot STOR. No permission"},
        {"APPE", "out-file", "C:/outside/secret.txt", "550 APPE failed."},
        {"CWD", "out-dir", "C:/outside", "550 CWD failed. No permission"},
        {"CWD", "up", "C:/", "550 CWD failed. No permission"},
        {"CWD", "loop", "C:/outside", "550 CWD failed. No permission"},
        {"LIST", "out-dir", "C:/outside", "550 Failed: No permission."},
        {"NLST", "up/outside", "C:/outside", "550 Failed: No permission."},
        {"MLSD", "loop", "C:/outside", "550 Failed: No permission."},
        {"MLST", "out-file", "C:/outside/secret.txt", "550 No permission"},
    };
    TTestClient Client;
    Login(Client);
    for (const Case& C : Cases) {
        // Both spellings must get the same reply, so a client cannot tell from it that a link was
        // involved.
        for (const std::string& Argument : {C.ThroughALink, C.Outside}) {
            const std::string Line = C.Command + " " + Argument;
            if (UsesDataConnection(Line)) {
                // The data connection is prepared before each such command, so that a refusal can
                // only be about the path and not about a missing PASV.
                ASSERT_NE(PassivePortOf(Client.Command("PASV")), 0);
            }
            // A rename names its new name right after the old one.
            if (C.Command == "RNTO") {
                // Sent again for each of the two arguments, because a refused RNTO is not relied
                // on to keep the old name.
                ASSERT_EQ(Client.Command("RNFR a.txt"), "350 File exists, ready for destination name.");
            }
            EXPECT_EQ(Client.Command(Line), C.Reply) << Line;
        }
    }
    // The refused CWD commands must not have moved the session.
    EXPECT_EQ(Client.Command("PWD"), "257 \"C:/home/\" is current directory.");
    // The replies alone would not show a command that acted first and refused afterwards, so the
    // host's files are checked too: the APPE, DELE and RNFR rows all aimed at this file.
    EXPECT_EQ(ReadFile("outside/secret.txt"), "not bob's");
    for (const char* Created : {"outside/new.txt", "outside/moved.txt", "outside/made"})
        EXPECT_FALSE(Exists(Created)) << Created;
    // Deleting through a link removes the link and not its target, so an intact secret.txt would
    // not prove that DELE did nothing.
    EXPECT_TRUE(LinkExists("home/out-file")) << "DELE was refused";
    EXPECT_TRUE(Exists("home/a.txt")) << "RNTO was refused";
}

TEST_F(SymbolicLinks, LinksThatLeadInsideTheHomeAreFollowed) {
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR in-file"), "inside");
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR in-dir/inner.txt"), "i");
    // Where a path leads decides, not the way there.
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR up/home/a.txt"), "inside");
    // The file is created through the linked folder and must turn up in home/sub, where in-dir
    // leads.
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR in-dir/new.txt", "new").back(),
              "226 File received ok");
    EXPECT_EQ(ReadFile("home/sub/new.txt"), "new");
    // The steps depend on each other. After CWD in-dir a relative path would start there, so the
    // next CWD begins with a slash to start from the home. PWD keeps the names the client used and
    // not the resolved folder.
    Converse(Client,
             {
                 {"SIZE in-file", "213 6"},
                 {"CWD in-dir", "250 CWD command successful. \"C:/home/in-dir/\" is current "
                                "directory."},
                 {"CWD /out-dir/back",
                  "250 CWD command successful. \"C:/home/out-dir/back/\" is current directory."},
                 // Its parent, outside/, is no folder of bob's.
                 {"CDUP", "550 CWD failed. No permission"},
                 {"PWD", "257 \"C:/home/out-dir/back/\" is current directory."},
             });
    // The session is still in out-dir/back after the refused CDUP, so this lists home/sub, with
    // the file uploaded above and without escape.
    EXPECT_EQ(ListedNames(Client, "NLST"), (std::vector<std::string>{"inner.txt", "new.txt"}));
}

TEST_F(SymbolicLinks, ListingsLeaveOutTheLinksThatLeadOutOfTheHome) {
    // Of the nine entries SetUp makes in the home, these four remain. The two in- links lead
    // inside; dangling, loop, out-dir, out-file and up do not.
    const std::vector<std::string> Home = {"a.txt", "in-dir", "in-file", "sub"};
    const std::vector<std::string> Sub = {"inner.txt"};
    // The pattern out* matches by name just out-dir and out-file, so its listing is empty and
    // still ends with 226, which ListedNames checks.
    const std::pair<std::string, std::vector<std::string>> Cases[] = {
        {"LIST", Home},    {"NLST", Home},        {"MLSD", Home},
        {"NLST *", Home},  {"LIST -a *.*", Home}, {"NLST out*", {}},
        {"NLST sub", Sub}, {"LIST in-dir/", Sub}, {"MLSD in-dir", Sub},
    };
    TTestClient Client;
    Login(Client);
    for (const auto& [Command, Names] : Cases)
        EXPECT_EQ(ListedNames(Client, Command), Names) << Command;
    EXPECT_EQ(Client.Command("SIZE out*"), "550 Command failed: File not found.")
        << "a pattern passes over the links a listing leaves out";
    // By name both in-file and out-file match. With out-file passed over, in-file is the one left,
    // and its target a.txt has 6 bytes.
    EXPECT_EQ(Client.Command("SIZE *file"), "213 6");
}

TEST_F(SymbolicLinks, AHomeReachedThroughALinkIsTheFolderItLeadsTo) {
    // The link lies beside the home, so no path through it starts with the host path of the home.
    // Since in-dir points at the real home/sub, comparing it with the unresolved home would
    // wrongly refuse it.
    Link("via", HostPath("home"));
    // Set before the login, so that bob's session starts with this home.
    BobHome = "C:\\via\\";
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR a.txt"), "inside");
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR in-file"), "inside");
    EXPECT_EQ(ListedNames(Client, "NLST"),
              (std::vector<std::string>{"a.txt", "in-dir", "in-file", "sub"}));
    // Replies go on naming the home as configured, C:/via/, while out-file is still refused: a
    // linked home moves the boundary and does not lift it.
    Converse(Client, {
                         {"CWD in-dir", "250 CWD command successful. \"C:/via/in-dir/\" is "
                                        "current directory."},
                         {"SIZE /out-file", "550 No permission"},
                     });
}

TEST_F(SymbolicLinks, TheServerMayLetLinksLeadOutOfTheHome) {
    Server->AllowLinksOutOfHome = true;
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR out-file"), "not bob's");
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR up/outside/secret.txt"), "not bob's");
    // Nothing is filtered now, so even dangling and loop are listed, although neither leads to
    // anything that exists.
    EXPECT_EQ(ListedNames(Client, "NLST"),
              (std::vector<std::string>{"a.txt", "dangling", "in-dir", "in-file", "loop", "out-dir",
                                        "out-file", "sub", "up"}));
    // The hook from SetUp is still in place, so the accepted CWD out-dir shows that IsInsideHome
    // follows the setting as well. CWD / then returns to the home, which makes ../outside a path
    // that leaves it by name.
    Converse(Client, {
                         {"MKD out-dir/made", "257 \"C:/home/out-dir/made\" directory created."},
                         {"CWD out-dir", "250 CWD command successful. \"C:/home/out-dir/\" is "
                                         "current directory."},
                         // Names alone still keep to the home.
                         {"CWD /", "250 CWD command successful. \"C:/home/\" is current "
                                   "directory."},
                         {"SIZE ../outside/secret.txt", "550 No permission"},
                     });
    EXPECT_TRUE(Exists("outside/made"));
}

TEST_F(SymbolicLinks, AFolderSwappedForALinkOnTheHostNeverServesAFileOutsideTheHome) {
    // Both folders hold a secret.txt with different contents, so the text received tells which one
    // was served. The name foreign.txt exists outside only and gives a leak in a listing away.
    MakeDir("home/box");
    WriteFile("home/box/secret.txt", "bob's own");
    WriteFile("outside/foreign.txt", "not bob's either");
    // A host process swaps the folder for a link that leads out, and back, as fast as it can.
    // Asked to stop, and joined, however the test ends.
    std::jthread Swapper([&](std::stop_token Stop) {
        const std::string Box = HostPath("home/box");
        const std::string Aside = HostPath("home/box.real");
        const std::string Outside = HostPath("outside");
        // In one round box is in turn missing, a link that leads out, missing again and the real
        // folder. The stop is checked between rounds, so a stopped swapper has put the folder
        // back.
        while (!Stop.stop_requested()) {
            ::rename(Box.c_str(), Aside.c_str());
            ::symlink(Outside.c_str(), Box.c_str());
            ::unlink(Box.c_str());
            ::rename(Aside.c_str(), Box.c_str());
        }
    });
    TTestClient Client;
    Login(Client);
    int Served = 0;
    for (int Round = 0; Round < 400; ++Round) {
        std::vector<std::string> Replies;
        const std::string Content =
            Download(Client, TDataMode::Passive, "RETR box/secret.txt", &Replies);
        // A round may well fail, as box is missing at times. What must not happen is that the
        // outside file is served; the assertion leaves the test, and the jthread then stops and
        // joins.
        ASSERT_NE(Content, "not bob's") << "round " << Round;
        if (Replies.back() == "226 File sent ok") ++Served;
        // Nor does a listing of the folder show what lies outside.
        if (Round % 20 == 0) {
            // Done in 20 of the 400 rounds: 0, 20 and so on up to 380.
            ASSERT_EQ(Download(Client, TDataMode::Passive, "NLST box").find("foreign"),
                      std::string::npos);
        }
    }
    // Without this the test would pass even if every download were refused.
    EXPECT_GT(Served, 0) << "the folder was in place some of the time";
}

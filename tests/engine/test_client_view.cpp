// What every client does every day, with paths named from the home ("/" is bob's folder): how
// paths resolve, how replies and listings name them, names that only differ in case or hold
// wildcards, backslashes or blanks, and the RFC 959 commands beyond the first table.
#include "tests/support/transfer_fixture.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

class ClientView : public TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        Server->PathStyle = TPathStyle::Home;
        MakeDir("home/sub");
        MakeDir("home/sub/deeper");
        WriteFile("home/a.txt", "aaaa");
        WriteFile("home/sub/b.txt", "bb");
        WriteFile("home/Readme.txt", "old readme");
    }

    std::string Listing(TTestClient& Client, const std::string& Command) {
        std::vector<std::string> Replies;
        const std::string Text = Download(Client, TDataMode::Passive, Command, &Replies);
        EXPECT_EQ(Replies.back(), "226 File sent ok") << Command;
        return Text;
    }
    // The lines of a listing, in order of the names (the disk gives them in its own).
    std::vector<std::string> Names(TTestClient& Client, const std::string& Command) {
        const std::string Text = Listing(Client, Command);
        std::vector<std::string> Lines;
        for (std::size_t Start = 0, End; (End = Text.find("\r\n", Start)) != std::string::npos;
             Start = End + 2)
            Lines.push_back(Text.substr(Start, End - Start));
        std::sort(Lines.begin(), Lines.end());
        return Lines;
    }
};

} // namespace

TEST_F(ClientView, PathsAreNamedFromTheHomeAndResolvedAsAWhole) {
    TTestClient Client;
    Login(Client);
    const auto Cwd = [](const std::string& Folder) {
        return "250 CWD command successful. \"" + Folder + "\" is current directory.";
    };
    Converse(Client, {
                         {"PWD", "257 \"/\" is current directory."},
                         {"CWD sub", Cwd("/sub/")},
                         {"CWD ./deeper", Cwd("/sub/deeper/")},
                         {"CWD ../..", Cwd("/")},
                         {"CWD ../sub", Cwd("/sub/")},
                         {"CWD sub/..", "550 CWD failed. No such directory"},
                         {"CWD deeper/../../sub/./deeper", Cwd("/sub/deeper/")},
                         {"PWD", "257 \"/sub/deeper/\" is current directory."},
                         // The home is the top: ".." there stays, as in a chroot.
                         {"CWD /", Cwd("/")},
                         {"CDUP", Cwd("/")},
                         {"CWD ..", Cwd("/")},
                         // No drive: "C:" would be a name like any other.
                         {"CWD C:/home", "550 CWD failed. No such directory"},
                         {"SIZE sub/b.txt", "213 2"},
                         {"SIZE /sub/../a.txt", "213 4"},
                         {"SIZE /../../a.txt", "213 4"},
                         // Error replies name paths as the client does, never as the host.
                         {"DELE missing", "550 '/missing': no such file or directory."},
                         {"MKD sub/new", "257 \"/sub/new\" directory created."},
                         {"MKD sub/new", "550 '/sub/new': file or directory already exists."},
                         {"RMD nothing", "550 '/nothing': no such directory."},
                         {"RNFR sub", "350 File exists, ready for destination name."},
                         {"RNTO moved", "250 File '/sub' renamed to '/moved'."},
                     });
    EXPECT_EQ(Client.CommandLines("MLST moved/b.txt")[0], "250-Listing /moved/b.txt");
    std::vector<std::string> Replies;
    Download(Client, TDataMode::Passive, "RETR none.txt", &Replies);
    EXPECT_EQ(Replies, std::vector<std::string>{
                           "550 Cannot RETR. Datei /none.txt kann nicht geöffnet werden"});
    EXPECT_TRUE(Exists("home/moved/new"));
}

TEST_F(ClientView, NamesAreKeptAsGivenWithBlanksWildcardsBackslashesAndCase) {
#ifndef _WIN32
    WriteFile("home/a*b", "star");
    WriteFile("home/a-b", "dash");
    WriteFile("home/back\\slash", "bs");
#endif
    TTestClient Client;
    Login(Client);
    // Every byte after the one blank that ends the keyword.
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR  lead.txt", "blank").back(),
              "226 File received ok");
    EXPECT_EQ(ReadFile("home/ lead.txt"), "blank");
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR  lead.txt"), "blank");
#ifdef _WIN32
    // Windows keeps no name with a wildcard or a backslash, and names that differ only in case
    // are one file there: an upload in another case replaces it.
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR README.TXT", "new readme").back(),
              "226 File received ok");
    EXPECT_EQ(ReadFile("home/Readme.txt"), "new readme");
    EXPECT_EQ(Client.Command("MKD SUB"), "550 '/SUB': file or directory already exists.");
#else
    // A name with a wildcard or a backslash is that name wherever it exists.
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR a*b"), "star");
    EXPECT_EQ(Listing(Client, "NLST a*b"), "a*b\r\n");
    EXPECT_EQ(Names(Client, "NLST a?b"), (std::vector<std::string>{"a*b", "a-b"}))
        << "no such name: a pattern";
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR back\\slash"), "bs");
    EXPECT_NE(Listing(Client, "NLST").find("back\\slash\r\n"), std::string::npos);
    // Names that differ only in case are two files on this disk, and neither replaces the other.
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR README.TXT", "new readme").back(),
              "226 File received ok");
    EXPECT_EQ(ReadFile("home/Readme.txt"), "old readme");
    EXPECT_EQ(ReadFile("home/README.TXT"), "new readme");
    EXPECT_EQ(Client.Command("MKD SUB"), "257 \"/SUB\" directory created.");
#endif
    // A lookup that finds no exact name still finds it in another case.
    EXPECT_EQ(Download(Client, TDataMode::Passive, "RETR A.TXT"), "aaaa");
    // A name longer than the disk holds is refused before any 150.
    const std::string Long(256, 'n');
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR " + Long, "x"),
              std::vector<std::string>{"553 Cannot STOR. Datei /" + Long +
                                       " kann nicht erstellt werden"});
}

TEST_F(ClientView, NlstNamesEntriesAsTheyMustBeSentBackAndListHasNoDots) {
    TTestClient Client;
    Login(Client);
    EXPECT_EQ(Listing(Client, "NLST sub/*.txt"), "sub/b.txt\r\n");
    EXPECT_EQ(Names(Client, "NLST sub"), (std::vector<std::string>{"sub/b.txt", "sub/deeper"}));
    EXPECT_EQ(Names(Client, "NLST /sub/"),
              (std::vector<std::string>{"/sub/b.txt", "/sub/deeper"}));
    EXPECT_EQ(Names(Client, "NLST *.txt"), (std::vector<std::string>{"Readme.txt", "a.txt"}));
    const std::string Lines = Listing(Client, "LIST sub");
    EXPECT_EQ(Lines.find(" .\r\n"), std::string::npos) << Lines;
    EXPECT_EQ(Lines.find(" ..\r\n"), std::string::npos) << Lines;
    EXPECT_NE(Listing(Client, "LIST -la sub").find(" ..\r\n"), std::string::npos);
}

TEST_F(ClientView, TheRestOfRfc959) {
    TTestClient Client;
    Login(Client);
    Converse(Client, {
                         {"MODE S", "200 Mode set to S."},
                         {"MODE b", "504 Mode b is not supported, only S."},
                         {"STRU F", "200 Ok. STRU parameter 'F' ignored."},
                         {"ALLO 1000", "202 ALLO command ignored."},
                         {"REST 0", "350 REST supported. Ready to resume at byte offset 0."},
                         {"SITE CHMOD 640 a.txt", "200 SITE CHMOD command ok."},
                         {"SITE CHMOD 4755 a.txt", "550 SITE CHMOD command failed."},
                         {"SITE CHMOD 9 a.txt", "501 Syntax error in parameter."},
                         {"SITE CHMOD 644 ../../etc/passwd", "550 SITE CHMOD command failed."},
                         {"SITE EXEC ls", "500 Unknown SITE command."},
                     });
    EXPECT_EQ(Client.CommandLines("SITE HELP"),
              (std::vector<std::string>{"214-The following SITE commands are recognized:",
                                        " CHMOD HELP", "214 Help OK."}));
#ifndef _WIN32
    struct stat Info {};
    ASSERT_EQ(::stat(HostPath("home/a.txt").c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, 0640u);
#endif
    // "../../etc/passwd" from the home is /etc/passwd below it, which is not there either.
    EXPECT_FALSE(Exists("home/etc"));
    const std::vector<std::string> Status = Client.CommandLines("STAT");
    EXPECT_EQ(Status.front(), "211-Hollimer FTP Server status:");
    EXPECT_EQ(Status[3], " Current folder /");
    EXPECT_EQ(Status.back(), "211 End of status");
    const std::vector<std::string> Folder = Client.CommandLines("STAT sub");
    ASSERT_EQ(Folder.size(), 4u);
    EXPECT_EQ(Folder.front(), "213-Status of /sub:");
    EXPECT_NE(Folder[1].find(" b.txt"), std::string::npos);
    EXPECT_EQ(Folder.back(), "213 End of status");
    // STOU makes a name nobody has.
    for (const char* Name : {"upload", "upload.1"}) {
        std::vector<std::string> Replies = Upload(Client, TDataMode::Passive, "STOU", Name);
        EXPECT_EQ(Replies, (std::vector<std::string>{std::string("150 FILE: ") + Name,
                                                     "226 File received ok"}));
        EXPECT_EQ(ReadFile(std::string("home/") + Name), Name);
    }
}

// FEAT, OPTS and HELP: what the server says of itself, before and after the login.
#include "tests/support/server_fixture.h"

using Features = ServerFixture;

TEST_F(Features, FeatListsWhatIsImplementedAlsoBeforeTheLogin) {
    TTestClient Client;
    Connect(Client);
    // The asterisk marks the MLST facts that are switched on; on a fresh session all four are.
    const std::vector<std::string> Expected = {
        "211-Features:", " EPRT", " EPSV", " MDTM", " MFMT",  " MLST type*;size*;modify*;perm*;",
        " REST STREAM",  " SIZE", " TVFS", " UTF8", "211 End"};
    EXPECT_EQ(Client.CommandLines("FEAT"), Expected);
    Login(Client);
    EXPECT_EQ(Client.CommandLines("FEAT"), Expected);
}

TEST_F(Features, OptsChoosesUtf8AndTheFactsOfMlst) {
    TTestClient Client;
    Connect(Client);
    // Names match in any case, but UTF8 can only be switched on. The chosen facts come back in the
    // server's order and lower case, with unknown ones left out.
    Converse(Client, {
                         {"OPTS UTF8 ON", "200 UTF8 set to on."},
                         {"opts utf8 on", "200 UTF8 set to on."},
                         {"OPTS UTF8 OFF", "501 Option not understood."},
                         {"OPTS MODE Z", "501 Option not understood."},
                         {"OPTS", "501 Syntax error in parameter."},
                         {"OPTS MLST size;Type;unknown;", "200 MLST OPTS type;size;"},
                     });
    // Index 5 is the MLST line: the header is 0, and EPRT, EPSV, MDTM and MFMT are 1 to 4.
    EXPECT_EQ(Client.CommandLines("FEAT")[5], " MLST type*;size*;modify;perm;");
    // An empty list is valid and switches every fact off.
    EXPECT_EQ(Client.Command("OPTS MLST"), "200 MLST OPTS ");
    EXPECT_EQ(Client.CommandLines("FEAT")[5], " MLST type;size;modify;perm;");
}

TEST_F(Features, HelpNamesEveryCommand) {
    // A command added by the host must be listed beside the built-in ones.
    Server->AddCommand("SITE", [](TFtpCtrlSocket*, std::string&, std::string&, std::string& A) {
        A = "200 site";
    });
    TTestClient Client;
    Connect(Client);
    const std::vector<std::string> Lines = Client.CommandLines("HELP");
    // Guarantees a first line, a last line and at least one between them before they are used.
    ASSERT_GE(Lines.size(), 3u);
    EXPECT_EQ(Lines.front(), "214-The following commands are recognized:");
    EXPECT_EQ(Lines.back(), "214 Help OK.");
    std::string Words;
    // Skips the header and the closing line. The added blank lets " USER " match a keyword at the
    // end of a line too.
    for (std::size_t I = 1; I + 1 < Lines.size(); ++I)
        Words += Lines[I] + " ";
    for (const char* Keyword :
         {" USER ", " RETR ", " XRMD ", " SITE ", " FEAT ", " EPSV ", " MLSD ", " MFMT "})
        EXPECT_NE(Words.find(Keyword), std::string::npos) << Keyword;
}

TEST_F(Features, TheExtensionsWaitForTheLoginWhereTheFileCommandsDo) {
    TTestClient Client;
    Connect(Client);
    for (const char* Command :
         {"EPSV", "EPRT |1|127.0.0.1|2000|", "MLSD", "MLST", "MDTM x", "MFMT 20260101000000 x"})
        EXPECT_EQ(Client.Command(Command), "530 Please login with USER and PASS.") << Command;
}

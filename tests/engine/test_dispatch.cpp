// Telnet filtering, keyword splitting, the command table and the dispatcher's answers.
#include "tests/support/event_loop.h"
#include "tests/support/server_fixture.h"

namespace {

// Sends raw command lines and compares the answers, following a line through its stages: Telnet
// bytes are filtered out, the keyword is split off and upper-cased, the host may change or answer
// it, and the command table is searched. The answer passes the host once more before it is sent.
class Dispatch : public ServerFixture {};

struct Case {
    std::string Line;
    std::string Answer;
};

} // namespace

TEST_F(Dispatch, SplitsFiltersAndAnswers) {
    // A doubled \xFF stands for one data byte, \xFF with a command byte vanishes, and a lone \xFF
    // at the end is dropped. The keyword stops at the first character that is no letter, so
    // "CWD/pub" is CWD. Literals are split before "b" and "ABOR" because those letters would
    // extend the hex escape.
    const Case Cases[] = {
        {"user bob", "331 Password required for bob."},
        // One blank ends the keyword; the argument is every byte after it.
        {" \t NOOP \t x  ", "200 Ok. Parameter was '\t x  '."},
        {"X-FOO", "500 'X': command not understood."},
        {"FOO bar", "500 'FOO': command not understood."},
        {"", "500 '': command not understood."},
        {"   ", "500 '': command not understood."},
        {"-x y", "500 '-x y': command not understood."},
        {"NOOP a\xFF\xFF"
         "b",
         "200 Ok. Parameter was 'a\xFF"
         "b'."},
        {"\xFF\xF4"
         "ABOR",
         "225 ABOR command successful."},
        {"NOOP x\xFF", "200 Ok. Parameter was 'x'."},
        {"NOOP a\xFF\xF2z", "200 Ok. Parameter was 'az'."},
        {"CWD/pub", "530 Please login with USER and PASS."},
    };
    TTestClient Client;
    Connect(Client);
    for (const Case& C : Cases)
        EXPECT_EQ(Client.Command(C.Line), C.Answer) << C.Line;
}

TEST_F(Dispatch, TheHostSeesAndMayChangeEveryLine) {
    std::string SeenKeyword, SeenParams;
    Server->OnClientCommand = [&](TFtpServer*, TFtpCtrlSocket*, std::string& Keyword,
                                  std::string& Params, std::string& Answer) {
        SeenKeyword = Keyword;
        SeenParams = Params;
        if (Keyword == "SITE") Answer = "200 Site says hello";
        if (Keyword == "HUSH") Keyword = "NOOP";
        // Upper-casing happens before this hook and not again after it, so the lower-case name
        // finds no entry.
        if (Keyword == "LOWER") Keyword = "noop";
    };
    TTestClient Client;
    Connect(Client);
    EXPECT_EQ(Client.Command("cwd/pub "), "530 Please login with USER and PASS.");
    EXPECT_EQ(SeenKeyword, "CWD");
    EXPECT_EQ(SeenParams, "/pub ");
    // An answer from the host suppresses the command; a changed keyword is looked up as is.
    EXPECT_EQ(Client.Command("SITE x"), "200 Site says hello");
    EXPECT_EQ(Client.Command("HUSH y"), "200 Ok. Parameter was 'y'.");
    EXPECT_EQ(Client.Command("LOWER z"), "500 'noop': command not understood.");
}

TEST_F(Dispatch, AddedCommandsFillTheFourFreeEntries) {
    // The 28 built-in commands and the four added below fill a table of 32.
    EXPECT_EQ(Server->Commands().Count(), 28);
    auto Answer = [](const std::string& Text) {
        // Text is captured by value because the handler runs long after this call has returned.
        return [Text](TFtpCtrlSocket*, std::string&, std::string&, std::string& A) { A = Text; };
    };
    // The built-in NOOP is found first, so this entry never answers, yet it still takes one of the
    // four places.
    Server->AddCommand("NOOP", Answer("200 shadowed"));
    Server->AddCommand("HELP", Answer("214 No help"));
    Server->AddCommand("FAIL", [](TFtpCtrlSocket*, std::string&, std::string&, std::string& A) {
        // An answer set before the exception is discarded, and the client gets 501 with the
        // exception's message.
        A = "200 never sent";
        throw FtpServerException("it broke");
    });
    Server->AddCommand("EMPT", [](TFtpCtrlSocket*, std::string&, std::string&, std::string&) {});
    try {
        Server->AddCommand("MORE", Answer("200"));
        ADD_FAILURE() << "a fifth command was accepted";
    } catch (const FtpServerException& E) {
        EXPECT_EQ(E.Message(), "Too many command");
    }
    TTestClient Client;
    Connect(Client);
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(Client.Command("help"), "214 No help");
    EXPECT_EQ(Client.Command("FAIL"), "501 it broke");
    EXPECT_EQ(Client.Command("EMPT"), "");
    EXPECT_EQ(Client.Command("NOOP still here"), "200 Ok. Parameter was 'still here'.");
}

TEST_F(Dispatch, EveryAnswerPassesTheHostFirst) {
    Server->OnAnswerToClient = [](TFtpServer*, TFtpCtrlSocket*, std::string& Answer) {
        // Only answers starting with 200 are altered, so the 500 below shows that others pass
        // through unchanged.
        if (Answer.rfind("200", 0) == 0) Answer += " (seen)";
    };
    TTestClient Client;
    Connect(Client);
    EXPECT_EQ(Client.Command("NOOP"), "200 Ok. Parameter was ''. (seen)");
    EXPECT_EQ(Client.Command("BAD"), "500 'BAD': command not understood.");
}

// The table of settings: the README's table names every setting with the same default, a reload
// reports the server's settings in the table's order and as soon as the table says, each kind
// of value is read as the server has always read it, and a value that cannot be used is named,
// with what is used instead, at the start and at each reload.
#include "app/reload.h"
#include "app/settings_table.h"
#include "tests/app/host_fixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace {

using TDefaults = std::map<std::pair<std::string, std::string>, std::string>;

// The text between each pair of backticks.
QStringList Quoted(const QString& Cell) {
    // An empty pair of backticks yields an empty string, while a cell without backticks yields an
    // empty list. ReadmeDefaults counts the entries, so the two cases are not the same to it.
    QStringList Found;
    const QRegularExpression Code("`([^`]*)`");
    for (auto Match = Code.globalMatch(Cell); Match.hasNext();)
        Found << Match.next().captured(1);
    return Found;
}

// "| `[Limits] BanFailures`, `BanWindow` | `10`, `10` | ..." and "| `[Drives] A` to `Z` |
// `C=/` | ...": each key with its default, "empty" and a cell without a value meaning "".
TDefaults ReadmeDefaults(std::string& Problems) {
    QFile Readme(QStringLiteral(FTP_SOURCE_DIR) + "/README.md");
    EXPECT_TRUE(Readme.open(QIODevice::ReadOnly));
    const QStringList Lines = QString::fromUtf8(Readme.readAll()).split('\n');
    // The heading has to be this whole line, as indexOf compares complete entries of the list.
    // EXPECT is used and not ASSERT because a function that returns a value cannot hold a fatal
    // assertion.
    const auto Start = Lines.indexOf("## Settings");
    EXPECT_GE(Start, 0);
    TDefaults Defaults;
    // The section ends at the next heading of the same level. A "### " heading inside it does not
    // stop the loop, since its third character is not a space.
    for (qsizetype At = Start + 1; At < Lines.size() && !Lines[At].startsWith("## "); ++At) {
        if (!Lines[At].startsWith("| `[")) continue;
        // The separator needs a space on both sides, so the pipe that opens the row stays in the
        // first cell, where Quoted passes over it. Each settings row needs at least two cells, as
        // Cells[1] is read without a check.
        const QStringList Cells = Lines[At].split(" | ");
        const QStringList Keys = Quoted(Cells[0]);
        const QStringList Values = Quoted(Cells[1]);
        const QRegularExpression First(R"(^\[(\w+)\] (\w+)$)");
        // value(0) gives an empty string when the cell held no complete pair of backticks. Such a
        // row then fails the match and lands in Problems instead of indexing an empty list.
        const auto Named = First.match(Keys.value(0));
        if (!Named.hasMatch()) {
            Problems += "cannot read " + Lines[At].toStdString() + "\n";
            continue;
        }
        const std::string Section = Named.captured(1).toStdString();
        // Only the first key of a row carries the section in brackets; the keys after it belong to
        // the same section.
        QStringList Names{Named.captured(2)};
        // A range has just its two ends in backticks. For "[Drives] A" to "Z", Keys holds two
        // entries, Names starts with A, and the loop adds B up to and including Z, which makes 26
        // names.
        if (Cells[0].contains("` to `")) {
            for (char Letter = Names[0][0].toLatin1() + 1; Letter <= Keys[1][0].toLatin1();
                 ++Letter)
                Names << QString(QChar(Letter));
        } else {
            Names << Keys.mid(1);
        }
        for (qsizetype N = 0; N < Names.size(); ++N) {
            std::string Value;
            // The number of values decides how they are read. With as many values as names they
            // pair up by position, so BanFailures and BanWindow take `10` and `10` in turn. The 26
            // drive letters against the single `C=/` go to the other branch, where C gets "/" and
            // the rest keep the empty string.
            if (Values.size() == Names.size()) {
                Value = Values[N].toStdString();
            } else if (!Values.isEmpty()) {
                // "C=/": the keys named, the others empty.
                for (const QString& Assigned : Values)
                    if (Assigned.startsWith(Names[N] + "="))
                        Value = Assigned.mid(Names[N].size() + 1).toStdString();
            }
            Defaults[{Section, Names[N].toStdString()}] = Value;
        }
    }
    return Defaults;
}

} // namespace

// The comparison runs both ways: first each setting of the table is looked up in the README, then
// each README entry in the table. A setting added, removed or given a new default in one place
// only fails here.
TEST(SettingsTable, TheReadmeNamesEverySettingWithItsDefault) {
    std::string Problems;
    const TDefaults Readme = ReadmeDefaults(Problems);
    // Unreadable rows are gathered and compared as one text, so a single run shows them all.
    EXPECT_EQ(Problems, "");
    TDefaults Table;
    for (const TSetting& Setting : SettingsTable())
        Table[{Setting.Section, Setting.Key}] = Setting.Default;
    // The branches form one if-else chain across the preprocessor lines. Found->second is read
    // only in the last branch, after the end iterator has been ruled out. A Windows build compares
    // the drive defaults with the letter itself and not with the README.
    for (const auto& [Key, Default] : Table) {
        const auto Found = Readme.find(Key);
        if (Found == Readme.end())
            ADD_FAILURE() << "the README has no row for [" << Key.first << "] " << Key.second;
#ifdef _WIN32
        // The README gives the map of a POSIX system; on Windows a letter is the system's own
        // drive, when there is one.
        else if (Key.first == "Drives")
            EXPECT_TRUE(Default.empty() || Default == Key.second + ":\\") << Default;
#endif
        else
            EXPECT_EQ(Found->second, Default) << "[" << Key.first << "] " << Key.second;
    }
    for (const auto& Entry : Readme)
        EXPECT_TRUE(Table.contains(Entry.first))
            << "the README names [" << Entry.first.first << "] " << Entry.first.second
            << ", which the program does not read";
}

// The expected names and flags are derived from the table itself, so a new setting needs no change
// here, but SettingValues has to report it at the matching place.
TEST(SettingsTable, AReloadReportsTheServersSettingsInTheTablesOrder) {
    std::vector<std::string> Names;
    std::vector<bool> Live;
    for (const TSetting& Setting : SettingsTable()) {
        // Settings that take effect when the window starts are not the server's, and SettingValues
        // is expected to leave them out.
        if (Setting.Effect == TTakesEffect::WindowStart) continue;
        Names.push_back(SettingName(Setting));
        Live.push_back(Setting.Effect != TTakesEffect::NextStart);
    }
    std::vector<std::string> Reported;
    std::vector<bool> ReportedLive;
    // Empty arguments are enough, because only the names, their order and the Live flags are
    // compared, not the values.
    for (const TSettingValue& Value : SettingValues({}, {}, "ftp", "::", {}, true)) {
        Reported.push_back(Value.Name);
        ReportedLive.push_back(Value.Live);
    }
    EXPECT_EQ(Reported, Names);
    EXPECT_EQ(ReportedLive, Live);
}

// Every result is compared as text, whatever the kind of setting. Numbers out of range and text
// that is no number differ: an IdleTimeout of -4 becomes 0, while "soon" falls back to the default
// 900. Quoted spaces differ too: Port keeps them, Addr and PassiveAddress lose them.
TEST(SettingsTable, EachKindIsReadAsTheServerReadsIt) {
    const struct {
        const char* Section;
        const char* Key;
        std::string Written; // "<missing>": no such line
        std::string Read;
    } Cases[] = {
        {"Data", "Port", "<missing>", "ftp"},
        {"Data", "Port", "2121", "2121"},
        {"Data", "Port", "\" 21 \"", " 21 "}, // as written: the start refuses it by that name
        {"Data", "Addr", "<missing>", "::"},
        {"Data", "Addr", "not..an..addr", "::"},
        {"Data", "Addr", "\" ::1 \"", "::1"},
        {"Data", "PassiveAddress", "\" router \"", "router"},
        {"Data", "PassivePorts", "<missing>", ""},
        {"Data", "TransferThreads", "<missing>", "-1"},
        {"Data", "TransferThreads", "-7", "-1"},
        {"Data", "TransferThreads", "0", "0"},
        {"Limits", "IdleTimeout", "<missing>", "900"},
        {"Limits", "IdleTimeout", "-4", "0"},
        {"Limits", "IdleTimeout", "soon", "900"},
        {"Limits", "MaxClientsPerAddress", "<missing>", "16"},
        {"Security", "WriteMayReplace", "7", "1"},
        {"TLS", "RequireReuse", "<missing>", "1"},
        {"TLS", "RequireReuse", "0", "0"},
        {"TLS", "Require", "yes", "0"},
        {"TLS", "ImplicitPort", "99999", ""},
        {"TLS", "ImplicitPort", "0", "0"}, // any free port
        {"TLS", "KeyFile", "\" /k.pem \"", "/k.pem"},
#ifdef _WIN32
        {"Drives", "C", "<missing>", "C:\\"}, // the system's own drive
#else
        {"Drives", "C", "<missing>", "/"},
        {"Drives", "D", "<missing>", ""},
#endif
        {"Window", "Left", "-5", "-5"},
        {"Window", "LogLines", "0", "10000"},
        {"Window", "LogLines", "3", "3"},
    };
    QTemporaryDir Temp;
    ASSERT_TRUE(Temp.isValid());
    const QString File = Temp.filePath("ftpserv.ini");
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Section) + " " + Case.Key + "=" + Case.Written);
        // Each case starts without a file, so no line of the case before can leak in, and
        // "<missing>" is read from a file that does not exist.
        QFile::remove(File);
        if (Case.Written != "<missing>") {
            // This QFile lives only in the inner block. Leaving the block closes it and flushes
            // the text before TIniFile opens the same path.
            QFile Ini(File);
            ASSERT_TRUE(Ini.open(QIODevice::WriteOnly));
            Ini.write(
                ("[" + std::string(Case.Section) + "]\n" + Case.Key + "=" + Case.Written + "\n")
                    .c_str());
        }
        TIniFile Ini(File);
        EXPECT_EQ(ReadSetting(Ini, SettingOf(Case.Section, Case.Key)), Case.Read);
    }
    // A drive's key in lower case counts as well.
    {
        // Opening for writing alone truncates the file, so the line of the last case is gone.
        QFile Ini(File);
        ASSERT_TRUE(Ini.open(QIODevice::WriteOnly));
        Ini.write("[Drives]\nd=/srv/d\n");
    }
    TIniFile Ini(File);
    EXPECT_EQ(ReadSetting(Ini, SettingOf("Drives", "D")), "/srv/d");
    // An unknown key throws, so a misspelt name in one of the case tables fails its test instead
    // of passing unnoticed.
    EXPECT_THROW(SettingOf("Data", "Colour"), std::out_of_range);
}

// Where ReadSetting puts a usable value in place of a bad one, SettingRefusal returns a message
// that opens with the field's label and quotes the input; an empty result means the value is
// taken. Addr takes "localhost" but no other host name of these cases, whereas PassiveAddress may
// be a host name or empty.
TEST(SettingsTable, TheDialogRefusesWhatCannotBeUsedNamingItsField) {
    const struct {
        const char* Section;
        const char* Key;
        std::string Value;
        QString Refusal; // empty: taken
    } Cases[] = {
        {"Data", "Port", "ftp", ""},
        {"Data", "Port", "0", "Port: „0“ ist kein Port. Erlaubt sind 1 bis 65535 oder „ftp“."},
        {"Data", "Addr", "", "Adresse: „“ ist keine IP-Adresse (wie ::, 0.0.0.0 oder ::1)."},
        {"Data", "Addr", "router.example.org",
         "Adresse: „router.example.org“ ist keine IP-Adresse (wie ::, 0.0.0.0 oder ::1)."},
        {"Data", "Addr", "localhost", ""},
        {"Data", "Addr", "::1", ""},
        {"Data", "PassiveAddress", "", ""},
        {"Data", "PassiveAddress", "router.example.org", ""},
        {"Data", "PassivePorts", "50000",
         "Portbereich: „50000“ ist kein Bereich wie 50000-50100 (erster bis letzter Port, 1 bis "
         "65535)."},
        {"TLS", "ImplicitPort", "", ""},
        {"TLS", "ImplicitPort", "99999",
         "Implizit-Port: „99999“ ist kein Port. Erlaubt sind 1 bis 65535."},
        {"Limits", "IdleTimeout", "5", ""},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(SettingRefusal(SettingOf(Case.Section, Case.Key), Case.Value), Case.Refusal)
            << Case.Key << "=" << Case.Value;
}

namespace {

// The class adds nothing to HostFixture; it gives the tests below a suite name of their own.
class BadSettings : public HostFixture {};

} // namespace

// One settings file holds all the bad values at once. The server has to start in spite of them,
// name each one, and name them again at a reload of the unchanged file.
TEST_F(BadSettings, EachValueThatCannotBeUsedIsNamedAtTheStartAndAtEachReload) {
    const struct {
        const char* Section;
        const char* Line;  // as written
        std::string Named; // after "! host_tests.ini [Section] Line: "; empty: kept
    } Cases[] = {
        {"Data", "Addr=not..an..addr", "not an IP address; using :: (every address)"},
        {"Data", "PassiveAddress=no_such_host!",
         "neither an IP address nor a host name; using none (the local address)"},
        {"Data", "PassivePorts=50000",
         "not a port range such as 50000-50100; using none (any port)"},
        {"Data", "PathStyle=flat", "neither home nor drive; using home"},
        {"Data", "TransferThreads=many", "not a number; using -1 (one per core)"},
        {"Limits", "MaxClients=abc", "not a number; using 0 (no limit)"},
        {"Limits", "MaxClientsPerAddress=-1", "below 0; using 0 (no limit)"},
        {"Limits", "IdleTimeout=soon", "not a number; using 900"},
        {"Limits", "MaxLoginFailures=5", ""},
        {"Security", "WriteMayReplace=1", ""},
        {"Users", "Anonymous=yes", "not 0 or 1; using 0"},
        {"TLS", "Require=yes", "not 0 or 1; using 0"},
        {"TLS", "ImplicitPort=99999", "not a port (1 to 65535); using none"},
        {"Drives", "C=/nonexistent", "no such folder; drive C: reaches nothing"},
        {"Window", "LogLines=0", "not above 0; using 10000"},
    };
    std::string Ini;
    std::string Section;
    for (const auto& Case : Cases) {
        // The header is written only when the section changes, and the assignment inside the
        // expression remembers it. Cases of one section therefore have to stand next to each other
        // in the table.
        if (Case.Section != Section) Ini += "\n[" + (Section = Case.Section) + "]\n";
        Ini += std::string(Case.Line) + "\n";
    }
    // A relative folder is the settings folder's, and one that exists is kept.
    Ini += "D=.\n";
    WriteSettings(Ini);
    // The log names the file after the running executable, so the expected name is worked out the
    // same way and not written down.
    const std::string File = IniFileNameOf(QCoreApplication::applicationFilePath()).toStdString();
    // From is the index of the first log line to look at, which keeps the lines of the start and
    // those of the reload apart.
    const auto Expect = [&](const TTestHost& Host, qsizetype From) {
        const QStringList Lines = LogLines(Host).mid(From);
        QStringList Named;
        for (const QString& Line : Lines)
            if (Line.contains(QString::fromStdString(" ! " + File + " ["))) Named << Line;
        std::size_t Count = 0;
        for (const auto& Case : Cases) {
            if (Case.Named.empty()) continue;
            ++Count;
            EXPECT_TRUE(HasLine(Lines, "<stamp> ! " + File + " [" + Case.Section + "] " +
                                           Case.Line + ": " + Case.Named));
        }
        // HasLine proves that the expected lines are there; the count proves that there are no
        // others. Of the 15 cases two are kept, so 13 lines may name the file.
        EXPECT_EQ(static_cast<std::size_t>(Named.size()), Count) << Named.join('\n').toStdString();
    };

    auto Host = NewHost();
    StartUp(*Host);
    ASSERT_TRUE(Host->Server().Active());
    Expect(*Host, 0);
    // Named before anything was announced as listening.
    const QStringList& Lines = LogLines(*Host);
    const auto Listening = std::find_if(Lines.begin(), Lines.end(), [](const QString& Line) {
        return Line.contains("! Listening on port");
    });
    // Without this check a log that never announced a port would leave the loop below with nothing
    // to test.
    ASSERT_NE(Listening, Lines.end());
    for (auto Line = Listening; Line != Lines.end(); ++Line)
        EXPECT_FALSE(Line->contains(QString::fromStdString(" ! " + File + " [")))
            << Line->toStdString();

    // The values in use have to be those the log promised: "abc" and -1 both end as 0, "soon" as
    // the default timeout, 99999 as no port, and "yes" as off.
    EXPECT_EQ(Host->Server().MaxClients, 0);
    EXPECT_EQ(Host->Server().Limits.MaxClientsPerAddress, 0);
    EXPECT_EQ(Host->Server().Limits.IdleTimeout, std::chrono::seconds(DefaultIdleTimeout));
    EXPECT_EQ(Host->Server().ImplicitTlsPort, "");
    EXPECT_FALSE(Host->Server().RequireTls);
    EXPECT_FALSE(Host->AnonymousLogin());

    // The length of the log before the reload marks where its own lines begin.
    const qsizetype Before = LogLines(*Host).size();
    Host->Reload();
    Expect(*Host, Before);
    // Nothing else changed, and the reload says so.
    EXPECT_TRUE(HasLine(LogLines(*Host).mid(Before), "<stamp> ! Reloaded ftpserv.ini: no change"));
}

TEST_F(BadSettings, APortThatIsNoneAtAReloadLeavesTheListenerWhereItIs) {
    auto Host = NewHost();
    StartUp(*Host);
    ASSERT_TRUE(Host->Server().Active());
    // The port is noted while the first settings still apply; both the expected message and the
    // last check need it.
    const std::uint16_t Port = ListeningPort(*Host);
    // The file changes only after the start, so the server is already listening when it meets the
    // bad port.
    WriteSettings("[Data]\nPort=notaport\n");
    const qsizetype Before = LogLines(*Host).size();
    // As OK in the dialog with a port typed: the file's port counts, not --port.
    EXPECT_FALSE(Host->TakeSettings(true));
    const std::string File = IniFileNameOf(QCoreApplication::applicationFilePath()).toStdString();
    const std::string Named = "<stamp> ! " + File + " [Data] Port=notaport: not a port (1 to " +
                              "65535 or ftp); staying on port " + std::to_string(Port);
    EXPECT_TRUE(HasLine(LogLines(*Host).mid(Before), Named));
    EXPECT_TRUE(HasLine(LogLines(*Host).mid(Before), "<stamp> ! Reloaded ftpserv.ini: no change"));
    EXPECT_TRUE(Host->Server().Active());
    EXPECT_EQ(ListeningPort(*Host), Port);
}

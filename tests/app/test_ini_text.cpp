// Writing to ftpserv.ini keeps what the user wrote, and what is written reads back as it was
// meant.
#include "app/ini_text.h"
#include "app/settings.h"
#include "tests/app/host_fixture.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Comments of both kinds, blank lines, odd spacing, CR LF on one line, a key and a section the
// program does not know, and no line break at the end.
const std::string HandWritten = "; written by hand\n"
                                "\n"
                                "[Data]\n"
                                "  Port =  2121\n"
                                "# the router's outside address\n"
                                "PassiveAddress=198.51.100.7\r\n"
                                "Colour=blue\n"
                                "\n"
                                "; limits follow\n"
                                "[Limits]\n"
                                "IdleTimeout=900 ; 15 minutes\n"
                                "\n"
                                "[Mine]\n"
                                "x = 1";

} // namespace

// Each case starts afresh from HandWritten, for WithIniValue takes a text and returns the changed
// one. Expected holds the whole file rather than the changed line, so a lost comment, a moved
// blank line or a CR LF turned into LF fails the case as surely as a wrong value.
TEST(IniText, OnlyTheChangedValueDiffers) {
    const struct {
        const char* Name;
        std::string Section, Key, Value, Expected;
    } Cases[] = {
        {"an existing key keeps its spacing", "Data", "Port", "2122",
         "; written by hand\n\n[Data]\n  Port =  2122\n# the router's outside address\n"
         "PassiveAddress=198.51.100.7\r\nColour=blue\n\n; limits follow\n[Limits]\n"
         "IdleTimeout=900 ; 15 minutes\n\n[Mine]\nx = 1"},
        {"a key of a CR LF line keeps its line end", "Data", "PassiveAddress", "ftp.example.org",
         "; written by hand\n\n[Data]\n  Port =  2121\n# the router's outside address\n"
         "PassiveAddress=ftp.example.org\r\nColour=blue\n\n; limits follow\n[Limits]\n"
         "IdleTimeout=900 ; 15 minutes\n\n[Mine]\nx = 1"},
        {"a new key goes after the section's last key, before its blank line and the next "
         "section's comment",
         "Data", "PassivePorts", "50000-50100",
         "; written by hand\n\n[Data]\n  Port =  2121\n# the router's outside address\n"
         "PassiveAddress=198.51.100.7\r\nColour=blue\nPassivePorts=50000-50100\n\n"
         "; limits follow\n[Limits]\nIdleTimeout=900 ; 15 minutes\n\n[Mine]\nx = 1"},
        {"a new section goes at the end, after a blank line", "TLS", "Require", "1",
         "; written by hand\n\n[Data]\n  Port =  2121\n# the router's outside address\n"
         "PassiveAddress=198.51.100.7\r\nColour=blue\n\n; limits follow\n[Limits]\n"
         "IdleTimeout=900 ; 15 minutes\n\n[Mine]\nx = 1\n\n[TLS]\nRequire=1\n"},
        {"a value with blanks inside needs no quotes", "Limits", "IdleTimeout", "a b",
         "; written by hand\n\n[Data]\n  Port =  2121\n# the router's outside address\n"
         "PassiveAddress=198.51.100.7\r\nColour=blue\n\n; limits follow\n[Limits]\n"
         "IdleTimeout=a b ; 15 minutes\n\n[Mine]\nx = 1"},
        {"a value with blanks around it is quoted", "Limits", "IdleTimeout", " 60 ",
         "; written by hand\n\n[Data]\n  Port =  2121\n# the router's outside address\n"
         "PassiveAddress=198.51.100.7\r\nColour=blue\n\n; limits follow\n[Limits]\n"
         "IdleTimeout=\" 60 \" ; 15 minutes\n\n[Mine]\nx = 1"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(WithIniValue(HandWritten, Case.Section, Case.Key, Case.Value), Case.Expected);
    }
    // With no text before it, a new section gets no blank line above it, unlike [TLS] in the
    // table, where the unfinished line "x = 1" must first be ended.
    EXPECT_EQ(WithIniValue("", "Data", "Port", "21"), "[Data]\nPort=21\n");
    // A byte order mark stays first, and the section after it is found.
    EXPECT_EQ(WithIniValue("\xEF\xBB\xBF[Data]\nPort=21\n", "Data", "Port", "2121"),
              "\xEF\xBB\xBF[Data]\nPort=2121\n");
}

class IniFileWrites : public HostFixture {};

TEST_F(IniFileWrites, ValuesReadBackAsWrittenAndTheRestOfTheFileStays) {
    // The file is written once, before the loop, so each value replaces the one before it, along
    // with whatever quotes or escapes that one needed.
    WriteSettings(HandWritten);
    // Most of these would change if written bare: QSettings would split "a,b" into a list, cut
    // "x;y" at the semicolon, trim the outer blanks and take the backslashes as escapes.
    const std::string Values[] = {
        "/srv/ftp/a b",
        " leading and trailing ",
        "a,b",
        "x;y",
        "say \"hi\"",
        "C:\\srv\\ftp\\",
        "@home",
        "Grüße",
        "",
    };
    for (const std::string& Value : Values) {
        SCOPED_TRACE(Value);
        {
            // The block ends the object's life before the file is opened again. Save is not
            // called, so the value has to reach the file without it.
            TIniFile Ini(SettingsFile());
            Ini.WriteString("Data", "PassiveAddress", Value);
            // The same object must give the new value at once. The default differs from all the
            // values, so an empty value cannot be mistaken for a missing key.
            EXPECT_EQ(Ini.ReadString("Data", "PassiveAddress", "<default>"), Value);
        }
        EXPECT_EQ(TIniFile(SettingsFile()).ReadString("Data", "PassiveAddress", "<default>"),
                  Value);
        // QSettings reads it so too; a copy of its own, for QSettings keeps files in a cache.
        const QString Copy = Temp.filePath(QString::number(qHash(QString::fromStdString(Value))));
        // QFile::copy does not overwrite, so each value needs a file name of its own, here made
        // from its hash.
        ASSERT_TRUE(QFile::copy(SettingsFile(), Copy));
        // An unquoted "a,b" would arrive as a list of two, for which toString gives an empty
        // string, so this also checks the quoting.
        EXPECT_EQ(QSettings(Copy, QSettings::IniFormat)
                      .value("Data/PassiveAddress")
                      .toString()
                      .toStdString(),
                  Value);
        // Colour stands right after the rewritten line and x on the last one, which has no line
        // break; damage to either neighbour would show here.
        EXPECT_EQ(TIniFile(SettingsFile()).ReadString("Data", "Colour", ""), "blue");
        EXPECT_EQ(TIniFile(SettingsFile()).ReadString("Mine", "x", ""), "1");
    }
    // The last value is the empty one, so nine rewrites in a row must leave the same bytes as a
    // single change to HandWritten: nothing may pile up from the earlier values.
    EXPECT_EQ(ReadBytes(SettingsFile()), WithIniValue(HandWritten, "Data", "PassiveAddress", ""));

    // A file the user keeps to himself stays so.
    const auto Private = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // A save that puts a new file in the old one's place would give it default modes unless the
    // old ones are carried over.
    ASSERT_TRUE(QFile::setPermissions(SettingsFile(), Private));
    TIniFile(SettingsFile()).WriteInteger("Data", "Port", 2122);
#ifndef _WIN32
    // Windows has no such modes.
    const auto Others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                        QFileDevice::WriteOther;
    // Only the bits for group and others are compared, since Qt may report the owner's rights
    // under the user flags as well.
    EXPECT_EQ(QFile::permissions(SettingsFile()) & Others, QFileDevice::Permissions());
#endif
    // Without this, a write that never happened would pass the check of the modes.
    EXPECT_EQ(TIniFile(SettingsFile()).ReadInteger("Data", "Port", 0), 2122);
}

TEST_F(IniFileWrites, AMissingFileIsMadeAndAnUnwritableOneIsReported) {
    UseConfigFolder("new/deeper");
    {
        TIniFile Ini(SettingsFile());
        Ini.WriteInteger("Window", "Top", 5);
    }
    EXPECT_EQ(ReadBytes(SettingsFile()), "[Window]\nTop=5\n");

    // A folder in the file's place cannot be replaced by a file.
    TIniFile Ini(ConfigDir);
    Ini.WriteInteger("Window", "Top", 6);
    // Writing a value reports nothing by itself; Save returns the error text, which is empty on
    // success.
    EXPECT_NE(Ini.Save(), "");
}

TEST(IniText, ValuesAreReadAsQSettingsReadsThem) {
    // Of a repeated key the last counts, so a is 2. A semicolon starts a comment but # does not,
    // so "#c" is a key. An unknown escape vanishes with its letter while \f is a form feed, so
    // C:\srv\ftp reads as "C:rv", a form feed and "tp".
    const std::string Text = "top=0\n[S]\na=1\na=2\n;b=3\n#c=4\n e = x , y ;z\n"
                             "f=\"q\\ty\" ,  \"r\"\ng=@Invalid()\nh=\"a\"\"b\"\nk=\\x41\n"
                             "l=@@at\nm=\nn=C:\\srv\\ftp\no=\\101\\\"\\;\n[s]\na=lower\n";
    const struct {
        const char* Key;
        // No value means the key is absent or invalid, as for b and g; m is present but empty, and
        // the two must not be confused.
        std::optional<std::string> Value;
    } Cases[] = {
        {"a", "2"},      {"b", std::nullopt}, {"#c", "4"},           {"e", "x,y"},
        {"f", "q\ty,r"}, {"g", std::nullopt}, {"h", "ab"},           {"k", "A"},
        {"l", "@at"},    {"m", ""},           {"top", std::nullopt}, {"n", "C:rv\ftp"},
        {"o", "A\""},
    };
    QTemporaryDir Folder;
    const QString Path = Folder.filePath("qsettings.ini");
    {
        // The block closes the file, so all bytes are on disk before QSettings opens it.
        QFile File(Path);
        ASSERT_TRUE(File.open(QIODevice::WriteOnly));
        File.write(Text.data(), static_cast<qint64>(Text.size()));
    }
    const QSettings Qt(Path, QSettings::IniFormat);
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Key);
        EXPECT_EQ(IniValue(Text, "S", Case.Key), Case.Value);
        // The table is what QSettings reads; on Windows it takes names without regard to case,
        // so [s] adds to [S] there.
        std::optional<std::string> QtReads = Case.Value;
#ifdef _WIN32
        if (std::string(Case.Key) == "a") QtReads = "lower";
#endif
        // A value with commas comes back as a list, so it is joined again: e gives x and y, hence
        // "x,y". A plain string becomes a list of one and passes unchanged.
        const QVariant Read = Qt.value(QString("S/") + Case.Key);
        EXPECT_EQ(Read.isValid() ? std::optional(Read.toStringList().join(",").toStdString())
                                 : std::nullopt,
                  QtReads);
    }
    // IniValue tells [s] from [S] on every system, also where QSettings does not.
    EXPECT_EQ(IniValue(Text, "s", "a"), "lower");
    EXPECT_EQ(IniValue("\xEF\xBB\xBF[S]\na=1\n", "S", "a"), "1");
}

TEST(IniText, TheFileIsNamedAfterTheProgram) {
    const struct {
        const char* Program;
        const char* File;
    } Cases[] = {
        {"/usr/bin/ftpserv", "ftpserv.ini"},
        {"C:/Tools/FTPSERV.EXE", "ftpserv.ini"},
        // The console program and its twin for the desktop share one file.
        {"C:/Tools/ftpservw.exe", "ftpserv.ini"},
        {"/opt/ftp/myserver", "myserver.ini"},
    };
    // Folder and extension fall away, and FTPSERV.EXE gives a name in small letters, which matters
    // where file names are case-sensitive.
    for (const auto& Case : Cases)
        EXPECT_EQ(IniFileNameOf(Case.Program).toStdString(), Case.File) << Case.Program;
}

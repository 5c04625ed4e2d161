// The administration command: its command line, the password, and where the change goes.
#include "app/user_command.h"

#include "app/settings.h"
#include "app/settings_table.h"
#include "app/user_channel.h"
#include "app/user_edit.h"
#include "app/user_table.h"
#include "platform/exception.h"
#include "platform/file_lock.h"
#include "platform/terminal.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

// How long a server on the folder, or another command editing it, may take to answer.
constexpr int AnswerTimeoutMs = 5000;
// The pause between two tries in Carry; with 5000 ms in all that makes about 100 tries at most.
constexpr int RetryMs = 50;

// The exit statuses of the command: BadUsage for a command line that cannot be carried out as
// given, Refused for a proper request that failed or was turned down.
constexpr int Done = 0;
constexpr int Refused = 1;
constexpr int BadUsage = 2;

// Returns Status unchanged, so that a caller can report and leave in one statement.
int Say(std::FILE* Stream, const std::string& Text, int Status) {
    WriteText(Stream, "ftpserv: " + Text + "\n");
    return Status;
}

// One line per user, whatever a name in the file holds.
void PrintUsers(const std::vector<TUserListing>& Users) {
    // Control characters become "?", so a tab or line break inside a name cannot pass for a column
    // or a second user. The cast matters where char is signed: the bytes of an umlaut, 0xC3 0xBC,
    // would be negative and count as below 32.
    const auto OneLine = [](std::string Text) {
        for (char& C : Text)
            if (static_cast<unsigned char>(C) < 32 || C == 127) C = '?';
        return Text;
    };
    for (const TUserListing& User : Users) {
        const std::string Line =
            OneLine(User.Name) + "\t" + OneLine(User.Folder) + "\t" + OneLine(User.Rights) + "\n";
        WriteText(stdout, Line);
    }
}

// Shared by the server's reply and the list read from the file, so both print alike.
int Reported(const TUserReply& Reply) {
    if (!Reply.Done) return Say(stderr, Reply.Text, Refused);
    PrintUsers(Reply.Users);
    // A list has no closing text, which leaves nothing but user lines on standard output for a
    // script to read.
    return Reply.Text.empty() ? Done : Say(stdout, Reply.Text, Done);
}

// No server holds the folder: the command holds its lock and edits the file as the server
// would, aside and renamed.
int EditFile(const QString& DataFolder, const TUserRequest& Request) {
    const QString Settings =
        ConfigFolder() + "/" + IniFileNameOf(QCoreApplication::applicationFilePath());
    // The switch lives in the settings and not in the user table, so this branch returns before
    // the table is loaded and works without a readable FTPUSERS.DAT. RunUserCommand has already
    // made sure that the name is "on" or "off".
    if (Request.Verb == TUserVerb::Anonymous) {
        TIniFile Ini(Settings);
        Ini.WriteInteger("Users", "Anonymous", Request.Name == "on" ? 1 : 0);
        if (const std::string Error = Ini.Save(); !Error.empty())
            return Say(stderr, "cannot write " + Settings.toUtf8().toStdString() + ": " + Error,
                       Refused);
        return Say(stdout, "anonymous login " + Request.Name, Done);
    }
    const std::string File = QDir(DataFolder).filePath("FTPUSERS.DAT").toUtf8().toStdString();
    TUserTable Table{};
    try {
        LoadUserTable(Table, File);
    } catch (const EInOutError&) {
        return Say(stderr, File + " cannot be read, or holds fewer than 250 records", Refused);
    }
    // Listing ends here, ahead of the edit and the save, so it leaves the file untouched.
    if (Request.Verb == TUserVerb::List) return Reported({true, {}, ListUsers(Table)});
    const TUserEditContext Context = UserEditContext(ReadDriveMap(Settings), DataFolder, Settings);
    const TUserEditResult Result = EditUserTable(Table, Request, Context);
    // A refused edit returns before the save: whatever happened to Table stays in memory and the
    // file keeps its content.
    if (!Result.Done) return Say(stderr, Result.Text, Refused);
    try {
        SaveUserTable(Table, File);
    } catch (const EInOutError&) {
        // The exception brings no reason the administrator could use, so OwnerRefusal is asked for
        // one; when it has none, the message goes without.
        const std::string Why = OwnerRefusal(File);
        return Say(stderr, "cannot write " + File + (Why.empty() ? "" : ": " + Why) +
                               ": nothing changed",
                   Refused);
    }
    return Say(stdout, Result.Text, Done);
}

// Tries the lock first and asks a server only when the lock is busy. So the request goes one way
// or the other: into the file by this process, or to whoever owns the folder.
int Carry(const QString& DataFolder, const TUserRequest& Request) {
    const QDeadlineTimer Deadline(AnswerTimeoutMs);
    for (;;) {
        // A new lock object for each pass. It lives to the end of the pass, and so throughout
        // EditFile, which must not run without the lock.
        TFileLock Lock;
        switch (Lock.TryLock(DataFolderLockPath(DataFolder))) {
        case TFileLock::TResult::Locked:
            return EditFile(DataFolder, Request);
        case TFileLock::TResult::Failed:
            return Say(stderr,
                       "cannot lock the data folder " + DataFolder.toUtf8().toStdString() +
                           ": " + Lock.Error(),
                       Refused);
        case TFileLock::TResult::Busy:
            break;
        }
        TUserReply Reply;
        // The server gets what is left of the common deadline, not 5000 ms anew on each pass; at
        // least 1 ms, so that a last try is still made.
        const auto Asked =
            AskServer(DataFolder, Request, Reply,
                      static_cast<int>(std::max<qint64>(1, Deadline.remainingTime())));
        if (Asked == TAskResult::Answered) return Reported(Reply);
        // A server still starting opens its channel in a moment; another command lets go.
        if (Asked == TAskResult::NoAnswer || Deadline.hasExpired()) break;
        QThread::msleep(RetryMs);
    }
    return Say(stderr, DataFolderInUse(DataFolder) + ", which does not answer", Refused);
}

// Counts pairs of entries: two mismatches are asked again, the third ends the command.
constexpr int PasswordAttempts = 3;

// The password of an add, or of a set that changes it.
std::optional<std::string> Password(const std::string& Name, bool FromStandardInput, int& Status) {
    // Nothing is returned only on failure, and Status is then set to the exit status; with a
    // password Status stays as it was. An empty line here is an empty password, not a failure. The
    // "\r" goes because a line ended the Windows way would otherwise make it part of the password.
    if (FromStandardInput) {
        std::string Line;
        std::getline(std::cin, Line);
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        return Line;
    }
    // Without a terminal there is nobody to type unseen, and reading on regardless could swallow a
    // script's input. It counts as bad usage, since another option solves it.
    if (!StandardInputIsTerminal()) {
        Status = Say(stderr,
                     "standard input is no terminal: give the password on it with "
                     "--password-stdin",
                     BadUsage);
        return std::nullopt;
    }
    // A typing slip is asked again, a few times.
    for (int Attempt = 1;; ++Attempt) {
        const auto First = ReadHiddenLine("Password for " + Name + ": ");
        // The second prompt appears only after a first entry, so the one check of Again covers an
        // entry broken off at either prompt.
        const auto Again = First ? ReadHiddenLine("Again: ") : std::nullopt;
        if (!Again) {
            Status = Say(stderr, "no password was typed", Refused);
            return std::nullopt;
        }
        if (*First == *Again) return First;
        if (Attempt == PasswordAttempts) {
            Status = Say(stderr, "the passwords differ", Refused);
            return std::nullopt;
        }
        WriteText(stderr, "ftpserv: the passwords differ; once more\n");
    }
}

} // namespace

// Everything that can be checked without the data is checked first, then the folder, then the
// request's content; the password is asked for last, and Carry alone makes the change. The result
// is the exit status of the process.
int RunUserCommand(int argc, char** argv) {
    // Needed for the arguments and for the program's path, from which EditFile names the settings
    // file. Its event loop is never started; the channel is used with blocking waits.
    QCoreApplication Application(argc, argv);
    QCoreApplication::setApplicationName("ftpserv");
    QCoreApplication::setApplicationVersion("1.0");

    QCommandLineParser Parser;
    Parser.setApplicationDescription(
        "The users of the Hollimer FTP Server. With a server running on the data folder it "
        "makes the change at once; otherwise it edits FTPUSERS.DAT itself.\n"
        "  add NAME     a new user; needs --folder\n"
        "  set NAME     changes what is given; with neither --folder nor --rights it sets a new "
        "password\n"
        "  remove NAME  the user can start no new session\n"
        "  list         one line per user: name, folder, rights (tab between them)\n"
        "  anonymous on|off  any name and password log in to the folder of the user "
        "\"anonymous\", or not ([Users] Anonymous of ftpserv.ini)");
    Parser.addHelpOption();
    Parser.addPositionalArgument("user", "user add|set|remove|list|anonymous",
                                 "user add|set|remove|list|anonymous");
    Parser.addPositionalArgument(
        "name", "The user's name, case-sensitive; for anonymous: on or off.", "[NAME|on|off]");
    Parser.addOption(
        {"data-dir", DataDirHelp(), "DIR"});
    Parser.addOption({"folder",
                      "The user's folder: a drive path such as C:\\srv\\ftp\\anna, or a host "
                      "path such as /srv/ftp/anna, named through [Drives] of ftpserv.ini.",
                      "PATH"});
    Parser.addOption({"rights",
                      "r download only, w upload only, a download, upload and delete (add: r).",
                      "r|w|a"});
    Parser.addOption({"create",
                      "Make the folder when it does not exist (mode 0750, for the user the "
                      "server runs as); without it a missing folder is refused."});
    Parser.addOption({"password-stdin",
                      "Read the password from the first line of standard input. Without it the "
                      "password is asked for twice on the terminal."});
    // parse() instead of process(), which would print and exit by itself: errors thus go through
    // Say and end with BadUsage. It also leaves --help to be handled here, before the verb is
    // checked, so that "user --help" works without one.
    if (!Parser.parse(QCoreApplication::arguments()))
        return Say(stderr, Parser.errorText().toUtf8().toStdString(), BadUsage);
    if (Parser.isSet("help")) {
        WriteText(stdout, Parser.helpText().toUtf8().toStdString());
        return Done;
    }

    const QStringList Words = Parser.positionalArguments(); // "user", the verb, the name
    // value() gives an empty string when the verb is missing, where an index would read past the
    // end.
    const QString Verb = Words.value(1);
    const std::optional<TUserVerb> Known = UserVerbOf(Verb.toStdString());
    if (!Known)
        return Say(stderr,
                   "user needs add, set, remove, list or anonymous (see ftpserv user --help)",
                   BadUsage);
    TUserRequest Request;
    Request.Verb = *Known;
    const std::string Command = "user " + Verb.toStdString();
    const bool Named = Request.Verb != TUserVerb::List;
    // "list" stands alone, so "user list anna" has three words where two are allowed and is
    // refused, naming "anna". The other verbs take exactly one word more; the check below for too
    // few makes Words[2] valid.
    if (Words.size() > (Named ? 3 : 2))
        return Say(stderr, Command + ": unexpected " + Words.back().toUtf8().toStdString(),
                   BadUsage);
    const bool Switch = Request.Verb == TUserVerb::Anonymous;
    if (Named && Words.size() < 3)
        return Say(stderr, Command + (Switch ? " needs on or off" : " needs a name"), BadUsage);
    if (Named) Request.Name = Words[2].toUtf8().toStdString();
    if (Switch && Request.Name != "on" && Request.Name != "off")
        return Say(stderr, Command + " needs on or off, not " + Request.Name, BadUsage);
    const bool Changes = Request.Verb == TUserVerb::Add || Request.Verb == TUserVerb::Set;
    // An option the verb has no use for is refused rather than ignored, so nobody believes it took
    // effect. --data-dir is not among them, as it goes with every verb.
    for (const char* Option : {"folder", "rights", "password-stdin", "create"})
        if (!Changes && Parser.isSet(Option))
            return Say(stderr, Command + " takes no --" + Option, BadUsage);
    if (Request.Verb == TUserVerb::Add && !Parser.isSet("folder"))
        return Say(stderr, Command + " needs --folder", BadUsage);
    // Being given is what counts, not the content: an option left out stays unset, which for "set"
    // means that the stored value is kept.
    if (Parser.isSet("folder")) Request.Folder = Parser.value("folder").toUtf8().toStdString();
    if (Parser.isSet("rights")) Request.Rights = Parser.value("rights").toUtf8().toStdString();
    if (Parser.isSet("create") && !Parser.isSet("folder"))
        return Say(stderr, Command + " --create needs --folder", BadUsage);
    Request.CreateFolder = Parser.isSet("create");

    const QString DataFolder = Parser.isSet("data-dir")
                                   ? QDir(Parser.value("data-dir")).absolutePath()
                                   : DefaultDataFolder();
    // Only the default folder is made when missing. One named with --data-dir must exist already,
    // so a mistyped path is reported and does not become a new, empty data folder.
    if (!Parser.isSet("data-dir")) MakeDataFolder(DataFolder);
    if (!QFileInfo(DataFolder).isDir())
        return Say(stderr,
                   "--data-dir " + Parser.value("data-dir").toUtf8().toStdString() +
                       ": no such folder",
                   BadUsage);

    // Refused before anyone types a password for it.
    if (const std::string Refusal = RequestRefusal(Request); !Refusal.empty())
        return Say(stderr, Refusal, Refused);
    // "set anna" alone asks for a password, "set anna --rights w" keeps the stored one, and with
    // --password-stdin added it changes both.
    const bool NewPassword =
        Request.Verb == TUserVerb::Add ||
        (Request.Verb == TUserVerb::Set &&
         (Parser.isSet("password-stdin") || (!Request.Folder && !Request.Rights)));
    if (NewPassword) {
        // The starting value is never returned: Password sets Status on each path that yields no
        // password.
        int Status = Done;
        Request.Password = Password(Request.Name, Parser.isSet("password-stdin"), Status);
        if (!Request.Password) return Status;
    }
    return Carry(DataFolder, Request);
}

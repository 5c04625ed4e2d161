// Every setting of ftpserv.ini in one table: its section and key, its default, what it accepts
// and how it is read, when a change takes effect and where "Einstellungen" shows it. The readers
// of the file below, the dialog's fields and the reload's report go by it; a test holds the
// README's table of settings against it.
#pragma once

#include "app/settings.h"
#include "platform/win_fs.h"

#include <QString>

#include <string>
#include <string_view>
#include <vector>

enum class TSettingKind {
    Port,            // 1 to 65535, or "ftp"; taken as written
    Address,         // an IP address (or localhost), as the listener binds it
    OptionalAddress, // an IP address or a host name, or empty
    PortRange,       // "50000-50100", or empty
    OptionalPort,    // a port, or empty
    File,            // a path, or empty
    Limit,           // a whole number; a negative one is 0, off
    Flag,            // 0 or 1; any other number is 1
    Threads,         // a whole number; -1 or less: one per core
    Number,          // a whole number
    Positive,        // a whole number above 0; anything else is the default
    Folder,          // [Drives]: a host folder; the key in either case
    PathStyle,       // "home" or "drive", in either case; anything else is the default
};

enum class TTakesEffect {
    AtOnce,        // at a reload or OK in the dialog, while the server runs
    MovesListener, // the same, by listening anew
    NextStart,     // a reload names it, the server takes it at its next start
    WindowStart,   // the window's own, read when it opens; no reload reads it
};

struct TSetting {
    const char* Section;
    const char* Key;
    std::string Default; // as the file would say it
    TSettingKind Kind;
    TTakesEffect Effect;
    // Where the dialog shows it: the object name of its group, the field's label and the stem
    // of the field's object names ("Port" for PortEdit); no group: the dialog does not.
    const char* Group = nullptr;
    const char* Label = nullptr;
    const char* Field = nullptr;
    // A text field's placeholder, or the caption of a file's chooser.
    const char* Hint = nullptr;
    // After a number: "Sekunden", "Minuten".
    const char* Unit = nullptr;
};

// The dialog's groups, top to bottom: the object name and the title.
struct TSettingGroup {
    const char* Name;
    const char* Title;
};
const std::vector<TSettingGroup>& SettingGroups();

// Every setting in the order of the file's sections, as the README and a reload list them.
const std::vector<TSetting>& SettingsTable();
// The row of Section and Key; raises std::out_of_range for a key that has none.
const TSetting& SettingOf(std::string_view Section, std::string_view Key);
// "[Limits] IdleTimeout", as the log names it.
std::string SettingName(const TSetting& Setting);

// The value as the program takes it, in the file's words: what is written, or the default for
// a key that is missing or empty or whose value is not of its kind; a number as its decimal
// digits, a flag as "0" or "1", a limit never below 0 and a thread count never below -1. A
// port is taken as written.
std::string ReadSetting(TIniFile& Ini, const TSetting& Setting);
// Why the file's value for Setting is not taken, naming the file, the setting, the value and
// what is taken instead ("ftpserv.ini [Limits] MaxClients=abc: not a number; using 0 (no
// limit)"); a drive's folder that does not exist is named as well. Empty for a value taken as
// written or a missing one, and for a port, which the start refuses.
std::string SettingFault(TIniFile& Ini, const TSetting& Setting);
// A log line ("! " and the fault) for each value of the file that is not taken.
std::vector<std::string> SettingFaults(const QString& SettingsFilePath);
// The dialog's note under the field of such a value, naming the fault as the log does; empty
// when the field shows what the file says.
QString SettingFaultNote(TIniFile& Ini, const TSetting& Setting);

// Why the dialog refuses Value (trimmed) for Setting, naming its field ("Port: „70000“ ist kein
// Port. ..."); empty when it takes it.
QString SettingRefusal(const TSetting& Setting, const std::string& Value);

// What the server takes from [Data], [Limits], [Security] and [Users] at the start.
TServerSettings ReadServerSettings(const QString& SettingsFilePath);
TTlsSettings ReadTlsSettings(const QString& SettingsFilePath);
// Section "Drives", keys "A" to "Z": the host folder of each drive letter (C=/srv/ftp-c). An
// empty value counts as missing; a relative one is taken from the settings file's folder, so a
// typo never falls back to the host root.
TDriveMap ReadDriveMap(const QString& SettingsFilePath);
// [Window] as the file has it, moved into the screen's top left corner and made as large as the
// window must be at least.
TWindowPlace ReadWindowPlace(const QString& SettingsFilePath);
int ReadLogLines(const QString& SettingsFilePath);
// [Window] CloseToTray: the close box puts the window in the tray, where there is one.
bool ReadCloseToTray(const QString& SettingsFilePath);
// [UserAdmin] as the file has it; the window keeps itself as large as its controls need.
TUserAdminPlace ReadUserAdminPlace(const QString& SettingsFilePath);

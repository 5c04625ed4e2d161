// The table of settings, how each kind is read, what the dialog refuses, and the readers of
// the file that go by it: see settings_table.h.
#include "app/settings_table.h"

#include "platform/sysutils.h"
#include "platform/win_fs.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// Gives the one spelling of a flag, used for the defaults in the table as well as for values read
// from the file. The readers rely on it when they compare with "1".
std::string FlagText(bool Value) {
    return Value ? "1" : "0";
}

// Builds the rows in the order in which SettingsTable() hands them out, which is also the order of
// the lines from SettingFaults(). Section, Key and the label fields are bare pointers, so they
// need strings that live as long as the program; the literals used here do.
std::vector<TSetting> MakeTable() {
    using K = TSettingKind;
    using E = TTakesEffect;
    // Makes a row of [Limits]. The key doubles as the stem of the field's object names, and the
    // default goes through std::to_string so that it reads like a value from the file.
    const auto Limit = [](const char* Key, int Default, const char* Label, const char* Unit) {
        TSetting Setting{"Limits", Key, std::to_string(Default), K::Limit, E::AtOnce};
        Setting.Group = "LimitsGroup";
        Setting.Label = Label;
        Setting.Field = Key;
        Setting.Unit = Unit;
        return Setting;
    };
    // The braces fill TSetting by position: section, key, default, kind, effect, then group,
    // label, field stem and hint. A row that stops after the effect, such as PathStyle, keeps a
    // null Group, and the dialog leaves it out.
    std::vector<TSetting> Table = {
        {"Data", "Port", DefaultPort, K::Port, E::MovesListener, "ConnectionGroup", "Port", "Port"},
        {"Data", "Addr", DefaultListenAddress, K::Address, E::MovesListener, "ConnectionGroup",
         "Adresse", "Addr"},
        {"Data", "PassiveAddress", "", K::OptionalAddress, E::AtOnce, "PassiveGroup",
         "Passive Adresse", "PassiveAddress"},
        {"Data", "PassivePorts", "", K::PortRange, E::AtOnce, "PassiveGroup", "Portbereich",
         "PassivePorts", "z. B. 50000-50100"},
        {"Data", "PathStyle", DefaultPathStyle, K::PathStyle, E::AtOnce},
        {"Data", "TransferThreads", std::to_string(DefaultTransferThreads), K::Threads,
         E::NextStart, "TransferGroup", "Übertragungs-Threads", "TransferThreads"},
        Limit("MaxClients", DefaultMaxClients, "Sitzungen höchstens", nullptr),
        Limit("MaxClientsPerAddress", DefaultMaxClientsPerAddress, "Sitzungen je Adresse", nullptr),
        Limit("MaxLoginFailures", DefaultMaxLoginFailures, "Fehlversuche je Verbindung", nullptr),
        Limit("LoginFailureDelay", DefaultLoginFailureDelay, "Wartezeit nach Fehlversuch",
              "Sekunden"),
        Limit("BanFailures", DefaultBanFailures, "Sperre nach Fehlversuchen", nullptr),
        Limit("BanWindow", DefaultBanWindow, "innerhalb von", "Minuten"),
        Limit("BanTime", DefaultBanTime, "Sperrdauer", "Minuten"),
        Limit("LoginTimeout", DefaultLoginTimeout, "Zeit bis zur Anmeldung", "Sekunden"),
        Limit("IdleTimeout", DefaultIdleTimeout, "Leerlauf bis zur Trennung", "Sekunden"),
        Limit("DataConnectTimeout", DefaultDataConnectTimeout, "Warten auf die Datenverbindung",
              "Sekunden"),
        Limit("MaxDownloadRate", DefaultMaxDownloadRate, "Downloads zusammen höchstens", "KB/s"),
        Limit("MaxUploadRate", DefaultMaxUploadRate, "Uploads zusammen höchstens", "KB/s"),
        Limit("SessionDownloadRate", DefaultSessionDownloadRate, "Download je Sitzung höchstens",
              "KB/s"),
        Limit("SessionUploadRate", DefaultSessionUploadRate, "Upload je Sitzung höchstens",
              "KB/s"),
        Limit("StallTimeout", DefaultStallTimeout, "Stillstand einer Übertragung", "Sekunden"),
        {"Security", "AllowLinksOutOfHome", FlagText(DefaultAllowLinksOutOfHome), K::Flag,
         E::AtOnce},
        {"Security", "WriteMayReplace", FlagText(DefaultWriteMayReplace), K::Flag, E::AtOnce},
        {"Users", "Anonymous", FlagText(DefaultAnonymousLogin), K::Flag, E::AtOnce},
        {"TLS", "CertificateFile", "", K::File, E::NextStart, "TlsGroup", "Zertifikat",
         "Certificate", "Zertifikat wählen"},
        {"TLS", "KeyFile", "", K::File, E::NextStart, "TlsGroup", "Schlüssel", "Key",
         "Schlüssel wählen"},
        {"TLS", "Require", FlagText(DefaultRequireTls), K::Flag, E::AtOnce, "TlsGroup",
         "TLS verlangen", "RequireTls"},
        {"TLS", "RequireReuse", FlagText(DefaultRequireTlsReuse), K::Flag, E::AtOnce, "TlsGroup",
         "TLS-Sitzung der Datenverbindung wiederverwenden", "RequireReuse"},
        {"TLS", "ImplicitPort", "", K::OptionalPort, E::NextStart, "TlsGroup", "Implizit-Port",
         "ImplicitPort", "keiner, z. B. 990"},
    };
    // The drive map's own default stands for a letter the file leaves out.
    static const char* const Letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                          "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                          "S", "T", "U", "V", "W", "X", "Y", "Z"};
    // Each letter gets a row, even one without a host folder: value_or turns a letter that a fresh
    // TDriveMap does not know into an empty default, which ReadDriveMap then skips.
    for (const char* Letter : Letters)
        Table.push_back({"Drives", Letter, TDriveMap().HostFolder(Letter[0]).value_or(""),
                         K::Folder, E::NextStart});
    // Number lets negative values through, since nothing in this kind limits the range;
    // ReadWindowPlace raises them to what the window can use.
    for (const auto& [Key, Default] :
         {std::pair{"Top", DefaultWindowTop}, std::pair{"Left", DefaultWindowLeft},
          std::pair{"Width", DefaultWindowWidth}, std::pair{"Height", DefaultWindowHeight}})
        Table.push_back({"Window", Key, std::to_string(Default), K::Number, E::WindowStart});
    // Of kind Number although it is used as a yes or no: a 2 in the file stays "2", so the reader
    // has to test for non-zero and not compare with "1".
    Table.push_back(
        {"Window", "RunMinimized", FlagText(DefaultRunMinimized), K::Number, E::WindowStart});
    // Positive makes 0 or a negative count fall back to the default, which is why ReadLogLines
    // needs no lower limit of its own.
    Table.push_back(
        {"Window", "LogLines", std::to_string(DefaultLogLines), K::Positive, E::WindowStart});
    Table.push_back({"Window", "CloseToTray", FlagText(DefaultCloseToTray), K::Flag,
                     E::WindowStart, "WindowGroup", "Schließen legt das Fenster in den Infobereich",
                     "CloseToTray"});
    // Width and Height exist in [Window] too, so a key identifies a row only together with its
    // section.
    for (const auto& [Key, Default] :
         {std::pair{"Width", DefaultUserAdminWidth}, std::pair{"Height", DefaultUserAdminHeight},
          std::pair{"NameColumn", DefaultNameColumnWidth},
          std::pair{"PasswordColumn", DefaultPasswordColumnWidth},
          std::pair{"RightsColumn", DefaultRightsColumnWidth}})
        Table.push_back({"UserAdmin", Key, std::to_string(Default), K::Positive, E::WindowStart});
    Table.push_back(
        {"Log", "KeepDays", std::to_string(DefaultLogKeepDays), K::Number, E::WindowStart});
    return Table;
}

// A name as RFC 1123 allows it: labels of letters, digits and inner hyphens, up to 63 each.
bool IsHostName(const std::string& Name) {
    // 253 characters is the longest a whole name can be in DNS; the limit of 63 below applies to
    // each label by itself.
    if (Name.empty() || Name.size() > 253) return false;
    std::size_t Start = 0;
    // Takes one label per round. For "ftp.example", Dot is 3 and the label "ftp"; then Start is 4,
    // no further dot is found, and the rest, "example", is the last label.
    while (true) {
        const std::size_t Dot = Name.find('.', Start);
        const std::string Label =
            Name.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start);
        // The test for an empty label must come first, because front() and back() are undefined on
        // an empty string. It also refuses "a..b" and a leading dot.
        if (Label.empty() || Label.size() > 63 || Label.front() == '-' || Label.back() == '-' ||
            Label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789-") != std::string::npos)
            return false;
        if (Dot == std::string::npos) return true;
        // After a trailing dot, Start equals the length of the name. substr still allows that
        // position and returns an empty label, so "host." is refused in the next round.
        Start = Dot + 1;
    }
}

bool IsAddressOrHostName(const std::string& Text) {
    // The address is tried first because an IPv6 address such as ::1 contains colons, which the
    // rules for host names refuse.
    return QHostAddress().setAddress(QString::fromStdString(Text)) || IsHostName(Text);
}

} // namespace

// The Name of each group must match the Group string of the rows in MakeTable(); the two are tied
// by text alone, so renaming one means renaming the other.
const std::vector<TSettingGroup>& SettingGroups() {
    static const std::vector<TSettingGroup> Groups = {
        {"ConnectionGroup", "Verbindung"}, {"PassiveGroup", "Passiv"},       {"TlsGroup", "TLS"},
        {"LimitsGroup", "Grenzen"},        {"TransferGroup", "Übertragung"},
        {"WindowGroup", "Fenster"},
    };
    return Groups;
}

// Built at the first call and never changed afterwards, so references and pointers to its rows
// stay valid until the program ends. The dialog depends on that: its TField keeps a pointer to a
// TSetting.
const std::vector<TSetting>& SettingsTable() {
    static const std::vector<TSetting> Table = MakeTable();
    return Table;
}

// Compares the text, not the pointers, and is case-sensitive. The readers below pass literal
// names, so a key renamed in the table but not in a reader ends in the exception and not in a
// silent default.
const TSetting& SettingOf(std::string_view Section, std::string_view Key) {
    for (const TSetting& Setting : SettingsTable())
        if (Section == Setting.Section && Key == Setting.Key) return Setting;
    throw std::out_of_range("no setting [" + std::string(Section) + "] " + std::string(Key));
}

std::string SettingName(const TSetting& Setting) {
    return std::string("[") + Setting.Section + "] " + Setting.Key;
}

namespace {

// An address the listener can bind: numeric, or localhost.
bool IsListenAddress(const std::string& Text) {
    // "localhost" is the one name allowed, and only in lower case. Other host names are refused,
    // as they would have to be resolved before binding.
    return Text == "localhost" || QHostAddress().setAddress(QString::fromStdString(Text));
}

// What the program takes of Written, the file's value for Setting; Why says, when it is not
// the value as written, why not.
std::string Taken(const TSetting& Setting, const std::string& Written, std::string& Why) {
    // Why is set only when a value is refused or changed for a reason worth naming, and it is
    // never cleared here. Callers must pass it empty, since SettingFault takes any text in it as a
    // fault.
    const std::string Value = Trim(Written);
    // A key without a value counts as missing.
    if (Value.empty() && Setting.Kind != TSettingKind::Port) return Setting.Default;
    std::int32_t Number = 0;
    // Tried for every kind before the switch, though only the numeric kinds look at the result.
    // Text that is no number, such as a path, just leaves IsNumber false and Number at 0.
    const bool IsNumber = [&] {
        try {
            Number = StrToInt(Value);
            return true;
        } catch (const EConvertError&) {
            return false;
        }
    }();
    // Sets the reason and returns the default in one expression, so that each case can choose
    // between the value and its refusal with a single conditional.
    const auto Refused = [&](const char* Reason) {
        Why = Reason;
        return Setting.Default;
    };
    switch (Setting.Kind) {
    // The check for an empty value above leaves out this kind, so "Port=" comes back empty and not
    // as the default.
    case TSettingKind::Port:
        // As written: the start refuses a port that is none, naming it.
        return Written;
    case TSettingKind::Address:
        return IsListenAddress(Value) ? Value : Refused("not an IP address");
    case TSettingKind::OptionalAddress:
        return IsAddressOrHostName(Value) ? Value
                                          : Refused("neither an IP address nor a host name");
    case TSettingKind::PortRange:
        return ParsePortRange(Value) ? Value : Refused("not a port range such as 50000-50100");
    case TSettingKind::OptionalPort:
        // 0: any free port, which the log names.
        return Value == "0" || IsPortSetting(Value) ? Value : Refused("not a port (1 to 65535)");
    // Whether the file exists is not checked here; only the blanks around the path are dropped.
    case TSettingKind::File:
        return Value;
    case TSettingKind::Limit:
        if (!IsNumber) return Refused("not a number");
        // Writing the number anew gives plain decimal digits, which is what std::stoi in the
        // readers counts on.
        if (Number >= 0) return std::to_string(Number);
        // Off, as it always was; named all the same, since nobody writes -1 meaning 0.
        Why = "below 0";
        // Not the default, unlike a value that is no number: IdleTimeout=-5 gives 0, while
        // IdleTimeout=abc gives DefaultIdleTimeout.
        return "0";
    case TSettingKind::Flag:
        // Any number is folded into "0" or "1", so 7 becomes "1" without a reason being set, and
        // no fault is logged.
        return IsNumber ? FlagText(Number != 0) : Refused("not 0 or 1");
    case TSettingKind::Threads:
        // Everything below -1 becomes -1, so -8 reads as "-1". This too counts as a valid value
        // and sets no reason.
        return IsNumber ? std::to_string(std::max(-1, Number)) : Refused("not a number");
    case TSettingKind::Number:
        return IsNumber ? std::to_string(Number) : Refused("not a number");
    case TSettingKind::Positive:
        if (!IsNumber) return Refused("not a number");
        return Number > 0 ? std::to_string(Number) : Refused("not above 0");
    case TSettingKind::PathStyle: {
        // The lower-case form is what is returned, so "Drive" in the file matches the comparison
        // with "drive" in ReadServerSettings.
        const std::string Style = LowerCase(Value);
        return Style == "home" || Style == "drive" ? Style : Refused("neither home nor drive");
    }
    case TSettingKind::Folder:
        // No reason is ever set for a folder; SettingFault checks folders itself before it would
        // get here.
        return Written;
    }
    // Reached only for a kind outside the enumeration, as each case above returns.
    return Setting.Default;
}

// The file's value for Setting; nothing when it has none.
std::optional<std::string> Written(TIniFile& Ini, const TSetting& Setting) {
    // A default that no value can have tells a missing key.
    const std::string Missing(1, '\0');
    // The NUL default keeps "Key=" apart from a key that is not there: the first yields an empty
    // string, the second comes back as Missing.
    std::string Value = Ini.ReadString(Setting.Section, Setting.Key, Missing);
    // Drive rows have upper-case keys. The lower-case letter is looked up only when the upper-case
    // one is missing, so C= wins over c= if the file has both.
    if (Value == Missing && Setting.Kind == TSettingKind::Folder)
        Value = Ini.ReadString(Setting.Section, QString(Setting.Key).toLower(), Missing);
    if (Value == Missing) return std::nullopt;
    return Value;
}

// A value taken instead as a line of the log names it, with what it means where the bare
// value does not say.
std::string TakenText(const TSetting& Setting, const std::string& Value) {
    // Some cases ignore Value and return fixed words. They are right only because a refused value
    // of these kinds is replaced by the default, so a new default there needs new words here.
    switch (Setting.Kind) {
    case TSettingKind::Address:
        return Value + " (every address)";
    case TSettingKind::OptionalAddress:
        return "none (the local address)";
    case TSettingKind::PortRange:
        return "none (any port)";
    case TSettingKind::OptionalPort:
        return "none";
    case TSettingKind::Limit:
        return Value == "0" ? "0 (no limit)" : Value;
    case TSettingKind::Threads:
        return Value == "-1" ? "-1 (one per core)" : Value;
    default:
        return Value;
    }
}

} // namespace

// Uses the same Written and Taken as SettingFault, so the value in use and the one the log names
// cannot differ. The reason is dropped here.
std::string ReadSetting(TIniFile& Ini, const TSetting& Setting) {
    const std::optional<std::string> Value = Written(Ini, Setting);
    if (!Value) return Setting.Default;
    std::string Why;
    return Taken(Setting, *Value, Why);
}

std::string SettingFault(TIniFile& Ini, const TSetting& Setting) {
    const std::optional<std::string> Value = Written(Ini, Setting);
    if (!Value) return {};
    // Quotes the value as written, before trimming or conversion, so the user can find it in the
    // file.
    const std::string Name = QFileInfo(Ini.FilePath()).fileName().toUtf8().toStdString() + " " +
                             SettingName(Setting) + "=" + *Value + ": ";
    // Folders are handled before Taken is asked, as a missing folder is reported but not replaced
    // by a default.
    if (Setting.Kind == TSettingKind::Folder) {
        // Kept: a folder may appear (a mount), and no other folder may stand in for it.
        const QString Folder = QFileInfo(Ini.FilePath())
                                   .absoluteDir()
                                   .absoluteFilePath(QString::fromUtf8(Trim(*Value)));
        if (Trim(*Value).empty() || QFileInfo(Folder).isDir()) return {};
        return Name + "no such folder; drive " + Setting.Key + ": reaches nothing";
    }
    std::string Why;
    const std::string Instead = Taken(Setting, *Value, Why);
    // The reason decides, not a comparison of the two texts: a flag of 2 is taken as "1" and
    // differs from the file, yet is no fault.
    if (Why.empty()) return {};
    return Name + Why + "; using " + TakenText(Setting, Instead);
}

std::vector<std::string> SettingFaults(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    std::vector<std::string> Lines;
    for (const TSetting& Setting : SettingsTable())
        if (std::string Fault = SettingFault(Ini, Setting); !Fault.empty())
            Lines.push_back("! " + Fault);
    return Lines;
}

QString SettingFaultNote(TIniFile& Ini, const TSetting& Setting) {
    const std::string Fault = SettingFault(Ini, Setting);
    if (Fault.empty()) return {};
    return "Nicht verwendbar, daher gilt der angezeigte Wert: " + QString::fromUtf8(Fault);
}

// Covers the kinds whose text can be wrong; the others end in the default case and are accepted.
// Value is not trimmed here, so the caller has to do it.
QString SettingRefusal(const TSetting& Setting, const std::string& Value) {
    QString Why;
    switch (Setting.Kind) {
    case TSettingKind::Port:
        // Stricter than Taken, which passes a port through unchecked: in the dialog the user can
        // still correct it before it is written.
        if (!IsPortSetting(Value)) Why = "ist kein Port. Erlaubt sind 1 bis 65535 oder „ftp“.";
        break;
    case TSettingKind::Address:
        // The listener binds addresses only, as the start takes them.
        if (!IsListenAddress(Value)) Why = "ist keine IP-Adresse (wie ::, 0.0.0.0 oder ::1).";
        // An empty address is refused in the dialog, whereas an empty Addr in the file gives the
        // default. The optional kinds below accept an empty field.
        break;
    case TSettingKind::OptionalAddress:
        if (!Value.empty() && !IsAddressOrHostName(Value))
            Why = "ist weder eine IP-Adresse noch ein Rechnername.";
        break;
    case TSettingKind::PortRange:
        if (!Value.empty() && !ParsePortRange(Value))
            Why = "ist kein Bereich wie 50000-50100 (erster bis letzter Port, 1 bis 65535).";
        break;
    case TSettingKind::OptionalPort:
        if (!Value.empty() && !IsPortSetting(Value))
            Why = "ist kein Port. Erlaubt sind 1 bis 65535.";
        break;
    default:
        break;
    }
    if (Why.isEmpty()) return {};
    return QString::fromUtf8(Setting.Label) + ": „" + QString::fromUtf8(Value) + "“ " + Why;
}

// ---------------------------------------------------------------- the readers

TDriveMap ReadDriveMap(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    const QDir SettingsFolder = QFileInfo(SettingsFilePath).absoluteDir();
    TDriveMap Map;
    for (const TSetting& Drive : SettingsTable()) {
        // Picks the drives by kind and not by section, so the loop needs no list of letters of its
        // own.
        if (Drive.Kind != TSettingKind::Folder) continue;
        const std::string Folder = ReadSetting(Ini, Drive);
        if (Folder.empty()) continue;
        // An absolute path passes through unchanged. With the settings file in /etc/ftp,
        // "data/../c" becomes /etc/ftp/data/../c, and cleanPath shortens that to /etc/ftp/c.
        const QString Absolute = SettingsFolder.absoluteFilePath(QString::fromUtf8(Folder));
        // The letter comes from the table, so it is upper case even when the file spells the key
        // in lower case.
        Map.Map(Drive.Key[0], QDir::cleanPath(Absolute).toUtf8().toStdString());
    }
    return Map;
}

TServerSettings ReadServerSettings(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    using std::chrono::minutes;
    using std::chrono::seconds;
    const auto Value = [&](const char* Section, const char* Key) {
        return ReadSetting(Ini, SettingOf(Section, Key));
    };
    // std::stoi finds digits here whatever the file says: Taken returns a number for this kind or
    // the default, and MakeTable wrote that with std::to_string.
    const auto Count = [&](const char* Key) { return std::stoi(Value("Limits", Key)); };
    TServerSettings Settings;
    Settings.MaxClients = Count("MaxClients");
    TFtpLimits& Limits = Settings.Limits;
    Limits.MaxClientsPerAddress = Count("MaxClientsPerAddress");
    Limits.MaxLoginFailures = Count("MaxLoginFailures");
    Limits.LoginFailureDelay = seconds(Count("LoginFailureDelay"));
    Limits.BanFailures = Count("BanFailures");
    Limits.BanWindow = minutes(Count("BanWindow"));
    Limits.BanTime = minutes(Count("BanTime"));
    Limits.LoginTimeout = seconds(Count("LoginTimeout"));
    Limits.IdleTimeout = seconds(Count("IdleTimeout"));
    Limits.DataConnectTimeout = seconds(Count("DataConnectTimeout"));
    Limits.StallTimeout = seconds(Count("StallTimeout"));
    const auto KilobytesPerSecond = [&](const char* Key) {
        // Widened before multiplying, since a rate of 4000000 KB/s is 4096000000 bytes, too much
        // for a 32-bit int. A 0 stays 0 and so still means no limit.
        return static_cast<std::int64_t>(Count(Key)) * 1024;
    };
    Limits.MaxDownloadRate = KilobytesPerSecond("MaxDownloadRate");
    Limits.MaxUploadRate = KilobytesPerSecond("MaxUploadRate");
    Limits.SessionDownloadRate = KilobytesPerSecond("SessionDownloadRate");
    Limits.SessionUploadRate = KilobytesPerSecond("SessionUploadRate");
    // A constant of the program, not a setting: it has no row in the table and the file cannot
    // change it.
    Limits.MaxReplyBacklog = ReplyBacklogLimit;
    Settings.AllowLinksOutOfHome = Value("Security", "AllowLinksOutOfHome") == "1";
    Settings.WriteMayReplace = Value("Security", "WriteMayReplace") == "1";
    Settings.AnonymousLogin = Value("Users", "Anonymous") == "1";
    // Taken lets only "home", "drive" or the default through, so everything but "drive" can be
    // treated as Home.
    Settings.PathStyle = Value("Data", "PathStyle") == "drive" ? TPathStyle::Drive : TPathStyle::Home;
    Settings.PassiveAddress = Value("Data", "PassiveAddress");
    Settings.PassivePorts = Value("Data", "PassivePorts");
    const int Threads = std::stoi(Value("Data", "TransferThreads"));
    // 0 is passed on as 0; only -1 asks for one thread per core. hardware_concurrency() may return
    // 0 when the number of cores is unknown, hence the minimum of 1.
    Settings.TransferThreads = Threads >= 0 ? static_cast<unsigned>(Threads)
                                            : std::max(1u, std::thread::hardware_concurrency());
    return Settings;
}

TTlsSettings ReadTlsSettings(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    const auto Value = [&](const char* Key) { return ReadSetting(Ini, SettingOf("TLS", Key)); };
    TTlsSettings Settings;
    // Both paths are passed on as the file has them, not resolved against its folder as
    // ReadDriveMap does with a drive's folder.
    Settings.CertificateFile = Value("CertificateFile");
    Settings.KeyFile = Value("KeyFile");
    Settings.Require = Value("Require") == "1";
    Settings.RequireReuse = Value("RequireReuse") == "1";
    Settings.ImplicitPort = Value("ImplicitPort");
    return Settings;
}

TWindowPlace ReadWindowPlace(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    const auto Number = [&](const char* Key) {
        return std::stoi(ReadSetting(Ini, SettingOf("Window", Key)));
    };
    TWindowPlace Place;
    // A position saved as -20 becomes 0. Only the top and left edges are limited; a position too
    // far right or down is kept.
    Place.Top = std::max(0, Number("Top"));
    Place.Left = std::max(0, Number("Left"));
    Place.Width = std::max(MinimumWindowWidth, Number("Width"));
    Place.Height = std::max(MinimumWindowHeight, Number("Height"));
    Place.RunMinimized = Number("RunMinimized") != 0;
    return Place;
}

bool ReadCloseToTray(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    return ReadSetting(Ini, SettingOf("Window", "CloseToTray")) == "1";
}

TUserAdminPlace ReadUserAdminPlace(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    // These rows are of kind Positive, so a width of 0 or less has already become the default
    // before it is converted.
    const auto Number = [&](const char* Key) {
        return std::stoi(ReadSetting(Ini, SettingOf("UserAdmin", Key)));
    };
    // The values are matched by position, so their order here has to follow that of
    // TUserAdminPlace.
    return {Number("Width"), Number("Height"), Number("NameColumn"), Number("PasswordColumn"),
            Number("RightsColumn")};
}

int ReadLogLines(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    return std::stoi(ReadSetting(Ini, SettingOf("Window", "LogLines")));
}

// The settings file through QSettings in INI format.
#include "app/settings.h"

#include "platform/sysutils.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <thread>

QString ConfigFolder() {
    const QString Xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!Xdg.isEmpty()) return Xdg;
    return QDir::homePath() + "/.config";
}

QString IniFileNameOf(const QString& ExecutablePath) {
    std::string Name = LowerCase(QFileInfo(ExecutablePath).fileName().toStdString());
    if (Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".exe") == 0)
        Name.resize(Name.size() - 4);
    return QString::fromStdString(Name) + ".ini";
}

TIniFile::TIniFile(const QString& FilePath) : FSettings(FilePath, QSettings::IniFormat) {}

namespace {

QString KeyOf(const QString& Section, const QString& Key) {
    return Section + "/" + Key;
}

} // namespace

std::string TIniFile::ReadString(const QString& Section, const QString& Key,
                                 const std::string& Default) {
    const QVariant Value = FSettings.value(KeyOf(Section, Key));
    if (!Value.isValid()) return Default;
    // An unquoted value with commas comes back as a list.
    return Value.toStringList().join(",").toLocal8Bit().toStdString();
}

int TIniFile::ReadInteger(const QString& Section, const QString& Key, int Default) {
    const std::string Text = ReadString(Section, Key, "");
    try {
        return StrToInt(Text);
    } catch (const EConvertError&) {
        return Default;
    }
}

void TIniFile::WriteInteger(const QString& Section, const QString& Key, int Value) {
    FSettings.setValue(KeyOf(Section, Key), QString::number(Value));
}

void TIniFile::WriteString(const QString& Section, const QString& Key, const std::string& Value) {
    FSettings.setValue(KeyOf(Section, Key), QString::fromLocal8Bit(Value));
}

TDriveMap ReadDriveMap(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    const QDir SettingsFolder = QFileInfo(SettingsFilePath).absoluteDir();
    TDriveMap Map;
    for (char Letter = 'A'; Letter <= 'Z'; ++Letter) {
        std::string Folder = Ini.ReadString("Drives", QString(QChar(Letter)), "");
        if (Folder.empty()) Folder = Ini.ReadString("Drives", QString(QChar(Letter)).toLower(), "");
        if (Folder.empty()) continue;
        const QString Absolute = SettingsFolder.absoluteFilePath(QString::fromLocal8Bit(Folder));
        Map.Map(Letter, QDir::cleanPath(Absolute).toLocal8Bit().toStdString());
    }
    return Map;
}

TServerSettings ReadServerSettings(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // A negative number is no limit either.
    const auto Count = [&](const char* Key, int Default) {
        return std::max(0, Ini.ReadInteger("Limits", Key, Default));
    };
    TServerSettings Settings;
    Settings.MaxClients = Count("MaxClients", DefaultMaxClients);
    TFtpLimits& Limits = Settings.Limits;
    Limits.MaxClientsPerAddress = Count("MaxClientsPerAddress", DefaultMaxClientsPerAddress);
    Limits.MaxLoginFailures = Count("MaxLoginFailures", DefaultMaxLoginFailures);
    Limits.LoginFailureDelay = seconds(Count("LoginFailureDelay", DefaultLoginFailureDelay));
    Limits.BanFailures = Count("BanFailures", DefaultBanFailures);
    Limits.BanWindow = minutes(Count("BanWindow", DefaultBanWindow));
    Limits.BanTime = minutes(Count("BanTime", DefaultBanTime));
    Limits.LoginTimeout = seconds(Count("LoginTimeout", DefaultLoginTimeout));
    Limits.IdleTimeout = seconds(Count("IdleTimeout", DefaultIdleTimeout));
    Limits.DataConnectTimeout = seconds(Count("DataConnectTimeout", DefaultDataConnectTimeout));
    Limits.StallTimeout = seconds(Count("StallTimeout", DefaultStallTimeout));
    Limits.MaxReplyBacklog = ReplyBacklogLimit;
    Settings.AllowLinksOutOfHome =
        Ini.ReadInteger("Security", "AllowLinksOutOfHome", DefaultAllowLinksOutOfHome) != 0;
    Settings.PassiveAddress = Trim(Ini.ReadString("Data", "PassiveAddress", ""));
    Settings.PassivePorts = Trim(Ini.ReadString("Data", "PassivePorts", ""));
    const int Threads = Ini.ReadInteger("Data", "TransferThreads", DefaultTransferThreads);
    Settings.TransferThreads = Threads >= 0 ? static_cast<unsigned>(Threads)
                                            : std::max(1u, std::thread::hardware_concurrency());
    return Settings;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> ParsePortRange(const std::string& Text) {
    const std::size_t Dash = Text.find('-');
    if (Dash == std::string::npos) return std::nullopt;
    const auto Number = [](const std::string& Part) -> int {
        const std::string Digits = Trim(Part);
        if (Digits.empty() || Digits.size() > 5 ||
            Digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::stoi(Digits);
    };
    const int First = Number(Text.substr(0, Dash));
    const int Last = Number(Text.substr(Dash + 1));
    if (First < 1 || Last > 65535 || First > Last) return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(First), static_cast<std::uint16_t>(Last)};
}

TTlsSettings ReadTlsSettings(const QString& SettingsFilePath) {
    TIniFile Ini(SettingsFilePath);
    TTlsSettings Settings;
    Settings.CertificateFile = Trim(Ini.ReadString("TLS", "CertificateFile", ""));
    Settings.KeyFile = Trim(Ini.ReadString("TLS", "KeyFile", ""));
    Settings.Require = Ini.ReadInteger("TLS", "Require", DefaultRequireTls) != 0;
    Settings.RequireReuse = Ini.ReadInteger("TLS", "RequireReuse", DefaultRequireTlsReuse) != 0;
    Settings.ImplicitPort = Trim(Ini.ReadString("TLS", "ImplicitPort", ""));
    return Settings;
}

bool IsPortSetting(const std::string& Port) {
    if (Port == DefaultPort) return true;
    if (Port.empty() || Port.size() > 5 ||
        Port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int Number = std::stoi(Port);
    return Number >= 1 && Number <= 65535;
}

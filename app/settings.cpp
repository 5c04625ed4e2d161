// The settings file through QSettings in INI format.
#include "app/settings.h"

#include "platform/sysutils.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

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

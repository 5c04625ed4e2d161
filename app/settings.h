// The settings file: where it lives, its typed values with defaults, and the drive map in it.
#pragma once

#include "platform/win_fs.h"

#include <QSettings>
#include <QString>

#include <string>

// [Data] Addr, where the server listens: IPv6 and IPv4 on every interface ("0.0.0.0": IPv4
// only; an address: that one).
inline constexpr const char* DefaultListenAddress = "::";

// The user's configuration folder: $XDG_CONFIG_HOME, or ~/.config when that is not set. Read
// anew on every call, so a test can point it at a folder of its own.
QString ConfigFolder();

// The executable's file name without folder and without ".exe", in lower case, plus ".ini".
QString IniFileNameOf(const QString& ExecutablePath);

// The INI-file service: reads give the default for a missing key or an unreadable file, and
// every write reaches the file at the latest when the object goes.
class TIniFile {
public:
    explicit TIniFile(const QString& FilePath);

    // A value that is not an integer counts as missing.
    int ReadInteger(const QString& Section, const QString& Key, int Default);
    std::string ReadString(const QString& Section, const QString& Key, const std::string& Default);
    void WriteInteger(const QString& Section, const QString& Key, int Value);
    void WriteString(const QString& Section, const QString& Key, const std::string& Value);

private:
    QSettings FSettings;
};

// Section "Drives", keys "A" to "Z": the host folder of each drive letter (C=/srv/ftp-c). An
// empty value counts as missing; a relative one is taken from the settings file's folder, so a
// typo never falls back to the host root.
TDriveMap ReadDriveMap(const QString& SettingsFilePath);

// The settings file, read and written in the INI format QSettings reads.
#include "app/settings.h"

#include "app/ini_text.h"
#include "platform/file_owner.h"
#include "platform/sysutils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryFile>

namespace {

// Whether the user may make files in Folder. Windows' attributes do not tell, so there it is
// tried; POSIX answers without a file being made.
bool MayWriteIn(const QString& Folder) {
#ifdef _WIN32
    QTemporaryFile Probe(Folder + "/ftpserv-XXXXXX");
    return Probe.open();
#else
    return QFileInfo(Folder).isWritable();
#endif
}

#ifndef _WIN32
// Where a package or "make install" puts programs: never a portable copy, even for root.
bool IsInstalledProgramFolder(const QString& Folder) {
    const QString Own = QFileInfo(Folder).canonicalFilePath();
    for (const QString& Installed :
         {QStringLiteral(FTP_INSTALL_BINDIR), QStringLiteral("/usr/bin"),
          QStringLiteral("/usr/local/bin"), QStringLiteral("/bin")})
        if (QFileInfo(Installed).canonicalFilePath() == Own) return true;
    return false;
}
#endif

} // namespace

QString DefaultDataFolder() {
    const QString Program = QCoreApplication::applicationDirPath();
#ifdef _WIN32
    // A copy the user may write is portable; one below Program Files keeps its files with the
    // user's.
    if (MayWriteIn(Program)) return Program;
    const QString Folder = qEnvironmentVariable("APPDATA") + "/Hollimer FTP Server";
#else
    // A copy the user may write, outside the folders programs are installed in, is portable;
    // any other keeps its files with the user's.
    if (MayWriteIn(Program) && !IsInstalledProgramFolder(Program)) return Program;
    QString Base = qEnvironmentVariable("XDG_DATA_HOME");
    if (!QDir::isAbsolutePath(Base)) Base = QDir::homePath() + "/.local/share";
    const QString Folder = Base + "/ftpserv";
#endif
    return QDir::cleanPath(Folder);
}

void MakeDataFolder(const QString& Folder) {
    // FTPUSERS.DAT and the TLS key go there: the user's alone.
    if (!QFileInfo::exists(Folder) && QDir().mkpath(Folder))
        QFile::setPermissions(Folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
}

QString DataDirHelp() {
#ifdef _WIN32
    const char* const Own = "%APPDATA%\\Hollimer FTP Server";
#else
    const char* const Own = "~/.local/share/ftpserv";
#endif
    return QString("The folder of FTPUSERS.DAT and the TLS certificate (default: the program's "
                   "folder when the user may write there, else %1).")
        .arg(Own);
}

QString ConfigFolder() {
    // A harness running the Windows build names the folder as it does on Linux.
    const QString Xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!Xdg.isEmpty()) return Xdg;
#ifdef _WIN32
    // Beside FTPUSERS.DAT, as the program's folder holds both.
    return DefaultDataFolder();
#else
    return QDir::homePath() + "/.config";
#endif
}

QString IniFileNameOf(const QString& ExecutablePath) {
    std::string Name = LowerCase(QFileInfo(ExecutablePath).fileName().toStdString());
    if (Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".exe") == 0)
        Name.resize(Name.size() - 4);
    // The desktop's twin of the console program reads and writes the same file.
    if (Name == "ftpservw") Name = "ftpserv";
    return QString::fromStdString(Name) + ".ini";
}

TIniFile::TIniFile(const QString& FilePath) : FFilePath(FilePath) {
    // An unreadable file reads as an empty one.
    QFile File(FilePath);
    if (File.open(QIODevice::ReadOnly)) FText = File.readAll().toStdString();
}

// As QSettings did: a file that cannot be written loses the values without a word.
TIniFile::~TIniFile() {
    // The error text Save returns is dropped here. A caller that must know whether the write
    // worked calls Save itself before the object goes.
    Save();
}

namespace {

// Save splits this path at '/' again, so neither a section nor a key may contain a slash.
QString KeyOf(const QString& Section, const QString& Key) {
    return Section + "/" + Key;
}

} // namespace

std::string TIniFile::ReadString(const QString& Section, const QString& Key,
                                 const std::string& Default) {
    for (auto Written = FPending.rbegin(); Written != FPending.rend(); ++Written)
        if (Written->first == KeyOf(Section, Key)) return Written->second;
    const std::optional<std::string> Value =
        IniValue(FText, Section.toStdString(), Key.toStdString());
    if (!Value) return Default;
    return QString::fromUtf8(*Value).toUtf8().toStdString();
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
    WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteString(const QString& Section, const QString& Key, const std::string& Value) {
    // Only queued; the disk is untouched until Save. Value must be in the local 8-bit encoding,
    // because Save converts it from that.
    FPending.emplace_back(KeyOf(Section, Key), Value);
}

std::string TIniFile::Save() {
    if (FPending.empty()) return {};
    // What another writer changed meanwhile stays.
    QFile Old(FFilePath);
    std::string Text;
    if (Old.exists()) {
        if (!Old.open(QIODevice::ReadOnly)) return Old.errorString().toUtf8().toStdString();
        Text = Old.readAll().toStdString();
        // Open, it could not be replaced on Windows (Qt shares no deletion).
        Old.close();
    }
    // The file is UTF-8, as QSettings reads it.
    for (const auto& [Path, Value] : FPending) {
        const QStringList Parts = Path.split('/');
        Text = WithIniValue(Text, Parts[0].toStdString(), Parts[1].toStdString(),
                            QString::fromUtf8(Value).toUtf8().toStdString());
    }
    FPending.clear();
    FText = Text;
    QDir().mkpath(QFileInfo(FFilePath).absolutePath());
    const std::string Path = FFilePath.toUtf8().toStdString();
    const std::optional<TFileOwner> Owner = OwnerToKeep(Path);
    if (Owner && !MayLeaveTo(*Owner))
        return "it belongs to " + OwnerName(*Owner) + ", who alone (or root) may replace it";
    QSaveFile File(FFilePath);
    if (!File.open(QIODevice::WriteOnly) ||
        File.write(Text.data(), static_cast<qint64>(Text.size())) !=
            static_cast<qint64>(Text.size()) ||
        !File.commit())
        return File.errorString().toUtf8().toStdString();
    if (Owner) LeaveTo(Path, *Owner);
    return {};
}

// Splits at the first dash: " 50000 - 50100 " gives 50000 and 50100. In "1-2-3" the second part is
// "2-3", which is no number, so the whole text is refused.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ParsePortRange(const std::string& Text) {
    const std::size_t Dash = Text.find('-');
    if (Dash == std::string::npos) return std::nullopt;
    const auto Number = [](const std::string& Part) -> int {
        const std::string Digits = Trim(Part);
        // At most five digits keeps stoi at 99999 or below, so it cannot overflow or throw; signs
        // are refused along with other characters.
        if (Digits.empty() || Digits.size() > 5 ||
            Digits.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        return std::stoi(Digits);
    };
    const int First = Number(Text.substr(0, Dash));
    const int Last = Number(Text.substr(Dash + 1));
    // The -1 of a bad part fails here too: as First it is below 1, as Last it is below First. What
    // passes fits 16 bits, and a range of one port is allowed.
    if (First < 1 || Last > 65535 || First > Last) return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(First), static_cast<std::uint16_t>(Last)};
}

// Expects trimmed text: " 21" is refused because of the blank. "ftp" must match exactly, so "FTP"
// is refused as well.
bool IsPortSetting(const std::string& Port) {
    if (Port == DefaultPort) return true;
    if (Port.empty() || Port.size() > 5 ||
        Port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int Number = std::stoi(Port);
    return Number >= 1 && Number <= 65535;
}

// Reading and writing "FTPUSERS.DAT", and the rights look-up.
#include "app/user_table.h"

#include "platform/exception.h"
#include "platform/file_owner.h"

#include <QFile>
#include <QSaveFile>
#include <QString>

#include <algorithm>

std::string TFtpUserRec::Field(int Offset, int Max) const {
    const int Length = std::min<int>(Bytes[static_cast<std::size_t>(Offset)], Max);
    const auto* Characters = reinterpret_cast<const char*>(Bytes.data() + Offset + 1);
    return std::string(Characters, static_cast<std::size_t>(Length));
}

void TFtpUserRec::SetField(int Offset, int Max, const std::string& Value) {
    const std::size_t Length = std::min<std::size_t>(Value.size(), static_cast<std::size_t>(Max));
    Bytes[static_cast<std::size_t>(Offset)] = static_cast<std::uint8_t>(Length);
    const auto Room = Bytes.begin() + Offset + 1;
    std::copy_n(Value.begin(), Length, Room);
    // No tail of an older, longer value (a password) stays behind, in memory or in the file.
    std::fill(Room + static_cast<std::ptrdiff_t>(Length), Room + Max, std::uint8_t{0});
}

namespace {

QString FileName(const std::string& FilePath) {
    return QString::fromUtf8(FilePath);
}

[[noreturn]] void RaiseInOutError(const std::string& Text) {
    throw EInOutError(Text);
}

} // namespace

void LoadUserTable(TUserTable& Table, const std::string& FilePath) {
    QFile File(FileName(FilePath));
    if (!File.exists()) {
        for (TFtpUserRec& Record : Table)
            Record.MakeFree();
        Table.Beyond.clear();
        return;
    }
    if (!File.open(QIODevice::ReadOnly))
        RaiseInOutError("Datei " + FilePath + " kann nicht geöffnet werden");
    int Count = 0;
    for (TFtpUserRec& Record : Table) {
        std::array<std::uint8_t, UserRecordSize> Image{};
        const qint64 Got = File.read(reinterpret_cast<char*>(Image.data()), UserRecordSize);
        if (Got != UserRecordSize)
            RaiseInOutError("Lesefehler in Datei " + FilePath + ": nur " + std::to_string(Count) +
                            " von " + std::to_string(UserRecordCount) + " Datensätzen vorhanden");
        Record.Bytes = Image;
        ++Count;
    }
    const QByteArray Rest = File.readAll();
    if (File.error() != QFileDevice::NoError) RaiseInOutError("Lesefehler in Datei " + FilePath);
    Table.Beyond = Rest.toStdString();
}

void SaveUserTable(const TUserTable& Table, const std::string& FilePath) {
    // Written aside and renamed into place, so a failed write leaves the old accounts intact;
    // a folder we may not create files in falls back to writing the file directly.
    // Replaced by us, the file would be ours and no longer readable by its owner, the server.
    const std::optional<TFileOwner> Owner = OwnerToKeep(FilePath);
    if (Owner && !MayLeaveTo(*Owner))
        RaiseInOutError("Datei " + FilePath + " gehört " + OwnerName(*Owner) +
                        " und kann nur von " + OwnerName(*Owner) + " oder root ersetzt werden");
    QSaveFile File(FileName(FilePath));
    File.setDirectWriteFallback(true);
    if (!File.open(QIODevice::WriteOnly))
        RaiseInOutError("Datei " + FilePath + " kann nicht erstellt werden");
    // The file holds passwords in the clear.
    File.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const TFtpUserRec& Record : Table)
        File.write(reinterpret_cast<const char*>(Record.Bytes.data()), UserRecordSize);
    File.write(Table.Beyond.data(), static_cast<qint64>(Table.Beyond.size()));
    if (!File.commit()) RaiseInOutError("Schreibfehler in Datei " + FilePath);
    KeepForOwnerAlone(FilePath);
    if (Owner) LeaveTo(FilePath, *Owner);
}

std::string OwnerRefusal(const std::string& FilePath) {
    const std::optional<TFileOwner> Owner = OwnerToKeep(FilePath);
    if (!Owner || MayLeaveTo(*Owner)) return {};
    return "it belongs to " + OwnerName(*Owner) + ", who alone (or root) may replace it";
}

std::string GetUserRights(const TUserTable& Table, const std::string& UserName) {
    for (const TFtpUserRec& Record : Table)
        if (Record.Name() == UserName) return Record.Rights();
    return "r";
}

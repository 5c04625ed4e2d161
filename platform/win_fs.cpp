#include "platform/win_fs.h"

namespace {

int DriveIndex(char Letter) {
    if (Letter >= 'a' && Letter <= 'z') return Letter - 'a';
    if (Letter >= 'A' && Letter <= 'Z') return Letter - 'A';
    return -1;
}

} // namespace

void TDriveMap::Map(char Letter, const std::string& HostFolder) {
    const int Index = DriveIndex(Letter);
    if (Index >= 0) FFolders[static_cast<std::size_t>(Index)] = HostFolder;
}

std::optional<std::string> TDriveMap::HostFolder(char Letter) const {
    const int Index = DriveIndex(Letter);
    if (Index < 0) return std::nullopt;
    const auto& Folder = FFolders[static_cast<std::size_t>(Index)];
    if (Folder) return Folder;
    if (Index == 'C' - 'A') return std::string("/");
    return std::nullopt;
}

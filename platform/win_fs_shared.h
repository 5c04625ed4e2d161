// What the two backends of the file system share: wildcard masks, the access and sharing of
// stream modes, the open errors and the protected files.
#pragma once

#include "platform/win_fs.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace WinFs {

// A file as the system tells it apart from every other: device and inode, or volume serial
// number and file index.
using TFileId = std::pair<std::uint64_t, std::uint64_t>;

// 0 to 25 for a drive letter in either case, else -1.
int DriveIndex(char Letter);
bool HasWildcards(const std::string& Name);
bool MatchesMaskView(std::string_view Name, std::string_view Mask);
// Whether Text begins with Prefix, ignoring ASCII case.
bool BeginsWithText(const std::string& Text, const std::string& Prefix);

// Access and Deny of a stream are sets of these.
constexpr unsigned AccessRead = 1;
constexpr unsigned AccessWrite = 2;
// The access and sharing of a stream mode; false for a mode that is none.
bool DecodeMode(std::uint16_t Mode, unsigned& Access, unsigned& Deny);

[[noreturn]] void RaiseOpenError(bool Create, const std::string& Path);

} // namespace WinFs

struct TProtectedFiles {
    // A folder and a name in it: the file and what is written aside beside it.
    struct TName {
        WinFs::TFileId Folder;
        std::string Name;
    };
    std::vector<TName> Names;
    std::set<WinFs::TFileId> Files;   // the files themselves, under whatever name they are reached
    std::set<WinFs::TFileId> Folders; // their folders and every folder above
};

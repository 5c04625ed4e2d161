/*
 * Finds whom a written file should belong to and applies owner or mode through the system's calls,
 * by path and with the effective user's rights.
 */
#include "platform/file_owner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<TFileOwner> OwnerToKeep(const std::string& Path) {
    struct stat Info {};
    if (::stat(Path.c_str(), &Info) != 0) {
        if (::geteuid() != 0) return std::nullopt;
        // A bare name lies in ".", "/x" in "/", and "/srv/x" in "/srv".
        const std::size_t Slash = Path.rfind('/');
        const std::string Folder =
            Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
        if (::stat(Folder.c_str(), &Info) != 0) return std::nullopt;
    }
    // Both ids must match: a file of our user but another group still yields an owner, so its
    // group is kept.
    if (Info.st_uid == ::geteuid() && Info.st_gid == ::getegid()) return std::nullopt;
    return TFileOwner{Info.st_uid, Info.st_gid};
}

bool MayLeaveTo(const TFileOwner& Owner) {
    return ::geteuid() == 0 || Owner.User == ::geteuid();
}

std::string OwnerName(const TFileOwner& Owner) {
    // The entry lies in storage the system reuses; returning a string copies the name out.
    if (const passwd* Entry = ::getpwuid(static_cast<uid_t>(Owner.User))) return Entry->pw_name;
    return std::to_string(Owner.User);
}

bool KeepForOwnerAlone(const std::string& Path) {
    return ::chmod(Path.c_str(), 0600) == 0;
}

bool LeaveTo(const std::string& Path, const TFileOwner& Owner) {
    return ::chown(Path.c_str(), static_cast<uid_t>(Owner.User), static_cast<gid_t>(Owner.Group)) ==
           0;
}

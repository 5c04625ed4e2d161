// Who a file is left to. A file written aside and renamed over another keeps the other's owner
// and group, and a new file in someone else's folder becomes theirs when we are root: a command
// run as root on a service's folder leaves the service able to read what it wrote.
#pragma once

#include <optional>
#include <string>

struct TFileOwner {
    unsigned long User = 0;
    unsigned long Group = 0;
};

// The owner the file at Path is to have once written: that of the file there now, or for a new
// file that of its folder when we are root; nothing when it is to be ours (always on Windows,
// where a file has no such owner to keep).
std::optional<TFileOwner> OwnerToKeep(const std::string& Path);
// Whether we may leave a file to Owner: we are root, or Owner is us.
bool MayLeaveTo(const TFileOwner& Owner);
// The owner's user name, or its number when it has none.
std::string OwnerName(const TFileOwner& Owner);
// Gives the file the owner and group; false when the system refuses.
bool LeaveTo(const std::string& Path, const TFileOwner& Owner);

// Lets in the file's owner alone, whatever its folder allows others (mode 0600; on Windows an
// access list with the user alone); false when the system refuses.
bool KeepForOwnerAlone(const std::string& Path);
#ifdef _WIN32
// The same for a file opened with WRITE_DAC: the system's error code, 0 when done.
unsigned long LetInUserAlone(void* File);
#endif

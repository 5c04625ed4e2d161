// The file lock over flock(2): see file_lock.h.
#include "platform/file_lock.h"

#include "platform/file_owner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Without the id the lock holds all the same; a second copy just cannot name its holder.
bool WriteId(int Handle) {
    const std::string Id = std::to_string(getpid()) + "\n";
    return ftruncate(Handle, 0) == 0 &&
           pwrite(Handle, Id.data(), Id.size(), 0) == static_cast<ssize_t>(Id.size());
}

} // namespace

TFileLock::~TFileLock() {
    Unlock();
}

TFileLock::TResult TFileLock::TryLock(const std::string& Path) {
    Unlock();
    FError.clear();
    const std::optional<TFileOwner> Owner = OwnerToKeep(Path);
    int Handle = open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (Handle >= 0 && Owner && MayLeaveTo(*Owner)) LeaveTo(Path, *Owner);
    // A lock file we may not write still locks; only the id stays unwritten.
    if (Handle < 0 && (errno == EACCES || errno == EROFS))
        Handle = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Handle < 0) {
        FError = std::strerror(errno);
        return TResult::Failed;
    }
    // flock, not fcntl: its lock belongs to this open file, so two openings in one process
    // exclude each other as two processes do.
    if (flock(Handle, LOCK_EX | LOCK_NB) != 0) {
        const int Code = errno;
        close(Handle);
        if (Code == EWOULDBLOCK) return TResult::Busy;
        FError = std::strerror(Code);
        return TResult::Failed;
    }
    FHandle = Handle;
    WriteId(FHandle);
    return TResult::Locked;
}

void TFileLock::Unlock() {
    if (FHandle < 0) return;
    // The next reader finds no id of a process that has let go; a failure leaves a stale id,
    // never a lock.
    [[maybe_unused]] const bool Emptied = ftruncate(FHandle, 0) == 0;
    close(FHandle);
    FHandle = -1;
}

long TFileLock::HolderOf(const std::string& Path) {
    const int Handle = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Handle < 0) return 0;
    char Text[32] = {};
    const ssize_t Got = pread(Handle, Text, sizeof Text - 1, 0);
    close(Handle);
    if (Got <= 0) return 0;
    return std::strtol(Text, nullptr, 10);
}

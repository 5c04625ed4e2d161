// An exclusive lock held through a file: the system's lock on it (flock, or LockFileEx on
// Windows), so the lock goes with the process that holds it, also when it crashes, and the
// holder's process id written in it.
#pragma once

#include "platform/file_handle.h"

#include <string>

class TFileLock {
public:
    enum class TResult { Locked, Busy, Failed };

    TFileLock() = default;
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

    // Tries once, without waiting; creates the file when it is missing. Locked: the file now
    // holds this process's id. Busy: another holds it. Failed: the file cannot be opened
    // (Error() says why).
    TResult TryLock(const std::string& Path);
    bool Locked() const { return FHandle != NoFileHandle; }
    // The system's text for the failure of the last TryLock.
    const std::string& Error() const { return FError; }
    // Lets the lock go and empties the file; nothing when not locked.
    void Unlock();

    // The process id written into the file by its holder, or 0 when there is none yet.
    static long HolderOf(const std::string& Path);

private:
    TFileHandle FHandle = NoFileHandle;
    std::string FError;
};

// The file lock over LockFileEx: see file_lock.h.
#include "platform/file_lock.h"

#include "platform/win32_text.h"

#include <cstdlib>
#include <string>

#include <windows.h>

namespace {

// A lock on Windows is binding: no other handle may read a locked byte. The byte locked lies
// far beyond the id, so that anyone can still read who holds the lock.
OVERLAPPED LockedByte() {
    OVERLAPPED At{};
    At.OffsetHigh = 0x40000000;
    return At;
}

HANDLE OpenLockFile(const std::wstring& Path, DWORD Access, DWORD Disposition) {
    // Others may read and write it, so that they can read the id; nobody may remove it while
    // it is held, which would race with a new holder.
    return CreateFileW(Path.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool Empty(HANDLE Handle) {
    LARGE_INTEGER Start{};
    return SetFilePointerEx(Handle, Start, nullptr, FILE_BEGIN) && SetEndOfFile(Handle);
}

// Without the id the lock holds all the same; a second copy just cannot name its holder.
bool WriteId(HANDLE Handle) {
    const std::string Id = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD Written = 0;
    return Empty(Handle) &&
           WriteFile(Handle, Id.data(), static_cast<DWORD>(Id.size()), &Written, nullptr) &&
           Written == Id.size();
}

} // namespace

TFileLock::~TFileLock() {
    Unlock();
}

TFileLock::TResult TFileLock::TryLock(const std::string& Path) {
    Unlock();
    FError.clear();
    const std::wstring Name = WideOf(Path).value_or(std::wstring());
    HANDLE Handle = OpenLockFile(Name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    // A lock file we may not write still locks; only the id stays unwritten.
    if (Handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        Handle = OpenLockFile(Name, GENERIC_READ, OPEN_EXISTING);
    if (Handle == INVALID_HANDLE_VALUE) {
        FError = SystemErrorText(GetLastError());
        return TResult::Failed;
    }
    // The lock belongs to the handle, so two openings in one process exclude each other as two
    // processes do.
    OVERLAPPED At = LockedByte();
    if (!LockFileEx(Handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &At)) {
        const DWORD Code = GetLastError();
        CloseHandle(Handle);
        if (Code == ERROR_LOCK_VIOLATION || Code == ERROR_IO_PENDING) return TResult::Busy;
        FError = SystemErrorText(Code);
        return TResult::Failed;
    }
    FHandle = Handle;
    WriteId(Handle);
    return TResult::Locked;
}

void TFileLock::Unlock() {
    if (FHandle == NoFileHandle) return;
    // The next reader finds no id of a process that has let go; a failure leaves a stale id,
    // never a lock.
    Empty(FHandle);
    // At once: a lock closed with its handle is let go only when the system comes round to it.
    OVERLAPPED At = LockedByte();
    UnlockFileEx(FHandle, 0, 1, 0, &At);
    CloseHandle(FHandle);
    FHandle = NoFileHandle;
}

long TFileLock::HolderOf(const std::string& Path) {
    const HANDLE Handle = CreateFileW(WideOf(Path).value_or(std::wstring()).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) return 0;
    char Text[32] = {};
    DWORD Got = 0;
    const bool Read = ReadFile(Handle, Text, sizeof Text - 1, &Got, nullptr);
    CloseHandle(Handle);
    if (!Read || Got == 0) return 0;
    return std::strtol(Text, nullptr, 10);
}

// Files opened as the file system opens them, for the calls of the socket layer that take a
// TFileHandle.
#pragma once

#include "platform/file_handle.h"

#include <QString>

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

// An existing file, for reading or for writing; NoFileHandle when it cannot be opened.
inline TFileHandle OpenFileHandle(const QString& Path, bool Write) {
#ifdef _WIN32
    const HANDLE File = CreateFileW(
        reinterpret_cast<const wchar_t*>(Path.utf16()), Write ? GENERIC_WRITE : GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return File == INVALID_HANDLE_VALUE ? NoFileHandle : File;
#else
    return ::open(Path.toUtf8().constData(), (Write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
#endif
}

inline void CloseFileHandle(TFileHandle File) {
#ifdef _WIN32
    CloseHandle(File);
#else
    ::close(File);
#endif
}

inline void SeekFileHandle(TFileHandle File, std::int64_t Offset) {
#ifdef _WIN32
    LARGE_INTEGER To;
    To.QuadPart = Offset;
    SetFilePointerEx(File, To, nullptr, FILE_BEGIN);
#else
    ::lseek(File, Offset, SEEK_SET);
#endif
}

inline std::int64_t OffsetOfFileHandle(TFileHandle File) {
#ifdef _WIN32
    LARGE_INTEGER Zero{}, At{};
    SetFilePointerEx(File, Zero, &At, FILE_CURRENT);
    return At.QuadPart;
#else
    return ::lseek(File, 0, SEEK_CUR);
#endif
}

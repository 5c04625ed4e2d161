// The system's handle of an open file: what a file stream owns and a socket sends from.
#pragma once

#ifdef _WIN32
using TFileHandle = void*; // a HANDLE
constexpr TFileHandle NoFileHandle = nullptr;
#else
using TFileHandle = int; // a descriptor
constexpr TFileHandle NoFileHandle = -1;
#endif

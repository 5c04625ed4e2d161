// The system's handle of an open file: what a file stream owns and a socket sends from.
#pragma once

#ifdef _WIN32
using TFileHandle = void*; // a HANDLE
#else
using TFileHandle = int; // a descriptor
#endif

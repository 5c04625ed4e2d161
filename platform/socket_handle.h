// The system's handle of a socket: what a transport owns and readiness watches.
#pragma once

#include <cstdint>

#ifdef _WIN32
using TSocketHandle = std::uintptr_t; // a SOCKET
constexpr TSocketHandle NoSocketHandle = ~TSocketHandle{0};
#else
using TSocketHandle = int; // a descriptor
constexpr TSocketHandle NoSocketHandle = -1;
#endif

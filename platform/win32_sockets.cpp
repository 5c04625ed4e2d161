/*
 * Starts Winsock once per process and translates error numbers between Winsock and errno. Both
 * directions scan the same table from the top, so the order of its rows decides which code wins
 * when two share a value. A number found in no row passes through unchanged.
 */
#include "platform/win32_sockets.h"

#include <winsock2.h>

#include <cerrno>
#include <utility>

void StartWinsock() {
    // Never cleaned up: sockets live until the process ends.
    static const bool Started = [] {
        // A function-local static is initialised once even when several threads arrive together,
        // so a failed start is not tried again.
        WSADATA Data;
        return WSAStartup(MAKEWORD(2, 2), &Data) == 0;
    }();
    (void)Started;
}

namespace {

// Where two Winsock codes have one errno value, the first is the one that value stands for.
constexpr std::pair<int, int> Codes[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAELOOP, ELOOP},
    {WSAENAMETOOLONG, ENAMETOOLONG},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAEHOSTDOWN, EHOSTUNREACH},
};

} // namespace

int ErrnoOf(int WsaCode) {
    for (const auto& [Wsa, Errno] : Codes)
        if (Wsa == WsaCode) return Errno;
    return WsaCode;
}

int WsaCodeOf(int Errno) {
    // EHOSTUNREACH stands in two rows and the earlier one wins, so WSAEHOSTDOWN turned into errno
    // and back comes out as WSAEHOSTUNREACH.
    for (const auto& [Wsa, Code] : Codes)
        if (Code == Errno) return Wsa;
    return Errno;
}

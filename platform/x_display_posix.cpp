/*
 * Takes a DISPLAY value apart into host and display number and tries a bare connection to the
 * matching socket, without speaking the X protocol. An empty host or "unix" leads to the local
 * socket, tried under two names; another host leads to TCP, tried on the addresses it resolves to
 * until one accepts. Both ways end in Connects, which closes its socket again, so true says only
 * that something accepted.
 */
#include "platform/x_display.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int AnswerMs = 1000;
constexpr int FirstTcpPort = 6000;

// The socket is non-blocking so that poll can bound the wait at AnswerMs; a blocking connect could
// hang far longer.
bool Connects(int Family, const sockaddr* Address, socklen_t Size) {
    const int Socket = ::socket(Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (Socket < 0) return false;
    bool Done = ::connect(Socket, Address, Size) == 0;
    if (!Done && errno == EINPROGRESS) {
        pollfd Wait{Socket, POLLOUT, 0};
        int Error = 0;
        socklen_t Length = sizeof Error;
        // POLLOUT is reported for a failed attempt too, so SO_ERROR decides whether the connection
        // stands.
        Done = ::poll(&Wait, 1, AnswerMs) == 1 &&
               ::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &Error, &Length) == 0 && Error == 0;
    }
    ::close(Socket);
    return Done;
}

bool LocalServerAnswers(const std::string& Number) {
    const std::string Path = "/tmp/.X11-unix/X" + Number;
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    if (Path.size() + 1 >= sizeof Address.sun_path) return false;
    // The abstract name first, as the X libraries try it, then the file.
    std::memcpy(Address.sun_path + 1, Path.data(), Path.size());
    // An abstract name is exactly as long as this length says, so the zero padding must stay out
    // of it: "/tmp/.X11-unix/X0" counts 1 + 17 bytes past the offset.
    const auto Abstract = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Path.size());
    if (Connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&Address), Abstract)) return true;
    std::memset(Address.sun_path, 0, sizeof Address.sun_path);
    std::memcpy(Address.sun_path, Path.data(), Path.size());
    return Connects(AF_UNIX, reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
}

bool TcpServerAnswers(const std::string& Host, int Number) {
    addrinfo Hints{};
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    if (::getaddrinfo(Host.c_str(), std::to_string(FirstTcpPort + Number).c_str(), &Hints,
                      &Found) != 0)
        return false;
    bool Answered = false;
    for (const addrinfo* Entry = Found; Entry && !Answered; Entry = Entry->ai_next)
        Answered = Connects(Entry->ai_family, Entry->ai_addr, Entry->ai_addrlen);
    ::freeaddrinfo(Found);
    return Answered;
}

} // namespace

bool XServerAnswers(const std::string& Display) {
    const std::size_t Colon = Display.rfind(':');
    if (Colon == std::string::npos) return false;
    const std::string Host = Display.substr(0, Colon);
    std::string Number = Display.substr(Colon + 1);
    Number = Number.substr(0, Number.find('.'));
    // Four digits at most keep std::stoi in range and the port at 6000 + 9999 = 15999 or lower.
    if (Number.empty() || Number.find_first_not_of("0123456789") != std::string::npos ||
        Number.size() > 4)
        return false;
    if (Host.empty() || Host == "unix") return LocalServerAnswers(Number);
    return TcpServerAnswers(Host, std::stoi(Number));
}

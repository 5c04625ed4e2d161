// Socket addresses of either family as the system's API takes them, for the transports'
// backends alone: the text of an address and back.
#pragma once

#include "platform/transport.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>

// A socket address of either family and its length.
struct TSockaddr {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    int Family() const { return Storage.ss_family; }
    sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&Storage); }
};

// Addr ("127.0.0.1", "::1", "::", "localhost") and a decimal Port as a socket address;
// nullptr, or the name of the lookup that failed.
const char* ToSocketAddress(const std::string& Addr, const std::string& Port, TSockaddr& Out);
// The text of an address; an IPv4 client of a dual-stack socket is shown as the IPv4 client it
// is ("127.0.0.1", not "::ffff:127.0.0.1").
TSocketAddress FromSocketAddress(const sockaddr_storage& Address);

// The addresses of the transports' backends, and the transport's helpers that need nothing
// but addresses.
#include "platform/socket_address.h"

// The port is checked first, so a bad one leaves Out untouched, while an unreadable address has
// already reset it. IPv4 is tried before IPv6, and Length follows the family that matched.
const char* ToSocketAddress(const std::string& Addr, const std::string& Port, TSockaddr& Out) {
    const int PortNumber = TTransport::ResolvePort(Port);
    if (PortNumber < 0) return "getservbyname";
    Out = TSockaddr{};
    const auto PortBytes = htons(static_cast<std::uint16_t>(PortNumber));
    auto* V4 = reinterpret_cast<sockaddr_in*>(&Out.Storage);
    auto* V6 = reinterpret_cast<sockaddr_in6*>(&Out.Storage);
    if (Addr == "localhost" || inet_pton(AF_INET, Addr.c_str(), &V4->sin_addr) == 1) {
        if (Addr == "localhost") V4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        V4->sin_family = AF_INET;
        V4->sin_port = PortBytes;
        Out.Length = sizeof(sockaddr_in);
        return nullptr;
    }
    if (inet_pton(AF_INET6, Addr.c_str(), &V6->sin6_addr) == 1) {
        V6->sin6_family = AF_INET6;
        V6->sin6_port = PortBytes;
        Out.Length = sizeof(sockaddr_in6);
        return nullptr;
    }
    return "inet_addr";
}

TSocketAddress FromSocketAddress(const sockaddr_storage& Address) {
    char Text[INET6_ADDRSTRLEN] = {};
    TSocketAddress Result;
    if (Address.ss_family == AF_INET6) {
        const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
        if (IN6_IS_ADDR_V4MAPPED(&V6.sin6_addr))
            inet_ntop(AF_INET, V6.sin6_addr.s6_addr + 12, Text, sizeof Text);
        else
            inet_ntop(AF_INET6, &V6.sin6_addr, Text, sizeof Text);
        Result.Port = ntohs(V6.sin6_port);
    } else {
        const auto& V4 = reinterpret_cast<const sockaddr_in&>(Address);
        inet_ntop(AF_INET, &V4.sin_addr, Text, sizeof Text);
        Result.Port = ntohs(V4.sin_port);
    }
    Result.Host = Text;
    return Result;
}

// Digits only, with no sign or blank. The limit of five characters keeps Value at 99999 or less,
// so it cannot overflow; "65536" is then refused by the range check, while "0" is accepted.
int TTransport::ResolvePort(const std::string& Port) {
    if (Port.empty() || Port.size() > 5) return -1;
    int Value = 0;
    for (char C : Port) {
        if (C < '0' || C > '9') return -1;
        Value = Value * 10 + (C - '0');
    }
    return Value <= 65535 ? Value : -1;
}

// Goes to the binary form and back, so different spellings of one address become the same text:
// "0:0:0:0:0:0:0:1" gives "::1". The result is empty for "localhost" and for what is not an
// address.
std::string TTransport::CanonicalAddress(const std::string& Text) {
    TSockaddr Address;
    if (Text == "localhost" || ToSocketAddress(Text, "0", Address) != nullptr) return {};
    return FromSocketAddress(Address.Storage).Host;
}

// Judges the canonical text, so a mapped IPv4 address is tested against the IPv4 ranges.
// "localhost" has no canonical form and yields false.
bool TTransport::IsPrivateNetworkAddress(const std::string& Text) {
    TSockaddr Address;
    if (ToSocketAddress(CanonicalAddress(Text), "0", Address) != nullptr) return false;
    if (Address.Storage.ss_family == AF_INET) {
        const std::uint32_t A =
            ntohl(reinterpret_cast<const sockaddr_in&>(Address.Storage).sin_addr.s_addr);
        const auto In = [A](std::uint32_t Net, int Bits) {
            return (A >> (32 - Bits)) == (Net >> (32 - Bits));
        };
        return In(0x7F000000, 8) || In(0x0A000000, 8) || In(0xAC100000, 12) || In(0xC0A80000, 16) ||
               In(0xA9FE0000, 16) || In(0x64400000, 10);
    }
    const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address.Storage).sin6_addr;
    // The mask drops the lowest bit of the first byte, so both 0xFC and 0xFD match.
    return IN6_IS_ADDR_LOOPBACK(&V6) || IN6_IS_ADDR_LINKLOCAL(&V6) ||
           (V6.s6_addr[0] & 0xFE) == 0xFC; // unique local fc00::/7
}

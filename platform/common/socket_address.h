#pragma once
// Numeric socket addresses as both backends' socket calls take them: the BSD socket
// structures, which Winsock shares. Parsing only; the backends make the calls.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

namespace platform {

// An address ready for bind(): the structure and how many of its bytes count.
struct TSocketAddress {
  sockaddr_storage Storage{};
  std::size_t Length = 0;

  sockaddr* Get() noexcept { return reinterpret_cast<sockaddr*>(&Storage); }
  int Family() const noexcept { return Storage.ss_family; }
};

// The address a listener binds (platform/socket.h's TListener::Listen): "" is every local
// IPv4 interface, else a numeric IPv4 address, else a numeric IPv6 one; port in either.
// False when address is none of these (out then holds no address).
bool ListenAddress(const std::string& address, int port, TSocketAddress& out);

// A client's local address for a connection of family (AF_INET; any other family is
// taken as AF_INET6), port 0 (any). False when address is no numeric address of it.
bool LocalAddress(int family, const std::string& address, TSocketAddress& out);

}  // namespace platform

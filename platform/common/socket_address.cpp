// Numeric socket addresses (socket_address.h), the same for both backends.
#include "platform/common/socket_address.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cstdint>

namespace platform {
namespace {

// Fills out with address of family; false when it does not parse as one.
bool Numeric(int family, const std::string& address, TSocketAddress& out) {
  out = TSocketAddress{};
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.Storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) return false;
    v4->sin_family = AF_INET;
    out.Length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.Storage);
    if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) return false;
    v6->sin6_family = AF_INET6;
    out.Length = sizeof *v6;
  }
  return true;
}

}  // namespace

bool ListenAddress(const std::string& address, int port, TSocketAddress& out) {
  if (address.empty()) {
    out = TSocketAddress{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.Storage);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    out.Length = sizeof *v4;
  } else if (!Numeric(AF_INET, address, out) && !Numeric(AF_INET6, address, out)) {
    return false;
  }
  // Both families keep the port at the same place.
  reinterpret_cast<sockaddr_in*>(&out.Storage)->sin_port = htons(static_cast<std::uint16_t>(port));
  return true;
}

bool LocalAddress(int family, const std::string& address, TSocketAddress& out) { return Numeric(family, address, out); }

}  // namespace platform

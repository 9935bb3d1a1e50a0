// An IPv4 endpoint: the address in host order (the most significant byte is
// the first number of the dotted form) and the port.

#pragma once

#include <cstdint>
#include <string>

struct NetworkAddress {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;

  bool operator==(const NetworkAddress&) const = default;
  auto operator<=>(const NetworkAddress&) const = default;
};

// "a.b.c.d", followed by the separator and the port when the port is not 0.
std::string formatAddress(const NetworkAddress& address, char separator = ':');

#include "core/network_address.h"

std::string formatAddress(const NetworkAddress& address, char separator) {
  std::string text =
      std::to_string((address.ip >> 24) & 0xFF) + "." + std::to_string((address.ip >> 16) & 0xFF) +
      "." + std::to_string((address.ip >> 8) & 0xFF) + "." + std::to_string(address.ip & 0xFF);
  if (address.port > 0) {
    text += separator;
    text += std::to_string(address.port);
  }
  return text;
}

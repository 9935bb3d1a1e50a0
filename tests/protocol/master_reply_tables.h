// Helpers of the master message tests that list many replies in one table:
// a reply's reader with its result dropped, and the status form in bytes.

#pragma once

#include <string>
#include <string_view>

#include "protocol/wire_test_helpers.h"

// Reads one reply and drops what it decodes; the reply's failure is what the
// table checks.
using ReplyReader = void (*)(const Bytes& packet);

template <auto deserialize>
void readReply(const Bytes& packet) {
  deserialize(packet);
}

// The status form of a versioned reply of type `type` ("00 00 05 99"):
// version 0, message ID 7 and the status byte ("0e").
inline Bytes statusReply(std::string_view type, std::string_view status) {
  std::string bytes(type);
  bytes += " 00 00 00 09 00 00 00 00 00 00 00 07 ";
  bytes += status;
  return hexBytes(bytes);
}

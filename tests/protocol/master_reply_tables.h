// Helpers of the master message tests that list many replies in one table:
// a reply's reader with its result dropped, the status form in bytes, and the
// checks of a table of failing replies.

#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "protocol/master_reply_test_helpers.h"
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

// A reply that raises VyrError with `status`.
struct StatusCase {
  const char* what;
  ReplyReader read;
  Bytes packet;
  VyrStatus status;
};

inline void expectStatuses(std::span<const StatusCase> cases) {
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vyrErrorOf([&] { c.read(c.packet); }), c.status);
  }
}

// A reply that fails to decode with `text`.
struct FailureCase {
  const char* what;
  ReplyReader read;
  Bytes packet;
  std::string text;
};

inline void expectFailures(std::span<const FailureCase> cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT([&] { c.read(c.packet); }, failsWith(c.text));
  }
}

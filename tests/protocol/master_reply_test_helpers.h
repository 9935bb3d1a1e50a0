// Helpers of the master message tests: the status values that the reply forms
// raise, the status form in bytes, and the checks of a table of replies (a
// reply's reader with its result dropped, and what it must raise).

#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/exception.h"
#include "protocol/handmade_packet.h"
#include "protocol/wire_test_helpers.h"

// The status of the VyrError that `decode` raises; nullopt (and a test
// failure) when it raises nothing or something else.
template <typename F>
std::optional<VyrStatus> vyrErrorOf(F&& decode) {
  try {
    decode();
  } catch (const VyrError& e) {
    return e.status();
  } catch (...) {
  }
  ADD_FAILURE() << "expected a VyrError";
  return std::nullopt;
}

struct DetailedErrorValue {
  VyrStatus status;
  std::string text;
  std::string detail;

  bool operator==(const DetailedErrorValue&) const = default;
};

// The VyrDetailedError that `decode` raises; nullopt (and a test failure) when
// it raises nothing or something else.
template <typename F>
std::optional<DetailedErrorValue> vyrDetailedErrorOf(F&& decode) {
  try {
    decode();
  } catch (const VyrDetailedError& e) {
    return DetailedErrorValue{e.status(), e.text(), e.detail()};
  } catch (...) {
  }
  ADD_FAILURE() << "expected a VyrDetailedError";
  return std::nullopt;
}

// The status form of a versioned reply of type `type`: version 0, message ID 7
// and the status byte (such as "0e").
inline Bytes statusReply(std::uint32_t type, std::string_view status) {
  std::string payload = "00 00 00 07 ";
  payload += status;
  return handmadePacket(type, 0, payload);
}

// Reads one reply and drops what it decodes; the reply's failure is what the
// table checks.
using ReplyReader = void (*)(const Bytes& packet);

template <auto deserialize>
void readReply(const Bytes& packet) {
  deserialize(packet);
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

// Helpers of the master message tests: the status values that the reply forms
// raise.

#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/exception.h"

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

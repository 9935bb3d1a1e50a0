// The text of an expected exception, for tests that compare it with the
// system's own text.

#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/exception.h"

// The text of the exception of type E that `call(argument)` throws, checking
// that it carries the default status; "<parsed>" when nothing is thrown.
template <typename E>
std::string failureText(auto call, const std::string& argument) {
  try {
    call(argument);
  } catch (const E& e) {
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
    return e.what();
  }
  return "<parsed>";
}

// The text of the exception of type E that `operation()` throws, checking that
// it carries the default status; "no exception" when nothing is thrown.
template <typename E>
std::string thrownText(auto&& operation) {
  try {
    operation();
  } catch (const E& e) {
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
    return e.what();
  }
  return "no exception";
}

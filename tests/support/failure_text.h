// The text or the status of an expected exception, for tests that compare it
// with the system's own.

#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/exception.h"
#include "support/status_printer.h"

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

// The text of the `Exception` that `call()` throws; "<no exception>" when
// nothing is thrown.
std::string exceptionText(auto call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// The status of the `VyrError` that `call()` throws; kOk when nothing is
// thrown.
VyrStatus statusOf(auto call) {
  try {
    call();
  } catch (const VyrError& e) {
    return e.status();
  }
  return VyrStatus::kOk;
}

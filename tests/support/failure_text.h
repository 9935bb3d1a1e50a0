// The text of the exception of type E that `call(argument)` throws, checking
// that it carries the default status; "<parsed>" when nothing is thrown.

#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/exception.h"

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

#include "kit/ecbfs_connect_error.h"

#include <string.h>

std::string systemErrorText(std::int32_t code) {
  // The description without the "Unknown error N" fallback of strerror, so
  // that an unknown code is told apart from a known one.
  const char* description = strerrordesc_np(code);
  if (description == nullptr) {
    return "Unknown error";
  }
  std::string text = description;
  std::size_t end = text.find_last_not_of(". \t\n\r\v\f");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

ECBFSConnectError::ECBFSConnectError(std::int32_t code)
    : VyrFailure(std::nullopt), code_(code), message_(systemErrorText(code)) {}

ECBFSConnectError::ECBFSConnectError(std::int32_t code, std::string message)
    : VyrFailure(std::nullopt), code_(code), message_(std::move(message)) {}

ECBFSConnectError::ECBFSConnectError(std::int32_t code, std::string message, VyrStatus status)
    : VyrFailure(status), code_(code), message_(std::move(message)) {}

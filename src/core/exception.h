// The failure values of the whole system.
//
// `Exception` is the base of every exception class; its text is complete when
// it is built (status text and cause chain included), so `what()` never
// allocates. `VyrError` and `VyrDetailedError` are plain values thrown for a
// status reply of the master or a local check that fails with a status.
// `describeException` and `statusOfException` turn any captured failure into a
// text or a status and never throw on their own account.

#pragma once

#include <exception>
#include <string>

#include "core/vyr_status.h"

class Exception : public std::exception {
 public:
  // Status 22 ("IO error"); the text is the message unchanged.
  explicit Exception(std::string message);
  // Text: message + " (" + status text + ")".
  Exception(const std::string& message, VyrStatus status);
  // Text: message + "\n  caused by: " + the cause's description; the status
  // is the cause's.
  Exception(const std::string& message, const std::exception_ptr& cause);
  Exception(const std::string& message, const Exception& cause);

  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  VyrStatus status() const noexcept { return status_; }

 private:
  std::string message_;
  VyrStatus status_ = VyrStatus::kIoError;
};

// A status, thrown by value. Its message is carried along but no function
// reads it: a description shows the status text only.
class VyrError {
 public:
  explicit VyrError(VyrStatus status, std::string message = {})
      : status_(status), message_(std::move(message)) {}

  VyrStatus status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }

 private:
  VyrStatus status_;
  std::string message_;
};

// A status with the two texts of a master reply, in the order received.
class VyrDetailedError {
 public:
  VyrDetailedError(VyrStatus status, std::string text, std::string detail)
      : status_(status), text_(std::move(text)), detail_(std::move(detail)) {}

  VyrStatus status() const noexcept { return status_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  VyrStatus status_;
  std::string text_;
  std::string detail_;
};

// The text of a captured failure: an Exception's text; a VyrError's status
// text; a VyrDetailedError's status text when its text is empty, else
// text + " (" + detail + ")"; another std::exception's what();
// "Unknown exception" for anything else.
std::string describeException(const std::exception_ptr& failure);

// The status of a captured failure: its own for Exception, VyrError and
// VyrDetailedError; 22 for anything else.
VyrStatus statusOfException(const std::exception_ptr& failure);

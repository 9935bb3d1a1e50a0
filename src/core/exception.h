// The failure values of the whole system.
//
// Every failure the system throws derives from `VyrFailure`, which carries
// the cluster's status where the failure has one and its text, so that
// `catch (const VyrFailure&)` sees each of them and the status survives the
// catch. Its members:
// - `Exception`, the base of every exception class of the components, and
//   a `std::exception`; its text is complete when it is built (status text
//   and cause chain included), so `what()` never allocates; it always has a
//   status (22 "IO error" when none applies);
// - `VyrError` and `VyrDetailedError`, thrown for a status reply of the
//   master or a local check that fails with a status. They are neither
//   `Exception`s nor `std::exception`s: a component that wraps the
//   `Exception`s it catches, or that handles whatever `std::exception`
//   reaches it, lets them reach its caller unwrapped;
// - the volume kit's `ECBFSConnectError` (kit/ecbfs_connect_error.h), a
//   `std::exception` too.
// `describeException` and `statusOfException` turn any captured failure into
// a text or a status and never throw on their own account.

#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/vyr_status.h"

class VyrFailure {
 public:
  // The cluster's status, when the failure has one.
  const std::optional<VyrStatus>& clusterStatus() const noexcept { return clusterStatus_; }
  // The failure's text. A member that is also a `std::exception` gives the
  // same text to both.
  virtual const char* what() const noexcept = 0;

 protected:
  explicit VyrFailure(std::optional<VyrStatus> status) noexcept : clusterStatus_(status) {}
  VyrFailure(const VyrFailure&) = default;
  VyrFailure& operator=(const VyrFailure&) = default;
  virtual ~VyrFailure() = default;

 private:
  std::optional<VyrStatus> clusterStatus_;
};

class Exception : public std::exception, public VyrFailure {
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
  VyrStatus status() const noexcept { return *clusterStatus(); }

 private:
  std::string message_;
};

// A status, thrown by value. Its message is carried along but no function
// reads it: its text (`what()`) is the status text only.
class VyrError : public VyrFailure {
 public:
  explicit VyrError(VyrStatus status, std::string message = {})
      : VyrFailure(status), message_(std::move(message)) {}

  VyrStatus status() const noexcept { return *clusterStatus(); }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return statusText(status()).c_str(); }

 private:
  std::string message_;
};

// A status with the two texts of a master reply, in the order received. Its
// text is the status text when the first text is empty, else
// text + " (" + detail + ")".
class VyrDetailedError : public VyrFailure {
 public:
  VyrDetailedError(VyrStatus status, std::string text, std::string detail);

  VyrStatus status() const noexcept { return *clusterStatus(); }
  const std::string& text() const noexcept { return text_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override;

 private:
  std::string text_;
  std::string detail_;
  // The text followed by the bracketed detail; empty when the text is.
  std::string description_;
};

// The text of a captured failure: its what() for any `VyrFailure` or
// std::exception (the texts above for the system's own); "Unknown exception"
// for anything else.
std::string describeException(const std::exception_ptr& failure);

// The status of a captured failure: the cluster status it carries; 22 for
// one without (a plain std::exception, the kit's own errors) and for
// anything else.
VyrStatus statusOfException(const std::exception_ptr& failure);

// The error of the volume kit: a system error code and the kit's own account
// of what failed; for a volume request that failed with one of the cluster's
// statuses, that status too, so that a backend can answer with what the
// status says rather than with what the code still tells of it.
//
// The kit layer throws it for every failure of the driver runtime or of a
// volume operation. It is a plain value; callers that wrap it (the volume
// while it initialises) keep the code, and the program's entry reports an
// unwrapped one as "Error " + code + ": " + `systemErrorText(code)`.

#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/vyr_status.h"

// The system's message for an error number, with trailing dots and white
// space removed; "Unknown error" when the system has no message for it.
std::string systemErrorText(std::int32_t code);

class ECBFSConnectError : public std::exception {
 public:
  // The message is the system's text for the code.
  explicit ECBFSConnectError(std::int32_t code);
  ECBFSConnectError(std::int32_t code, std::string message);
  ECBFSConnectError(std::int32_t code, std::string message, VyrStatus status);

  std::int32_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<VyrStatus>& status() const noexcept { return status_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::int32_t code_;
  std::string message_;
  std::optional<VyrStatus> status_;
};

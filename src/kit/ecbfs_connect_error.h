// The error of the volume kit: an errno value (ENOENT, EBUSY, EIO...) and the
// kit's own account of what failed; for a volume request that failed with
// one of the cluster's statuses, that status too. The code is always an
// errno: the kit throws it for every failure of the driver runtime or of a
// volume operation, the volume's handlers throw it with the errno of their
// failure (`errnoOfStatus` where there is a status), and the FUSE backend
// replies to the kernel with the code unchanged.
//
// A `std::exception` and a member of the system's failures (`VyrFailure`,
// core/exception.h), but no `Exception`: callers that wrap it (the volume
// while it initialises) keep the code, and the program's entry reports an
// unwrapped one as "Error " + code + ": " + `systemErrorText(code)`.

#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/exception.h"
#include "core/vyr_status.h"

// The system's message for an error number, with trailing dots and white
// space removed; "Unknown error" when the system has no message for it.
std::string systemErrorText(std::int32_t code);

class ECBFSConnectError : public std::exception, public VyrFailure {
 public:
  // The message is the system's text for the code.
  explicit ECBFSConnectError(std::int32_t code);
  ECBFSConnectError(std::int32_t code, std::string message);
  ECBFSConnectError(std::int32_t code, std::string message, VyrStatus status);

  // The errno value.
  std::int32_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<VyrStatus>& status() const noexcept { return clusterStatus(); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::int32_t code_;
  std::string message_;
};

/*
 * Builds the text and status of each failure while it is constructed, and recovers both later from
 * a captured exception. Wrapping constructors call the two recovery functions, so a status passes
 * up a chain of causes while the text grows.
 */
#include "core/exception.h"

namespace {
const char kCausedBy[] = "\n  caused by: ";
}  // namespace

Exception::Exception(std::string message)
    : VyrFailure(VyrStatus::kIoError), message_(std::move(message)) {}

Exception::Exception(const std::string& message, VyrStatus status)
    : VyrFailure(status), message_(message + " (" + statusText(status) + ")") {}

// A null cause gives the IO error status and "Unknown exception" as its description.
Exception::Exception(const std::string& message, const std::exception_ptr& cause)
    : VyrFailure(statusOfException(cause)),
      message_(message + kCausedBy + describeException(cause)) {}

Exception::Exception(const std::string& message, const Exception& cause)
    : VyrFailure(cause.status()), message_(message + kCausedBy + cause.what()) {}

VyrDetailedError::VyrDetailedError(VyrStatus status, std::string text, std::string detail)
    : VyrFailure(status), text_(std::move(text)), detail_(std::move(detail)) {
  // Text that is not empty yields at least " ()" after it, so an empty description always marks
  // missing text for what().
  if (!text_.empty()) {
    description_ = text_ + " (" + detail_ + ")";
  }
}

const char* VyrDetailedError::what() const noexcept {
  return description_.empty() ? statusText(status()).c_str() : description_.c_str();
}

std::string describeException(const std::exception_ptr& failure) {
  if (!failure) {
    return "Unknown exception";
  }
  try {
    // Rethrowing gives access to the captured object's type; VyrFailure needs its own handler
    // because VyrError is no std::exception.
    std::rethrow_exception(failure);
  } catch (const VyrFailure& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

VyrStatus statusOfException(const std::exception_ptr& failure) {
  if (!failure) {
    return VyrStatus::kIoError;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const VyrFailure& e) {
    return e.clusterStatus().value_or(VyrStatus::kIoError);
  } catch (...) {
    return VyrStatus::kIoError;
  }
}

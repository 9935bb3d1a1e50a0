#include "core/exception.h"

namespace {
const char kCausedBy[] = "\n  caused by: ";
}  // namespace

Exception::Exception(std::string message) : message_(std::move(message)) {}

Exception::Exception(const std::string& message, VyrStatus status)
    : message_(message + " (" + statusText(status) + ")"), status_(status) {}

Exception::Exception(const std::string& message, const std::exception_ptr& cause)
    : message_(message + kCausedBy + describeException(cause)), status_(statusOfException(cause)) {}

Exception::Exception(const std::string& message, const Exception& cause)
    : message_(message + kCausedBy + cause.what()), status_(cause.status()) {}

std::string describeException(const std::exception_ptr& failure) {
  if (!failure) {
    return "Unknown exception";
  }
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.what();
  } catch (const VyrError& e) {
    return statusText(e.status());
  } catch (const VyrDetailedError& e) {
    if (e.text().empty()) {
      return statusText(e.status());
    }
    return e.text() + " (" + e.detail() + ")";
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
  } catch (const Exception& e) {
    return e.status();
  } catch (const VyrError& e) {
    return e.status();
  } catch (const VyrDetailedError& e) {
    return e.status();
  } catch (...) {
    return VyrStatus::kIoError;
  }
}

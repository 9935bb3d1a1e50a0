#include <apr_errno.h>

#include <type_traits>

#include "core/exceptions.h"

static_assert(std::is_same_v<apr_status_t, int>, "APR status codes travel as int");

namespace {

std::string withAprText(const std::string& message, apr_status_t status) {
  // APR's own messages are short; 1024 bytes hold any of them.
  char text[1024];
  apr_strerror(status, text, sizeof(text));
  return message + " (" + text + ")";
}

}  // namespace

OsException::OsException(const std::string& message, int aprStatus)
    : Exception(withAprText(message, aprStatus), VyrStatus::kIoError) {}

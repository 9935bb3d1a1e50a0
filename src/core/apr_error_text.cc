#include "core/apr_error_text.h"

#include <apr_errno.h>

#include <type_traits>

static_assert(std::is_same_v<apr_status_t, int>, "APR status codes travel as int");

std::string aprErrorText(int aprStatus) {
  // APR's own messages are short; 1024 bytes hold any of them.
  char text[1024];
  return apr_strerror(aprStatus, text, sizeof(text));
}

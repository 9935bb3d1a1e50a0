/*
 * Checks how an exception's text is put together from its message, the APR status, the general
 * status and a nested cause.
 */
#include <apr_errno.h>
#include <gtest/gtest.h>

#include "core/exceptions.h"

namespace {

TEST(OsException, AprStatusAddsAprTextThenStatusText) {
  struct Case {
    OsException failure;
    const char* text;
  };
  // Without an APR status no suffix is added, as "plain" and "outer" show, yet status() is still
  // kIoError.
  const Case cases[] = {
      {OsException("plain"), "plain"},
      {OsException("connect", APR_FROM_OS_ERROR(ECONNREFUSED)),
       "connect (Connection refused) (IO error)"},
      {SocketException("read", APR_EOF), "read (End of file found) (IO error)"},
      {SocketException("outer", SocketException("inner", APR_TIMEUP)),
       "outer\n  caused by: inner (The timeout specified has expired) (IO error)"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.failure.what(), c.text);
    EXPECT_EQ(c.failure.status(), VyrStatus::kIoError);
  }
}

}  // namespace

/*
 * Checks how failures carry a status and a text, from the status tables up to nested exceptions. A
 * status maps to a message and to a Win32 code, with fallbacks for unknown values. An exception
 * adds its status text to its message, or takes over text and status from a cause it wraps.
 * `capture` turns a thrown object into an exception pointer, so the tests can describe and wrap
 * failures of different kinds, including ones that are no `std::exception`.
 */
#include "core/exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/exceptions.h"
#include "core/status_table.h"
#include "core/vyr_status.h"

namespace {

TEST(StatusText, TableBoundsAndLowByte) {
  struct Case {
    int status;
    const char* text;
  };
  // 72 is the last code with a text. Only the low byte counts: 256 reads as 0, 259 as 3, and -1 as
  // 255, which is unknown.
  const Case cases[] = {
      {0, "OK"},
      {3, "No such file or directory"},
      {22, "IO error"},
      {50, "external authentication error"},
      {72, "No disks are available for the chunk"},
      {73, "Unknown Vyr Status"},
      {255, "Unknown Vyr Status"},
      {256, "OK"},
      {259, "No such file or directory"},
      {-1, "Unknown Vyr Status"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusText(c.status), c.text) << c.status;
  }
}

// 72 passes through, while 73 and 200 both become the one unknown status.
TEST(StatusText, FromWireClampsUnknownCodes) {
  EXPECT_EQ(statusFromWire(72), VyrStatus::kNoDisksForChunk);
  EXPECT_EQ(statusFromWire(73), VyrStatus::kUnknownStatus);
  EXPECT_EQ(statusFromWire(200), VyrStatus::kUnknownStatus);
}

TEST(Win32Error, Table) {
  struct Case {
    int status;
    std::uint32_t code;
  };
  const Case cases[] = {
      {0, 0},     {1, 5},   {2, 267},   {3, 2},     {4, 5},     {5, 80},    {6, 87},   {7, 145},
      {8, 1359},  {9, 8},   {10, 27},   {12, 112},  {21, 112},  {22, 1359}, {31, 161}, {33, 19},
      {34, 1295}, {39, 50}, {41, 1460}, {46, 158},  {61, 33},   {63, 32},   {64, 6},   {66, 33},
      {67, 223},  {68, 17}, {69, 4},    {72, 1359}, {73, 1359},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32ErrorForStatus(static_cast<VyrStatus>(c.status)), c.code) << c.status;
  }
  // Of the 29 rows above, 25 give a code other than 1359, the same number as the entries expected
  // here.
  EXPECT_EQ(kStatusToWin32Error().size(), 25u);
}

TEST(Win32Error, Texts) {
  EXPECT_EQ(win32ErrorText(0), u"Success");
  EXPECT_EQ(win32ErrorText(2), u"File not found");
  EXPECT_EQ(win32ErrorText(5), u"Access denied");
  EXPECT_EQ(win32ErrorText(87), u"Invalid parameter");
  EXPECT_EQ(win32ErrorText(1359), u"Internal error");
  // Code 3 has no text, so by the loop below no status in the table may map to it.
  EXPECT_EQ(win32ErrorText(3), u"Unknown error");
  EXPECT_EQ(win32ErrorText(0xFFFFFFFF), u"Unknown error");
  // Every code the volume answers with has a text of its own.
  for (const auto& [status, code] : kStatusToWin32Error()) {
    EXPECT_NE(win32ErrorText(code), u"Unknown error") << code;
  }
  EXPECT_NE(win32ErrorText(win32ErrorForStatus(VyrStatus::kChunkLost)), u"Unknown error");
}

// The statuses after which the client asks again.
TEST(StatusRules, Retryable) {
  const VyrStatus retried[] = {VyrStatus::kChunkLost, VyrStatus::kChunkLocked,
                               VyrStatus::kNotEnoughChunkServers, VyrStatus::kChunkBusy,
                               VyrStatus::kOperationTemporarilyNotPossible};
  // Runs past 72, the last status with a text, so unknown values are checked as not retryable too.
  for (int status = 0; status <= 80; ++status) {
    const bool retryable =
        std::find(std::begin(retried), std::end(retried), static_cast<VyrStatus>(status)) !=
        std::end(retried);
    EXPECT_EQ(isRetryableStatus(static_cast<VyrStatus>(status)), retryable) << status;
  }
}

TEST(Exception, Constructors) {
  Exception plain("boom");
  EXPECT_STREQ(plain.what(), "boom");
  // A message alone gets no suffix and counts as an I/O error.
  EXPECT_EQ(plain.status(), VyrStatus::kIoError);

  Exception ok("boom", VyrStatus::kOk);
  // A status given explicitly is added to the text, even when it is OK.
  EXPECT_STREQ(ok.what(), "boom (OK)");
  EXPECT_EQ(ok.status(), VyrStatus::kOk);

  Exception notEmpty("rmdir", VyrStatus::kDirectoryNotEmpty);
  EXPECT_STREQ(notEmpty.what(), "rmdir (Directory not empty)");

  Exception copy(notEmpty);
  EXPECT_STREQ(copy.what(), notEmpty.what());
  EXPECT_EQ(copy.status(), VyrStatus::kDirectoryNotEmpty);
}

// Holds the thrown object beyond its handler, whatever its type. A callable that returns normally
// gives null, the same value as the "nothing" case below.
std::exception_ptr capture(auto thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Exception, DescribeAndStatusOfEachKind) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string text;
    VyrStatus status;
  };
  // A `VyrError` shows its status text in place of the message it was given. A `VyrDetailedError`
  // puts its detail in parentheses after its text, but with an empty text it falls back to the
  // status text and drops the detail. Whatever has no status of its own counts as an I/O error.
  const Case cases[] = {
      {"Exception", capture([] { throw Exception("lookup", VyrStatus::kPermissionDenied); }),
       "lookup (Permission denied)", VyrStatus::kPermissionDenied},
      {"subclass", capture([] { throw SocketException("reset"); }), "reset", VyrStatus::kIoError},
      {"VyrError", capture([] { throw VyrError(VyrStatus::kQuotaExceeded, "ignored"); }),
       "Quota exceeded", VyrStatus::kQuotaExceeded},
      {"VyrDetailedError without text",
       capture([] { throw VyrDetailedError(VyrStatus::kNoSuchFileOrDirectory, "", "detail"); }),
       "No such file or directory", VyrStatus::kNoSuchFileOrDirectory},
      {"VyrDetailedError with text",
       capture([] { throw VyrDetailedError(VyrStatus::kFileExists, "text", "detail"); }),
       "text (detail)", VyrStatus::kFileExists},
      {"std::exception", capture([] { throw std::runtime_error("runtime"); }), "runtime",
       VyrStatus::kIoError},
      {"int", capture([] { throw 7; }), "Unknown exception", VyrStatus::kIoError},
      {"nothing", nullptr, "Unknown exception", VyrStatus::kIoError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeException(c.failure), c.text) << c.name;
    EXPECT_EQ(statusOfException(c.failure), c.status) << c.name;
  }
}

TEST(Exception, WrappingChainsCausesAndKeepsTheirStatus) {
  auto quota = capture([] { throw VyrError(VyrStatus::kQuotaExceeded, "not shown"); });
  Exception middle("MasterClient::write failed", quota);
  // The cause's description goes on a line of its own, and its status replaces the I/O error a
  // message alone would give.
  EXPECT_STREQ(middle.what(), "MasterClient::write failed\n  caused by: Quota exceeded");
  EXPECT_EQ(middle.status(), VyrStatus::kQuotaExceeded);

  // Wraps an `Exception` directly instead of a pointer. The text of `middle` already holds its own
  // cause, so the chain grows by one line per wrapper.
  DataServiceException outer("DataService::write(1) failed", middle);
  EXPECT_STREQ(outer.what(),
               "DataService::write(1) failed\n  caused by: MasterClient::write failed"
               "\n  caused by: Quota exceeded");
  EXPECT_EQ(outer.status(), VyrStatus::kQuotaExceeded);

  Exception runtime("wrapper", capture([] { throw std::runtime_error("inner"); }));
  EXPECT_STREQ(runtime.what(), "wrapper\n  caused by: inner");
  // A `std::runtime_error` has no status to pass on, so the wrapper keeps the default.
  EXPECT_EQ(runtime.status(), VyrStatus::kIoError);
}

TEST(Exception, EveryFamilyIsAVyrFailureThatKeepsItsStatus) {
  // What a `catch (const VyrFailure&)` holds: each family's text and its
  // status. Only `Exception`s are `Exception`s, and the status values are
  // no `std::exception`s either: they reach a wrapper's caller unwrapped.
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string text;
    VyrStatus status;
    bool isException;
    bool isStdException;
  };
  const Case cases[] = {
      {"Exception", [] { throw Exception("open", VyrStatus::kSharingViolation); },
       "open (File sharing violation)", VyrStatus::kSharingViolation, true, true},
      {"subclass of a message alone", [] { throw DataServiceException("read"); }, "read",
       VyrStatus::kIoError, true, true},
      {"VyrError", [] { throw VyrError(VyrStatus::kQuotaExceeded, "not shown"); }, "Quota exceeded",
       VyrStatus::kQuotaExceeded, false, false},
      {"VyrDetailedError", [] { throw VyrDetailedError(VyrStatus::kFileExists, "t", "d"); },
       "t (d)", VyrStatus::kFileExists, false, false},
  };
  for (const Case& c : cases) {
    // Stays empty if nothing is thrown, and an empty optional equals no status, so a missing throw
    // fails the check.
    std::optional<VyrStatus> status;
    std::string text;
    bool isException = false;
    bool isStdException = false;
    try {
      c.fail();
    } catch (const VyrFailure& e) {
      text = e.what();
      status = e.clusterStatus();
      isException = dynamic_cast<const Exception*>(&e) != nullptr;
      // A cast across the hierarchy: it looks at the thrown object's full type, so it succeeds
      // even if `VyrFailure` is unrelated to `std::exception`.
      isStdException = dynamic_cast<const std::exception*>(&e) != nullptr;
    }
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(isException, c.isException) << c.name;
    EXPECT_EQ(isStdException, c.isStdException) << c.name;
  }
}

TEST(Exception, FamilyCatchesByBase) {
  // EXPECT_THROW catches by reference to the named type, so a thrown derived type satisfies it.
  // These lines therefore check inheritance, which handlers that name the base rely on.
  EXPECT_THROW(throw ChunkserversUnresponsiveException("x"), StripeReaderException);
  EXPECT_THROW(throw ObjectStorageProviderOutOfRangeException("x"),
               IncorrectDeserializationException);
  EXPECT_THROW(throw MasterConnectionTemporaryIssue("x"), MasterConnectionException);
  EXPECT_THROW(throw SocketException("x"), OsException);
  EXPECT_STREQ(QueueShuttingDownException().what(), "Queue is shutting down");
}

}  // namespace

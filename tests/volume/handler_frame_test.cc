/*
 * Runs small bodies inside the request frame and checks what the frame adds around them: counters,
 * gauges, a time measurement, a fresh request context, a trace line and the turning of exceptions
 * into kit errors. The body receives an OplogLine to write its call into; when the body ends, the
 * frame completes that line with the outcome of a failure and the elapsed time. Two kinds of trace
 * are used: a bare Oplog, which is inactive, and a Trace, which holds a reader open so that lines
 * are kept. Some tests use the process-wide registries and compare differences, while others make
 * registries of their own and compare plain values.
 */
#include "volume/handler_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "controlfiles/command_file.h"
#include "core/captured_log.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/histogram.h"
#include "core/request_context.h"
#include "core/status_table.h"
#include "core/text_conversion.h"
#include "core/vyr_status.h"
#include "kit/ecbfs_connect_error.h"
#include "support/timestamp_shape.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// "<123 us>" becomes "<N us>".
std::string withoutElapsedTime(std::string line) {
  // The elapsed time stands at the end of a line, so the last '<' is the one that matters and
  // earlier ones in a path do no harm.
  const std::size_t open = line.rfind('<');
  const std::size_t digits = open == std::string::npos ? 0 : open + 1;
  std::size_t end = digits;
  // The cast is needed because lines can hold UTF-8 bytes above 0x7F, which are negative where
  // char is signed, and isdigit is undefined for negative values other than EOF.
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])) != 0) {
    ++end;
  }
  // Replaces the digits only when there is at least one and exactly " us>" follows up to the end;
  // otherwise the line comes back as it was.
  if (end > digits && line.compare(end, std::string::npos, " us>") == 0) {
    line.replace(digits, end - digits, "N");
  }
  return line;
}

// A callback trace made active by an open reader, and its lines without
// timestamps, elapsed times written as "<N us>".
class Trace {
 public:
  // Opening the descriptor is what makes the trace active. The members are declared in the order
  // they depend on each other, so the log and its file exist before the descriptor is opened and
  // outlive it.
  Trace() : descriptor_(file_.open()) {}

  Oplog<char16_t>& oplog() { return oplog_; }

  std::vector<std::string> lines() {
    std::string bytes(1 << 16, '\0');
    // The read starts at offset 0 and returns a number of bytes, to which the buffer is cut. Each
    // call therefore reads from the beginning again.
    bytes.resize(static_cast<std::size_t>(descriptor_->read(bytes.data(), 0, bytes.size())));
    // The trace is UTF-16, so two bytes make one character. Copying with memcpy avoids reading
    // char storage through a char16_t pointer.
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    std::vector<std::string> result;
    std::size_t begin = 0;
    // Only lines closed by "\r\n" are taken; text after the last line end is left out.
    for (std::size_t end; (end = text.find(u"\r\n", begin)) != std::u16string::npos;
         begin = end + 2) {
      const std::string line =
          vyr_test::afterTimestamp(toNarrow(text.substr(begin, end - begin)), true);
      result.push_back(withoutElapsedTime(line));
    }
    return result;
  }

 private:
  Oplog<char16_t> oplog_{1 << 16};
  Oplog<char16_t>::OplogFile file_{oplog_, 1 << 16};
  std::unique_ptr<SpecialFile::Descriptor> descriptor_;
};

std::int64_t histogramTotal() {
  std::int64_t total = 0;
  for (const auto& [name, value] : StatsRegistry::instance().snapshot()) {
    // Adds up the entries of the request histograms whatever their bucket, so the sum grows by one
    // per measured request however long it took.
    if (name.rfind("histograms.requests.", 0) == 0) {
      total += value;
    }
  }
  return total;
}

std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

// Runs `body` in the frame of "vyrReadFile" and returns the code it ended
// with (0 for success).
template <typename Body>
std::int32_t runReadFile(RequestStatistics& statistics, Oplog<char16_t>& trace,
                         std::optional<std::uint32_t> originator, Body body) {
  // Only the kit's error type is caught. If the frame let another exception through, it would
  // escape here and fail the test.
  try {
    runInFrame(statistics, trace, originator, "vyrReadFile", body);
  } catch (const ECBFSConnectError& e) {
    return e.code();
  }
  return 0;
}

TEST(HandlerFrameTest, FailuresBecomeErrnoValuesWithTheirLogLines) {
  // Every failure but the kit's own carries a status beside its errno (22
  // for one without), and the text of the status's Win32 code.
  struct Case {
    const char* what;
    std::function<void()> fail;
    std::int32_t code;
    std::optional<VyrStatus> status;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"status 3", [] { throw VyrError(VyrStatus::kNoSuchFileOrDirectory); }, ENOENT,
       VyrStatus::kNoSuchFileOrDirectory,
       "[DEBUG] Error in callback vyrReadFile: No such file or directory"},
      {"status 8 has no entry", [] { throw VyrError(VyrStatus::kChunkLost, "lost"); }, EIO,
       VyrStatus::kChunkLost, "[DEBUG] Error in callback vyrReadFile: Chunk lost"},
      {"detailed status 5",
       [] { throw VyrDetailedError(VyrStatus::kFileExists, "text", "detail"); }, EEXIST,
       VyrStatus::kFileExists, "[DEBUG] Error in callback vyrReadFile: File exists"},
      {"message alone", [] { throw Exception("x"); }, EIO, VyrStatus::kIoError,
       "[ERROR] Exception in callback vyrReadFile: x"},
      {"no command of a control file", [] { throw UnknownCommandException("reset now"); }, EINVAL,
       VyrStatus::kInvalidArgument,
       "[ERROR] Exception in callback vyrReadFile: special file: could not parse 'reset now'"},
      {"bad argument of a control file's command",
       [] { throw CommandArgumentException("no path given"); }, EINVAL,
       VyrStatus::kInvalidArgument, "[ERROR] Exception in callback vyrReadFile: no path given"},
      {"exception with status 63",
       [] { throw DataServiceException("open", VyrStatus::kSharingViolation); }, EBUSY,
       VyrStatus::kSharingViolation,
       "[ERROR] Exception in callback vyrReadFile: open (File sharing violation)"},
      {"standard exception", [] { throw std::runtime_error("y"); }, EIO, VyrStatus::kIoError,
       "[ERROR] Exception in callback vyrReadFile: y"},
      {"int", [] { throw 7; }, EIO, VyrStatus::kIoError,
       "[ERROR] Unknown exception in callback vyrReadFile"},
      {"kit error", [] { throw ECBFSConnectError(EBUSY, "mine"); }, EBUSY, std::nullopt,
       "[DEBUG] CBFS Connect error in callback vyrReadFile: 16 (Device or resource busy)"},
  };
  RequestStatistics statistics;
  // No reader is open on this log, so the cases show that failures are converted and logged
  // without an active trace too.
  Oplog<char16_t> inactive(1024);
  for (const Case& c : cases) {
    // A new capture for each case, so that the single line expected below can't come from the case
    // before.
    vyr_test::CapturedLog log;
    std::int32_t code = 0;
    std::optional<VyrStatus> status;
    try {
      // An empty optional stands for a request without an originator.
      runInFrame(statistics, inactive, {}, "vyrReadFile", [&](OplogLine&) { c.fail(); });
    } catch (const ECBFSConnectError& e) {
      code = e.code();
      status = e.status();
      // A kit error passes unchanged; every other carries the text of its
      // status's Win32 code.
      EXPECT_EQ(e.message(), std::string(c.what) == "kit error"
                                 ? "mine"
                                 : toNarrow(win32ErrorText(win32ErrorForStatus(*e.status()))))
          << c.what;
    }
    EXPECT_EQ(code, c.code) << c.what;
    // A kit error thrown by the body has no status, so the optional stays empty for that case
    // alone.
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_THAT(log.lines(), ElementsAre(c.logLine)) << c.what;
  }
}

TEST(HandlerFrameTest, AnInactiveTraceStillCountsAndMeasures) {
  RequestStatistics statistics;
  Oplog<char16_t> inactive(1024);
  // The counters are shared with the other tests of the process, hence the values taken before the
  // requests.
  const std::int64_t handlerBefore = counter("requests.total.vyrReadFile");
  const std::int64_t otherBefore = counter("requests.total.vyrWriteFile");
  const std::int64_t totalBefore = counter("requests.total");
  const std::int64_t histogramBefore = histogramTotal();
  // Starts as true so that a body which never ran would show up in the check below.
  bool active = true;
  EXPECT_EQ(runReadFile(statistics, inactive, {},
                        [&](OplogLine& line) {
                          line << "readFile(path=" << u"\\a" << ")";
                          // Text written to an inactive line is dropped, so the line stays empty
                          // even after the output above.
                          active = line.active() || !line.empty();
                        }),
            0);
  EXPECT_EQ(runReadFile(statistics, inactive, {},
                        [](OplogLine&) { throw VyrError(VyrStatus::kTimeout); }),
            ETIMEDOUT);
  EXPECT_FALSE(active);
  // The request that failed with a timeout counts like the one that succeeded, both here and in
  // the histograms.
  EXPECT_EQ(counter("requests.total.vyrReadFile") - handlerBefore, 2);
  EXPECT_EQ(counter("requests.total.vyrWriteFile") - otherBefore, 0);
  EXPECT_EQ(counter("requests.total") - totalBefore, 2);
  EXPECT_EQ(histogramTotal() - histogramBefore, 2);
}

TEST(HandlerFrameTest, TraceLinesCarryOriginatorMasterRequestsAndTheOutcome) {
  RequestStatistics statistics;
  Trace trace;
  // Plays the part of the calls to the master that a handler would make during its request.
  const auto twoMasterRequests = [] { RequestContext::current().masterRequests += 2; };
  EXPECT_EQ(runReadFile(statistics, trace.oplog(), 4242,
                        [&](OplogLine& line) {
                          twoMasterRequests();
                          line << "readFile(path=" << u"\\a\u00e9" << ", size=" << 10u << ")"
                               << " -> " << -3;
                        }),
            0);
  // Without an originator the line shows 0, and the master requests are 0 again although the
  // previous request on this thread counted 2. The null path is printed as "(null)".
  EXPECT_EQ(runReadFile(statistics, trace.oplog(), {},
                        [](OplogLine& line) {
                          line << "readFile(path=" << static_cast<const char16_t*>(nullptr) << ")";
                          throw VyrError(VyrStatus::kNoSuchFileOrDirectory);
                        }),
            ENOENT);
  EXPECT_EQ(runReadFile(statistics, trace.oplog(), 7,
                        [](OplogLine& line) {
                          line << "a()";
                          throw ECBFSConnectError(EINVAL, "kit");
                        }),
            EINVAL);
  // Nothing written: no line, failure or not.
  EXPECT_EQ(runReadFile(statistics, trace.oplog(), 7, [](OplogLine&) {}), 0);
  EXPECT_EQ(runReadFile(statistics, trace.oplog(), 7, [](OplogLine&) { throw Exception("quiet"); }),
            EIO);
  // A successful body writes its own result, here "-> -3". For a failure the frame appends "->
  // ERROR", the Win32 code and its text: errno EINVAL appears as 87.
  EXPECT_THAT(trace.lines(),
              ElementsAre("4242 2 readFile(path=\\a\xC3\xA9, size=10) -> -3  <N us>",
                          "0 0 readFile(path=(null)) -> ERROR 2 (File not found)  <N us>",
                          "7 0 a() -> ERROR 87 (Invalid parameter)  <N us>"));
}

TEST(HandlerFrameTest, TheRequestContextIsResetForEveryRequest) {
  RequestStatistics statistics;
  Oplog<char16_t> inactive(1024);
  // Leaves values from an imagined earlier request on this thread, which the frame has to clear
  // before the body runs.
  RequestContext::current() = RequestContext{0x0000000500000006, 99, 9};
  // Filled with ones, so that zeros below can only come from the context copied inside the body.
  RequestContext seen{1, 1, 1};
  runReadFile(statistics, inactive, {}, [&](OplogLine&) { seen = RequestContext::current(); });
  EXPECT_EQ(seen.identity, 0u);
  EXPECT_EQ(seen.originator, 0u);
  EXPECT_EQ(seen.masterRequests, 0u);
  // The largest 32-bit originator is passed on unchanged and is not mistaken for a missing one.
  runReadFile(statistics, inactive, 0xFFFFFFFF,
              [&](OplogLine&) { seen = RequestContext::current(); });
  EXPECT_EQ(seen.originator, 0xFFFFFFFFu);
}

TEST(HandlerFrameTest, BothGaugesAreRaisedDuringARequestAndLoweredAfterAFailure) {
  // The gauges read their time from this variable, so seconds pass without waiting. It is declared
  // before the registry because the clock function refers to it.
  std::int64_t nowNs = 0;
  StatsRegistry stats;
  GaugeRegistry gauges([&] { return nowNs; });
  gauges.setEnabled(true);
  RequestStatistics statistics(stats, gauges);
  Gauge& all = gauges.getGauge("requests.pending");
  Gauge& handler = gauges.getGauge("requests.pending.vyrReadFile");
  Oplog<char16_t> inactive(1024);
  GaugeStats allDuring;
  GaugeStats handlerDuring;
  EXPECT_EQ(runReadFile(statistics, inactive, {},
                        [&](OplogLine&) {
                          nowNs += 1'500'000'000;
                          // The snapshots have to be taken inside the body: once the frame is
                          // left, both gauges are lowered again.
                          allDuring = all.snapshot();
                          handlerDuring = handler.snapshot();
                          throw VyrError(VyrStatus::kPermissionDenied);
                        }),
            EACCES);
  EXPECT_EQ(allDuring.last, 1u);
  EXPECT_EQ(handlerDuring.last, 1u);
  nowNs += 1'000'000'000;
  // The body ended with an exception, so the zeros show that the frame lowers its gauges on that
  // way out as well.
  EXPECT_EQ(all.snapshot().last, 0u);
  EXPECT_EQ(handler.snapshot().last, 0u);
  EXPECT_EQ(gauges.getGauge("requests.pending.vyrWriteFile").snapshot().max, 0u);
  EXPECT_EQ(stats.getCounter("requests.total").value(), 1);
  EXPECT_EQ(stats.getCounter("requests.total.vyrReadFile").value(), 1);
}

TEST(HandlerFrameTest, EveryStemIsResolvedWhenTheStatisticsAreMade) {
  // With registries of its own, the test sees only the names that making the statistics creates.
  StatsRegistry stats;
  GaugeRegistry gauges;
  RequestStatistics statistics(stats, gauges);
  const auto counters = stats.snapshot();
  std::vector<std::string> names;
  for (const auto& [name, value] : counters) {
    names.push_back(name);
  }
  // The number of names follows from the list of stems, so this figure and the one for the gauges
  // have to change when a stem is added or removed.
  EXPECT_EQ(names.size(), 28u);
  EXPECT_EQ(gauges.snapshot().size(), 28u);
  for (std::string_view stem : kRequestStems) {
    EXPECT_TRUE(counters.contains("requests.total." + std::string(stem))) << stem;
  }
  RequestCounters& read = statistics.countersFor("vyrReadFile");
  // Asking twice gives the same entry, and its pointers lead to the registry's own counter and
  // gauge, so a request is visible to everyone who looks them up by name.
  EXPECT_EQ(&read, &statistics.countersFor("vyrReadFile"));
  EXPECT_EQ(read.total, &stats.getCounter("requests.total.vyrReadFile"));
  EXPECT_EQ(read.pending, &gauges.getGauge("requests.pending.vyrReadFile"));
  // A stem outside the handlers gets its entry on first use.
  EXPECT_EQ(statistics.countersFor("vyrOther").total, &stats.getCounter("requests.total.vyrOther"));
}

TEST(HandlerFrameTest, LinesTakeWideNarrowAndDecimalTextAndWriteWhenDone) {
  std::vector<std::u16string> written;
  {
    OplogLine line([&](std::u16string_view text) { written.emplace_back(text); });
    // Mixes the accepted kinds of text and numbers. Narrow text is taken as UTF-8, a uint8_t
    // prints as the number 7 and not as a character, and the smallest int64 prints without
    // overflow although it has no positive counterpart.
    line << u"w" << "\xC3\xA9" << std::string("s") << std::u16string(u"u") << u'c'
         << static_cast<const char*>(nullptr) << std::numeric_limits<std::int64_t>::min() << u' '
         << std::numeric_limits<std::uint64_t>::max() << u' ' << std::uint8_t{7} << u' ' << true;
    // The sink is called when the line is destroyed, and once for the whole text, which is why the
    // line sits in a block of its own.
    EXPECT_TRUE(written.empty());
  }
  EXPECT_THAT(written,
              ElementsAre(u"w\u00e9suc(null)-9223372036854775808 18446744073709551615 7 1"));

  // A line made without a sink is inactive: it accepts output and drops it.
  OplogLine inactive;
  inactive << "text" << 5;
  EXPECT_FALSE(inactive.active());
  EXPECT_TRUE(inactive.empty());

  // A failing sink does not escape the line.
  EXPECT_NO_THROW({
    OplogLine failing([](std::u16string_view) { throw Exception("disk full"); });
    failing << "x";
  });
}

TEST(HandlerFrameTest, TraceLinesOutsideAHandlerShowZerosAndEmptyTextWritesNothing) {
  Trace trace;
  // Another test on this thread may have left values behind, which the first line would then show
  // instead of zeros.
  RequestContext::current() = RequestContext{};
  writeTraceLine(trace.oplog(), u"");
  writeTraceLine(trace.oplog(), u"notify(path=\\a)");
  // The second and third values are the originator and the master requests, giving "12 3" in front
  // of the text. These lines carry no elapsed time, because no frame measured them.
  RequestContext::current() = RequestContext{0, 12, 3};
  writeTraceLine(trace.oplog(), u"x");
  EXPECT_THAT(trace.lines(), ElementsAre("0 0 notify(path=\\a)", "12 3 x"));
}

}  // namespace

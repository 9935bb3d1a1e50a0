#include "volume/handler_frame.h"

#include <exception>
#include <utility>

#include "controlfiles/command_file.h"
#include "core/clock.h"
#include "core/exception.h"
#include "core/histogram.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "core/status_table.h"
#include "core/text_conversion.h"
#include "core/vyr_status.h"
#include "kit/ecbfs_connect_error.h"

namespace {

const std::string kTotalName = "requests.total";
const std::string kPendingName = "requests.pending";
// The kit's error for a failure with a status: the status's errno, the text
// of its Win32 code and the status itself.
ECBFSConnectError statusError(VyrStatus status) {
  return ECBFSConnectError(errnoOfStatus(status),
                           toNarrow(win32ErrorText(win32ErrorForStatus(status))), status);
}

thread_local CBFSConnect* currentKit = nullptr;

}  // namespace

// --- RequestStatistics

RequestStatistics::RequestStatistics(StatsRegistry& stats, GaugeRegistry& gauges)
    : stats_(stats),
      gauges_(gauges),
      total_(stats.getCounter(kTotalName)),
      pending_(gauges.getGauge(kPendingName)) {
  for (std::string_view stem : kRequestStems) {
    countersFor(stem);
  }
}

RequestCounters& RequestStatistics::countersFor(std::string_view stem) {
  MutexLock lock(mutex_);
  auto found = counters_.find(stem);
  if (found == counters_.end()) {
    const std::string name(stem);
    RequestCounters counters{&stats_.getCounter(kTotalName + "." + name),
                             &gauges_.getGauge(kPendingName + "." + name)};
    found = counters_.emplace(name, counters).first;
  }
  return found->second;
}

// --- Failure translation

void translateCallbackException(std::string_view stem) {
  // Every failure but the kit's own leaves with a status: its own, 6
  // ("Invalid argument") for a command that a control file does not take or
  // whose argument it cannot take (the writer's fault, not the volume's), 22 ("IO error") for one without.
  try {
    throw;
  } catch (const ECBFSConnectError& e) {
    getLogger().log(kDebug) << "CBFS Connect error in callback " << stem << ": " << e.code() << " ("
                            << systemErrorText(e.code()) << ")";
    throw;
  } catch (const UnknownCommandException& e) {
    getLogger().log(kError) << "Exception in callback " << stem << ": " << e.what();
    throw statusError(VyrStatus::kInvalidArgument);
  } catch (const CommandArgumentException& e) {
    getLogger().log(kError) << "Exception in callback " << stem << ": " << e.what();
    throw statusError(VyrStatus::kInvalidArgument);
  } catch (const Exception& e) {
    getLogger().log(kError) << "Exception in callback " << stem << ": " << e.what();
    throw statusError(e.status());
  } catch (const VyrFailure& e) {
    // VyrError and VyrDetailedError: a status reply or a failed check.
    const VyrStatus status = e.clusterStatus().value_or(VyrStatus::kIoError);
    getLogger().log(kDebug) << "Error in callback " << stem << ": " << statusText(status);
    throw statusError(status);
  } catch (const std::exception& e) {
    getLogger().log(kError) << "Exception in callback " << stem << ": " << e.what();
    throw statusError(VyrStatus::kIoError);
  } catch (...) {
    getLogger().log(kError) << "Unknown exception in callback " << stem;
    throw statusError(VyrStatus::kIoError);
  }
}

// --- OplogLine

OplogLine::~OplogLine() {
  if (!sink_) {
    return;
  }
  try {
    sink_(text_);
  } catch (...) {
    // A trace that cannot be written does not change the request's result.
  }
}

OplogLine& OplogLine::operator<<(std::u16string_view text) {
  if (active()) {
    text_.append(text);
  }
  return *this;
}

OplogLine& OplogLine::operator<<(const char16_t* text) {
  return *this << (text != nullptr ? std::u16string_view(text) : std::u16string_view(u"(null)"));
}

OplogLine& OplogLine::operator<<(char16_t character) {
  if (active()) {
    text_.push_back(character);
  }
  return *this;
}

OplogLine& OplogLine::operator<<(std::string_view text) {
  if (active()) {
    text_.append(toWide(text));
  }
  return *this;
}

OplogLine& OplogLine::operator<<(const char* text) {
  return *this << (text != nullptr ? std::string_view(text) : std::string_view("(null)"));
}

void OplogLine::appendDecimal(std::int64_t value) {
  if (value < 0) {
    text_.push_back(u'-');
    // Negated in unsigned arithmetic: the lowest value has no positive twin.
    appendDecimal(std::uint64_t{0} - static_cast<std::uint64_t>(value));
  } else {
    appendDecimal(static_cast<std::uint64_t>(value));
  }
}

void OplogLine::appendDecimal(std::uint64_t value) {
  char16_t digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    text_.push_back(digits[--count]);
  }
}

void writeTraceLine(Oplog<char16_t>& trace, std::u16string_view text) {
  if (text.empty()) {
    return;
  }
  const RequestContext& context = RequestContext::current();
  OplogLine line([&trace](std::u16string_view finished) { trace.log(finished); });
  line << context.originator << u' ' << context.masterRequests << u' ' << text;
}

// --- The frame

void runInFrame(RequestStatistics& statistics, Oplog<char16_t>& trace,
                std::optional<std::uint32_t> originator, std::string_view stem, FrameBody body) {
  RequestCounters& counters = statistics.countersFor(stem);
  RequestContext& context = RequestContext::current();
  context = RequestContext{};
  if (originator.has_value()) {
    context.originator = *originator;
  }
  counters.total->increment();
  statistics.total().increment();
  // Lowered in reverse: the handler's gauge first.
  const GaugeGuard allPending = statistics.pending().track();
  const GaugeGuard handlerPending = counters.pending->track();
  const Stopwatch stopwatch;
  struct Measure {
    const Stopwatch& stopwatch;
    ~Measure() { Histograms::instance().requests().add(stopwatch.elapsedUs()); }
  } const measure{stopwatch};
  // Destroyed first: the line is written before the time is counted.
  OplogLine line(trace.isActive() ? OplogLine::Sink([&trace](std::u16string_view text) {
    writeTraceLine(trace, text);
  })
                                  : OplogLine::Sink());
  try {
    body(line);
    if (!line.empty()) {
      line << u"  <" << stopwatch.elapsedUs() << u" us>";
    }
  } catch (...) {
    try {
      translateCallbackException(stem);
    } catch (const ECBFSConnectError& e) {
      if (!line.empty()) {
        const std::int64_t elapsedUs = stopwatch.elapsedUs();
        // The trace speaks in Win32 codes: the status's, or for the kit's own
        // errors, which have an errno alone, that of the errno's status.
        const std::uint32_t code = e.status().has_value() ? win32ErrorForStatus(*e.status())
                                                          : win32ErrorForErrno(e.code());
        line << u" -> ERROR " << code << u" (" << win32ErrorText(code) << u")  <" << elapsedUs
             << u" us>";
      }
      throw;
    } catch (const Exception& e) {
      if (!line.empty()) {
        const std::int64_t elapsedUs = stopwatch.elapsedUs();
        line << u"-> EXCEPTION: " << e.what() << u"  <" << elapsedUs << u" us>";
      }
      throw;
    } catch (...) {
      if (!line.empty()) {
        const std::int64_t elapsedUs = stopwatch.elapsedUs();
        line << u"-> UNKNOWN EXCEPTION" << u"  <" << elapsedUs << u" us>";
      }
      throw;
    }
  }
}

// --- The request's kit

CurrentRequestScope::CurrentRequestScope(CBFSConnect* kit) : outer_(currentKit) {
  currentKit = kit;
}

CurrentRequestScope::~CurrentRequestScope() { currentKit = outer_; }

CBHandleInfo* currentRequestHandle() {
  return currentKit != nullptr ? currentKit->currentHandleInfo() : nullptr;
}

#include "volume/handler_frame.h"

#include <exception>
#include <utility>

#include "controlfiles/command_file.h"
#include "core/clock.h"
#include "core/exception.h"
#include "core/histogram.h"
#include "core/logger.h"
#include "core/request_context.h"
#include "core/text_conversion.h"
#include "core/vyr_status.h"
#include "kit/ecbfs_connect_error.h"
#include "volume/conversions.h"

namespace {

const std::string kTotalName = "requests.total";
const std::string kPendingName = "requests.pending";
// The Win32 code of an invalid argument.
constexpr std::uint32_t kInvalidParameterError = 87;

ECBFSConnectError win32Error(std::uint32_t code) {
  return ECBFSConnectError(static_cast<std::int32_t>(code), toNarrow(win32ErrorText(code)));
}

// The status's Win32 code, with the status itself for the kit's backend.
ECBFSConnectError statusError(VyrStatus status) {
  const std::uint32_t code = win32ErrorForStatus(status);
  return ECBFSConnectError(static_cast<std::int32_t>(code), toNarrow(win32ErrorText(code)), status);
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
  try {
    throw;
  } catch (const VyrError& e) {
    getLogger().log(kDebug) << "Error in callback " << stem << ": " << statusText(e.status());
    throw statusError(e.status());
  } catch (const VyrDetailedError& e) {
    getLogger().log(kDebug) << "Error in callback " << stem << ": " << statusText(e.status());
    throw statusError(e.status());
  } catch (const ECBFSConnectError& e) {
    getLogger().log(kDebug) << "CBFS Connect error in callback " << stem << ": " << e.code() << " ("
                            << toNarrow(win32ErrorText(static_cast<std::uint32_t>(e.code())))
                            << ")";
    throw;
  } catch (const UnknownCommandException& e) {
    // The writer of a control file wrote something it does not take: a
    // wrong argument, not a failure of the volume.
    getLogger().log(kError) << "Exception in callback " << stem << ": " << e.what();
    throw win32Error(kInvalidParameterError);
  } catch (const Exception& e) {
    getLogger().log(kError) << "Exception in callback " << stem << ": " << e.what();
    throw statusError(e.status());
  } catch (const std::exception& e) {
    getLogger().log(kError) << "Exception in callback " << stem << ": " << e.what();
    throw win32Error(kEventInternalError);
  } catch (...) {
    getLogger().log(kError) << "Unknown exception in callback " << stem;
    throw win32Error(kEventInternalError);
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
        line << u" -> ERROR " << e.code() << u" ("
             << win32ErrorText(static_cast<std::uint32_t>(e.code())) << u")" << u"  <" << elapsedUs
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

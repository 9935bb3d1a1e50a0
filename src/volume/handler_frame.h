// The frame every event handler of the volume runs in: it identifies the
// request in the calling thread's `RequestContext`, counts and measures it,
// writes at most one line to the callback trace ("/.-oplog.txt") and turns
// whatever the handler's body throws into the `ECBFSConnectError` whose errno
// the kit completes the request with, carrying the cluster's status (22 for a
// failure without one); the trace line shows the status's Win32 code.
//
// A handler reads:
//   runHandler(sender, "vyrReadFile", [&](OplogLine& line) {
//     line << "readFile(path=" << name << ", offset=" << position << ")";
//     ...
//     line << " -> " << bytesRead;
//   });
// The body writes its call and, on success, its result; the frame appends
// the elapsed time or the failure. A body that writes nothing leaves no line.
//
// `RequestStatistics` belongs to the volume and is made with it; its counters
// and gauges live in the process-wide registries and outlive it. The frame
// runs on any of the kit's threads, several at once: the request context is
// thread-local, each call builds its own line, and `RequestStatistics` takes
// its mutex only to find a stem's entry.

#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "controlfiles/oplog.h"
#include "core/gauge_registry.h"
#include "core/mutex.h"
#include "core/stats_registry.h"
#include "core/thread_annotations.h"
#include "kit/cbfs_connect.h"

class CbfsVolume;

// The names of the volume's handlers: they name the handlers' counters and
// gauges and appear in the log lines of failure translation.
inline constexpr std::array<std::string_view, 27> kRequestStems = {
    "vyrCanFileBeDeleted",   "vyrCleanupFile",    "vyrCloseDirectoryEnumeration",
    "vyrCloseFile",          "vyrCreateFile",     "vyrDeleteFile",
    "vyrEnumerateDirectory", "vyrFlushFile",      "vyrGetFileInfo",
    "vyrGetVolumeId",        "vyrGetVolumeLabel", "vyrGetVolumeSize",
    "vyrIsDirectoryEmpty",   "vyrLockFile",       "vyrMount",
    "vyrOpenFile",           "vyrReadFile",       "vyrRenameOrMoveFile",
    "vyrSetAllocationSize",  "vyrSetEndOfFile",   "vyrSetFileAttributes",
    "vyrSetValidDataLength", "vyrSetVolumeLabel", "vyrStorageEjected",
    "vyrUnlockFile",         "vyrUnmount",        "vyrWriteFile",
};

// The statistics of one handler: "requests.total." + stem and
// "requests.pending." + stem.
struct RequestCounters {
  Counter* total = nullptr;
  Gauge* pending = nullptr;
};

// The request statistics of one volume: "requests.total", "requests.pending"
// and one `RequestCounters` per stem. The 27 stems are resolved when the
// volume is made, so a handler's entry is never made on a request's path; an
// unknown stem gets its entry on first use. Entries stay until the volume is
// destroyed and never move.
class RequestStatistics {
 public:
  // Tests pass registries of their own.
  explicit RequestStatistics(StatsRegistry& stats = StatsRegistry::instance(),
                             GaugeRegistry& gauges = GaugeRegistry::instance());
  RequestStatistics(const RequestStatistics&) = delete;
  RequestStatistics& operator=(const RequestStatistics&) = delete;

  RequestCounters& countersFor(std::string_view stem) EXCLUDES(mutex_);
  Counter& total() { return total_; }
  Gauge& pending() { return pending_; }

 private:
  StatsRegistry& stats_;
  GaugeRegistry& gauges_;
  Counter& total_;
  Gauge& pending_;
  Mutex mutex_;
  std::map<std::string, RequestCounters, std::less<>> counters_ GUARDED_BY(mutex_);
};

// Called inside a catch block: rethrows the pending exception and throws the
// `ECBFSConnectError` that stands for it, logging what failed:
// - `ECBFSConnectError`: DEBUG "CBFS Connect error in callback <stem>:
//   <code> (<system text>)", rethrown unchanged;
// - a control file's `UnknownCommandException` or
//   `CommandArgumentException`: the ERROR line below, status 6 ("Invalid
//   argument");
// - another `Exception`: ERROR "Exception in callback <stem>: <text>", its
//   status (22 for a message alone);
// - `VyrError`, `VyrDetailedError`: DEBUG "Error in callback <stem>: <status
//   text>", their status;
// - another `std::exception`: the ERROR line with its what(), status 22;
// - anything else: ERROR "Unknown exception in callback <stem>", status 22.
// The error thrown carries the status, the errno of the status as its code
// and `win32ErrorText` of the status's Win32 code as its text.
[[noreturn]] void translateCallbackException(std::string_view stem);

// One line of the callback trace under construction. A line made without a
// sink is inactive: it holds no text and every insertion does nothing, so an
// inactive trace costs the handlers nothing. Destroying an active line hands
// its text to the sink; a sink's failure is the trace's and is dropped.
// Belongs to one thread.
class OplogLine {
 public:
  using Sink = std::function<void(std::u16string_view text)>;

  OplogLine() = default;
  explicit OplogLine(Sink sink) : sink_(std::move(sink)) {}
  ~OplogLine();
  OplogLine(const OplogLine&) = delete;
  OplogLine& operator=(const OplogLine&) = delete;

  bool active() const { return static_cast<bool>(sink_); }
  // True also for an inactive line.
  bool empty() const { return text_.empty(); }
  const std::u16string& text() const { return text_; }

  // Wide text; a null pointer writes "(null)".
  OplogLine& operator<<(std::u16string_view text);
  OplogLine& operator<<(const char16_t* text);
  OplogLine& operator<<(char16_t character);
  // Narrow text is UTF-8; a null pointer writes "(null)".
  OplogLine& operator<<(std::string_view text);
  OplogLine& operator<<(const char* text);
  OplogLine& operator<<(const std::string& text) { return *this << std::string_view(text); }
  OplogLine& operator<<(const std::u16string& text) { return *this << std::u16string_view(text); }
  // Integers in decimal (bool as 0 or 1).
  template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, char16_t> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>) OplogLine&
  operator<<(T value) {
    if (active()) {
      if constexpr (std::is_signed_v<T>) {
        appendDecimal(static_cast<std::int64_t>(value));
      } else {
        appendDecimal(static_cast<std::uint64_t>(value));
      }
    }
    return *this;
  }

 private:
  void appendDecimal(std::int64_t value);
  void appendDecimal(std::uint64_t value);

  Sink sink_;
  std::u16string text_;
};

// Appends a trace line: the calling thread's originator and master-request
// count (words 1 and 2 of its `RequestContext`), each followed by a blank,
// then `text`; the trace puts its timestamp in front. Nothing for an empty
// text.
void writeTraceLine(Oplog<char16_t>& trace, std::u16string_view text);

// A handler's body as the frame calls it: a non-owning reference to any
// callable taking the line, valid for the call it is passed to.
class FrameBody {
 public:
  template <typename F>
  requires(std::invocable<F&, OplogLine&> && !std::same_as<std::remove_cvref_t<F>, FrameBody>)
      FrameBody(F&& body)  // NOLINT(google-explicit-constructor): lambdas pass as they are
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(body)))),
        call_([](void* object, OplogLine& line) {
          (*static_cast<std::remove_reference_t<F>*>(object))(line);
        }) {}

  void operator()(OplogLine& line) const { call_(object_, line); }

 private:
  void* object_;
  void (*call_)(void*, OplogLine&);
};

// The frame, given what it needs of the volume and the kit:
// 1. the stem's counters; 2. the request context reset, with `originator` as
// word 1 when the kit knows it; 3. "requests.total." + stem and
// "requests.total" counted; 4. "requests.pending" and then the stem's gauge
// raised; 5. a stopwatch; 6. a line when the trace is active; 7. the body,
// and "  <N us>" after a non-empty line; 8. on failure
// `translateCallbackException` and, after a non-empty line, " -> ERROR <code>
// (<text>)" (a Win32 code and its text: the status's, or for the kit's own
// error that of its errno, `win32ErrorForErrno`), "-> EXCEPTION: <text>" or
// "-> UNKNOWN EXCEPTION" with the time, then the error thrown on; 9. on every way out the line written, the time
// added to "histograms.requests", the stem's gauge and then
// "requests.pending" lowered.
void runInFrame(RequestStatistics& statistics, Oplog<char16_t>& trace,
                std::optional<std::uint32_t> originator, std::string_view stem, FrameBody body);

// The kit whose request the calling thread serves, for the per-request
// questions of the contexts (the request's own handle). Set by `runHandler`
// for the length of a handler.
class CurrentRequestScope {
 public:
  explicit CurrentRequestScope(CBFSConnect* kit);
  ~CurrentRequestScope();
  CurrentRequestScope(const CurrentRequestScope&) = delete;
  CurrentRequestScope& operator=(const CurrentRequestScope&) = delete;

 private:
  CBFSConnect* outer_;
};

// The kit's handle of the request the calling thread serves; null outside a
// handler and when the kit gave the request no handle.
CBHandleInfo* currentRequestHandle();

// The frame of a handler of `sender`'s volume. (`Volume` only defers the
// lookup of `CbfsVolume` to the handler files, which include its header.)
template <typename Volume = CbfsVolume>
void runHandler(CBFSConnect* sender, std::string_view stem, FrameBody body) {
  Volume& volume = Volume::of(sender);
  CurrentRequestScope scope(sender);
  runInFrame(volume.requestStatistics(), volume.callbackTrace(), sender->originatorProcessId(),
             stem, body);
}

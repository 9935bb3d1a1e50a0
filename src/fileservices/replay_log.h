// The replay log: one text line per file-service operation, naming the thread
// and the calling process, when the operation began, its arguments and how it
// ended. It is off until `start` names a file and can be switched on and off
// while the file system runs.
//
// The client core owns the one log of the process; the data service and the
// metadata service keep a pointer to it. Any thread may begin and end
// entries. `mutex_` (recursive) guards the stream, the status text and the
// listeners; it is held while an entry is made (so whether the entry writes is
// decided at once), while a line is written (lines never interleave) and for
// the whole of `start` and `stop`. The start listeners run under it on the
// starting thread and log lines themselves, hence the recursion. Lock order:
// this mutex before the data service's descriptor mutex, never after.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_stream.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "fileservices/replay_log_entry.h"

class ReplayLog {
 public:
  using StartListener = std::function<void()>;

  ReplayLog();
  ~ReplayLog();
  ReplayLog(const ReplayLog&) = delete;
  ReplayLog& operator=(const ReplayLog&) = delete;

  // Opens `fileName` for appending and starts logging, then runs the start
  // listeners. Throws Exception "logging already in progress" while logging
  // (the open file stays in use) and "could not open <name> for writing the
  // replay log" when the file cannot be opened (the log stays off).
  void start(const std::string& fileName) EXCLUDES(mutex_);
  // The same for a UTF-16 name, opened and shown as UTF-8.
  void start(std::u16string_view fileName) EXCLUDES(mutex_);
  // Closes the file. Throws Exception "logging not started" when off.
  void stop() EXCLUDES(mutex_);

  // "not logging", or "logging to <name>".
  std::string status() const EXCLUDES(mutex_);
  bool isLogging() const EXCLUDES(mutex_);

  // Runs `listener` each time logging starts, after the listeners added
  // before it.
  void addStartListener(StartListener listener) EXCLUDES(mutex_);

  // Writes `text` and a line feed and flushes, when logging; errors are
  // ignored: an operation is never affected by its log.
  void writeLine(const std::string& text) EXCLUDES(mutex_);

  // Begins the entry of `operation` with its arguments, given as name, value,
  // name, value... While the log is off the entry is inert and nothing is
  // formatted.
  template <typename... NamesAndValues>
  ReplayLogEntry log(std::string_view operation, const NamesAndValues&... namesAndValues)
      EXCLUDES(mutex_) {
    static_assert(sizeof...(NamesAndValues) % 2 == 0, "arguments come as name, value pairs");
    // The log is off nearly always: no lock for an inert entry. An entry
    // begun as logging starts may go either way, as with the lock.
    if (!logging_.load(std::memory_order_relaxed)) {
      return ReplayLogEntry();
    }
    RecursiveMutexLock lock(mutex_);
    if (stream_ == nullptr) {
      return ReplayLogEntry();
    }
    ReplayLogEntry entry = beginEntry(operation);
    std::string arguments;
    appendArguments(arguments, namesAndValues...);
    entry.line() << arguments << ")";
    return entry;
  }

 private:
  // An entry with the header "thr=0x<tid> begts=<us> uid=<n> gid=<n> pid=<n>:
  // <operation>(" written.
  ReplayLogEntry beginEntry(std::string_view operation) REQUIRES(mutex_);

  static void appendArguments(std::string&) {}
  template <typename T, typename... Rest>
  static void appendArguments(std::string& out, std::string_view name, const T& value,
                              const Rest&... rest) {
    if (!out.empty()) {
      out += ", ";
    }
    replay_log_detail::appendArgument(out, name, value);
    appendArguments(out, rest...);
  }

  mutable RecursiveMutex mutex_;
  // Present exactly while logging.
  std::unique_ptr<std::ostream> stream_ GUARDED_BY(mutex_);
  std::string status_ GUARDED_BY(mutex_);
  std::vector<StartListener> startListeners_ GUARDED_BY(mutex_);
  // Whether `stream_` is present, for the lock-free check of `log`.
  std::atomic<bool> logging_{false};
};

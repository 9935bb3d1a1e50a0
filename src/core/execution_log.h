// The process-wide timing log: timed records collect in memory and a writer
// thread appends them to a file, one tab-separated line each:
//
//   id \t name \t start \t end \t detail \n
//
// where start and end are microseconds since the log was opened, written
// modulo 2^32. Records that started before the current opening are skipped.
//
// One instance per process (`instance`); tests build their own with a small
// capacity and their own clock. Producers call `append` from any thread;
// `open` and `close` may also come from several threads at once and are
// serialised by `lifecycleMutex_`, which is taken before `mutex_`. `mutex_`
// guards the running flag and the shared record buffer and is held by the
// writer only to wait and to swap buffers, never while it writes. The file,
// the start time and the writer's own buffer are set while no writer runs and
// are then used by the writer alone until `close` has joined it.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"

class ExecutionLog {
 public:
  struct Record {
    std::uint32_t id;
    const char* name;  // a constant text that outlives the log; not copied
    std::string detail;
    std::int64_t startNs;  // time points of `now` (steadyClockNowNs by default)
    std::int64_t endNs;
  };

  static constexpr std::uint64_t kDefaultCapacity = 1000000;

  // The process-wide log, closed until opened; closed again at process exit.
  static ExecutionLog& instance();

  explicit ExecutionLog(std::uint64_t capacity = kDefaultCapacity,
                        std::function<std::int64_t()> now = nullptr);
  ~ExecutionLog();

  ExecutionLog(const ExecutionLog&) = delete;
  ExecutionLog& operator=(const ExecutionLog&) = delete;

  // Closes a running log, then starts logging into `path`, created or
  // truncated. Throws Exception "can't open " + path + " for the execution
  // log" (UTF-8 form) or "can't open the execution log file" (UTF-16 form)
  // when the file cannot be opened; the log is closed then.
  void open(const std::string& path);
  void open(const std::u16string& path);
  // The command line's form: the UTF-16 form's failure text, but the path's
  // bytes as given. A Linux file name is any bytes; a round trip through
  // UTF-16 would turn invalid UTF-8 into another name.
  void openFromCommandLine(const std::string& path);

  // Stops logging: the writer writes what it has taken and ends; records it
  // has not taken are dropped. Does nothing when the log is closed.
  void close();

  // Queues a record while the log is running; dropped otherwise, and also when
  // `capacity` records are already waiting.
  void append(std::uint32_t id, const char* name, std::string detail, std::int64_t startNs,
              std::int64_t endNs);

  bool running() const;
  // "log recording in progress" while running, else "log recording stopped".
  std::string status() const;

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  void openFile(const std::string& path, const std::string& error);
  void closeLocked();
  void writerLoop();
  void writeLine(const Record& record);

  const std::uint64_t capacity_;
  const std::function<std::int64_t()> now_;

  Mutex lifecycleMutex_;  // serialises open and close

  mutable Mutex mutex_;
  std::condition_variable wakeWriter_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::vector<Record> records_ GUARDED_BY(mutex_);

  std::unique_ptr<std::FILE, FileCloser> file_;
  std::int64_t startNs_ = 0;
  std::vector<Record> writerRecords_;
  std::thread writer_;
};

#include "core/execution_log.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <utility>

#include "core/clock.h"
#include "core/exception.h"
#include "core/log_sink.h"
#include "core/text_conversion.h"

namespace {

// The writer runs at least this often, and at once while half the capacity
// waits.
constexpr std::chrono::milliseconds kWriterInterval{200};

// Microseconds from `fromNs` to `toNs`, modulo 2^32 as the file format has it.
std::uint32_t offsetUs(std::int64_t fromNs, std::int64_t toNs) {
  return static_cast<std::uint32_t>((toNs - fromNs) / 1000);
}

}  // namespace

ExecutionLog& ExecutionLog::instance() {
  static ExecutionLog log;
  return log;
}

ExecutionLog::ExecutionLog(std::uint64_t capacity, std::function<std::int64_t()> now)
    : capacity_(capacity), now_(now ? std::move(now) : steadyClockNowNs) {}

ExecutionLog::~ExecutionLog() { close(); }

void ExecutionLog::open(const std::string& path) {
  openFile(path, "can't open " + path + " for the execution log");
}

void ExecutionLog::open(const std::u16string& path) {
  openFile(toNarrow(path), "can't open the execution log file");
}

void ExecutionLog::openFromCommandLine(const std::string& path) {
  openFile(path, "can't open the execution log file");
}

void ExecutionLog::openFile(const std::string& path, const std::string& error) {
  MutexLock lifecycle(lifecycleMutex_);
  closeLocked();

  // Created owner-only like every other log of the program.
  const int descriptor = openLogFileDescriptor(path, std::ios::out | std::ios::trunc);
  std::unique_ptr<std::FILE, FileCloser> file(descriptor < 0 ? nullptr
                                                             : ::fdopen(descriptor, "wb"));
  if (!file) {
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    throw Exception(error);
  }
  // Both buffers are reserved in full, so appending never reallocates and the
  // writer's swap only exchanges pointers.
  std::vector<Record> records;
  records.reserve(capacity_);
  writerRecords_.reserve(capacity_);
  file_ = std::move(file);
  {
    MutexLock lock(mutex_);
    records_ = std::move(records);
    startNs_ = now_();
    running_ = true;
  }
  try {
    writer_ = std::thread(&ExecutionLog::writerLoop, this);
  } catch (...) {
    {
      MutexLock lock(mutex_);
      running_ = false;
      records_ = {};
    }
    writerRecords_ = {};
    file_.reset();
    throw;
  }
}

void ExecutionLog::close() {
  MutexLock lifecycle(lifecycleMutex_);
  closeLocked();
}

void ExecutionLog::closeLocked() {
  {
    MutexLock lock(mutex_);
    if (!running_) {
      return;
    }
    running_ = false;
  }
  wakeWriter_.notify_all();
  writer_.join();
  file_.reset();
  // A closed log holds no memory.
  writerRecords_ = {};
  std::vector<Record> dropped;
  MutexLock lock(mutex_);
  dropped.swap(records_);
}

void ExecutionLog::append(std::uint32_t id, const char* name, std::string detail,
                          std::int64_t startNs, std::int64_t endNs) {
  MutexLock lock(mutex_);
  if (!running_ || records_.size() >= capacity_) {
    return;
  }
  records_.push_back(Record{id, name, std::move(detail), startNs, endNs});
  if (records_.size() == capacity_ / 2) {
    lock.unlock();
    wakeWriter_.notify_one();
  }
}

bool ExecutionLog::running() const {
  MutexLock lock(mutex_);
  return running_;
}

std::string ExecutionLog::status() const {
  return running() ? "log recording in progress" : "log recording stopped";
}

void ExecutionLog::writerLoop() {
  MutexLock lock(mutex_);
  while (running_) {
    // An empty buffer waits at any capacity, so a tiny one cannot spin.
    if (records_.empty() || records_.size() < capacity_ / 2) {
      wakeWriter_.wait_for(lock.native(), kWriterInterval);
    }
    records_.swap(writerRecords_);
    lock.unlock();

    for (const Record& record : writerRecords_) {
      // A record that started before this opening belongs to an earlier one.
      if (record.startNs >= startNs_) {
        writeLine(record);
      }
    }
    writerRecords_.clear();
    std::fflush(file_.get());

    lock.lock();
  }
}

void ExecutionLog::writeLine(const Record& record) {
  std::fprintf(file_.get(), "%" PRIu32 "\t%s\t%" PRIu32 "\t%" PRIu32 "\t%s\n", record.id,
               record.name, offsetUs(startNs_, record.startNs), offsetUs(startNs_, record.endNs),
               record.detail.c_str());
}

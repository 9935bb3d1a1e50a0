// In-memory doubles of the data path for the data service's tests: a reader
// that records its calls, and a write cache, QoS, chunk prefetch, reader
// factory and chunk I/O that record what the data service asks of them and
// answer as the test sets them up.
//
// `DataPathDoubles` owns the shared state of all of them; `factory()` gives
// the data service a `DataPath` whose parts point at that state, so the test
// keeps looking at it while the service runs and after it has gone. Every
// field is guarded by the doubles' mutex: the service's threads and the test's
// thread use them at once.

#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controlfiles/special_file.h"
#include "core/exception.h"
#include "core/mutex.h"
#include "datacache/file_reader.h"
#include "fileservices/data_path.h"

namespace vyr_test {

// A reader that returns nothing and counts what it is asked.
class RecordingFileReader : public FileReader {
 public:
  RecordingFileReader(std::string path, std::uint32_t inode, std::uint8_t mode,
                      bool inObjectStorage = false)
      : FileReader(std::move(path), inode, mode, nullptr), inObjectStorage(inObjectStorage) {}

  // The arguments of one read, kept so that a test can check how the service splits its requests
  // and which read-ahead it chooses.
  struct ReadCall {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t readAhead;
  };
  // What a read does; by default it reads nothing and reports the end.
  using ReadScript = std::function<FileReadResult(std::uint64_t offset, std::uint64_t size)>;

  // Records the call under the mutex, then runs a copy of the script after letting go of it. A
  // script may therefore block, or look at reads(), without holding up other threads that use this
  // reader. The destination buffer is ignored: whatever count a script reports, no bytes are
  // written here.
  FileReadResult read(std::uint64_t offset, std::uint64_t size, std::uint64_t readAhead,
                      std::uint8_t*, const Timeout&) override {
    ReadScript script;
    {
      MutexLock lock(mutex_);
      reads_.push_back({offset, size, readAhead});
      script = script_;
    }
    return script ? script(offset, size) : FileReadResult{0, true};
  }
  // Counts `bytes` as read just now: the reader's throughput becomes twice
  // that many bytes per second.
  void recordRead(std::uint64_t bytes) { recordThroughput(steadyClockNowNs(), bytes); }
  void setReadScript(ReadScript script) {
    MutexLock lock(mutex_);
    script_ = std::move(script);
  }
  // Returns a copy, so the caller can walk through it while the service's threads go on adding
  // calls.
  std::vector<ReadCall> reads() {
    MutexLock lock(mutex_);
    return reads_;
  }
  void cancelPrefetch() override { ++cancelPrefetchCalls; }
  void prefetch(std::uint64_t offset, std::uint64_t size) override {
    MutexLock lock(mutex_);
    prefetches_.emplace_back(offset, size);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> prefetches() {
    MutexLock lock(mutex_);
    return prefetches_;
  }
  void connectAhead(std::uint64_t connectTimeoutUs) override {
    // The timeout is stored before the counter goes up, so a test that has seen the count rise
    // does not read a timeout older than that call.
    lastConnectTimeoutUs = connectTimeoutUs;
    ++connectAheadCalls;
  }
  void invalidate() override { ++invalidateCalls; }
  void invalidateRange(std::uint64_t offset, std::uint64_t size) override {
    ++invalidateRangeCalls;
    lastRange = {offset, size};
  }
  void maintain() override { ++maintainCalls; }
  // Runs at the start of every status request (a reader that takes its time).
  void setStatusScript(std::function<void()> script) {
    MutexLock lock(mutex_);
    statusScript_ = std::move(script);
  }
  // Like read(), runs its script outside the mutex, so a script that waits delays only its own
  // caller. The status is filled in after the script has returned.
  FileReaderStatus getStatus() override {
    std::function<void()> script;
    {
      MutexLock lock(mutex_);
      script = statusScript_;
    }
    if (script) script();
    FileReaderStatus status;
    status.kind = inObjectStorage ? 1 : 0;
    // A fixed, recognisable length: a test that finds 4242 in a record knows that the status came
    // from this reader and not from the file's metadata.
    status.fileLength = 4242;
    return status;
  }

  const bool inObjectStorage;
  // The counters are atomic rather than guarded by mutex_, so tests can compare them directly
  // while the service's threads are still calling in.
  std::atomic<int> cancelPrefetchCalls{0};
  std::atomic<int> invalidateCalls{0};
  std::atomic<int> invalidateRangeCalls{0};
  std::atomic<int> maintainCalls{0};
  std::atomic<int> connectAheadCalls{0};
  std::atomic<std::uint64_t> lastConnectTimeoutUs{0};
  std::pair<std::uint64_t, std::uint64_t> lastRange;

 private:
  Mutex mutex_;
  std::vector<ReadCall> reads_ GUARDED_BY(mutex_);
  ReadScript script_ GUARDED_BY(mutex_);
  std::function<void()> statusScript_ GUARDED_BY(mutex_);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> prefetches_ GUARDED_BY(mutex_);
};

// One instance is shared by reference among the parts of a data path, so a single mutex orders
// what they record. The parts write here even from their destructors, so this state has to outlive
// them.
struct DataPathState {
  Mutex mutex;
  // Write cache.
  std::set<std::uint32_t> busyInodes GUARDED_BY(mutex);
  // One string for each recorded call, in the form "name(arguments)" and in call order, so that a
  // test can compare whole sequences. isInodeBusy and getFileLengthLowerBounds leave no entry.
  std::vector<std::string> writeCacheCalls GUARDED_BY(mutex);
  // Goes up in createWriteHandle and down in releaseWriteHandle. A handle that a test builds
  // itself was never counted up, so giving back two of those leaves -2.
  int liveHandles GUARDED_BY(mutex) = 0;
  // Makes flush throw, but only in the mode kFlushSynchronous; flushes in other modes still
  // succeed.
  bool failSynchronousFlush GUARDED_BY(mutex) = false;
  bool failReleaseHandle GUARDED_BY(mutex) = false;
  // The answer of readFromRecentWrites. No bytes are copied even when it is true, so the caller's
  // buffer keeps what it had.
  bool serveFromRecentWrites GUARDED_BY(mutex) = false;
  // What getFileLengthLowerBounds answers: (inode, length) pairs.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> lengthLowerBounds GUARDED_BY(mutex){
      {7, 100}};
  // Answers of the next calls, one each, before `lengthLowerBounds` answers
  // again: data that comes into the write cache between two of them.
  std::deque<std::vector<std::pair<std::uint32_t, std::uint64_t>>> nextLengthLowerBounds
      GUARDED_BY(mutex);
  // Runs after flushIfReadOverlaps is recorded, outside the mutex: it may
  // wait, throw, or act as a write that comes meanwhile.
  std::function<void(std::uint32_t inode)> readFlushHook GUARDED_BY(mutex);
  // How long flushForTruncate takes.
  std::chrono::milliseconds truncateFlushTime GUARDED_BY(mutex){0};
  // QoS.
  int removeIdleLimitersCalls GUARDED_BY(mutex) = 0;
  int qosFilesMade GUARDED_BY(mutex) = 0;
  std::vector<std::string> qosCalls GUARDED_BY(mutex);
  bool failQos GUARDED_BY(mutex) = false;
  // Chunk prefetch: readers prepared ahead, by inode.
  std::map<std::uint32_t, std::shared_ptr<FileReader>> prepared GUARDED_BY(mutex);
  // Inode and longest wait of each request for a prepared reader, including requests that found
  // none.
  std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> takeReaderCalls
      GUARDED_BY(mutex);
  std::vector<std::string> markedOpened GUARDED_BY(mutex);
  std::vector<std::string> enqueuedPaths GUARDED_BY(mutex);
  std::vector<std::string> prefetchStarts GUARDED_BY(mutex);
  std::vector<std::uint32_t> droppedPrepared GUARDED_BY(mutex);
  // Readers.
  struct MadeReader {
    std::string path;
    std::uint32_t inode;
    std::uint8_t mode;
    bool inObjectStorage;
    std::shared_ptr<RecordingFileReader> reader;
  };
  // In order of creation, which gives the index that DataPathDoubles::reader() takes. The entries
  // share ownership, so a test can still inspect a reader after the service has dropped it.
  std::vector<MadeReader> madeReaders GUARDED_BY(mutex);
  bool failMakeReader GUARDED_BY(mutex) = false;
  // Chunk I/O.
  int cleanupConnectionsCalls GUARDED_BY(mutex) = 0;
  // What the truncations' chunk writers were asked.
  std::vector<std::string> chunkWriterCalls GUARDED_BY(mutex);
  // Services destroyed, in order.
  std::vector<std::string> destroyed GUARDED_BY(mutex);
};

// Carries the inode so that later calls can name the file they are about. The write cache double
// casts any handle to this type without a check, so a test that makes its own handles must use
// this class.
class RecordingHandle : public WriteStateHandle {
 public:
  explicit RecordingHandle(std::uint32_t inode) : inode(inode) {}
  const std::uint32_t inode;
};

class RecordingWriteCache : public DataPathWriteCache {
 public:
  explicit RecordingWriteCache(DataPathState& state) : state_(state) {}
  ~RecordingWriteCache() override { note("write cache"); }

  std::unique_ptr<WriteStateHandle> createWriteHandle(std::uint32_t inode,
                                                      const std::string& path) override {
    MutexLock lock(state_.mutex);
    state_.writeCacheCalls.push_back("createWriteHandle(" + std::to_string(inode) + ", " + path +
                                     ")");
    ++state_.liveHandles;
    return std::make_unique<RecordingHandle>(inode);
  }
  // Takes ownership, so the handle is destroyed on return and also when this throws. The call is
  // recorded and the count lowered before the scripted failure, so a release that fails still
  // counts as one.
  void releaseWriteHandle(std::unique_ptr<WriteStateHandle> handle) override {
    MutexLock lock(state_.mutex);
    auto& recording = static_cast<RecordingHandle&>(*handle);
    state_.writeCacheCalls.push_back("releaseWriteHandle(" + std::to_string(recording.inode) + ")");
    --state_.liveHandles;
    if (state_.failReleaseHandle) {
      throw Exception("can't release handles during shutdown");
    }
  }
  // Discards the bytes and claims that all of them were accepted, so a caller never sees a partial
  // write from this double.
  std::uint64_t write(WriteStateHandle& handle, std::uint64_t offset, std::uint64_t size,
                      const char*, const Timeout&) override {
    MutexLock lock(state_.mutex);
    state_.writeCacheCalls.push_back(
        "write(" + std::to_string(static_cast<RecordingHandle&>(handle).inode) + ", " +
        std::to_string(offset) + ", " + std::to_string(size) + ")");
    return size;
  }
  bool flush(std::uint32_t inode, std::uint8_t mode) override {
    MutexLock lock(state_.mutex);
    state_.writeCacheCalls.push_back("flush(" + std::to_string(inode) + ", " +
                                     std::to_string(mode) + ")");
    // Comes after the call has been recorded, so a failed flush is visible in the list too.
    if (mode == kFlushSynchronous && state_.failSynchronousFlush) {
      throw Exception("file couldn't be flushed within 30s");
    }
    return false;
  }
  bool flushForWriter(std::uint32_t inode, std::uint8_t mode) override {
    // Goes through flush, which takes the lock, makes the entry and applies the scripted failure.
    // In the recorded list the two are therefore the same: both read "flush(inode, mode)".
    return flush(inode, mode);
  }
  bool writeBackAll(const Timeout&) override {
    MutexLock lock(state_.mutex);
    state_.writeCacheCalls.push_back("writeBackAll()");
    return true;
  }
  void flushIfReadOverlaps(std::uint32_t inode, std::uint64_t offset,
                           std::uint64_t length) override {
    std::function<void(std::uint32_t)> hook;
    {
      MutexLock lock(state_.mutex);
      state_.writeCacheCalls.push_back("flushIfReadOverlaps(" + std::to_string(inode) + ", " +
                                       std::to_string(offset) + ", " + std::to_string(length) +
                                       ")");
      // Copied so that the hook can run once the mutex is free. While a hook waits, the other
      // doubles go on recording, and it may itself call into them.
      hook = state_.readFlushHook;
    }
    if (hook) hook(inode);
  }
  void flushForTruncate(std::uint32_t inode, std::uint64_t length) override {
    std::chrono::milliseconds time;
    {
      MutexLock lock(state_.mutex);
      state_.writeCacheCalls.push_back("flushForTruncate(" + std::to_string(inode) + ", " +
                                       std::to_string(length) + ")");
      // Read under the lock but slept outside it, so that a slow truncation does not stall the
      // other threads that use this state.
      time = state_.truncateFlushTime;
    }
    std::this_thread::sleep_for(time);  // a write-back that takes this long
  }
  bool readFromRecentWrites(std::uint32_t inode, std::uint64_t offset, std::uint64_t size,
                            char*) override {
    MutexLock lock(state_.mutex);
    state_.writeCacheCalls.push_back("readFromRecentWrites(" + std::to_string(inode) + ", " +
                                     std::to_string(offset) + ", " + std::to_string(size) + ")");
    return state_.serveFromRecentWrites;
  }
  bool isInodeBusy(std::uint32_t inode) override {
    MutexLock lock(state_.mutex);
    return state_.busyInodes.count(inode) != 0;
  }
  void disableMtimeUpdatesOnWriteback(std::uint32_t inode) override {
    MutexLock lock(state_.mutex);
    state_.writeCacheCalls.push_back("disableMtimeUpdatesOnWriteback(" + std::to_string(inode) +
                                     ")");
  }
  // Queued answers are used up first, one for each call, and then the standing answer repeats.
  // With {{7, 200}} queued and the default left in place, the first call returns (7, 200) and
  // later ones return (7, 100). An empty vector in the queue is an answer as well, and means that
  // no bounds are known for that call.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> getFileLengthLowerBounds() override {
    MutexLock lock(state_.mutex);
    if (!state_.nextLengthLowerBounds.empty()) {
      // Has to be moved out before pop_front, which destroys the element.
      std::vector<std::pair<std::uint32_t, std::uint64_t>> next =
          std::move(state_.nextLengthLowerBounds.front());
      state_.nextLengthLowerBounds.pop_front();
      return next;
    }
    return state_.lengthLowerBounds;
  }

 private:
  // Called from the destructor to log the order of tear-down, not for ordinary calls.
  void note(const std::string& what) {
    MutexLock lock(state_.mutex);
    state_.destroyed.push_back(what);
  }
  DataPathState& state_;
};

class RecordingQos : public DataPathQos {
 public:
  explicit RecordingQos(DataPathState& state) : state_(state) {}
  ~RecordingQos() override {
    MutexLock lock(state_.mutex);
    state_.destroyed.push_back("qos");
  }
  // Never makes the caller wait. The request is recorded as "group/uid/size", so group "g", uid 5
  // and 100 bytes give "g/5/100", and it is recorded before the scripted failure is thrown.
  void acquire(const std::string& group, std::uint32_t uid, std::uint64_t size,
               const Timeout&) override {
    MutexLock lock(state_.mutex);
    state_.qosCalls.push_back(group + "/" + std::to_string(uid) + "/" + std::to_string(size));
    if (state_.failQos) {
      throw Exception("group limit shrank");
    }
  }
  void removeIdleLimiters() override {
    MutexLock lock(state_.mutex);
    ++state_.removeIdleLimitersCalls;
  }
  // Only the count shows that a file was asked for; the caller gets a null pointer.
  std::unique_ptr<SpecialFile> createSpecialFile() override {
    MutexLock lock(state_.mutex);
    ++state_.qosFilesMade;
    return nullptr;
  }

 private:
  DataPathState& state_;
};

class RecordingChunkPrefetch : public DataPathChunkPrefetch {
 public:
  explicit RecordingChunkPrefetch(DataPathState& state) : state_(state) {}
  ~RecordingChunkPrefetch() override {
    MutexLock lock(state_.mutex);
    state_.destroyed.push_back("chunk prefetch");
  }
  // Hands out a prepared reader at most once: the entry leaves the map, so a second request for
  // the same inode gets null unless the test prepares another. It returns at once and only records
  // the wait, so a test can check the value that the service passed.
  std::shared_ptr<FileReader> takeReader(std::uint32_t inode, const std::string&,
                                         std::chrono::milliseconds wait) override {
    MutexLock lock(state_.mutex);
    state_.takeReaderCalls.emplace_back(inode, wait);
    auto found = state_.prepared.find(inode);
    if (found == state_.prepared.end()) {
      return nullptr;
    }
    // The pointer is moved out before the entry is erased, because erasing ends the life of
    // found->second.
    std::shared_ptr<FileReader> reader = std::move(found->second);
    state_.prepared.erase(found);
    return reader;
  }
  void markOpened(const std::string& path) override {
    MutexLock lock(state_.mutex);
    state_.markedOpened.push_back(path);
  }
  void enqueuePath(const std::string& path) override {
    MutexLock lock(state_.mutex);
    state_.enqueuedPaths.push_back(path);
  }
  void startPrefetch(const std::string& path) override {
    MutexLock lock(state_.mutex);
    state_.prefetchStarts.push_back(path);
  }
  // Records the inode even if nothing was prepared for it; erasing an absent key does nothing.
  void dropPrepared(std::uint32_t inode) override {
    MutexLock lock(state_.mutex);
    state_.droppedPrepared.push_back(inode);
    state_.prepared.erase(inode);
  }

 private:
  DataPathState& state_;
};

class RecordingReaders : public DataPathReaders {
 public:
  explicit RecordingReaders(DataPathState& state) : state_(state) {}
  ~RecordingReaders() override {
    MutexLock lock(state_.mutex);
    state_.destroyed.push_back("readers");
  }
  std::shared_ptr<FileReader> makeReader(const std::string& path, std::uint32_t inode,
                                         std::uint8_t mode, bool inObjectStorage) override {
    MutexLock lock(state_.mutex);
    // Throws before anything is recorded, so a failed attempt takes no index in madeReaders.
    if (state_.failMakeReader) {
      throw Exception("could not retrieve AWS access credentials");
    }
    // A new reader for each call, even for the same inode, so two opens of one file can be told
    // apart by their index.
    auto reader = std::make_shared<RecordingFileReader>(path, inode, mode, inObjectStorage);
    state_.madeReaders.push_back({path, inode, mode, inObjectStorage, reader});
    return reader;
  }

 private:
  DataPathState& state_;
};

// Notes the steps that a truncation takes with its chunk writer, in order, without keeping any
// data or doing any I/O.
class RecordingChunkWriter : public DataPathChunkWriter {
 public:
  explicit RecordingChunkWriter(DataPathState& state) : state_(state) {}
  void init() override { note("init"); }
  void addData(std::uint32_t offsetInChunk, std::uint32_t length,
               const std::uint8_t* bytes) override {
    // Keeps only whether the bytes are all zero, which is enough to tell zero filling from real
    // data: three zero bytes at offset 10 are noted as "addData(10, 3, zeros)". A length of 0
    // counts as zeros, since all_of is true for an empty range.
    bool zeros = std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
    note("addData(" + std::to_string(offsetInChunk) + ", " + std::to_string(length) +
         (zeros ? ", zeros)" : ", data)"));
  }
  void markFinishing() override { note("markFinishing"); }
  // Says busy on the first poll and idle from the second on, so a caller that waits for the writer
  // has to go round its loop once. Polls are not recorded.
  bool isIdle() override { return ++polls_ > 1; }
  void processOperations(std::int64_t, const Timeout&) override { note("processOperations"); }
  void closeSet() override { note("closeSet"); }
  void clearLocked() override { note("clearLocked"); }

 private:
  void note(const std::string& call) {
    MutexLock lock(state_.mutex);
    state_.chunkWriterCalls.push_back(call);
  }
  DataPathState& state_;
  int polls_ = 0;
};

class RecordingChunkIo : public DataPathChunkIo {
 public:
  explicit RecordingChunkIo(DataPathState& state) : state_(state) {}
  ~RecordingChunkIo() override {
    MutexLock lock(state_.mutex);
    state_.destroyed.push_back("chunk io");
  }
  // Writers share one list, so the "make(...)" entry marks where the calls to a new writer begin.
  // For inode 7, chunk 0, lock 3 and no mtime update it reads "make(7, 0, 3, true)".
  std::unique_ptr<DataPathChunkWriter> makeChunkWriter(std::uint32_t inode,
                                                       std::uint32_t chunkIndex,
                                                       std::uint32_t lockId,
                                                       bool noMtimeUpdate) override {
    MutexLock lock(state_.mutex);
    state_.chunkWriterCalls.push_back("make(" + std::to_string(inode) + ", " +
                                      std::to_string(chunkIndex) + ", " + std::to_string(lockId) +
                                      ", " + (noMtimeUpdate ? "true" : "false") + ")");
    return std::make_unique<RecordingChunkWriter>(state_);
  }
  // The data service fixture counts maintenance passes by this number, so it has to go up on every
  // call.
  void cleanupConnections() override {
    MutexLock lock(state_.mutex);
    ++state_.cleanupConnectionsCalls;
  }

 private:
  DataPathState& state_;
};

class DataPathDoubles {
 public:
  // The returned function keeps a pointer to this object, so the doubles must outlive both the
  // function and the data paths it makes. It may be called more than once; those data paths then
  // record into the same state.
  DataPathFactory factory() {
    return [this](MasterClient&) {
      auto dataPath = std::make_unique<DataPath>();
      // The tear-down test expects the parts to be destroyed in the reverse of the order used
      // here, with the chunk prefetch first and the chunk I/O last.
      dataPath->chunkIo = std::make_unique<RecordingChunkIo>(state);
      dataPath->readers = std::make_unique<RecordingReaders>(state);
      dataPath->writeCache = std::make_unique<RecordingWriteCache>(state);
      dataPath->qos = std::make_unique<RecordingQos>(state);
      dataPath->chunkPrefetch = std::make_unique<RecordingChunkPrefetch>(state);
      return dataPath;
    };
  }

  // Changes what isInodeBusy answers from the next call on. Setting the same value twice is
  // harmless, because the inodes are kept in a set.
  void setBusy(std::uint32_t inode, bool busy) {
    MutexLock lock(state.mutex);
    if (busy) {
      state.busyInodes.insert(inode);
    } else {
      state.busyInodes.erase(inode);
    }
  }
  std::vector<std::string> writeCacheCalls() {
    MutexLock lock(state.mutex);
    return state.writeCacheCalls;
  }
  std::shared_ptr<RecordingFileReader> reader(std::size_t index) {
    MutexLock lock(state.mutex);
    // at() throws for an index that has not been made yet, so a wrong expectation fails the test
    // instead of reading past the end.
    return state.madeReaders.at(index).reader;
  }
  std::size_t readersMade() {
    MutexLock lock(state.mutex);
    return state.madeReaders.size();
  }

  // Open to tests, which set the answers and read the records directly; they must hold state.mutex
  // while they do, as the service's threads may be running.
  DataPathState state;
};

}  // namespace vyr_test

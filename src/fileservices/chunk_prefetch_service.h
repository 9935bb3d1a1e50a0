// Prepares the files that follow a file in a numbered sequence before the
// application opens them. When a file is read for the first time, the worker
// predicts the names after it (from prefetch-patterns), looks each up at the
// master and builds its reader, which connects ahead; an open of one of them
// then takes that reader instead of building one, and once the current file
// has been read to its end the next file's read-ahead starts. Everything the
// service learns lives for one second: successive files of a sequence do not
// repeat each other's work, and a reader nobody opened is dropped.
//
// The readers come from the data path's reader factory (a chunkserver-held
// or an object-storage reader, as the file's attributes say). Buffered
// writes of a file are flushed through the write cache before its reader
// fetches anything (connecting ahead reads the first stripes) and before its
// read-ahead starts; these flushes leave a loss of the file's data to the
// file's own writer, and a flush that fails only leaves the file unprepared.
// A write or truncation of a file by this client drops the reader prepared
// for it: that reader belongs to no descriptor, so the invalidations of the
// file's readers would not reach it; a reader whose file was written while
// it was being prepared is not handed out.
//
// Ownership: the data service's `DataPath` owns it; the master client, the
// reader factory and the write cache outlive it.
//
// Threads: the worker "ChunkPrefetchService worker" handles the pending
// paths; the volume's workers call the entry points through the data service.
// `mutex_` guards the queue, the three maps and the entries. The worker holds
// it for a whole pass except while it asks the master, flushes, and builds
// and connects a reader; `startPrefetch` lets it go while it flushes (which
// may take up to request-timeout) and holds it while it starts a read-ahead.
// Lock order: `mutex_` before the write cache's locks and a reader's lock.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/gauge_registry.h"
#include "core/mutex.h"
#include "core/periodic_thread.h"
#include "core/stats_registry.h"
#include "core/thread_annotations.h"
#include "datacache/path_sequence_predictor.h"
#include "datacache/transient_map.h"
#include "fileservices/data_path.h"

class MasterClient;
struct Configuration;

struct ChunkPrefetchSettings {
  std::string patterns = "//";                 // prefetch-patterns
  std::uint32_t files = 7;                     // prefetch-files
  bool eagerly = false;                        // prefetch-eagerly
  std::uint64_t maxRequestSize = 100 << 20;    // prefetch-max-request-size
  std::uint64_t connectTimeoutUs = 1'000'000;  // cs-connect-timeout
  std::uint32_t readWindowMax = 16;            // read-window (its maximum)
  std::chrono::nanoseconds workerPeriod = std::chrono::seconds(1);
  // Tests that drive `workerLoop` themselves leave the worker unstarted.
  bool startWorker = true;
  // How long predictions, sequence modes and prepared readers live.
  std::int64_t lifeUs = 1'000'000;
  // Monotonic nanoseconds for the lives above; steadyClockNowNs when empty.
  std::function<std::int64_t()> clock;

  static ChunkPrefetchSettings fromConfiguration(const Configuration& configuration);
};

class ChunkPrefetchService : public DataPathChunkPrefetch {
 public:
  using Settings = ChunkPrefetchSettings;

  // What an entry of a predicted (or just opened) path is doing.
  enum class EntryState : std::uint32_t {
    kPreparing = 0,
    kReady = 1,
    kFailed = 2,
    kOpened = 3,
    kTaken = 4,
  };

  // Throws the predictor's `Exception` for an invalid pattern list.
  ChunkPrefetchService(MasterClient& masterClient, DataPathReaders& readers,
                       DataPathWriteCache& writeCache, Settings settings);
  ~ChunkPrefetchService() override;

  std::shared_ptr<FileReader> takeReader(std::uint32_t inode, const std::string& path,
                                         std::chrono::milliseconds wait) override EXCLUDES(mutex_);
  void markOpened(const std::string& path) override EXCLUDES(mutex_);
  void enqueuePath(const std::string& path) override EXCLUDES(mutex_);
  void startPrefetch(const std::string& path) override EXCLUDES(mutex_);
  void dropPrepared(std::uint32_t inode) override EXCLUDES(mutex_);

  // One worker pass (the worker runs it; public for tests).
  void workerLoop() EXCLUDES(mutex_);

 private:
  // A prepared reader that is destroyed without having been taken was
  // prepared for nothing and counts as dropped.
  struct PrefetchEntry {
    explicit PrefetchEntry(EntryState state) : state(state) {}
    PrefetchEntry(PrefetchEntry&&) noexcept = default;
    PrefetchEntry& operator=(PrefetchEntry&&) noexcept = default;
    ~PrefetchEntry();

    EntryState state;
    std::uint32_t inode = 0;
    std::shared_ptr<FileReader> reader;
  };

  struct PendingPath {
    std::string path;
    GaugeGuard pending;
  };

  void handlePath(const std::string& path, MutexLock& lock) REQUIRES(mutex_);
  bool prepareReader(const std::string& path, MutexLock& lock) REQUIRES(mutex_);
  // The successful analyses of `path` in the modes lower-case hex, upper-case
  // hex and decimal, in this order.
  std::vector<SequenceAnalysis> analyses(const std::string& path) const;

  MasterClient& masterClient_;
  DataPathReaders& readers_;
  DataPathWriteCache& writeCache_;
  const Settings settings_;
  const PathSequencePredictor predictor_;

  Counter& requestsTotal_;
  Counter& requestsFailed_;
  Counter& readersCreated_;
  Counter& readersPrefetched_;
  Counter& readersUsed_;
  Gauge& pendingGauge_;

  Mutex mutex_;
  std::condition_variable entrySignal_;
  std::deque<PendingPath> pending_ GUARDED_BY(mutex_);
  TransientMap<std::string, PrefetchEntry> prepared_ GUARDED_BY(mutex_);
  TransientMap<std::string, std::uint32_t> sequenceModes_ GUARDED_BY(mutex_);
  TransientMap<std::string, std::string> nextPaths_ GUARDED_BY(mutex_);
  // While a reader is being prepared: the inodes whose prepared readers a
  // write or truncation dropped meanwhile.
  bool preparing_ GUARDED_BY(mutex_) = false;
  std::set<std::uint32_t> changedWhilePreparing_ GUARDED_BY(mutex_);

  // Last member: started when everything above exists, stopped first.
  PeriodicThread worker_;
};

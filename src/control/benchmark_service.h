// Measures raw chunk I/O between this client and the chunkservers, past the
// file readers, the caches and the volume: a run reads every stripe of an
// existing file straight from the chunkservers ("read_stripes") or writes
// one whole chunk of a new file straight through a stripe writer
// ("write_chunk"), and reports its throughput as one text line to the
// result sink (the "/.-benchmark" file) and to the log.
//
// Runs are queued (at most 1000) and run one at a time on the service's own
// worker thread, next to everything else the client does: they share the
// master session, the chunkserver connection pool and the block-buffer
// pool. Only the data phase is timed: lookups, chunk locations, the node
// and the write lock, and for writes the blocks themselves, are made before
// the stopwatch starts. A write run holds a whole chunk in memory.
//
// Owned by the client core, built from its master client, which outlives
// it. Commands come from the volume's threads and only queue; `sinkMutex_`
// guards the result sink, the worker's own mutex the queue. The sink runs
// under `sinkMutex_`, so replacing the sink waits for a line being passed.

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/mutex.h"
#include "core/pipeline_worker.h"
#include "core/thread_annotations.h"

class MasterClient;

class BenchmarkService {
 public:
  struct BenchmarkResult {
    std::uint64_t bytes = 0;     // the amount measured
    std::int64_t elapsedNs = 0;  // monotonic nanoseconds of the data phase
  };

  struct BenchmarkRequest {
    std::string name;  // "read_stripes" or "write_chunk"
    std::string path;  // a volume path with "/" separators
    std::function<BenchmarkResult()> job;
  };

  using ResultSink = std::function<void(const std::string&)>;
  // Whether the mount answers for a volume path with a control file.
  using ControlFilePredicate = std::function<bool(const std::string&)>;

  static constexpr std::size_t kQueueCapacity = 1000;
  // Each stripe of a read run has this long.
  static constexpr std::int64_t kStripeReadTimeoutNs = 10'000'000'000;

  // `isControlFile` (may be empty) is called on the volume's threads and
  // must not change while the service lives.
  explicit BenchmarkService(MasterClient& masterClient, ControlFilePredicate isControlFile = {});
  BenchmarkService(const BenchmarkService&) = delete;
  BenchmarkService& operator=(const BenchmarkService&) = delete;
  // Shuts down when that was not done.
  ~BenchmarkService();

  // Queue a run of `path`; block while 1000 runs are queued. After shut-down
  // they throw `QueueShuttingDownException`. A path whose last component is
  // empty (the root, a trailing "/"), "." or "..", or that names a control
  // file, is refused at once with VyrError "Invalid argument" and a log line.
  void requestReadStripes(const std::string& path);
  void requestWriteChunk(const std::string& path);
  // Drops the queued runs; a running one is not interrupted.
  void cancel();
  void setResultSink(ResultSink sink) EXCLUDES(sinkMutex_);
  // `cancel`, then the worker is stopped and joined. Later calls do nothing.
  void shutdown();

  // The processor of the queue: runs the job and reports its line, at INFO
  // on success and at WARNING on failure.
  void reportResult(BenchmarkRequest& request) EXCLUDES(sinkMutex_);
  // The success line: speed in MiB/s with 3 decimals, "0.000" for a run that
  // took no measurable time.
  static std::string successLine(const BenchmarkRequest& request, const BenchmarkResult& result);

  BenchmarkResult runReadStripes(const std::string& path);
  BenchmarkResult runWriteChunk(const std::string& path);

 private:
  void refuseBadPath(const std::string& name, const std::string& path) const;

  MasterClient& masterClient_;
  const ControlFilePredicate isControlFile_;
  Mutex sinkMutex_;
  ResultSink sink_ GUARDED_BY(sinkMutex_);
  // Last: its thread must stop before the members above go.
  PipelineWorker<BenchmarkRequest> worker_;
};

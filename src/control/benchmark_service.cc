#include "control/benchmark_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/chunk_part_location.h"
#include "chunkio/data_cache_block.h"
#include "chunkio/stripe.h"
#include "chunkio/stripe_assembler.h"
#include "chunkio/stripe_reader.h"
#include "chunkio/stripe_writer.h"
#include "core/clock.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/units.h"
#include "datacache/path_sequence_predictor.h"
#include "master/master_client.h"

namespace {

constexpr std::uint64_t kBlockSize = kVyrBlockSize;
constexpr std::uint8_t kFillByte = 0x78;  // "x"

// What a write run waits on: the stripes not yet acknowledged and the
// latest failure of the stripe writer. Shared with the writer's callbacks,
// which may still hold it while the run unwinds.
struct WriteProgress {
  Mutex mutex;
  std::condition_variable changed;
  std::uint64_t outstanding GUARDED_BY(mutex) = 0;
  std::exception_ptr failure GUARDED_BY(mutex);
};

// The usable locations of a new chunk, all of one stripe width: a stripe
// writer serves one width, and a run measures one writer.
std::vector<ChunkPartLocation> writableLocations(std::uint64_t chunkId,
                                                 const std::vector<ChunkPartLocation>& locations) {
  std::vector<ChunkPartLocation> usable;
  std::set<std::uint32_t> widths;
  for (const ChunkPartLocation& location : locations) {
    if (isUsableChunkPart(location.chunkPart)) {
      usable.push_back(location);
      widths.insert(location.chunkPart.blocksInStripe());
    }
  }
  if (usable.empty()) {
    throw ConnectionException("cannot write chunk #" + std::to_string(chunkId) +
                              " - not enough parts available");
  }
  if (widths.size() > 1) {
    throw Exception("cannot write chunk #" + std::to_string(chunkId) +
                    " - its parts have more than one stripe width");
  }
  return usable;
}

// Whether the last component of `path` names no file: empty (the root, or a
// path ending in "/"), "." or "..". A run of such a path would send the
// master a name that no file can have.
bool namesNoFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

// `path` as the volume would look it up: one "/" between components, "."
// left out and ".." taking the component before it away.
std::string volumePath(const std::string& path) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string component = path.substr(start, end - start);
    if (component == "..") {
      if (!components.empty()) {
        components.pop_back();
      }
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  std::string normal;
  for (const std::string& component : components) {
    normal += "/" + component;
  }
  return normal.empty() ? "/" : normal;
}

}  // namespace

void BenchmarkService::refuseBadPath(const std::string& name, const std::string& path) const {
  const char* reason = nullptr;
  if (namesNoFile(path)) {
    reason = "the last component names no file";
  } else if (isControlFile_ && isControlFile_(volumePath(path))) {
    // The mount would answer for such a file with its control file: nobody
    // could read or remove what a run made there.
    reason = "a control file has that name";
  }
  if (reason != nullptr) {
    getLogger().log(kWarning) << name << " refused: path=" << path << ", " << reason;
    throw VyrError(VyrStatus::kInvalidArgument);
  }
}

BenchmarkService::BenchmarkService(MasterClient& masterClient, ControlFilePredicate isControlFile)
    : masterClient_(masterClient),
      isControlFile_(std::move(isControlFile)),
      worker_(kQueueCapacity, [this](BenchmarkRequest& request) { reportResult(request); }) {}

BenchmarkService::~BenchmarkService() { shutdown(); }

void BenchmarkService::requestReadStripes(const std::string& path) {
  refuseBadPath("read_stripes", path);
  worker_.push(
      BenchmarkRequest{"read_stripes", path, [this, path] { return runReadStripes(path); }});
}

void BenchmarkService::requestWriteChunk(const std::string& path) {
  refuseBadPath("write_chunk", path);
  worker_.push(BenchmarkRequest{"write_chunk", path, [this, path] { return runWriteChunk(path); }});
}

void BenchmarkService::cancel() { worker_.clear(); }

void BenchmarkService::setResultSink(ResultSink sink) {
  MutexLock lock(sinkMutex_);
  sink_ = std::move(sink);
}

void BenchmarkService::shutdown() {
  cancel();
  worker_.shutdown();
}

std::string BenchmarkService::successLine(const BenchmarkRequest& request,
                                          const BenchmarkResult& result) {
  // In floating point: a run of under a second must not divide by zero.
  double speed = 0.0;
  if (result.elapsedNs > 0) {
    speed = static_cast<double>(result.bytes) / (static_cast<double>(result.elapsedNs) / 1e9) /
            1048576.0;
  }
  char speedText[64];
  std::snprintf(speedText, sizeof(speedText), "%.3f", speed);
  return request.name + " succeeded: path=" + request.path + ", size=" + formatSize(result.bytes) +
         ", time_elapsed=" + std::to_string(result.elapsedNs / 1000) + " us" +
         ", avg_speed=" + speedText + " MiB/s";
}

void BenchmarkService::reportResult(BenchmarkRequest& request) {
  std::string line;
  try {
    const BenchmarkResult result = request.job();
    line = successLine(request, result);
    getLogger().log(kInfo) << line;
  } catch (...) {
    line = request.name + " failed: path=" + request.path +
           ", exception=" + describeException(std::current_exception());
    getLogger().log(kWarning) << line;
  }
  MutexLock lock(sinkMutex_);
  if (sink_) {
    sink_(line);
  }
}

BenchmarkService::BenchmarkResult BenchmarkService::runReadStripes(const std::string& path) {
  const LookupResult file = masterClient_.lookupPath(path);
  const std::uint64_t length = file.attributes.length;
  const std::uint64_t chunkSize = masterClient_.chunkSize();
  const std::uint64_t chunkCount = (length + chunkSize - 1) / chunkSize;

  // Every chunk is located before any data moves, so that only the reads
  // are timed.
  std::vector<ChunkLocationInfo> chunks;
  chunks.reserve(chunkCount);
  for (std::uint64_t i = 0; i < chunkCount; ++i) {
    chunks.push_back(masterClient_.readChunk(file.inode, static_cast<std::uint32_t>(i)).chunk);
  }

  const Stopwatch stopwatch;
  for (std::uint64_t j = 0; j < chunkCount; ++j) {
    const ChunkLocationInfo& chunk = chunks[j];
    StripeReader reader(chunk.chunkId, chunk.chunkVersion, chunk.locations);
    const std::uint64_t bytes = j + 1 < chunkCount ? chunkSize : length - j * chunkSize;
    const std::uint64_t stripeBytes = std::uint64_t{reader.blocksInStripe()} * kBlockSize;
    const auto stripes = static_cast<std::uint32_t>((bytes + stripeBytes - 1) / stripeBytes);
    reader.requestStripes(0, stripes);
    for (std::uint32_t s = 0; s < stripes; ++s) {
      // Dropped at once: its blocks go back to the pool before the next read.
      reader.readStripe(Timeout(steadyClockNowNs(), kStripeReadTimeoutNs));
    }
    reader.cancel();
  }
  return BenchmarkResult{length, stopwatch.elapsedNs()};
}

BenchmarkService::BenchmarkResult BenchmarkService::runWriteChunk(const std::string& path) {
  const auto [parentPath, name] = splitPath(path);
  const LookupResult parent = masterClient_.lookupPath(parentPath);
  const NodeResult node = masterClient_.mknod(parent.inode, name, 0666, 0002, 'f', 0);
  const WriteChunkAnswer locked = masterClient_.writeChunk(node.inode, 0, 0, false);
  const std::uint64_t chunkSize = masterClient_.chunkSize();
  const ChunkLocationInfo& chunk = locked.chunk;

  // Declared before everything that holds its blocks, so that it outlives
  // them: the blocks give their buffers back to it.
  BlockBufferPool runPool;
  auto progress = std::make_shared<WriteProgress>();
  std::unique_ptr<StripeWriter> writer;
  bool lockHeld = true;
  try {
    writer = std::make_unique<StripeWriter>(chunk.chunkId, chunk.chunkVersion,
                                            writableLocations(chunk.chunkId, chunk.locations),
                                            [progress](std::exception_ptr failure) {
                                              MutexLock lock(progress->mutex);
                                              progress->failure = std::move(failure);
                                              progress->changed.notify_all();
                                            });

    const auto blocks = static_cast<std::uint32_t>(chunkSize / kBlockSize);
    const std::uint32_t k = writer->blocksInStripe();
    const std::uint32_t stripeCount = (blocks + k - 1) / k;

    // The whole chunk in memory before the clock starts.
    const std::vector<std::uint8_t> pattern(kBlockSize, kFillByte);
    std::vector<AssembledStripe> stripes(stripeCount);
    for (std::uint32_t s = 0; s < stripeCount; ++s) {
      stripes[s].stripeIndex = s;
      stripes[s].blocks.resize(k);
      for (std::uint32_t i = 0; i < k && s * k + i < blocks; ++i) {
        auto block = std::make_shared<DataCacheBlock>(0, s * k + i, &runPool);
        block->expand(0, kBlockSize, pattern.data());
        stripes[s].blocks[i] = std::move(block);
      }
    }

    const Stopwatch stopwatch;
    for (const AssembledStripe& stripe : stripes) {
      {
        MutexLock lock(progress->mutex);
        ++progress->outstanding;
      }
      writer->writeStripe(stripe, [progress] {
        MutexLock lock(progress->mutex);
        if (--progress->outstanding == 0) {
          progress->changed.notify_all();
        }
      });
    }
    std::exception_ptr failure;
    {
      WriteProgress& state = *progress;
      MutexLock lock(state.mutex);
      state.changed.wait(lock.native(), [&state]() REQUIRES(state.mutex) {
        return state.outstanding == 0 || state.failure != nullptr;
      });
      failure = state.failure;
    }
    if (failure != nullptr) {
      std::rethrow_exception(failure);
    }
    writer->finish();
    const std::int64_t elapsedNs = stopwatch.elapsedNs();
    writer.reset();
    lockHeld = false;
    masterClient_.writeChunkEnd(chunk.chunkId, node.inode, locked.lockId, chunkSize, false);
    return BenchmarkResult{chunkSize, elapsedNs};
  } catch (...) {
    if (lockHeld) {
      // Stop writing, then give the lock back with nothing written.
      writer.reset();
      masterClient_.writeChunkEnd(chunk.chunkId, node.inode, locked.lockId, 0, false);
    }
    throw;
  }
}

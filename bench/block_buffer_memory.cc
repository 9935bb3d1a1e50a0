// Memory after a burst of buffered writes: 8 writer threads fill 1 GiB of
// 64 KiB blocks through the write cache's buffer pool (as a stalled cluster
// lets the write cache fill up), then the blocks go back, as write-back
// drains the cache. The process-wide pool keeps the residual memory's worth
// of idle buffers (64 MiB by default) and frees the rest; the resident size
// is reported at the peak, once drained, and after the freed memory was given
// back to the system as the data service does. The time is that of the whole
// burst.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <list>
#include <thread>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/data_cache_block.h"
#include "core/block_buffer.h"

namespace {

constexpr std::uint32_t kWriters = 8;
constexpr std::uint64_t kBurstBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kResidualBytes = std::uint64_t{64} << 20;

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) /
         (1 << 20);
}

void BlockBufferBurst(benchmark::State& state) {
  blockBufferPool().setMaxIdle(static_cast<std::uint32_t>(kResidualBytes / kVyrBlockSize));
  const std::vector<std::uint8_t> data(kVyrBlockSize, 0x5A);
  const std::uint64_t blocksPerWriter = kBurstBytes / kVyrBlockSize / kWriters;
  const double start = residentMiB();
  double peak = 0;
  double drained = 0;
  double returned = 0;
  for (auto _ : state) {
    std::vector<std::list<DataCacheBlock>> held(kWriters);
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (std::uint64_t b = 0; b < blocksPerWriter; ++b) {
          held[w].emplace_back(0, static_cast<std::uint32_t>(b), &writeCacheBlockBufferPool());
          held[w].back().expand(0, kVyrBlockSize, data.data());
        }
      });
    }
    for (std::thread& writer : writers) {
      writer.join();
    }
    peak = residentMiB();
    held.clear();
    drained = residentMiB();
    // As the data service does once no buffer was made for a while.
    returnFreedBlockBufferMemory(std::chrono::steady_clock::now() + kBlockBuffersSettled);
    returned = residentMiB();
  }
  state.counters["rss_start_MiB"] = start;
  state.counters["rss_peak_MiB"] = peak;
  state.counters["rss_drained_MiB"] = drained;
  state.counters["rss_returned_MiB"] = returned;
  state.counters["residual_MiB"] = static_cast<double>(kResidualBytes >> 20);
}

}  // namespace

BENCHMARK(BlockBufferBurst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

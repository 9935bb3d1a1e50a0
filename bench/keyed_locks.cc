// Cost of the per-inode locks and of block buffers: a keyed lock and unlock
// (one map lookup under the table mutex, with descriptor recycling), alone,
// spread over keys and fought over on one key; and a block buffer taken from
// and given back to a pool, fresh or reused.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/block_buffer.h"
#include "core/keyed_mutex_table.h"

namespace {

KeyedMutexTable& sharedTable() {
  static KeyedMutexTable table;
  return table;
}

void KeyedLockUnlock(benchmark::State& state) {
  KeyedMutexTable& table = sharedTable();
  // Own keys per thread, or all threads on key 0 when the range is 0.
  const std::uint64_t spread = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t key = static_cast<std::uint64_t>(state.thread_index()) * 1'000'000;
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::uint64_t k = spread == 0 ? 0 : key + (++round % spread);
    table.lock(k);
    table.unlock(k);
  }
}
BENCHMARK(KeyedLockUnlock)->Arg(1)->Arg(1000)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(KeyedLockUnlock)->Arg(0)->ThreadRange(2, 8)->UseRealTime();

void BlockBufferCycle(benchmark::State& state) {
  Pool<BlockBuffer> keeping(16, 0);
  Pool<BlockBuffer>& pool = state.range(0) == 0 ? blockBufferPool() : keeping;
  for (auto _ : state) {
    BlockBuffer buffer = pool.acquire();
    benchmark::DoNotOptimize(buffer.data());
    pool.release(std::move(buffer));
  }
}
// 0: the process-wide pool (a fresh buffer each time); 1: a pool that reuses.
BENCHMARK(BlockBufferCycle)->Arg(0)->Arg(1);

}  // namespace

// Erasure coding of one stripe: the coder rebuilding one missing data part
// (from parity 0, the XOR path, or from parity 1, the table path) and
// computing parity, each beside ISA-L's `ec_encode_data` run on the same
// buffers with its tables prepared once, outside the loop. The coder builds
// and inverts its matrix for every stripe, as the stripe reader and writer
// use it; the ratio of the two throughputs is the cost of that.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "chunkio/erasure_coder.h"
#include "core/block_buffer.h"

namespace {

// Slots 0 to k-1 of `parts` hold the data parts, and slots k to k+3 the four parities. Every slot
// gets random bytes, the parity slots too: they are not computed from the data, so a rebuilt part
// 0 does not match `parts[0]` and cannot be checked against it. The seed is k, which gives the
// coder and ISA-L the same bytes for the same k.
struct Buffers {
  explicit Buffers(int k) : k(k), parts(static_cast<std::size_t>(k) + 4) {
    std::mt19937 random(static_cast<unsigned>(k));
    for (auto& part : parts) {
      for (std::size_t i = 0; i < kVyrBlockSize; ++i)
        part.data()[i] = static_cast<std::uint8_t>(random());
    }
  }
  // Maps a slot index to the coder's part: with k = 3, slot 2 is data part 2, slot 3 is parity 0
  // and slot 4 is parity 1.
  ChunkPart part(int slot) const {
    auto width = static_cast<std::uint8_t>(k);
    return slot < k ? ChunkPart::makeData(width, static_cast<std::uint8_t>(slot))
                    : ChunkPart::makeParity(width, static_cast<std::uint8_t>(slot - k));
  }
  int k;
  std::vector<BlockBuffer> parts;
  // Results go here, apart from the sources, so each iteration reads unchanged input. Four entries
  // cover the largest parity count in `parityArgs`.
  BlockBuffer output[4];
};

// Data part 0 is missing; the others and parity `parity` are the sources.
std::vector<int> recoverySlots(int k, int parity) {
  // Gives exactly k slots, k-1 data parts and one parity: for k = 3 and parity 1 they are 1, 2, 4.
  std::vector<int> slots;
  for (int i = 1; i < k; ++i) slots.push_back(i);
  slots.push_back(k + parity);
  return slots;
}

// Counts the k source blocks of each iteration, whatever the number of parts produced, so
// computing four parities is still rated by its input.
void setBytes(benchmark::State& state, int k) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k *
                          static_cast<std::int64_t>(kVyrBlockSize));
}

void BM_RecoverData(benchmark::State& state) {
  int k = static_cast<int>(state.range(0));
  int parity = static_cast<int>(state.range(1));
  Buffers buffers(k);
  auto slots = recoverySlots(k, parity);
  for (auto _ : state) {
    ErasureCoder coder(static_cast<std::uint64_t>(k));
    for (int slot : slots) coder.addSource(buffers.part(slot), buffers.parts[slot].data());
    coder.addDestination(buffers.part(0), buffers.output[0].data());
    coder.recoverData();
    benchmark::DoNotOptimize(buffers.output[0].data());
  }
  setBytes(state, k);
}

void BM_RecoverDataIsal(benchmark::State& state) {
  int k = static_cast<int>(state.range(0));
  int parity = static_cast<int>(state.range(1));
  Buffers buffers(k);
  auto slots = recoverySlots(k, parity);
  std::vector<std::uint8_t> generator(static_cast<std::size_t>((k + 4) * k));
  // The first k rows are the identity, one per data part; row k+j holds the coefficients of parity
  // j.
  gf_gen_rs_matrix(generator.data(), k + 4, k);
  std::vector<std::uint8_t> chosen(static_cast<std::size_t>(k * k));
  for (int r = 0; r < k; ++r) {
    // Row r of `chosen` describes the r-th source, so `sources` below must keep the order of
    // `slots`.
    std::copy_n(&generator[static_cast<std::size_t>(slots[static_cast<std::size_t>(r)] * k)], k,
                &chosen[static_cast<std::size_t>(r * k)]);
  }
  std::vector<std::uint8_t> inverse(static_cast<std::size_t>(k * k));
  // The inversion overwrites `chosen`. It succeeds for these slots because the parity row has a
  // nonzero coefficient for the missing part 0.
  gf_invert_matrix(chosen.data(), inverse.data(), k);
  // ISA-L expands each coefficient to 32 bytes, here for one output row of k coefficients.
  std::vector<std::uint8_t> tables(static_cast<std::size_t>(k) * 32);
  ec_init_tables(k, 1, inverse.data(), tables.data());  // row 0 rebuilds data part 0
  std::vector<std::uint8_t*> sources;
  for (int slot : slots) sources.push_back(buffers.parts[static_cast<std::size_t>(slot)].data());
  std::uint8_t* destination = buffers.output[0].data();
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kVyrBlockSize), k, 1, tables.data(), sources.data(),
                   &destination);
    benchmark::DoNotOptimize(destination);
  }
  setBytes(state, k);
}

// range(1): the number of parity parts computed, from parity 0 on.
void BM_ComputeParity(benchmark::State& state) {
  int k = static_cast<int>(state.range(0));
  int count = static_cast<int>(state.range(1));
  Buffers buffers(k);
  for (auto _ : state) {
    ErasureCoder coder(static_cast<std::uint64_t>(k));
    for (int i = 0; i < k; ++i) coder.addSource(buffers.part(i), buffers.parts[i].data());
    // Slot k+j is parity j, so `count` may not exceed the four parity slots and outputs.
    for (int j = 0; j < count; ++j)
      coder.addDestination(buffers.part(k + j), buffers.output[j].data());
    coder.computeParity();
    benchmark::DoNotOptimize(buffers.output[0].data());
  }
  setBytes(state, k);
}

void BM_ComputeParityIsal(benchmark::State& state) {
  int k = static_cast<int>(state.range(0));
  int count = static_cast<int>(state.range(1));
  Buffers buffers(k);
  std::vector<std::uint8_t> generator(static_cast<std::size_t>((k + 4) * k));
  gf_gen_rs_matrix(generator.data(), k + 4, k);
  std::vector<std::uint8_t> tables(static_cast<std::size_t>(k * count) * 32);
  // Skips the k identity rows of k bytes each: for k = 3, parity 0 starts at offset 9.
  ec_init_tables(k, count, &generator[static_cast<std::size_t>(k * k)], tables.data());
  std::vector<std::uint8_t*> sources;
  for (int i = 0; i < k; ++i) sources.push_back(buffers.parts[static_cast<std::size_t>(i)].data());
  std::vector<std::uint8_t*> destinations;
  for (int j = 0; j < count; ++j) destinations.push_back(buffers.output[j].data());
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kVyrBlockSize), k, count, tables.data(), sources.data(),
                   destinations.data());
    benchmark::DoNotOptimize(destinations[0]);
  }
  setBytes(state, k);
}

// Shared by both recovery benchmarks, so each coder result has an ISA-L result with the same k and
// parity.
void recoveryArgs(benchmark::internal::Benchmark* b) {
  for (int k : {3, 8, 21}) {
    for (int parity : {0, 1}) b->Args({k, parity});
  }
  b->ArgNames({"k", "parity"});
}

void parityArgs(benchmark::internal::Benchmark* b) {
  for (int k : {3, 8, 21}) {
    for (int count : {1, 2, 4}) b->Args({k, count});
  }
  b->ArgNames({"k", "parities"});
}

}  // namespace

BENCHMARK(BM_RecoverData)->Apply(recoveryArgs);
BENCHMARK(BM_RecoverDataIsal)->Apply(recoveryArgs);
BENCHMARK(BM_ComputeParity)->Apply(parityArgs);
BENCHMARK(BM_ComputeParityIsal)->Apply(parityArgs);

// Block checksums, CRC-32C: the engine's paths (folding in 512-bit and in
// 128-bit registers, three lanes, tables) against the latency-bound single
// chain of the `crc32` instruction and against ISA-L (carry-less
// multiplication folding). Sizes: a whole block and small buffers; results
// are grouped by size so the paths of one size stand side by side.

#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <nmmintrin.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/crc32_engine.h"

namespace {

constexpr std::uint32_t kConditioning = 0xFFFFFFFF;

// One 8-byte step after another on a single dependency chain.
__attribute__((target("sse4.2"))) std::uint32_t singleChain(const std::uint8_t* p,
                                                            std::uint32_t n) {
  std::uint64_t crc = kConditioning;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    crc = _mm_crc32_u64(crc, word);
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; n > 0; ++p, --n) crc32 = _mm_crc32_u8(crc32, *p);
  return crc32 ^ kConditioning;
}

std::uint32_t isal(const std::uint8_t* p, std::uint32_t n) {
  return crc32_iscsi(const_cast<std::uint8_t*>(p), static_cast<int>(n), kConditioning) ^
         kConditioning;
}

using Checksum = std::uint32_t (*)(const std::uint8_t*, std::uint32_t);

const Crc32Engine::GenericImplementation& tablePath() {
  static const Crc32Engine::GenericImplementation path(Crc32Engine::kCrc32cPolynomial);
  return path;
}

const Crc32Engine::SseImplementation& instructionPath() {
  static const Crc32Engine::SseImplementation path;
  return path;
}

const Crc32Engine::FoldingImplementation& foldingPath128() {
  static const Crc32Engine::FoldingImplementation path(
      Crc32Engine::FoldingImplementation::Width::k128);
  return path;
}

const Crc32Engine::FoldingImplementation& foldingPath512() {
  static const Crc32Engine::FoldingImplementation path(
      Crc32Engine::FoldingImplementation::Width::k512);
  return path;
}

bool anyProcessor() { return true; }

struct Path {
  const char* name;
  Checksum checksum;
  // Whether this processor can run the path, and what it lacks otherwise.
  bool (*available)();
  const char* lacking;
};

const Path kPaths[] = {
    {"folding_512",
     [](const std::uint8_t* p, std::uint32_t n) { return foldingPath512().compute(p, n); },
     hasVpclmulqdq, "the processor has no VPCLMULQDQ with AVX-512"},
    {"folding_128",
     [](const std::uint8_t* p, std::uint32_t n) { return foldingPath128().compute(p, n); },
     hasPclmulqdq, "the processor has no PCLMULQDQ"},
    {"three_lanes",
     [](const std::uint8_t* p, std::uint32_t n) { return instructionPath().compute(p, n); },
     hasSse42, "the processor has no SSE4.2"},
    {"single_chain", singleChain, hasSse42, "the processor has no SSE4.2"},
    {"table", [](const std::uint8_t* p, std::uint32_t n) { return tablePath().compute(p, n); },
     anyProcessor, ""},
    {"isal", isal, anyProcessor, ""},
};

void checksum(benchmark::State& state, const Path& path) {
  if (!path.available()) {
    state.SkipWithError(path.lacking);
    return;
  }
  const auto size = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> block(size);
  std::mt19937 random(size);
  for (auto& byte : block) byte = static_cast<std::uint8_t>(random());
  if (path.checksum(block.data(), size) != tablePath().compute(block.data(), size)) {
    state.SkipWithError("result differs from the table path");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(path.checksum(block.data(), size));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

const bool registered = [] {
  for (int size : {64, 512, 4096, 65536}) {
    for (const Path& path : kPaths) {
      const std::string name = "crc32c/" + std::to_string(size) + "/" + path.name;
      benchmark::RegisterBenchmark(name.c_str(), checksum, path)->Arg(size);
    }
  }
  return true;
}();

}  // namespace

/*
 * Checks the CRC engine against published check values and a separate reference computation, on
 * every path `crcPaths` gives for a polynomial. Lengths are chosen around the points where a path
 * changes its way of working, because errors there would not show at other sizes. The last tests
 * check which implementation the engine picks for a polynomial and that processor detection agrees
 * with the flags the kernel lists.
 */
#include "core/crc32_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "support/crc32_reference.h"

namespace {

constexpr std::uint32_t kCrc32c = Crc32Engine::kCrc32cPolynomial;
constexpr std::uint32_t kCrc32 = Crc32Engine::kCrc32Polynomial;
constexpr std::uint32_t kCrc32k = 0xEB31D82E;  // Koopman's polynomial

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> sequence(std::uint8_t first, int step) {
  std::vector<std::uint8_t> data(32);
  // The cast keeps the low byte, so a step of -1 from 0x1F runs down to 0x00 at the 32nd byte.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(first + step * int(i));
  return data;
}

TEST(Crc32Engine, StandardCheckValuesOnEveryPath) {
  struct Case {
    std::uint32_t polynomial;
    std::vector<std::uint8_t> data;
    std::uint32_t crc;
  };
  // The empty input must give 0; its vector's data pointer may be null, so no path may read
  // through it.
  const Case cases[] = {
      {kCrc32c, {}, 0},
      {kCrc32c, bytes("123456789"), 0xE3069283},
      {kCrc32c, sequence(0x00, 0), 0x8A9136AA},
      {kCrc32c, sequence(0xFF, 0), 0x62A8AB43},
      {kCrc32c, sequence(0x00, 1), 0x46DD794E},
      {kCrc32c, sequence(0x1F, -1), 0x113FDB5C},
      {kCrc32, {}, 0},
      {kCrc32, bytes("123456789"), 0xCBF43926},
      {kCrc32, bytes("The quick brown fox jumps over the lazy dog"), 0x414FA339},
  };
  for (const auto& c : cases) {
    const auto size = static_cast<std::uint32_t>(c.data.size());
    SCOPED_TRACE(testing::Message()
                 << std::hex << "polynomial 0x" << c.polynomial << ", crc 0x" << c.crc);
    // The reference is checked first: the threshold test below relies on it where no published
    // value exists.
    EXPECT_EQ(referencePrefixCrcs(c.polynomial, c.data.data(), size).back(), c.crc);
    EXPECT_EQ(Crc32Engine(c.polynomial).compute(c.data.data(), size), c.crc);
    for (const auto& path : crcPaths(c.polynomial)) {
      EXPECT_EQ(path.implementation->compute(c.data.data(), size), c.crc) << path.name;
    }
  }
}

// Lengths on both sides of every point where a path changes its way of
// working (byte tail, word steps, the 32/64/128-byte blocks, the four-stream
// loop, the alignment prefix, each lane stage), alone and in combination.
TEST(Crc32Engine, PathsMatchReferenceAroundEveryThreshold) {
  std::vector<std::uint32_t> lengths(300);
  std::iota(lengths.begin(), lengths.end(), 0);
  // The last sum, 38584, holds one piece of each size it names, so one buffer can pass through
  // several stages in a row.
  const std::uint32_t thresholds[] = {320,   512,   504,   1008,  1024,
                                      1025,  2048,  4080,
                                      32760, 65536, 32760 + 4080 + 1008 + 504 + 128 + 64 + 32 + 8};
  for (std::uint32_t threshold : thresholds) {
    // 26 lengths around each threshold; 320 gives 311 to 336. The smallest threshold is well above
    // 9, so the unsigned difference cannot wrap. Neighbouring ranges overlap, so some lengths
    // occur twice.
    for (std::uint32_t length = threshold - 9; length <= threshold + 16; ++length) {
      lengths.push_back(length);
    }
  }
  for (std::uint32_t polynomial : {kCrc32c, kCrc32, kCrc32k}) {
    expectPathsMatchReference(polynomial, lengths);
  }
}

TEST(Crc32Engine, OnlyCrc32cTakesTheInstructionOrFoldingPath) {
  struct Case {
    std::uint32_t polynomial;
    bool instruction;
    bool folding;
  };
  const Case cases[] = {
      {kCrc32c, hasSse42() && !hasPclmulqdq(), hasPclmulqdq()},
      {kCrc32, false, false},
      {kCrc32k, false, false},
  };
  for (const auto& c : cases) {
    const Crc32Engine engine(c.polynomial);
    const auto* sse = dynamic_cast<const Crc32Engine::SseImplementation*>(&engine.implementation());
    const auto* folding =
        dynamic_cast<const Crc32Engine::FoldingImplementation*>(&engine.implementation());
    EXPECT_EQ(sse != nullptr, c.instruction) << std::hex << c.polynomial;
    EXPECT_EQ(folding != nullptr, c.folding) << std::hex << c.polynomial;
  }
}

TEST(Crc32Engine, HasSse42AgreesWithTheKernel) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string flags;
  for (std::string line; flags.empty() && std::getline(cpuinfo, line);) {
    // The added blank lets the last flag be found by a name with blanks on both sides. Those
    // blanks matter: a bare "pclmulqdq" would also match inside "vpclmulqdq".
    if (line.rfind("flags", 0) == 0) flags = line + " ";
  }
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  const auto hasAll = [&flags](std::initializer_list<const char*> names) {
    return std::all_of(names.begin(), names.end(),
                       [&flags](const char* name) { return flags.find(name) != std::string::npos; });
  };
  EXPECT_EQ(hasSse42(), hasAll({" sse4_2 "}));
  EXPECT_EQ(hasPclmulqdq(), hasAll({" sse4_2 ", " pclmulqdq "}));
  EXPECT_EQ(hasVpclmulqdq(),
            hasAll({" sse4_2 ", " pclmulqdq ", " avx512f ", " avx512vl ", " vpclmulqdq "}));
}

}  // namespace

#include <numeric>

#include "support/crc32_reference.h"

namespace {

// Every length that a 64 KiB block and its neighbours can take, at every
// alignment: each combination of the stages, word steps and byte tails.
TEST(Crc32EngineSweep, EveryLengthAndOffsetMatchesReference) {
  std::vector<std::uint32_t> lengths(70001);
  std::iota(lengths.begin(), lengths.end(), 0);
  expectPathsMatchReference(Crc32Engine::kCrc32cPolynomial, lengths);
}

}  // namespace

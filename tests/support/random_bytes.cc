/*
 * Fills a buffer from a seeded std::mt19937, keeping the low eight bits of each draw.
 */
#include "support/random_bytes.h"

#include <random>

std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

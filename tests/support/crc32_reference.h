// Checking of the CRC engine's implementations against a bit-at-a-time
// reference on pseudo-random data: shared by the unit tests and the long
// exhaustive sweep.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/crc32_engine.h"

// The checksum of every prefix of data[0, length): element n is that of the
// first n bytes.
inline std::vector<std::uint32_t> referencePrefixCrcs(std::uint32_t polynomial,
                                                      const std::uint8_t* data,
                                                      std::size_t length) {
  std::vector<std::uint32_t> crcs{0};
  crcs.reserve(length + 1);
  std::uint32_t reg = 0xFFFFFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (polynomial & (0u - (reg & 1)));
    crcs.push_back(~reg);
  }
  return crcs;
}

struct CrcPath {
  std::string name;
  std::unique_ptr<Crc32Engine::Implementation> implementation;
};

// The table path, and for CRC-32C the SSE4.2 and folding paths that this
// processor has.
inline std::vector<CrcPath> crcPaths(std::uint32_t polynomial) {
  std::vector<CrcPath> paths;
  paths.push_back({"table", std::make_unique<Crc32Engine::GenericImplementation>(polynomial)});
  if (polynomial == Crc32Engine::kCrc32cPolynomial && hasSse42()) {
    paths.push_back({"sse4.2", std::make_unique<Crc32Engine::SseImplementation>()});
  }
  using Width = Crc32Engine::FoldingImplementation::Width;
  if (polynomial == Crc32Engine::kCrc32cPolynomial && hasPclmulqdq()) {
    paths.push_back(
        {"folding-128", std::make_unique<Crc32Engine::FoldingImplementation>(Width::k128)});
  }
  if (polynomial == Crc32Engine::kCrc32cPolynomial && hasVpclmulqdq()) {
    paths.push_back(
        {"folding-512", std::make_unique<Crc32Engine::FoldingImplementation>(Width::k512)});
  }
  return paths;
}

// Compares every path of the polynomial with the reference for each length,
// starting at each offset 0..7 of one buffer; reports the first disagreement
// only.
inline void expectPathsMatchReference(std::uint32_t polynomial,
                                      const std::vector<std::uint32_t>& lengths) {
  const std::uint32_t longest = *std::max_element(lengths.begin(), lengths.end());
  std::vector<std::uint8_t> buffer(longest + 8);
  std::mt19937 random(polynomial);
  for (auto& byte : buffer) byte = static_cast<std::uint8_t>(random());

  for (const auto& path : crcPaths(polynomial)) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const std::uint8_t* data = buffer.data() + offset;
      const auto expected = referencePrefixCrcs(polynomial, data, longest);
      for (std::uint32_t length : lengths) {
        const std::uint32_t crc = path.implementation->compute(data, length);
        if (crc != expected[length]) {
          ADD_FAILURE() << std::hex << "polynomial 0x" << polynomial << ", " << path.name
                        << " path, offset " << std::dec << offset << ", length " << length << ": 0x"
                        << std::hex << crc << " instead of 0x" << expected[length];
          return;
        }
      }
    }
  }
}

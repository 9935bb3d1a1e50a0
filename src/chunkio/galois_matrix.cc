#include "chunkio/galois_matrix.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

#include "core/block_buffer.h"
#include "core/logger.h"

namespace {

bool overlaps(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
  return a < b + length && b < a + length;
}

// Short enough that the destination's piece stays in the first-level cache
// while every source is folded into it.
constexpr std::size_t kXorTile = 2048;

// The clones of a function are chosen by a resolver that runs while the
// program loads. ThreadSanitizer instruments that resolver too, and it then
// calls into the sanitizer before the sanitizer is set up: such a build keeps
// one plain version.
#if defined(__SANITIZE_THREAD__)
#define VYR_VECTOR_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VYR_VECTOR_CLONES
#endif
#endif
#ifndef VYR_VECTOR_CLONES
#define VYR_VECTOR_CLONES __attribute__((target_clones("arch=skylake-avx512", "avx2", "default")))
#endif

// destination ^= a ^ b ^ c ^ d over one tile (b, c, d optional), built
// for the widest vector unit of the processor, chosen when the program loads.
VYR_VECTOR_CLONES void xorInto(std::uint8_t* __restrict destination,
                               const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                               const std::uint8_t* __restrict c, const std::uint8_t* __restrict d) {
  constexpr std::size_t length = kXorTile;
  if (d != nullptr) {
    for (std::size_t i = 0; i < length; ++i) destination[i] ^= a[i] ^ b[i] ^ c[i] ^ d[i];
  } else if (c != nullptr) {
    for (std::size_t i = 0; i < length; ++i) destination[i] ^= a[i] ^ b[i] ^ c[i];
  } else if (b != nullptr) {
    for (std::size_t i = 0; i < length; ++i) destination[i] ^= a[i] ^ b[i];
  } else {
    for (std::size_t i = 0; i < length; ++i) destination[i] ^= a[i];
  }
}

// The first source copied, then the others folded in, tile by tile, up to
// four sources per pass over the destination. `length` is a multiple of the
// tile, and no source overlaps the destination.
void xorSteps(const std::uint8_t* const* sources, std::size_t sourceCount,
              std::uint8_t* destination, std::size_t length) {
  for (std::size_t offset = 0; offset < length; offset += kXorTile) {
    std::memcpy(destination + offset, sources[0] + offset, kXorTile);
    for (std::size_t s = 1; s < sourceCount; s += 4) {
      auto at = [&](std::size_t i) { return i < sourceCount ? sources[i] + offset : nullptr; };
      xorInto(destination + offset, at(s), at(s + 1), at(s + 2), at(s + 3));
    }
  }
}

}  // namespace

void xorBlocks(const std::vector<const std::uint8_t*>& sources, std::uint8_t* destination,
               std::size_t length) {
  VYR_ASSERT(!sources.empty());
  bool overlap = std::any_of(sources.begin(), sources.end(), [&](const std::uint8_t* s) {
    return overlaps(s, destination, length);
  });
  if (!overlap && length % kXorTile == 0) {
    xorSteps(sources.data(), sources.size(), destination, length);
    return;
  }
  std::memmove(destination, sources[0], length);
  for (std::size_t s = 1; s < sources.size(); ++s) {
    for (std::size_t i = 0; i < length; ++i) {
      destination[i] ^= sources[s][i];
    }
  }
}

GaloisMatrix::GaloisMatrix(int rows, int columns)
    : rows_(rows),
      columns_(columns),
      coefficients_(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns)) {
  VYR_ASSERT(rows > columns);
  gf_gen_rs_matrix(coefficients_.data(), rows, columns);
}

void GaloisMatrix::copyRow(std::size_t dest, std::size_t src) {
  VYR_ASSERT(dest < static_cast<size_t>(rows_));
  VYR_ASSERT(src < static_cast<size_t>(rows_));
  if (dest == src) {
    return;
  }
  auto width = static_cast<std::size_t>(columns_);
  std::memcpy(&coefficients_[dest * width], &coefficients_[src * width], width);
}

void GaloisMatrix::truncate(std::size_t rows) {
  VYR_ASSERT(rows <= static_cast<size_t>(rows_));
  rows_ = static_cast<std::int32_t>(rows);
}

void GaloisMatrix::invert() {
  VYR_ASSERT(rows_ == columns_);
  std::vector<std::uint8_t> inverse(static_cast<std::size_t>(rows_) *
                                    static_cast<std::size_t>(columns_));
  // ISA-L works on a copy: it destroys its input.
  std::vector<std::uint8_t> input(coefficients_.begin(), coefficients_.begin() + inverse.size());
  int result = gf_invert_matrix(input.data(), inverse.data(), rows_);
  VYR_ASSERT(result == 0);
  std::copy(inverse.begin(), inverse.end(), coefficients_.begin());
}

void GaloisMatrix::multiply(const std::vector<const std::uint8_t*>& sourceBuffers,
                            const std::vector<std::uint8_t*>& destinationBuffers) const {
  GaloisMultiplier(*this).multiply(sourceBuffers, destinationBuffers);
}

GaloisMultiplier::GaloisMultiplier(const GaloisMatrix& matrix)
    : rows_(matrix.rows()), columns_(matrix.columns()), xor_(rows_ == 1) {
  for (int c = 0; xor_ && c < columns_; ++c) {
    xor_ = matrix.at(0, static_cast<std::size_t>(c)) == 1;
  }
  if (xor_) {
    return;
  }
  std::vector<std::uint8_t> coefficients;
  coefficients.reserve(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_));
  for (int r = 0; r < rows_; ++r) {
    for (int c = 0; c < columns_; ++c) {
      coefficients.push_back(matrix.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c)));
    }
  }
  tables_.resize(coefficients.size() * 32);
  ec_init_tables(columns_, rows_, coefficients.data(), tables_.data());
}

void GaloisMultiplier::multiply(const std::vector<const std::uint8_t*>& sourceBuffers,
                                const std::vector<std::uint8_t*>& destinationBuffers) const {
  VYR_ASSERT(sourceBuffers.size() == static_cast<size_t>(columns_));
  VYR_ASSERT(destinationBuffers.size() == static_cast<size_t>(rows_));
  if (xor_) {
    xorBlocks(sourceBuffers, destinationBuffers[0], kVyrBlockSize);
    return;
  }
  // ISA-L only reads the sources and the tables, whatever its signature says.
  ec_encode_data(static_cast<int>(kVyrBlockSize), columns_, rows_,
                 const_cast<std::uint8_t*>(tables_.data()),
                 const_cast<std::uint8_t**>(sourceBuffers.data()),
                 const_cast<std::uint8_t**>(destinationBuffers.data()));
}

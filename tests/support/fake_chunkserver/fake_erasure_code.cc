/*
 * Splits chunk bytes into data and parity parts, rebuilds a chunk from k parts, and checks stored
 * parity against stored data. Byte arithmetic goes through one pair of log and exponent tables,
 * and parity is built by repeated calls to multiplyAdd with coefficients from
 * fakeParityCoefficient. Splitting, assembling and checking must use those same coefficients, or
 * parts written by one would not be read back by the others. Parts may be shorter than a whole
 * number of blocks, and the absent tail counts as zeros throughout.
 */
#include "support/fake_chunkserver/fake_erasure_code.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

// Powers of 2 in the field and their logarithms. The entry log[0] stays 0 although zero has no
// logarithm, so callers must handle a zero operand before looking it up.
struct GfTables {
  std::array<std::uint8_t, 512> exp{};
  std::array<int, 256> log{};
  GfTables() {
    unsigned value = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(value);
      log[value] = i;
      value <<= 1;
      // Reduces back to eight bits once the shift overflows: 128 doubles to 0x100, which becomes
      // 0x1D, so exp[8] is 29.
      if (value & 0x100) value ^= 0x11D;
    }
    // The powers repeat with period 255. Storing them twice lets fakeGfMultiply index with a sum
    // of two logs, at most 254 + 254 = 508, without a modulo.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};

const GfTables& gf() {
  static const GfTables tables;
  return tables;
}

// Needs a nonzero argument. For 1 the log is 0 and the index 255, which the repeated half of the
// table maps back to 1.
std::uint8_t gfInverse(std::uint8_t a) { return gf().exp[255 - gf().log[a]]; }

// dst ^= coefficient * src over the shorter of the two.
void multiplyAdd(std::vector<std::uint8_t>& dst, std::span<const std::uint8_t> src,
                 std::uint8_t coefficient) {
  // Stopping at the shorter length is what makes a short source act as zero-padded, since adding
  // zeros would leave dst unchanged.
  std::size_t n = std::min(dst.size(), src.size());
  if (coefficient == 0) return;
  if (coefficient == 1) {
    for (std::size_t i = 0; i < n; ++i) dst[i] ^= src[i];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= fakeGfMultiply(src[i], coefficient);
}

// Rounds up twice, bytes to blocks and then blocks to stripes. With k = 3, seven blocks give (7 +
// 2) / 3 = 3 stripes; length 0 gives 0.
std::size_t stripesOf(std::size_t length, unsigned k) {
  std::size_t blocks = (length + kFakeBlockSize - 1) / kFakeBlockSize;
  return (blocks + k - 1) / k;
}

}  // namespace

std::uint8_t fakeGfMultiply(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  // Adds logarithms to multiply: for 2 and 4 the logs are 1 and 2, and exp[3] is 8.
  return gf().exp[gf().log[a] + gf().log[b]];
}

std::uint8_t fakeParityCoefficient(unsigned parityIndex, unsigned dataIndex) {
  // The exponent is the product of the two indexes, so parity 1 weighs data part 3 by exp[3] = 8,
  // while parity 0 weighs each part by 1.
  return gf().exp[(parityIndex * dataIndex) % 255];
}

std::map<FakeChunkPart, std::vector<std::uint8_t>> fakeSplitChunk(
    std::span<const std::uint8_t> data, unsigned k, unsigned p) {
  std::map<FakeChunkPart, std::vector<std::uint8_t>> parts;
  // The parity count p has no effect in this case.
  if (k == 1) {
    parts[FakeChunkPart::standard()].assign(data.begin(), data.end());
    return parts;
  }
  const std::size_t stripes = stripesOf(data.size(), k);
  std::vector<std::vector<std::uint8_t>> dataParts(k);
  for (std::size_t offset = 0; offset < data.size(); offset += kFakeBlockSize) {
    std::size_t block = offset / kFakeBlockSize;
    auto piece = data.subspan(offset, std::min<std::size_t>(kFakeBlockSize, data.size() - offset));
    // With k = 3, block 4 goes to part 1 as its block 1, after that part's block 0.
    auto& part = dataParts[block % k];
    part.resize((block / k) * kFakeBlockSize);  // earlier blocks are always full
    part.insert(part.end(), piece.begin(), piece.end());
  }
  // Parity has to be computed before the data parts are moved into the result, because the move
  // empties dataParts.
  for (unsigned j = 0; j < p; ++j) {
    std::vector<std::uint8_t> parity(stripes * kFakeBlockSize, 0);
    for (unsigned i = 0; i < k; ++i) multiplyAdd(parity, dataParts[i], fakeParityCoefficient(j, i));
    parts[FakeChunkPart::parity(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(j))] =
        std::move(parity);
  }
  for (unsigned i = 0; i < k; ++i) {
    parts[FakeChunkPart::data(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(i))] =
        std::move(dataParts[i]);
  }
  return parts;
}

std::vector<std::uint8_t> fakeAssembleChunk(
    const std::map<FakeChunkPart, std::vector<std::uint8_t>>& parts, unsigned k,
    std::size_t length) {
  // A single copy needs no decoding: it is cut or zero-extended to the requested length.
  if (k == 1) {
    auto found = parts.find(FakeChunkPart::standard());
    if (found == parts.end()) throw std::runtime_error("fake layout: no standard copy given");
    std::vector<std::uint8_t> chunk(found->second.begin(),
                                    found->second.begin() + std::min(length, found->second.size()));
    chunk.resize(length, 0);
    return chunk;
  }
  const std::size_t partLength = stripesOf(length, k) * kFakeBlockSize;

  // The first k parts given, data before parity, as rows of the generator.
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::vector<std::uint8_t>> sources;
  for (const auto& [part, bytes] : parts) {
    // Parts of another width are ignored, and so is whatever follows once k rows are chosen.
    // Exactly k rows keep the matrix square, so that it can be inverted.
    if (part.k != k || rows.size() == k) continue;
    std::vector<std::uint8_t> row(k, 0);
    if (part.isData()) {
      // A data part is its own row of the identity: it contributes its own bytes and nothing of
      // the others.
      row[part.dataIndex()] = 1;
    } else {
      for (unsigned i = 0; i < k; ++i) row[i] = fakeParityCoefficient(part.parityIndex(), i);
    }
    rows.push_back(std::move(row));
    std::vector<std::uint8_t> source(bytes.begin(),
                                     bytes.begin() + std::min(bytes.size(), partLength));
    // Rows and sources are filled in step, so sources[s] holds the bytes described by the original
    // row s.
    source.resize(partLength, 0);
    sources.push_back(std::move(source));
  }
  if (rows.size() < k) throw std::runtime_error("fake layout: fewer than k parts given");

  // Gauss-Jordan elimination: the inverse of the chosen rows gives each data
  // part as a combination of the sources.
  std::vector<std::vector<std::uint8_t>> inverse(k, std::vector<std::uint8_t>(k, 0));
  for (unsigned i = 0; i < k; ++i) inverse[i][i] = 1;
  for (unsigned column = 0; column < k; ++column) {
    // The diagonal entry can be zero when a data part is missing. With k = 2 and data 1 plus
    // parity 0, the rows are {0,1} and {1,1}; the swap brings {1,1} to the top, and elimination
    // ends with inverse row 0 = {1,1}, so data 0 is the XOR of both sources.
    unsigned pivot = column;
    while (pivot < k && rows[pivot][column] == 0) ++pivot;
    if (pivot == k) throw std::runtime_error("fake layout: parts do not determine the data");
    std::swap(rows[pivot], rows[column]);
    // Each row operation is repeated on the inverse. The sources stay in place, since the swaps
    // are already reflected in its columns.
    std::swap(inverse[pivot], inverse[column]);
    // Taken before the loop, which turns the pivot itself into 1.
    std::uint8_t scale = gfInverse(rows[column][column]);
    for (unsigned c = 0; c < k; ++c) {
      rows[column][c] = fakeGfMultiply(rows[column][c], scale);
      inverse[column][c] = fakeGfMultiply(inverse[column][c], scale);
    }
    for (unsigned r = 0; r < k; ++r) {
      // Copied out because the inner loop clears rows[r][column] on reaching that column, while
      // later columns still need the old factor.
      std::uint8_t factor = rows[r][column];
      if (r == column || factor == 0) continue;
      for (unsigned c = 0; c < k; ++c) {
        rows[r][c] ^= fakeGfMultiply(rows[column][c], factor);
        inverse[r][c] ^= fakeGfMultiply(inverse[column][c], factor);
      }
    }
  }

  std::vector<std::uint8_t> chunk(length, 0);
  for (unsigned i = 0; i < k; ++i) {
    std::vector<std::uint8_t> dataPart(partLength, 0);
    // A data part that was given has a single coefficient of 1 here, so it is simply copied.
    for (unsigned s = 0; s < k; ++s) multiplyAdd(dataPart, sources[s], inverse[i][s]);
    for (std::size_t stripe = 0; stripe * kFakeBlockSize < partLength; ++stripe) {
      std::size_t offset = (stripe * k + i) * kFakeBlockSize;
      // The last stripe may lack this part's block. With k = 3 and seven blocks, part 1 in stripe
      // 2 would be block 7, which starts at the chunk's end.
      if (offset >= length) break;
      std::size_t n = std::min<std::size_t>(kFakeBlockSize, length - offset);
      std::copy_n(dataPart.begin() + static_cast<std::ptrdiff_t>(stripe * kFakeBlockSize), n,
                  chunk.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  return chunk;
}

std::string fakeCheckParity(const std::map<FakeChunkPart, std::vector<std::uint8_t>>& parts,
                            unsigned k) {
  std::size_t partLength = 0;
  for (const auto& [part, bytes] : parts) {
    if (part.k == k) partLength = std::max(partLength, bytes.size());
  }
  // Rounded up to whole blocks because parity covers full blocks even where the data ends early.
  partLength = (partLength + kFakeBlockSize - 1) / kFakeBlockSize * kFakeBlockSize;
  std::vector<const std::vector<std::uint8_t>*> data(k, nullptr);
  for (const auto& [part, bytes] : parts) {
    if (part.k == k && part.isData()) data[part.dataIndex()] = &bytes;
  }
  for (unsigned i = 0; i < k; ++i) {
    // Reported with one-based numbers, so index 0 appears as data part 1.
    if (data[i] == nullptr) return "data part " + std::to_string(i + 1) + " is missing";
  }
  for (const auto& [part, bytes] : parts) {
    if (part.k != k || !part.isParity()) continue;
    std::vector<std::uint8_t> expected(partLength, 0);
    for (unsigned i = 0; i < k; ++i) {
      multiplyAdd(expected, *data[i], fakeParityCoefficient(part.parityIndex(), i));
    }
    std::vector<std::uint8_t> stored(bytes);
    // A truncated parity part is compared as if zeros followed, so it passes only if the lost
    // bytes were zero.
    stored.resize(partLength, 0);
    auto mismatch = std::mismatch(stored.begin(), stored.end(), expected.begin());
    if (mismatch.first != stored.end()) {
      // The offset counts within the parity part, not within the logical chunk, and checking stops
      // at the first part that differs.
      return part.toString() + " differs at byte " +
             std::to_string(mismatch.first - stored.begin());
    }
  }
  return {};
}

// Which stored piece of a chunk a part is: a standard copy, or a data or
// parity part of an erasure-coded stripe of k data parts. A plain value,
// shared with the cluster's servers; parts order by stripe width, then by
// the part byte, so that a stripe's data parts come before its parity parts.
//
// Wire form: one byte for the common parts (0 the standard part, k * 11
// parity part 0, k * 11 + i + 1 data part i, for k from 2 to 10), otherwise
// two bytes: k with bit 7 set, then the part byte. Two-byte parts read from
// the wire are taken as they stand; their users check them against the
// stripes they build.

#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace goal_limits {
inline constexpr std::uint8_t kMinDataParts = 2;
inline constexpr std::uint8_t kMaxDataParts = 21;
inline constexpr std::uint8_t kMaxParityParts = 4;
}  // namespace goal_limits

class ChunkPart {
 public:
  // The standard part.
  constexpr ChunkPart() = default;

  static ChunkPart standard() { return ChunkPart(); }
  static ChunkPart makeData(std::uint8_t blocksInStripe, std::uint8_t partNumber);
  static ChunkPart makeParity(std::uint8_t blocksInStripe, std::uint8_t partNumber);

  std::uint8_t blocksInStripe() const { return blocksInStripe_; }
  bool isStandard() const { return blocksInStripe_ == 1; }
  bool isErasure() const { return blocksInStripe_ > 1; }
  bool isErasureData() const { return isErasure() && (part_ & kParityBit) == 0; }
  bool isErasureParity() const { return isErasure() && (part_ & kParityBit) != 0; }
  std::uint8_t dataPartIndex() const;
  std::uint8_t parityPartIndex() const;

  // Whether a one-byte id names a part.
  static bool isValidChunkPartId(std::uint8_t id);

  bool canSerializeIntoSingleByte() const;
  std::uint32_t serializedSize() const { return canSerializeIntoSingleByte() ? 1 : 2; }
  void serialize(std::uint8_t*& destination) const;
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer);

  // "standard", "ec_stripe_<k>_data_<i + 1>" or "ec_stripe_<k>_parity_<j + 1>".
  std::string toString() const;

  friend bool operator==(const ChunkPart&, const ChunkPart&) = default;
  friend auto operator<=>(const ChunkPart&, const ChunkPart&) = default;

 private:
  static constexpr std::uint8_t kParityBit = 0x80;
  static constexpr std::uint8_t kSingleByteStripeLimit = 10;
  static constexpr std::uint8_t kIdsPerStripe = 11;

  constexpr ChunkPart(std::uint8_t blocksInStripe, std::uint8_t part)
      : blocksInStripe_(blocksInStripe), part_(part) {}

  // Declaration order is the ordering: width first, then the part byte.
  std::uint8_t blocksInStripe_ = 1;
  std::uint8_t part_ = 1;
};

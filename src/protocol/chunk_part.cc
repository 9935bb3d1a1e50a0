/*
 * Builds, checks and converts chunk parts between their two-field form and the wire. serialize
 * takes the one-byte form whenever canSerializeIntoSingleByte allows it, and deserialize tells the
 * forms apart by bit 7 of the first byte. The id arithmetic in isValidChunkPartId, serialize and
 * deserialize is one scheme, so a change to one must be made in all three.
 */
#include "protocol/chunk_part.h"

#include "core/exceptions.h"
#include "core/logger.h"
#include "protocol/serialization_primitives.h"

ChunkPart ChunkPart::makeData(std::uint8_t blocksInStripe, std::uint8_t partNumber) {
  VYR_ASSERT(blocksInStripe >= goal_limits::kMinDataParts);
  VYR_ASSERT(blocksInStripe <= goal_limits::kMaxDataParts);
  VYR_ASSERT(partNumber <= blocksInStripe);
  return ChunkPart(blocksInStripe, partNumber);
}

ChunkPart ChunkPart::makeParity(std::uint8_t blocksInStripe, std::uint8_t partNumber) {
  VYR_ASSERT(blocksInStripe >= goal_limits::kMinDataParts);
  VYR_ASSERT(blocksInStripe <= goal_limits::kMaxDataParts);
  VYR_ASSERT(partNumber <= goal_limits::kMaxParityParts);
  return ChunkPart(blocksInStripe, partNumber | kParityBit);
}

std::uint8_t ChunkPart::dataPartIndex() const {
  VYR_ASSERT(isErasureData());
  return part_;
}

std::uint8_t ChunkPart::parityPartIndex() const {
  VYR_ASSERT(isErasureParity());
  return part_ & ~kParityBit;
}

bool ChunkPart::isValidChunkPartId(std::uint8_t id) {
  if (id == 0) {
    return true;
  }
  // For stripes of 2, ids 22 to 24 are parity part 0 and data parts 0 and 1; id 25 leaves r = 3,
  // above k, and names nothing.
  const int k = id / kIdsPerStripe;
  const int r = id % kIdsPerStripe;
  // Ids 1 to 21 give k of 0 or 1 and fail here, as do ids from 121 up, where k is 11 or more.
  if (k < goal_limits::kMinDataParts || k > kSingleByteStripeLimit) {
    return false;
  }
  return r <= k;
}

bool ChunkPart::canSerializeIntoSingleByte() const {
  if (isStandard()) {
    return true;
  }
  if (blocksInStripe_ > kSingleByteStripeLimit) {
    return false;
  }
  if (isErasureData()) {
    return true;
  }
  // Each stripe width has one id for parity, that of parity part 0; further parity parts need two
  // bytes.
  return part_ == kParityBit;
}

void ChunkPart::serialize(std::uint8_t*& destination) const {
  // Data part 9 of a stripe of 10 gets id 10 * 11 + 9 + 1 = 120, below 128, which leaves bit 7
  // free to mark the two-byte form.
  if (!canSerializeIntoSingleByte()) {
    *destination++ = blocksInStripe_ | kParityBit;
    *destination++ = part_;
  } else if (isStandard()) {
    *destination++ = 0;
  } else if (isErasureParity()) {
    *destination++ = blocksInStripe_ * kIdsPerStripe;
  } else {
    *destination++ = blocksInStripe_ * kIdsPerStripe + part_ + 1;
  }
}

void ChunkPart::deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
  std::uint8_t id = 0;
  WireCodec<std::uint8_t>::read(source, bytesLeftInBuffer, id);
  if (id & kParityBit) {
    std::uint8_t part = 0;
    WireCodec<std::uint8_t>::read(source, bytesLeftInBuffer, part);
    *this = ChunkPart(id & ~kParityBit, part);
    return;
  }
  if (!isValidChunkPartId(id)) {
    // Thrown before any assignment, so this part keeps its old value.
    throw IncorrectDeserializationException("unknown chunk part id: " + std::to_string(id));
  }
  // Has to come before the division, which would turn id 0 into a stripe of width 0.
  if (id == 0) {
    *this = standard();
    return;
  }
  const std::uint8_t k = id / kIdsPerStripe;
  // Remainder 0 is parity; otherwise it is the data index plus 1. Id 35 gives k = 3 and r = 2, so
  // data part 1.
  const std::uint8_t r = id % kIdsPerStripe;
  *this = r == 0 ? ChunkPart(k, kParityBit) : ChunkPart(k, r - 1);
}

std::string ChunkPart::toString() const {
  if (isStandard()) {
    return "standard";
  }
  // Built from the bytes alone: a two-byte part from the wire prints whatever
  // its values are.
  std::string text = "ec_stripe_" + std::to_string(blocksInStripe_);
  if (part_ & kParityBit) {
    text += "_parity_" + std::to_string((part_ & ~kParityBit) + 1);
  } else {
    text += "_data_" + std::to_string(part_ + 1);
  }
  return text;
}

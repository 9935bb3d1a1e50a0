/*
 * Encodes and decodes the file attributes pack. The reader picks the form from bit 7 of the first
 * byte, and both branches share one routine for the fields that the forms have in common.
 */
#include "protocol/serialization_records.h"

#include "core/exceptions.h"

namespace {

// The fields that both forms share, after the type byte (and pack version).
void readCommonFields(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                      Attributes& value) {
  deserialize(source, bytesLeftInBuffer, value.mode, value.word1, value.word2, value.atime,
              value.mtime, value.word5, value.nlink, value.length);
}

}  // namespace

void WireCodec<Attributes>::write(std::uint8_t*& destination, const Attributes& value) {
  // The cast brings the result of the OR, an int, back to the one byte the wire needs. The sizes
  // add up to the fixed kNewFormSize: 1 + 4 + 2 + 6 * 4 + 8 + 8 = 47.
  serialize(destination, static_cast<std::uint8_t>(value.type | Attributes::kNewFormBit),
            Attributes::kAttributesPackVersion, value.mode, value.word1, value.word2, value.atime,
            value.mtime, value.word5, value.nlink, value.length, value.flags);
}

void WireCodec<Attributes>::read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                                 Attributes& value) {
  std::uint8_t typeByte = 0;
  deserialize(source, bytesLeftInBuffer, typeByte);
  // A regular file, 'f', starts with 0x66 in the old form and with 0xE6 in the new one; masking
  // the bit off gives 0x66 again.
  if ((typeByte & Attributes::kNewFormBit) == 0) {
    value.type = typeByte;
    readCommonFields(source, bytesLeftInBuffer, value);
    return;
  }
  value.type = typeByte & ~Attributes::kNewFormBit;
  std::uint32_t packVersion = 0;
  deserialize(source, bytesLeftInBuffer, packVersion);
  if (packVersion != Attributes::kAttributesPackVersion) {
    throw IncorrectDeserializationException("wrong version of file attributes pack");
  }
  readCommonFields(source, bytesLeftInBuffer, value);
  deserialize(source, bytesLeftInBuffer, value.flags);
}

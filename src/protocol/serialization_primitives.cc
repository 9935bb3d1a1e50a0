/*
 * Holds the codec parts that need no template: the throwing helpers and the two string forms. Both
 * string readers compare the announced size with the bytes left before touching the text, then
 * move the cursor and the count together so that the next read starts right behind it.
 */
#include "protocol/serialization_primitives.h"

#include "core/exceptions.h"

namespace wire_detail {

void throwUnexpectedEndOfBuffer() {
  throw IncorrectDeserializationException("can't deserialize, unexpected end of buffer");
}

void throwDeserializationError(const char* text) { throw IncorrectDeserializationException(text); }

}  // namespace wire_detail

void WireCodec<std::string>::read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                                  std::string& value) {
  VYR_ASSERT(value.empty());
  std::uint32_t sizeWithTerminator = 0;
  WireCodec<std::uint32_t>::read(source, bytesLeftInBuffer, sizeWithTerminator);
  // The cap applies to the size word, terminator included, so the longest accepted text has 999999
  // bytes.
  if (sizeWithTerminator > kMaxDeserializedElementCount) {
    wire_detail::throwDeserializationError("can't deserialize, untrustworthy string size");
  }
  wire_detail::requireBytes(bytesLeftInBuffer, sizeWithTerminator);
  // Zero has to be ruled out first, because the index would wrap below zero. The text "abc"
  // arrives with size 4 and its zero byte at source[3].
  if (sizeWithTerminator == 0 || source[sizeWithTerminator - 1] != 0) {
    wire_detail::throwDeserializationError("can't deserialize not null-terminated string");
  }
  value.assign(reinterpret_cast<const char*>(source), sizeWithTerminator - 1);
  source += sizeWithTerminator;
  bytesLeftInBuffer -= sizeWithTerminator;
}

std::uint64_t tarvelo_string::serializedSize() const {
  VYR_ASSERT(length() <= maxLength());
  return 1 + length();
}

void tarvelo_string::serialize(std::uint8_t*& destination) const {
  // The length must fit its single byte: 256 would be written as 0, and the reader would take the
  // text for the next field.
  VYR_ASSERT(length() <= maxLength());
  *destination++ = static_cast<std::uint8_t>(length());
  std::memcpy(destination, data(), length());
  destination += length();
}

void tarvelo_string::deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
  VYR_ASSERT(empty());
  std::uint8_t textLength = 0;
  WireCodec<std::uint8_t>::read(source, bytesLeftInBuffer, textLength);
  if (bytesLeftInBuffer < textLength) {
    wire_detail::throwDeserializationError("Buffer too short to deserialize string");
  }
  assign(reinterpret_cast<const char*>(source), textLength);
  source += textLength;
  bytesLeftInBuffer -= textLength;
}

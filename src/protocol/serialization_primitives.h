// The wire encodings that the client shares with the cluster's servers: every
// value is written after the previous one in network byte order, without tags,
// alignment or padding.
//
// Writers hold a destination pointer into a buffer already sized with
// `serializedSize` and advance it by each value's size. Readers hold a source
// pointer and `bytesLeftInBuffer`, the count of unread bytes; every read checks
// that count before it touches a byte, so no input can make a reader step
// outside its buffer. A failing reader raises IncorrectDeserializationException
// (an enumeration raises its own subclass of it); its cursor and its partly
// filled target are then to be abandoned.
//
// Each kind of value is one specialisation of `WireCodec<T>` with `size`,
// `write` and `read`; the variadic `serializedSize`, `serialize` and
// `deserialize` apply them in order. Types with their own wire form (chunk
// parts, object-storage links, short strings) offer member functions
// `serializedSize()`, `serialize(destination)` and
// `deserialize(source, bytesLeftInBuffer)`, which the codec calls. All
// functions are pure and run on the calling thread.

#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/vyr_status.h"

// No reader accepts a payload larger than this...
inline constexpr std::uint64_t kMaxDeserializedPayloadSize = 0x20000000;
// ...nor a string length word, vector count or map count above this.
inline constexpr std::uint32_t kMaxDeserializedElementCount = 1000000;

namespace wire_detail {

// The failures of the readers, kept out of line so that the checks inline to
// a compare and a cold call.
[[noreturn]] void throwUnexpectedEndOfBuffer();
[[noreturn]] void throwDeserializationError(const char* text);

inline void requireBytes(std::uint32_t bytesLeftInBuffer, std::uint32_t needed) {
  if (bytesLeftInBuffer < needed) [[unlikely]] {
    throwUnexpectedEndOfBuffer();
  }
}

template <typename T>
T byteSwap(T value) {
  if constexpr (sizeof(T) == 1) {
    return value;
  } else if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(value);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(value);
  } else {
    static_assert(sizeof(T) == 8);
    return __builtin_bswap64(value);
  }
}

template <typename T>
T loadBigEndian(const std::uint8_t* source) {
  T value;
  std::memcpy(&value, source, sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    value = byteSwap(value);
  }
  return value;
}

template <typename T>
void storeBigEndian(std::uint8_t* destination, T value) {
  if constexpr (std::endian::native == std::endian::little) {
    value = byteSwap(value);
  }
  std::memcpy(destination, &value, sizeof(T));
}

}  // namespace wire_detail

// The codec of one kind of value; specialised below and by the records.
template <typename T>
struct WireCodec;

// The accepted range of an enumeration that travels as one byte; specialised
// for each such enumeration with `kMaxValue` and a `raise(value)` that throws
// the enumeration's own exception.
template <typename E>
struct WireEnumRange;

template <typename T>
concept WireUnsigned = std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
    std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>;

template <typename T>
concept WireEnumeration = std::is_enum_v<T> && requires {
  WireEnumRange<T>::kMaxValue;
};

template <typename T>
concept MemberSerializable = requires(const T& constValue, T& value, std::uint8_t*& destination,
                                      const std::uint8_t*& source, std::uint32_t& bytesLeft) {
  { constValue.serializedSize() } -> std::convertible_to<std::uint64_t>;
  constValue.serialize(destination);
  value.deserialize(source, bytesLeft);
};

template <typename... Ts>
std::uint64_t serializedSize(const Ts&... values) {
  return (std::uint64_t{0} + ... + WireCodec<Ts>::size(values));
}

template <typename... Ts>
void serialize(std::uint8_t*& destination, const Ts&... values) {
  (WireCodec<Ts>::write(destination, values), ...);
}

template <typename... Ts>
void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer, Ts&... values) {
  (WireCodec<Ts>::read(source, bytesLeftInBuffer, values), ...);
}

// The entry form used on a whole payload: refuses a payload above
// kMaxDeserializedPayloadSize, reads the values and returns the count of bytes
// left unread.
template <typename... Ts>
std::uint32_t deserialize(std::span<const std::uint8_t> payload, Ts&... values) {
  if (payload.size() > kMaxDeserializedPayloadSize) {
    wire_detail::throwDeserializationError("can't deserialize, too much data");
  }
  const std::uint8_t* source = payload.data();
  auto bytesLeftInBuffer = static_cast<std::uint32_t>(payload.size());
  deserialize(source, bytesLeftInBuffer, values...);
  return bytesLeftInBuffer;
}

// Unsigned integers: big-endian, 1, 2, 4 or 8 bytes.
template <WireUnsigned T>
struct WireCodec<T> {
  static constexpr std::uint64_t size(T) { return sizeof(T); }
  static void write(std::uint8_t*& destination, T value) {
    wire_detail::storeBigEndian(destination, value);
    destination += sizeof(T);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer, T& value) {
    wire_detail::requireBytes(bytesLeftInBuffer, sizeof(T));
    value = wire_detail::loadBigEndian<T>(source);
    source += sizeof(T);
    bytesLeftInBuffer -= sizeof(T);
  }
};

// bool: one byte, 0 or 1.
template <>
struct WireCodec<bool> {
  static constexpr std::uint64_t size(bool) { return 1; }
  static void write(std::uint8_t*& destination, bool value) { *destination++ = value ? 1 : 0; }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer, bool& value) {
    std::uint8_t byte = 0;
    WireCodec<std::uint8_t>::read(source, bytesLeftInBuffer, byte);
    if (byte > 1) {
      wire_detail::throwDeserializationError("can't deserialize, corrupted boolean value");
    }
    value = byte == 1;
  }
};

// A status: one byte; a code above the status table reads as kUnknownStatus.
template <>
struct WireCodec<VyrStatus> {
  static constexpr std::uint64_t size(VyrStatus) { return 1; }
  static void write(std::uint8_t*& destination, VyrStatus value) {
    *destination++ = static_cast<std::uint8_t>(value);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   VyrStatus& value) {
    std::uint8_t byte = 0;
    WireCodec<std::uint8_t>::read(source, bytesLeftInBuffer, byte);
    value = statusFromWire(byte);
  }
};

// An enumeration: one byte, refused above its range.
template <WireEnumeration E>
struct WireCodec<E> {
  static constexpr std::uint64_t size(E) { return 1; }
  static void write(std::uint8_t*& destination, E value) {
    *destination++ = static_cast<std::uint8_t>(value);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer, E& value) {
    std::uint8_t byte = 0;
    WireCodec<std::uint8_t>::read(source, bytesLeftInBuffer, byte);
    if (byte > WireEnumRange<E>::kMaxValue) {
      WireEnumRange<E>::raise(byte);
    }
    value = static_cast<E>(byte);
  }
};

// A string: u32 N = length + 1, the text (inner zero bytes included) and a
// zero byte.
template <>
struct WireCodec<std::string_view> {
  static std::uint64_t size(std::string_view value) { return 4 + value.size() + 1; }
  static void write(std::uint8_t*& destination, std::string_view value) {
    WireCodec<std::uint32_t>::write(destination, static_cast<std::uint32_t>(value.size() + 1));
    // An empty view may hold no pointer at all, which memcpy must not see.
    if (!value.empty()) {
      std::memcpy(destination, value.data(), value.size());
      destination += value.size();
    }
    *destination++ = 0;
  }
};

template <>
struct WireCodec<std::string> {
  static std::uint64_t size(const std::string& value) {
    return WireCodec<std::string_view>::size(value);
  }
  static void write(std::uint8_t*& destination, const std::string& value) {
    WireCodec<std::string_view>::write(destination, value);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   std::string& value);
};

// A short string: one length byte and at most 255 bytes of text, no
// terminator.
class tarvelo_string : public std::string {
 public:
  using std::string::string;
  tarvelo_string() = default;
  tarvelo_string(std::string text) : std::string(std::move(text)) {}

  static constexpr std::size_t maxLength() { return 255; }

  std::uint64_t serializedSize() const;
  void serialize(std::uint8_t*& destination) const;
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer);
};

// Elements one after another with no count; reading takes elements until the
// payload ends, so it is always the last field of a message.
template <typename T>
class tarvelo_vector : public std::vector<T> {
 public:
  using std::vector<T>::vector;

  std::uint64_t serializedSize() const {
    std::uint64_t total = 0;
    for (const T& element : *this) {
      total += WireCodec<T>::size(element);
    }
    return total;
  }
  void serialize(std::uint8_t*& destination) const {
    for (const T& element : *this) {
      WireCodec<T>::write(destination, element);
    }
  }
  void deserialize(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer) {
    VYR_ASSERT(this->empty());
    while (bytesLeftInBuffer > 0) {
      const std::uint32_t prevBytesLeftInBuffer = bytesLeftInBuffer;
      WireCodec<T>::read(source, bytesLeftInBuffer, this->emplace_back());
      VYR_ASSERT(bytesLeftInBuffer < prevBytesLeftInBuffer);
    }
  }
};

template <MemberSerializable T>
struct WireCodec<T> {
  static std::uint64_t size(const T& value) { return value.serializedSize(); }
  static void write(std::uint8_t*& destination, const T& value) { value.serialize(destination); }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer, T& value) {
    value.deserialize(source, bytesLeftInBuffer);
  }
};

// A vector: u32 count, then the elements.
template <typename T>
struct WireCodec<std::vector<T>> {
  static std::uint64_t size(const std::vector<T>& vec) {
    std::uint64_t total = 4;
    for (const T& element : vec) {
      total += WireCodec<T>::size(element);
    }
    return total;
  }
  static void write(std::uint8_t*& destination, const std::vector<T>& vec) {
    WireCodec<std::uint32_t>::write(destination, static_cast<std::uint32_t>(vec.size()));
    for (const T& element : vec) {
      WireCodec<T>::write(destination, element);
    }
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   std::vector<T>& vec) {
    VYR_ASSERT(vec.empty());
    std::uint32_t count = 0;
    WireCodec<std::uint32_t>::read(source, bytesLeftInBuffer, count);
    if (count > kMaxDeserializedElementCount) {
      wire_detail::throwDeserializationError("can't deserialize, untrustworthy vector size");
    }
    // Every element takes at least one byte, so a count above the bytes left
    // will fail anyway: the reservation is bounded by the input, not by the
    // count a peer announces.
    vec.reserve(std::min(count, bytesLeftInBuffer));
    for (std::uint32_t i = 0; i < count; ++i) {
      WireCodec<T>::read(source, bytesLeftInBuffer, vec.emplace_back());
    }
  }
};

// A map: u32 count, then key and value of each entry in ascending key order.
// A key that repeats on reading keeps its first value.
template <typename K, typename V>
struct WireCodec<std::map<K, V>> {
  static std::uint64_t size(const std::map<K, V>& map) {
    std::uint64_t total = 4;
    for (const auto& [key, value] : map) {
      total += WireCodec<K>::size(key) + WireCodec<V>::size(value);
    }
    return total;
  }
  static void write(std::uint8_t*& destination, const std::map<K, V>& map) {
    WireCodec<std::uint32_t>::write(destination, static_cast<std::uint32_t>(map.size()));
    for (const auto& [key, value] : map) {
      WireCodec<K>::write(destination, key);
      WireCodec<V>::write(destination, value);
    }
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   std::map<K, V>& map) {
    VYR_ASSERT(map.empty());
    std::uint32_t count = 0;
    WireCodec<std::uint32_t>::read(source, bytesLeftInBuffer, count);
    if (count > kMaxDeserializedElementCount) {
      wire_detail::throwDeserializationError("untrustworthy map size");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      K key{};
      V value{};
      WireCodec<K>::read(source, bytesLeftInBuffer, key);
      WireCodec<V>::read(source, bytesLeftInBuffer, value);
      map.emplace(std::move(key), std::move(value));
    }
  }
};

// Pairs and tuples: their members in order.
template <typename A, typename B>
struct WireCodec<std::pair<A, B>> {
  static std::uint64_t size(const std::pair<A, B>& value) {
    return serializedSize(value.first, value.second);
  }
  static void write(std::uint8_t*& destination, const std::pair<A, B>& value) {
    serialize(destination, value.first, value.second);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   std::pair<A, B>& value) {
    deserialize(source, bytesLeftInBuffer, value.first, value.second);
  }
};

template <typename... Ts>
struct WireCodec<std::tuple<Ts...>> {
  static std::uint64_t size(const std::tuple<Ts...>& value) {
    return std::apply([](const Ts&... members) { return serializedSize(members...); }, value);
  }
  static void write(std::uint8_t*& destination, const std::tuple<Ts...>& value) {
    std::apply([&](const Ts&... members) { serialize(destination, members...); }, value);
  }
  static void read(const std::uint8_t*& source, std::uint32_t& bytesLeftInBuffer,
                   std::tuple<Ts...>& value) {
    std::apply([&](Ts&... members) { deserialize(source, bytesLeftInBuffer, members...); }, value);
  }
};

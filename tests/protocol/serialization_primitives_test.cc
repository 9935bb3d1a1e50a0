/*
 * Fixes how single values and containers look on the wire, first by hand-written bytes for writing
 * and reading, then by malformed input and the exact text of each failure. Numbers are big-endian,
 * and strings, vectors and maps start with a 32-bit size. The two tarvelo types are more compact:
 * the string has a one-byte length and no terminator, and the vector has no count and runs to the
 * end of the buffer. Bad input throws, while misuse by the program itself ends the process through
 * an assertion.
 */
#include "protocol/serialization_primitives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/serialization_enumerations.h"
#include "protocol/wire_test_helpers.h"

namespace {

TEST(SerializationPrimitives, GoldenBytesOfEveryFieldKind) {
  using namespace std::string_literals;
  EXPECT_EQ(encode(std::uint8_t{0x7f}), hexBytes("7f"));
  EXPECT_EQ(encode(std::uint16_t{0x1234}), hexBytes("12 34"));
  EXPECT_EQ(encode(std::uint32_t{0xdead70ad}), hexBytes("de ad 70 ad"));
  EXPECT_EQ(encode(std::uint64_t{0x0102030405060708}), hexBytes("01 02 03 04 05 06 07 08"));
  // Several arguments are written one after the other with nothing in between.
  EXPECT_EQ(encode(true, false), hexBytes("01 00"));
  EXPECT_EQ(encode(VyrStatus::kUnknownStatus), hexBytes("49"));
  // The length counts the terminator, so "abc" is announced as 4 and an empty string as 1.
  EXPECT_EQ(encode("abc"s), hexBytes("00 00 00 04 61 62 63 00"));
  EXPECT_EQ(encode(""s), hexBytes("00 00 00 01 00"));
  // The length comes from the string object, so a zero byte inside the text does not end it.
  EXPECT_EQ(encode("a\0b"s), hexBytes("00 00 00 04 61 00 62 00"));
  // A string_view need not be followed by a zero in memory; the writer adds the terminator itself.
  EXPECT_EQ(encode(std::string_view("xy")), hexBytes("00 00 00 03 78 79 00"));
  EXPECT_EQ(encode(tarvelo_string("ab")), hexBytes("02 61 62"));
  // 255 is the longest text one length byte can announce, which gives 256 bytes in all.
  EXPECT_EQ(encode(tarvelo_string(std::string(255, 'z'))).size(), 256u);
  EXPECT_EQ(encode(std::vector<std::uint16_t>{1, 2}), hexBytes("00 00 00 02 00 01 00 02"));
  EXPECT_EQ(encode(tarvelo_vector<std::uint32_t>{5, 7}), hexBytes("00 00 00 05 00 00 00 07"));
  // Entries go out in key order, since std::map sorts them: key 1 comes first although 2 was
  // inserted first.
  EXPECT_EQ(encode(std::map<std::uint32_t, std::string>{{2, "b"}, {1, "a"}}),
            hexBytes("00 00 00 02  00 00 00 01 00 00 00 02 61 00  00 00 00 02 00 00 00 02 62 00"));
  // Members are packed without the padding the pair has in memory, so it takes 5 bytes.
  EXPECT_EQ(encode(std::pair<std::uint8_t, std::uint32_t>{9, 10}), hexBytes("09 00 00 00 0a"));
  EXPECT_EQ(encode(std::tuple<std::uint8_t, std::uint16_t, bool>{1, 2, true}),
            hexBytes("01 00 02 01"));
  EXPECT_EQ(encode(HaNodeRole::kShadow, QuotaOwnerType::kProject), hexBytes("01 02"));
}

TEST(SerializationPrimitives, ReadsBackWhatItWrote) {
  using namespace std::string_literals;
  EXPECT_EQ(decode<std::uint64_t>(hexBytes("01 02 03 04 05 06 07 08")), 0x0102030405060708u);
  EXPECT_EQ(decode<std::uint16_t>(hexBytes("ff fe")), 0xfffe);
  EXPECT_TRUE(decode<bool>(hexBytes("01")));
  EXPECT_EQ(decode<std::string>(hexBytes("00 00 00 04 61 62 63 00")), "abc");
  EXPECT_EQ(decode<std::string>(hexBytes("00 00 00 04 61 00 62 00")), "a\0b"s);
  EXPECT_EQ(decode<tarvelo_string>(hexBytes("00")), "");
  EXPECT_EQ(decode<tarvelo_string>(hexBytes("02 61 62")), "ab");
  EXPECT_EQ((decode<std::vector<std::uint16_t>>(hexBytes("00 00 00 02 00 01 00 02"))),
            (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(decode<tarvelo_vector<std::uint32_t>>(hexBytes("00 00 00 05 00 00 00 07")),
            (tarvelo_vector<std::uint32_t>{5, 7}));
  // With no count to read, an empty buffer is a valid empty list, whereas a std::vector fails
  // without its four count bytes.
  EXPECT_TRUE(decode<tarvelo_vector<std::uint32_t>>({}).empty());
  EXPECT_EQ((decode<std::tuple<std::uint8_t, std::uint16_t, bool>>(hexBytes("01 00 02 01"))),
            (std::tuple<std::uint8_t, std::uint16_t, bool>{1, 2, true}));
  // 6 and, on the next line, 8 are the highest values these two enumerations accept; 7 and 9 are
  // refused in the range test below.
  EXPECT_EQ(decode<SugidClearMode>(hexBytes("06")), static_cast<SugidClearMode>(6));
  EXPECT_EQ(decode<PermissionType>(hexBytes("08")), static_cast<PermissionType>(8));
}

// Unlike the other enumerations here, a status out of range does not throw. 72 is kept as it is,
// 73 is kUnknownStatus itself, and a larger value such as 200 is turned into it.
TEST(SerializationPrimitives, StatusAboveTheTableReadsAsUnknown) {
  EXPECT_EQ(decode<VyrStatus>(hexBytes("48")), static_cast<VyrStatus>(72));
  EXPECT_EQ(decode<VyrStatus>(hexBytes("49")), VyrStatus::kUnknownStatus);
  EXPECT_EQ(decode<VyrStatus>(hexBytes("c8")), VyrStatus::kUnknownStatus);
}

// The count of 3 includes the repeated key. The second value for 7 is read and dropped, so the
// reader stays in step and still finds 3 with 9, and the map ends up with two entries.
TEST(SerializationPrimitives, RepeatedMapKeyKeepsTheFirstValue) {
  const auto map = decode<std::map<std::uint32_t, std::uint8_t>>(
      hexBytes("00 00 00 03  00 00 00 07 01  00 00 00 07 02  00 00 00 03 09"));
  EXPECT_EQ(map, (std::map<std::uint32_t, std::uint8_t>{{3, 9}, {7, 1}}));
}

// Two of the five bytes are used and 3 are reported as left. Leftover bytes are no error at this
// level; deserializePacket is the one that refuses them.
TEST(SerializationPrimitives, EntryFormReturnsTheBytesLeft) {
  std::uint16_t value = 0;
  EXPECT_EQ(deserialize(hexBytes("00 05 aa bb cc"), value), 3u);
  EXPECT_EQ(value, 5);
}

// Hides the type behind one signature, so that rows for different types fit in one table.
template <typename T>
std::function<void(const Bytes&)> reader() {
  return [](const Bytes& bytes) {
    // A fresh, empty value for each call; the string reader would assert on one that already has
    // text.
    T value{};
    deserialize(bytes, value);
  };
}

struct MalformedCase {
  const char* what;
  std::function<void(const Bytes&)> read;
  const char* bytes;
  const char* text;
};

const char kEnd[] = "can't deserialize, unexpected end of buffer";

// Several rows fix the order of checks. 00 0f 42 41 is 1000001, and with no data behind it the
// size error can only come first. 1000000 passes the size check and fails at the missing second
// element. In the HaNodeRole vector, 1 is read and 5 is refused before the missing third element
// is noticed. A string length of 0 is malformed because the terminator always counts.
TEST(SerializationPrimitives, MalformedInputFailsWithItsText) {
  const MalformedCase cases[] = {
      {"u8 from nothing", reader<std::uint8_t>(), "", kEnd},
      {"u16 from one byte", reader<std::uint16_t>(), "01", kEnd},
      {"u32 from three bytes", reader<std::uint32_t>(), "01 02 03", kEnd},
      {"u64 from seven bytes", reader<std::uint64_t>(), "01 02 03 04 05 06 07", kEnd},
      {"bool from nothing", reader<bool>(), "", kEnd},
      {"bool of 2", reader<bool>(), "02", "can't deserialize, corrupted boolean value"},
      {"status from nothing", reader<VyrStatus>(), "", kEnd},
      {"string without its length", reader<std::string>(), "00 00 00", kEnd},
      {"string length 0", reader<std::string>(), "00 00 00 00",
       "can't deserialize not null-terminated string"},
      {"string length 1000001, checked before the text", reader<std::string>(), "00 0f 42 41",
       "can't deserialize, untrustworthy string size"},
      {"string shorter than its length", reader<std::string>(), "00 00 00 04 61 62 63", kEnd},
      {"string without terminator", reader<std::string>(), "00 00 00 02 61 62",
       "can't deserialize not null-terminated string"},
      {"short string from nothing", reader<tarvelo_string>(), "", kEnd},
      {"short string of 5 with 4 bytes", reader<tarvelo_string>(), "05 61 62 63 64",
       "Buffer too short to deserialize string"},
      {"vector count 1000001", reader<Bytes>(), "00 0f 42 41",
       "can't deserialize, untrustworthy vector size"},
      {"vector count 1000000 accepted, elements missing", reader<Bytes>(), "00 0f 42 40 01", kEnd},
      {"vector element fails in order", reader<std::vector<HaNodeRole>>(), "00 00 00 03 01 05",
       "Bad HaNodeRole value = 5"},
      {"vector count cut short", reader<std::vector<std::uint32_t>>(), "00 00", kEnd},
      {"map count 1000001", reader<std::map<std::uint32_t, std::uint32_t>>(), "00 0f 42 41",
       "untrustworthy map size"},
      {"map value missing", reader<std::map<std::uint32_t, std::uint32_t>>(),
       "00 00 00 01 00 00 00 01", kEnd},
      {"short-element list cut inside an element", reader<tarvelo_vector<std::uint32_t>>(),
       "00 00 00 01 00 00", kEnd},
      {"pair second member missing", reader<std::pair<std::uint8_t, std::uint16_t>>(), "01 02",
       kEnd},
      {"enumeration from nothing", reader<HaNodeRole>(), "", kEnd},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT([&] { c.read(hexBytes(c.bytes)); }, failsWith(c.text));
  }
}

template <typename Enum, typename RangeException>
void expectRefused(std::uint8_t byte, const char* text) {
  SCOPED_TRACE(text);
  // The exception type is checked as well as the text, so callers can catch one enumeration's
  // error. Braces make a buffer holding this one byte; parentheses would make one of that many
  // bytes.
  EXPECT_THAT([byte] { reader<Enum>()(Bytes{byte}); }, failsWith<RangeException>(text));
}

TEST(SerializationPrimitives, EnumerationsRefuseValuesAboveTheirRange) {
  expectRefused<QuotaOwnerType, QuotaOwnerTypeOutOfRangeException>(3,
                                                                   "Bad QuotaOwnerType value = 3");
  expectRefused<ConfirmationMode, ConfirmationModeOutOfRangeException>(
      3, "Bad ConfirmationMode value = 3");
  expectRefused<ObjectStorageProvider, ObjectStorageProviderOutOfRangeException>(
      2, "Bad ObjectStorageProvider value = 2");
  expectRefused<PermissionType, PermissionTypeOutOfRangeException>(9,
                                                                   "Bad PermissionType value = 9");
  expectRefused<SpecialIdRole, SpecialIdRoleOutOfRangeException>(1, "Bad SpecialIdRole value = 1");
  expectRefused<SugidClearMode, SugidClearModeOutOfRangeException>(7,
                                                                   "Bad SugidClearMode value = 7");
  // 255 must be seen as a large unsigned value; taken as signed it would be -1 and slip past an
  // upper bound.
  expectRefused<HaNodeRole, HaNodeRoleOutOfRangeException>(255, "Bad HaNodeRole value = 255");
}

TEST(SerializationPrimitivesDeathTest, ProgrammingErrorsAreFatal) {
  // Building a string of 256 characters is allowed. The assertion comes only when it is encoded,
  // as its length no longer fits in one byte.
  const tarvelo_string tooLong(std::string(256, 'x'));
  EXPECT_DEATH(encode(tooLong), "assertion failed: length\\(\\) <= maxLength\\(\\)");
  // The bytes are a valid empty string, so the text already in the destination is the only cause
  // of the assertion.
  std::string notEmpty = "x";
  EXPECT_DEATH(deserialize(hexBytes("00 00 00 01 00"), notEmpty),
               "assertion failed: value.empty\\(\\)");
}

}  // namespace

/*
 * Tests the shared rules for messages to and from the master: how requests are framed, how server
 * versions compare, and how a reply is sorted into a status or an answer. The request builders put
 * the type, the length, an optional version word and a message ID placeholder in front of the
 * fields. On the way back a MasterReply gets the packet, the expected type and the message name,
 * and its reading methods return values or throw. A status travels as a code in the exception
 * while a malformed packet is described by a text, so the tests catch the two with different
 * helpers.
 */
#include "protocol/master_message_conventions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/master_reply_test_helpers.h"
#include "protocol/wire_test_helpers.h"

namespace {

// The bytes de ad 70 ad stand where a reply carries its message ID, and the length counts them.
// buildPacket adds neither a version nor a placeholder. The C++ type of an argument sets its width
// on the wire, hence the explicit std::uint32_t and std::uint8_t: with those the third packet has
// 4 + 1 = 5 bytes after the header. A ShortName is one length byte and the characters, with no
// terminating zero.
TEST(MasterRequest, BuildersWriteHeaderVersionAndPlaceholder) {
  const struct {
    const char* what;
    NetworkPacket packet;
    const char* bytes;
  } cases[] = {
      {"unversioned", buildRequest(402), "00 00 01 92 00 00 00 04 de ad 70 ad"},
      {"versioned", buildVersionedRequest(4600, 0, std::uint32_t{9}),
       "00 00 11 f8 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 09"},
      {"no message ID", buildPacket(4559, std::uint32_t{0}, std::uint8_t{1}),
       "00 00 11 cf 00 00 00 05 00 00 00 00 01"},
      {"short name", buildRequest(420, ShortName("ab"), ShortName("")),
       "00 00 01 a4 00 00 00 08 de ad 70 ad 02 61 62 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet.bytes(), hexBytes(c.bytes));
  }
}

TEST(MasterRequest, ShortNameAllowsAtMost255Bytes) {
  const std::string longest(255, 'n');
  // Header 8, placeholder 4, length byte 1 and 255 characters: 255 is the largest length that one
  // byte can hold.
  EXPECT_EQ(buildRequest(420, ShortName(longest)).size(), 8u + 4 + 1 + 255);
  const std::string tooLong(256, 'n');
  // The name is refused when the ShortName is constructed, before a request exists. The braces
  // matter: with parentheses the statement would declare a variable called tooLong instead of
  // converting the string.
  EXPECT_EQ(vyrErrorOf([&] { ShortName{tooLong}; }), VyrStatus::kNameTooLong);
}

// The major number decides first, so 3.0.0 passes a threshold that 2.14.4 misses although its
// minor and micro numbers are smaller. The extra parentheses keep the macro from splitting its
// arguments at the commas inside the braces.
TEST(MasterVersionThresholds, CompareByMajorMinorMicro) {
  EXPECT_LT((VyrVersion{2, 14, 4}), kMasterWithCaseInsensitiveLookup);
  EXPECT_GE((VyrVersion{2, 14, 5}), kMasterWithCaseInsensitiveLookup);
  EXPECT_GE((VyrVersion{3, 0, 0}), kMasterWithCaseInsensitiveLookup);
  EXPECT_LT((VyrVersion{5, 0, 0}), kMasterWithRemovalAttributes);
  EXPECT_LT((VyrVersion{5, 10, 99}), kMasterWithRootLookupMode0);
}

// Replies of a made-up unversioned type 601 and versioned type 4701.
constexpr std::uint32_t kUnversioned = 601;
// In the hex dumps below 601 appears as 00 00 02 59 and 4701 as 00 00 12 5d.
constexpr std::uint32_t kVersioned = 4701;

// Builds a fresh reader per call, so one packet can be read several times from its start. The name
// passed here is the one that appears in the text about an unexpected type.
MasterReply unversioned(const Bytes& packet) {
  return MasterReply(packet, kUnversioned, "matocl::sample");
}
// Differs from unversioned() in the expected type alone; whether a version word is present follows
// from that type, so the packet passed in must match.
MasterReply versioned(const Bytes& packet) {
  return MasterReply(packet, kVersioned, "matocl::sample");
}

// The unversioned form has five bytes after the header, message ID and status. The versioned one
// has nine, because a version word of 0 comes first.
TEST(MasterReply, StatusForms) {
  const Bytes unversionedOk = hexBytes("00 00 02 59 00 00 00 05 00 00 00 07 00");
  const Bytes unversionedDenied = hexBytes("00 00 02 59 00 00 00 05 00 00 00 07 04");
  const Bytes versionedOk = hexBytes("00 00 12 5d 00 00 00 09 00 00 00 00 00 00 00 07 00");
  const Bytes versionedBusy = hexBytes("00 00 12 5d 00 00 00 09 00 00 00 00 00 00 00 07 0e");
  const Bytes unknownStatus = hexBytes("00 00 02 59 00 00 00 05 00 00 00 07 c8");

  // There is nothing to compare here: expectOk() reports a failure by throwing, and an exception
  // that escapes fails the test.
  unversioned(unversionedOk).expectOk();
  versioned(versionedOk).expectOk();
  EXPECT_EQ(vyrErrorOf([&] { unversioned(unversionedDenied).expectOk(); }),
            VyrStatus::kPermissionDenied);
  EXPECT_EQ(vyrErrorOf([&] { versioned(versionedBusy).expectOk(); }), VyrStatus::kChunkBusy);
  // readStatus() hands the code back without throwing, even for a denial. Byte 0xc8 (200) is not a
  // known code and becomes kUnknownStatus.
  EXPECT_EQ(unversioned(unversionedDenied).readStatus(), VyrStatus::kPermissionDenied);
  EXPECT_EQ(unversioned(unknownStatus).readStatus(), VyrStatus::kUnknownStatus);
  // A status form that ends an answer-carrying exchange raises even status 0.
  EXPECT_EQ(vyrErrorOf([&] { unversioned(unversionedOk).raiseStatus(); }), VyrStatus::kOk);
  EXPECT_EQ(vyrErrorOf([&] { versioned(versionedOk).raiseStatus(); }), VyrStatus::kOk);
}

TEST(MasterReply, StatusWithTexts) {
  // Version 0, message ID 7, status 6, "bad" and "why".
  const Bytes failed = hexBytes(
      "00 00 12 5d 00 00 00 15 00 00 00 00 00 00 00 07 06"
      " 00 00 00 04 62 61 64 00 00 00 00 04 77 68 79 00");
  // An empty text still takes five bytes, a length of 1 and the terminating zero, so the payload
  // is 4 + 4 + 1 + 5 + 5 = 19 (0x13).
  const Bytes ok =
      hexBytes("00 00 12 5d 00 00 00 13 00 00 00 00 00 00 00 07 00 00 00 00 01 00 00 00 00 01 00");

  const DetailedErrorValue expected{VyrStatus::kInvalidArgument, "bad", "why"};
  // With a nonzero status both methods throw the same code and texts. They part ways on status 0,
  // which expectOkWithTexts() accepts and raiseStatusWithTexts() still throws.
  EXPECT_EQ(vyrDetailedErrorOf([&] { versioned(failed).raiseStatusWithTexts(); }), expected);
  EXPECT_EQ(vyrDetailedErrorOf([&] { versioned(failed).expectOkWithTexts(); }), expected);
  versioned(ok).expectOkWithTexts();
  EXPECT_EQ(vyrDetailedErrorOf([&] { versioned(ok).raiseStatusWithTexts(); }),
            (DetailedErrorValue{VyrStatus::kOk, "", ""}));
}

// Status or answer, by version: the form that is not version 0 or not the
// answer's decides which version a stray reply is confirmed as.
TEST(MasterReply, AnswerOrStatusByVersion) {
  const Bytes answer = hexBytes("00 00 12 5d 00 00 00 0c 00 00 00 01 00 00 00 07 00 00 00 2a");
  const Bytes version2 = hexBytes("00 00 12 5d 00 00 00 0c 00 00 00 02 00 00 00 07 00 00 00 2a");
  const Bytes status = hexBytes("00 00 12 5d 00 00 00 09 00 00 00 00 00 00 00 07 03");
  const Bytes statusWithTexts = hexBytes(
      "00 00 12 5d 00 00 00 15 00 00 00 00 00 00 00 07 06"
      " 00 00 00 04 62 61 64 00 00 00 00 04 77 68 79 00");

  using Read = void (*)(const Bytes&, std::uint32_t&, std::uint32_t&);
  // The same version 2 packet separates the forms. The first tests for the answer's version, takes
  // whatever else comes for a status and therefore demands version 0. The other two test for
  // version 0, take the rest for an answer and demand version 1.
  const struct {
    const char* what;
    Read read;
    const char* version2Text;
  } forms[] = {
      {"answer else status",
       [](const Bytes& p, std::uint32_t& id, std::uint32_t& v) {
         versioned(p).readAnswerElseStatus(1, id, v);
       },
       "expected packet version 0, got 2"},
      {"status else answer",
       [](const Bytes& p, std::uint32_t& id, std::uint32_t& v) {
         versioned(p).readStatusElseAnswer(1, id, v);
       },
       "expected packet version 1, got 2"},
      {"status with texts else answer",
       [](const Bytes& p, std::uint32_t& id, std::uint32_t& v) {
         versioned(p).readStatusWithTextsElseAnswer(1, id, v);
       },
       "expected packet version 1, got 2"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.what);
    std::uint32_t messageId = 0;
    std::uint32_t value = 0;
    // A version 1 packet is an answer to each form: message ID 7 and the value 0x2a, which is 42.
    f.read(answer, messageId, value);
    EXPECT_EQ(messageId, 7u);
    EXPECT_EQ(value, 42u);
    EXPECT_THAT([&] { f.read(version2, messageId, value); }, failsWith(f.version2Text));
  }

  std::uint32_t messageId = 0;
  std::uint32_t value = 0;
  // The status packets have version 0, so these calls throw and the two output variables play no
  // part in the result.
  EXPECT_EQ(vyrErrorOf([&] { versioned(status).readAnswerElseStatus(1, messageId, value); }),
            VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(vyrErrorOf([&] { versioned(status).readStatusElseAnswer(1, messageId, value); }),
            VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(vyrDetailedErrorOf([&] {
              versioned(statusWithTexts).readStatusWithTextsElseAnswer(1, messageId, value);
            }),
            (DetailedErrorValue{VyrStatus::kInvalidArgument, "bad", "why"}));
}

// Without a version word the length has to tell a status from an answer. Five bytes, message ID
// and status, count as a status; a sixth byte rules it out.
TEST(MasterReply, StatusLengthTellsTheUnversionedForms) {
  EXPECT_TRUE(unversioned(hexBytes("00 00 02 59 00 00 00 05 00 00 00 07 00")).hasStatusLength());
  EXPECT_FALSE(
      unversioned(hexBytes("00 00 02 59 00 00 00 06 00 00 00 07 00 00")).hasStatusLength());
}

TEST(MasterReply, DecodingFailures) {
  const std::string wrongType =
      "unexpected packet type #602 while trying to deserialize matocl::sample (#601)";
  // The first two rows carry two faults each to fix the order of the checks. Type 602 comes with a
  // payload too short for a status, and type 4702 with version 3, yet both must be reported as a
  // wrong type. In the row about 12 bytes the packet stops after two of the four version bytes.
  // The last two rows show that a status form must end exactly after its status byte.
  const struct {
    const char* what;
    std::function<void()> decode;
    std::string text;
  } cases[] = {
      {"type checked before the fields",
       [] { unversioned(hexBytes("00 00 02 5a 00 00 00 01 00")).expectOk(); }, wrongType},
      {"type checked before the version",
       [] { versioned(hexBytes("00 00 12 5e 00 00 00 09 00 00 00 03 00 00 00 07 00")).expectOk(); },
       "unexpected packet type #4702 while trying to deserialize matocl::sample (#4701)"},
      {"versioned status form must be version 0",
       [] { versioned(hexBytes("00 00 12 5d 00 00 00 09 00 00 00 02 00 00 00 07 00")).expectOk(); },
       "expected packet version 0, got 2"},
      {"answer confirmed as version 1",
       [] {
         std::uint32_t messageId = 0;
         versioned(hexBytes("00 00 12 5d 00 00 00 08 00 00 00 05 00 00 00 07"))
             .readVersion(1, messageId);
       },
       "expected packet version 1, got 5"},
      {"version needs 12 bytes",
       [] { versioned(hexBytes("00 00 12 5d 00 00 00 02 00 00")).version(); },
       "can't deserialize, unexpected end of buffer"},
      {"status form with a trailing byte",
       [] { unversioned(hexBytes("00 00 02 59 00 00 00 06 00 00 00 07 00 00")).expectOk(); },
       "buffer longer than expected"},
      {"status form cut short",
       [] { unversioned(hexBytes("00 00 02 59 00 00 00 04 00 00 00 07")).readStatus(); },
       "can't deserialize, unexpected end of buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(c.decode, failsWith(c.text));
  }
}

}  // namespace

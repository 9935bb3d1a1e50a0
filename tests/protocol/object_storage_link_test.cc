/*
 * Holds an object storage link to its byte form: a length-prefixed key, one provider byte, then
 * five length-prefixed metadata strings. Hand-written bytes are compared with what encode and
 * decode make of them, so writer and reader are tied to the wire and not merely to each other. The
 * later tests feed cut or out-of-range input and check the exception, and what the link still
 * holds after a failed read.
 */
#include "protocol/object_storage_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "protocol/wire_test_helpers.h"

namespace {

// Five empty strings of five bytes each: a length of 1, which counts the terminator, and the
// terminator itself.
const char kEmptyStrings[] =
    "00 00 00 01 00 00 00 00 01 00 00 00 00 01 00 00 00 00 01 00"
    " 00 00 00 01 00";

TEST(ObjectStorageLink, GoldenForm) {
  const Bytes golden = hexBytes(std::string("00 00 00 02 6b 00 01 ") + kEmptyStrings);
  // 6 bytes of key (length 2, "k", terminator), 1 of provider and 25 of empty strings make 32.
  ASSERT_EQ(golden.size(), 32u);
  EXPECT_EQ(encode(ObjectStorageLink("k", {})), golden);

  const ObjectStorageLink link = decode<ObjectStorageLink>(golden);
  EXPECT_EQ(link.key, "k");
  EXPECT_EQ(link.provider(), ObjectStorageProvider::kAmazonS3);
  EXPECT_EQ(link.amazonS3Metadata().metadataString5, "");
}

TEST(ObjectStorageLink, MetadataStringsKeepTheirOrder) {
  std::string a = "bucket", b = "region", c = "c", d = "", e = "e";
  ObjectStorageLink link("key",
                         {std::move(a), std::move(b), std::move(c), std::move(d), std::move(e)});
  // The strings must be moved into the link; a copy would leave "bucket" and "region" behind in a
  // and b.
  EXPECT_TRUE(a.empty() && b.empty());
  // The 31 is the fixed cost: six strings with 4 length bytes and a terminator each, 30, plus the
  // provider byte. The text adds 17, so the link takes 48 bytes.
  EXPECT_EQ(link.serializedSize(), 3u + 6 + 6 + 1 + 0 + 1 + 31);

  const ObjectStorageLink back = decode<ObjectStorageLink>(encode(link));
  const auto& s3 = back.amazonS3Metadata();
  EXPECT_EQ(back.key, "key");
  EXPECT_EQ(s3.metadataString1, "bucket");
  EXPECT_EQ(s3.metadataString2, "region");
  EXPECT_EQ(s3.metadataString3, "c");
  EXPECT_EQ(s3.metadataString4, "");
  EXPECT_EQ(s3.metadataString5, "e");
}

TEST(ObjectStorageLink, MalformedLinks) {
  const struct {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"provider missing", "00 00 00 02 6b 00", "can't deserialize, unexpected end of buffer"},
      {"provider 0", std::string("00 00 00 02 6b 00 00 ") + kEmptyStrings,
       "Unknown object storage provider 0"},
      {"last metadata string missing",
       "00 00 00 02 6b 00 01 00 00 00 01 00 00 00 00 01 00 00 00 00 01 00 00 00 00 01 00",
       "can't deserialize, unexpected end of buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT([&] { decode<ObjectStorageLink>(hexBytes(c.bytes)); }, failsWith(c.text));
  }
  // Provider 2 is refused by the enumeration's own reader, hence the typed exception. Provider 0
  // passes that reader and is refused by the link with another text. No metadata follows the 2, so
  // the range check must come before the metadata is read.
  EXPECT_THAT(
      [] { decode<ObjectStorageLink>(hexBytes("00 00 00 02 6b 00 02")); },
      failsWith<ObjectStorageProviderOutOfRangeException>("Bad ObjectStorageProvider value = 2"));
}

TEST(ObjectStorageLink, FailedMetadataKeepsThePreviousMetadata) {
  // The key starts out empty because the string reader asserts that its destination is empty.
  ObjectStorageLink link("", {"one", "two", "three", "four", "five"});
  std::uint32_t bytesLeft = 12;
  // An empty key (5 bytes), provider 1 (1 byte) and a first metadata string "x" (6 bytes) use up
  // the 12 bytes, so the read fails at the second string.
  const Bytes truncated = hexBytes("00 00 00 01 00 01 00 00 00 02 78 00");
  const std::uint8_t* source = truncated.data();
  EXPECT_THROW(link.deserialize(source, bytesLeft), IncorrectDeserializationException);
  // "x" was read successfully before the failure, yet "one" must remain: new metadata may replace
  // the old only once it is complete.
  EXPECT_EQ(link.amazonS3Metadata().metadataString1, "one");
}

}  // namespace

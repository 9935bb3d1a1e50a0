/*
 * Checks the helpers that read an object-storage response: numbers in length and range headers,
 * header lookup by name, and the text of an XML element. Each has its own sign for no result:
 * nullopt from the number parsers, null from the lookup and an empty string from xmlField.
 */
#include "objectstorage/s3_response.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(S3Response, NumbersAreWholeDecimalsWithin64Bits) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
    std::optional<std::uint64_t> rangeStart;  // of "bytes " + value
  };
  const Case cases[] = {
      {"0", 0, std::nullopt},
      {"70000", 70000, std::nullopt},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"65536-131071/200000", std::nullopt, 65536},
      {"0-0/1", std::nullopt, 0},
      {"18446744073709551615-0/1", std::nullopt, 18446744073709551615u},
      {"18446744073709551616-0/1", std::nullopt, std::nullopt},
      {"-5/10", std::nullopt, std::nullopt},
      {"*/200000", std::nullopt, std::nullopt},
  };
  // Each value goes through both parsers. 65536-131071/200000 is no length but gives the range
  // start 65536. The largest 64-bit number is accepted, and one more is refused, not wrapped round
  // to 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseContentLength(c.value), c.length);
    EXPECT_EQ(parseContentRangeStart(std::string("bytes ") + c.value), c.rangeStart);
  }
  // The unit must be present and in lower case, unlike header names, which match in any case.
  EXPECT_EQ(parseContentRangeStart("65536-131071/200000"), std::nullopt);
  EXPECT_EQ(parseContentRangeStart("Bytes 0-1/2"), std::nullopt);
}

TEST(S3Response, HeadersAreFoundByNameInAnyCase) {
  const S3Headers headers{{"Content-Length", "12"}, {"content-RANGE", "bytes 0-11/12"},
                          {"Content-Length", "13"}};
  ASSERT_NE(findS3Header(headers, "content-length"), nullptr);
  // Content-Length occurs twice with different values, and the first one wins.
  EXPECT_EQ(*findS3Header(headers, "content-length"), "12");
  EXPECT_EQ(*findS3Header(headers, "content-range"), "bytes 0-11/12");
  EXPECT_EQ(findS3Header(headers, "content-type"), nullptr);
  EXPECT_EQ(findS3Header(headers, "content-lengt"), nullptr);
}

TEST(S3Response, XmlFieldIsTheTextOfTheFirstElementOfThatName) {
  const std::string body =
      "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message>"
      "<Message>second</Message><Empty></Empty><Open>never closed</Error>";
  EXPECT_EQ(xmlField(body, "Code"), "NoSuchKey");
  EXPECT_EQ(xmlField(body, "Message"), "gone");
  EXPECT_EQ(xmlField(body, "Empty"), "");
  // An element that is never closed gives the same empty string as an empty or absent one, so
  // callers cannot tell these apart.
  EXPECT_EQ(xmlField(body, "Open"), "");
  EXPECT_EQ(xmlField(body, "RequestId"), "");
  // The closing tag is looked for behind the opening one, so a stray closing tag earlier in the
  // text does no harm.
  EXPECT_EQ(xmlField("</Code><Code>x</Code>", "Code"), "x");
}

}  // namespace

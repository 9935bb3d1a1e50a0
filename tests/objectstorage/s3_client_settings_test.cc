// S3 client settings without a server: URLs, the environment variables, the
// client cache by an injected clock, and the redaction of debug lines.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/exception.h"
#include "objectstorage/s3_client.h"

namespace {

S3ClientSettings settingsWith(std::string endpoint, bool https, bool pathStyle) {
  S3ClientSettings settings;
  settings.endpointOverride = std::move(endpoint);
  settings.https = https;
  settings.pathStyle = pathStyle;
  return settings;
}

TEST(S3ClientUrlTest, AddressingAndEscaping) {
  struct Case {
    std::string region;
    S3ClientSettings settings;
    std::string bucket;
    std::string key;
    std::string url;
  };
  // Keys are escaped byte by byte: a blank becomes %20, a plus %2B, and an accented letter its two
  // UTF-8 bytes, such as %C3%A9. Slashes and dots stay as they are, so ../ is not resolved.
  const std::vector<Case> cases{
      {"eu-west-1", {}, "bucket", "a/b.bin", "https://bucket.s3.eu-west-1.amazonaws.com/a/b.bin"},
      {"", {}, "bucket", "k", "https://bucket.s3.amazonaws.com/k"},
      {"eu-west-1", settingsWith("", true, true), "bucket", "k",
       "https://s3.eu-west-1.amazonaws.com/bucket/k"},
      {"", settingsWith("127.0.0.1:9000", false, false), "bucket", "k",
       "http://bucket.127.0.0.1:9000/k"},
      {"", settingsWith("http://minio:9000/", true, true), "b", "k", "http://minio:9000/b/k"},
      {"", settingsWith("https://store", false, true), "b", "k", "https://store/b/k"},
      {"", {}, "my.bucket", "k", "https://s3.amazonaws.com/my.bucket/k"},
      {"", {}, "MyBucket", "k", "https://s3.amazonaws.com/MyBucket/k"},
      {"", {}, "-bucket", "k", "https://s3.amazonaws.com/-bucket/k"},
      {"", {}, "b", "with blank+plus", "https://b.s3.amazonaws.com/with%20blank%2Bplus"},
      {"", {}, "b", "../../etc/passwd", "https://b.s3.amazonaws.com/../../etc/passwd"},
      {"",
       {},
       "b",
       "d\xc3\xa9j\xc3\xa0?x=1#f",
       "https://b.s3.amazonaws.com/d%C3%A9j%C3%A0%3Fx%3D1%23f"},
      {"", {}, "b@evil.com", "k", "https://s3.amazonaws.com/b%40evil.com/k"},
  };
  for (const Case& c : cases) {
    S3Client client(c.region, {"AK", "SK", ""}, c.settings);
    EXPECT_EQ(client.url(c.bucket, c.key), c.url) << c.bucket << " " << c.key;
  }
  // A DNS label holds at most 63 characters; the two checks sit on either side of that limit.
  EXPECT_FALSE(isDnsLabel(std::string(64, 'a')));
  EXPECT_TRUE(isDnsLabel(std::string(63, 'a')));
}

TEST(S3ClientUrlTest, RegionsOutsideTheAlphabetAreRefused) {
  for (const std::string region : {"EU-WEST-1", "eu.west", "x/y", "a b"}) {
    try {
      S3Client client(region, {"AK", "SK", ""}, {});
      // Reached when the constructor accepted the region. FAIL returns from the test, so the
      // regions after it are not tried.
      FAIL() << region;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), ("invalid object storage region '" + region + "'").c_str());
    }
  }
}

TEST(S3ClientSettingsTest, EnvironmentVariables) {
  struct Case {
    const char* scheme;
    const char* pathStyle;
    bool https;
    bool path;
  };
  // The values are compared exactly: http switches https off and true switches path style on,
  // while HTTP, TRUE and 1 leave the defaults of https and host style.
  for (const Case& c : std::vector<Case>{{"http", "true", false, true},
                                         {"HTTP", "TRUE", true, false},
                                         {nullptr, "1", true, false},
                                         {"https", nullptr, true, false}}) {
    // A null entry means the variable is unset. It has to be removed explicitly, because the row
    // before may have set it and setenv does not accept a null value.
    c.scheme ? setenv("VYR_AWS_ENDPOINT_SCHEME_OVERRIDE", c.scheme, 1)
             : unsetenv("VYR_AWS_ENDPOINT_SCHEME_OVERRIDE");
    c.pathStyle ? setenv("VYR_AWS_USE_PATH_STYLE_S3", c.pathStyle, 1)
                : unsetenv("VYR_AWS_USE_PATH_STYLE_S3");
    setenv("VYR_AWS_ENDPOINT_ADDRESS_OVERRIDE", "host:1", 1);
    const S3ClientSettings settings = S3ClientSettings::fromEnvironment();
    EXPECT_EQ(settings.https, c.https) << (c.scheme ? c.scheme : "unset");
    EXPECT_EQ(settings.pathStyle, c.path) << (c.pathStyle ? c.pathStyle : "unset");
    EXPECT_EQ(settings.endpointOverride, "host:1");
  }
  // The environment belongs to the process, so the variables are cleared for later tests and for
  // the check of the empty default below.
  unsetenv("VYR_AWS_ENDPOINT_SCHEME_OVERRIDE");
  unsetenv("VYR_AWS_USE_PATH_STYLE_S3");
  unsetenv("VYR_AWS_ENDPOINT_ADDRESS_OVERRIDE");
  EXPECT_EQ(S3ClientSettings::fromEnvironment().endpointOverride, "");
}

TEST(S3ClientCacheTest, OneClientPerKeyIdAndRegionFor30Minutes) {
  std::int64_t now = 0;
  S3ClientCache cache({}, [&] { return now; });
  const auto first = cache.getClient("eu-west-1", {"AK", "SK", "T1"});
  // Secret and token are not part of the cache key: a different secret under the same key id and
  // region still gets the first client.
  EXPECT_EQ(cache.getClient("eu-west-1", {"AK", "OTHER", "T2"}), first);
  EXPECT_NE(cache.getClient("us-east-1", {"AK", "SK", "T1"}), first);
  EXPECT_NE(cache.getClient("eu-west-1", {"AK2", "SK", "T1"}), first);
  EXPECT_EQ(S3ClientCache::cacheKey("", {"AK", "SK", ""}), "AK@");
  // The clock counts nanoseconds, so 30 minutes are 1'800'000'000'000. One nanosecond earlier the
  // client is still reused. That use does not prolong its life, since at the full 30 minutes a new
  // client appears: age counts from creation, not from last use.
  now = std::chrono::nanoseconds(std::chrono::minutes(30)).count() - 1;
  EXPECT_EQ(cache.getClient("eu-west-1", {"AK", "SK", "T1"}), first);
  now += 1;
  EXPECT_NE(cache.getClient("eu-west-1", {"AK", "SK", "T1"}), first);
}

// The header name keeps its spelling and its value is replaced. One blank follows the colon even
// if the input had none, and other headers pass unchanged.
TEST(AwsLoggerTest, RedactsSecretHeaders) {
  EXPECT_EQ(AwsLogger::redact("Authorization: AWS4-HMAC-SHA256 Credential=AK/..."),
            "Authorization: <redacted>");
  EXPECT_EQ(AwsLogger::redact("x-amz-security-token: TOKEN"), "x-amz-security-token: <redacted>");
  EXPECT_EQ(AwsLogger::redact("X-Amz-Security-Token:TOKEN"), "X-Amz-Security-Token: <redacted>");
  EXPECT_EQ(AwsLogger::redact("Range: bytes=0-9"), "Range: bytes=0-9");
}

}  // namespace

/*
 * Checks how versions print and compare, and the two texts built from a BuildInfo: the one-line
 * versionText() and the multi-line versionReport(). Builds written out by hand are compared whole
 * with literals, so the date and hash of the running binary play no part there. The last test
 * takes currentBuild() instead, whose values change from build to build, so it checks their shape
 * only.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

TEST(VyrVersion, TextAndOrder) {
  EXPECT_EQ((VyrVersion{5, 13, 1}).toString(), "5.13.1");
  // The largest 16-bit and 8-bit values must come out as digits; a byte-wide part printed as a
  // character would fail here.
  EXPECT_EQ((VyrVersion{65535, 255, 255}).toString(), "65535.255.255");
  EXPECT_EQ((VyrVersion{2, 0, 0}).toString(), "2.0.0");
  EXPECT_EQ(clientProtocolVersion, (VyrVersion{5, 13, 1}));

  // The parts count from left to right: 2.10.1 is below 2.11.0 although its last part is larger.
  EXPECT_LT((VyrVersion{2, 10, 1}), (VyrVersion{2, 11, 0}));
  EXPECT_LT((VyrVersion{2, 255, 255}), (VyrVersion{3, 0, 0}));
  EXPECT_LT((VyrVersion{2, 10, 0}), (VyrVersion{2, 10, 1}));
}

TEST(Version, TextsOfAGivenBuild) {
  struct Case {
    BuildInfo build;
    const char* text;
    const char* report;
  };
  // The tag needs the first 19 characters of the date: "2023-10-04 15:31:26" has them, while
  // "2023-10-04 15:31:2" has 18 and gives Unknown.
  const Case cases[] = {
      {{"2023-10-04 15:31:26 +0200", "0123456789"},
       "PLATFORM=Linux, PROTOCOL=5.13.1, HASH=0123456789, DATE=2023_10_04-15_31_26",
       "VYR_CLIENT_PROTOCOL = 5.13.1\n"
       "VYR_CLIENT_PLATFORM = Linux\n"
       "VYR_CLIENT_BUILD = Release\n"
       "VYR_CLIENT_HASH  = 0123456789\n"
       "VYR_CLIENT_TAG = 2023_10_04-15_31_26\n"
       "VYR_CLIENT_DATE = 2023-10-04 15:31:26 +0200\n"},
      {{"", ""},
       "PLATFORM=Linux, PROTOCOL=5.13.1, HASH=Unknown, DATE=Unknown",
       "VYR_CLIENT_PROTOCOL = 5.13.1\n"
       "VYR_CLIENT_PLATFORM = Linux\n"
       "VYR_CLIENT_BUILD = Release\n"
       "VYR_CLIENT_HASH  = Unknown\n"
       "VYR_CLIENT_TAG = Unknown\n"
       "VYR_CLIENT_DATE = Unknown\n"},
      // A date too short for a tag is still printed as it is.
      {{"2023-10-04 15:31:2", "abcdef0123"},
       "PLATFORM=Linux, PROTOCOL=5.13.1, HASH=abcdef0123, DATE=Unknown",
       "VYR_CLIENT_PROTOCOL = 5.13.1\n"
       "VYR_CLIENT_PLATFORM = Linux\n"
       "VYR_CLIENT_BUILD = Release\n"
       "VYR_CLIENT_HASH  = abcdef0123\n"
       "VYR_CLIENT_TAG = Unknown\n"
       "VYR_CLIENT_DATE = 2023-10-04 15:31:2\n"},
      // The tag replaces by position, whatever stands there; no offset needed.
      {{"2023/10/04T15.31.26", ""},
       "PLATFORM=Linux, PROTOCOL=5.13.1, HASH=Unknown, DATE=2023_10_04-15_31_26",
       "VYR_CLIENT_PROTOCOL = 5.13.1\n"
       "VYR_CLIENT_PLATFORM = Linux\n"
       "VYR_CLIENT_BUILD = Release\n"
       "VYR_CLIENT_HASH  = Unknown\n"
       "VYR_CLIENT_TAG = 2023_10_04-15_31_26\n"
       "VYR_CLIENT_DATE = 2023/10/04T15.31.26\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build.date);
    EXPECT_EQ(versionText(c.build), c.text);
    EXPECT_EQ(versionReport(c.build), c.report);
  }
}

TEST(Version, ThisBuildHasWellFormedValuesOrNone) {
  BuildInfo build = currentBuild();
  std::string date(build.date);
  std::string hash(build.hash);
  if (!date.empty()) {
    // 10 characters of date, 8 of time, 5 of offset and two spaces make 25.
    EXPECT_EQ(date.size(), 25u) << date;
    EXPECT_NE(buildTag(build), "Unknown");
  }
  EXPECT_TRUE(hash.empty() || (hash.size() == 10 &&
                               std::all_of(hash.begin(), hash.end(),
                                           [](char c) {
                                             // std::isdigit is undefined for a negative char,
                                             // hence the cast.
                                             return std::isdigit(static_cast<unsigned char>(c)) ||
                                                    (c >= 'a' && c <= 'f');
                                           })))
      << hash;
  EXPECT_EQ(versionText(), versionText(build));
}

}  // namespace

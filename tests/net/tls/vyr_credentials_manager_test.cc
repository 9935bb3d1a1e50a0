/*
 * Runs dnsNameMatches over a table of certificate names, host names and expected verdicts. Letter
 * case is ignored. A wildcard needs at least two labels behind it, so *.vyr.test covers
 * master.vyr.test while *.com does not cover vyr.com.
 */
#include "net/vyr_credentials_manager.h"

#include <gtest/gtest.h>

namespace {

TEST(DnsNameMatchesTest, FollowsTheCertificateNameRules) {
  const struct {
    const char* presented;
    const char* host;
    bool matches;
  } cases[] = {
      {"master.vyr.test", "master.vyr.test", true},
      {"Master.VYR.test", "master.vyr.TEST", true},
      {"master.vyr.test", "master2.vyr.test", false},
      {"master.vyr.test", "vyr.test", false},
      {"master.vyr.test", "master.vyr.test.evil", false},
      // A wildcard is one whole left-most label and stands for exactly one.
      {"*.vyr.test", "master.vyr.test", true},
      {"*.vyr.test", "a.master.vyr.test", false},
      {"*.vyr.test", "vyr.test", false},
      {"*.vyr.test", ".vyr.test", false},
      {"*.com", "vyr.com", false},
      {"m*.vyr.test", "master.vyr.test", false},
      {"*master.vyr.test", "master.vyr.test", false},
      {"master.*.test", "master.vyr.test", false},
      {"*", "master", false},
      {"*.vyr.test", "*.vyr.test", false},
      {"", "", false},
      {"master.vyr.test", "", false},
  };
  // The certificate's name goes first and the host second. The order matters, since *.vyr.test
  // given as the host does not match even the identical pattern.
  for (const auto& c : cases) {
    EXPECT_EQ(dnsNameMatches(c.presented, c.host), c.matches) << c.presented << " / " << c.host;
  }
}

}  // namespace

// A test on two mounts of one cluster, A and B, mounted afresh for it: what
// programs on two clients see of each other's changes. Skipped with the
// reason where FUSE cannot be used here; at its end neither client may have
// hung, both must stop in order on SIGTERM (B first: it mounts A's cluster)
// and neither may have logged a failure (nor a sanitizer's report).

#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/mounted_client/mounted_client.h"

// At a test's end: the client has not hung, stops in order on SIGTERM, and
// logged no failure (nor a sanitizer's report).
inline void expectStopsCleanly(MountedClient& client) {
  EXPECT_FALSE(client.hung()) << client.log();
  EXPECT_EQ(client.stop(SIGTERM), 0) << client.log();
  const std::string log = client.log();
  for (const char* failure : {"[ERROR]", "[CRITICAL]", "ERROR: "}) {
    EXPECT_EQ(log.find(failure), std::string::npos) << log;
  }
}

class TwoMountsFixture : public testing::Test {
 protected:
  // A with `argumentsOfA` (further options of the client), B with
  // `argumentsOfB`.
  void mountBoth(std::vector<std::string> argumentsOfA = {},
                 std::vector<std::string> argumentsOfB = {}) {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    MountedClientOptions first;
    first.arguments = std::move(argumentsOfA);
    a_ = std::make_unique<MountedClient>(first);
    MountedClientOptions second;
    second.sharedCluster = &a_->cluster();
    second.arguments = std::move(argumentsOfB);
    b_ = std::make_unique<MountedClient>(second);
  }

  void TearDown() override {
    for (MountedClient* client : {b_.get(), a_.get()}) {
      if (client != nullptr) expectStopsCleanly(*client);
    }
    b_.reset();
    a_.reset();
  }

  Minicluster& cluster() { return a_->cluster(); }

  std::unique_ptr<MountedClient> a_;
  std::unique_ptr<MountedClient> b_;
};

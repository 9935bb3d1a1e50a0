// A test on a client mounted afresh for it: skipped with the reason where
// FUSE cannot be used here; at its end the client must not have hung, must
// stop in order on SIGTERM and must have logged no failure (nor a
// sanitizer's report).

#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "support/mounted_client/mounted_client.h"

class MountFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    client_ = std::make_unique<MountedClient>(options());
  }

  void TearDown() override {
    if (client_) {
      EXPECT_FALSE(client_->hung()) << client_->log();
      EXPECT_EQ(client_->stop(SIGTERM), 0) << client_->log();
      // What users do here goes through without a failure worth logging.
      std::string log = client_->log();
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
      EXPECT_EQ(log.find("[CRITICAL]"), std::string::npos) << log;
      EXPECT_EQ(log.find("ERROR: "), std::string::npos) << log;  // the sanitizers' reports
    }
    client_.reset();
  }

  virtual MountedClientOptions options() { return {}; }

  std::unique_ptr<MountedClient> client_;
};

// The fake master's object-storage answers: the credentials of an access name
// (4634 -> 4635) and where a file's object lies (4636 -> 4637). `attach`
// makes every server of a fake cluster (support/fake_master) hand it those
// requests, so the cluster's scripts still apply in front of it. Path
// look-ups (4407 -> 4408) come from the cluster's metadata model: a file added
// with flags 2 is held in object storage, a missing name gets status 3, and a
// name removed and added again gets a new inode. Declare it before the
// cluster, so that it outlives the servers.
//
//   FakeMasterObjects objects;
//   fake_master::FakeCluster cluster;
//   objects.attach(cluster);
//   objects.setAccess("link", FakeAccessAnswer::grant("bucket", "us-east-1", "AK", "SK", "",
//                                                     std::chrono::minutes(10)));
//   objects.setObject(inode, {1 << 20, "objects/a", "link"});
//
// Credentials: a standing answer per access name (setAccess), in front of
// which scripted answers (scriptAccess) are used once each, in order. An
// access name with neither gets 4635 v0 status 3 with texts. The expiry of a
// grant is set relative to the fake's wall clock at the time of the answer
// (setWallClock, milliseconds since 1970; the system clock by default).
// Requests are counted per access name, whatever the answer.
//
// Thread-safe: the fake master's threads call `answer`, the test's thread
// everything else. A delayed answer sleeps on the connection's thread without
// the fake's mutex.

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "support/wire/statuses.h"

namespace fake_master {
class FakeCluster;
}  // namespace fake_master

// One answer to 4634.
struct FakeAccessAnswer {
  enum class Form { kGrant, kStatus, kSilence };
  Form form = Form::kGrant;
  std::string bucket;
  std::string region;
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  // Expiry = the wall clock at the time of the answer + validFor.
  std::chrono::milliseconds validFor{0};
  // The status form (4635 version 0).
  std::uint8_t status = 0;
  std::string text;
  std::string detail;
  // Waits this long before answering (or before staying silent).
  std::chrono::milliseconds delay{0};

  static FakeAccessAnswer grant(std::string bucket, std::string region, std::string accessKeyId,
                                std::string secretAccessKey, std::string sessionToken,
                                std::chrono::milliseconds validFor);
  static FakeAccessAnswer refuse(std::uint8_t status, std::string text, std::string detail);
  static FakeAccessAnswer silence();
  FakeAccessAnswer after(std::chrono::milliseconds wait) &&;
};

// One answer to 4636: where the object lies, or a status.
struct FakeObjectAnswer {
  std::uint64_t size = 0;
  std::string objectKey;
  std::string linkKey;
  std::uint8_t status = 0;  // non-zero: the status form
};

class FakeMasterObjects {
 public:
  void attach(fake_master::FakeCluster& cluster);

  void setAccess(const std::string& linkKey, FakeAccessAnswer answer) EXCLUDES(mutex_);
  void scriptAccess(const std::string& linkKey, FakeAccessAnswer answer, int times = 1)
      EXCLUDES(mutex_);
  // 4634 requests received for the access name.
  int accessRequests(const std::string& linkKey) const EXCLUDES(mutex_);
  void setObject(std::uint32_t inode, FakeObjectAnswer answer) EXCLUDES(mutex_);
  int objectRequests(std::uint32_t inode) const EXCLUDES(mutex_);
  void setWallClock(std::function<std::uint64_t()> nowMs) EXCLUDES(mutex_);

  // The reply to a whole request packet of either type; none for silence.
  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> request)
      EXCLUDES(mutex_);

 private:
  struct AccessScript {
    std::optional<FakeAccessAnswer> standing;
    std::deque<FakeAccessAnswer> next;
    int requests = 0;
  };

  mutable Mutex mutex_;
  std::map<std::string, AccessScript> access_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, FakeObjectAnswer> objects_ GUARDED_BY(mutex_);
  std::map<std::uint32_t, int> objectRequests_ GUARDED_BY(mutex_);
  std::function<std::uint64_t()> nowMs_ GUARDED_BY(mutex_);
};

// The information needed to read object-storage-held files: bucket, region
// and short-lived credentials per link key, issued by the master. The client
// keeps no object-storage credentials of its own.
//
// Per link key at most one request is in flight: concurrent callers wait for
// it and share its outcome, while callers of other keys go on. Information is
// valid while more than 1000 ms remain before its expiry; once less than the
// prefetch period remains, the "Object storage credentials maintenance"
// thread fetches fresh information in the background while callers keep
// getting the current one. Entries that nobody uses and that hold nothing
// valid are dropped by that thread.
//
// The master request comes in as a `Fetch` callback (the master client's
// getObjectStorageLinkAccess), so this layer does not depend on the master
// session. A failure of the callback reaches every caller waiting for that
// request as `Exception` "could not retrieve AWS access credentials" with the
// failure as its cause, and the next caller asks again.
//
// Secrets: `AwsS3AccessInfo` holds the secret key and session token; nothing
// here writes them to a log line or an error text.
//
// Threads: any thread may call getAccessInfo; the maintenance thread is owned
// and joined by the destructor. `mutex_` guards the entries and the refresh
// set and is never held while the callback runs.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/mutex.h"
#include "core/periodic_thread.h"
#include "core/stats_registry.h"
#include "core/thread_annotations.h"
#include "protocol/master_messages_storage.h"

struct ObjectStorageAccessSettings {
  // object-storage-credentials-prefetch-period; 0 turns background refresh off.
  std::chrono::microseconds prefetchPeriod = std::chrono::seconds(60);
  std::chrono::nanoseconds maintenancePeriod = std::chrono::seconds(60);
  // Wall clock in milliseconds since 1970 (UTC); the system clock when empty.
  std::function<std::int64_t()> now;
};

class ObjectStorageAccess {
 public:
  // Asks the master for the information of a link key; throws on failure.
  using Fetch = std::function<AwsS3AccessInfo(const std::string& linkKey)>;
  // Wall clock in milliseconds since 1970 (UTC).
  using WallClock = std::function<std::int64_t()>;

  using Settings = ObjectStorageAccessSettings;

  static constexpr std::int64_t kValidityMarginMs = 1000;

  explicit ObjectStorageAccess(Fetch fetch, Settings settings = {});
  ~ObjectStorageAccess();
  ObjectStorageAccess(const ObjectStorageAccess&) = delete;
  ObjectStorageAccess& operator=(const ObjectStorageAccess&) = delete;

  std::shared_ptr<const AwsS3AccessInfo> getAccessInfo(const std::string& linkKey) EXCLUDES(mutex_);

  // One maintenance pass; the maintenance thread runs it (public for tests).
  void maintain() EXCLUDES(mutex_);

 private:
  struct Entry {
    std::shared_ptr<const AwsS3AccessInfo> info;
    std::exception_ptr failure;
    bool fetching = false;
    std::condition_variable fetched;
    int users = 0;
  };

  std::int64_t nowMs() const;
  bool isValid(const std::shared_ptr<const AwsS3AccessInfo>& info, std::int64_t now) const;
  bool needsRefresh(const std::shared_ptr<const AwsS3AccessInfo>& info, std::int64_t now) const;

  const Fetch fetch_;
  const Settings settings_;
  Counter& syncRequests_;
  Counter& asyncRequests_;

  Mutex mutex_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
  std::set<std::string> refreshKeys_ GUARDED_BY(mutex_);

  // Last member: started when everything above exists, joined first.
  PeriodicThread maintenance_;
};

/*
 * Hands out credentials per link key from a map and renews them either in the calling thread or in
 * the background. getAccessInfo fetches when its entry holds nothing valid and queues the key for
 * refresh when the expiry draws near; maintain works off that queue and then sweeps out stale
 * entries. Both follow the same steps for an entry: set its fetching flag under the lock, run the
 * callback unlocked, lock again, store the outcome, clear the flag and wake the waiters.
 */
#include "objectstorage/object_storage_access.h"

#include <utility>

#include "core/exception.h"
#include "core/logger.h"

namespace {

constexpr const char* kRetrieveFailed = "could not retrieve AWS access credentials";

}  // namespace

ObjectStorageAccess::ObjectStorageAccess(Fetch fetch, Settings settings)
    : fetch_(std::move(fetch)),
      settings_(std::move(settings)),
      syncRequests_(
          StatsRegistry::instance().getCounter("ObjectStorageAccess.aws.syncAccessRequests")),
      asyncRequests_(
          StatsRegistry::instance().getCounter("ObjectStorageAccess.aws.asyncAccessRequests")) {
  maintenance_.start("Object storage credentials maintenance", settings_.maintenancePeriod,
                     [this] { maintain(); });
}

ObjectStorageAccess::~ObjectStorageAccess() { maintenance_.stopAndJoin(); }

std::int64_t ObjectStorageAccess::nowMs() const {
  if (settings_.now) return settings_.now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ObjectStorageAccess::isValid(const std::shared_ptr<const AwsS3AccessInfo>& info,
                                  std::int64_t now) const {
  // Exactly 1000 ms left already counts as expired; 1001 ms is still valid.
  return info != nullptr && static_cast<std::int64_t>(info->expiry) - now > kValidityMarginMs;
}

bool ObjectStorageAccess::needsRefresh(const std::shared_ptr<const AwsS3AccessInfo>& info,
                                       std::int64_t now) const {
  if (info == nullptr) return true;
  // Milliseconds become microseconds to match the period: 50 s left gives 50000000, below the
  // default 60000000, so a refresh is due.
  const std::int64_t leftUs = (static_cast<std::int64_t>(info->expiry) - now) * 1000;
  return leftUs < settings_.prefetchPeriod.count();
}

std::shared_ptr<const AwsS3AccessInfo> ObjectStorageAccess::getAccessInfo(
    const std::string& linkKey) {
  MutexLock lock(mutex_);
  Entry& entry = entries_[linkKey];
  // The count keeps the entry, and so the reference to it, alive while the lock is released below:
  // both places that erase entries require zero users.
  ++entry.users;
  // A caller that waited for somebody else's fetch looks again: when that
  // fetch was a background refresh that failed (no failure is stored for
  // it) and the information is still not valid, it fetches itself.
  while (!isValid(entry.info, nowMs()) && !entry.failure) {
    if (entry.fetching) {
      entry.fetched.wait(lock.native());
      continue;
    }
    entry.fetching = true;
    lock.unlock();
    syncRequests_.increment();
    std::shared_ptr<const AwsS3AccessInfo> info;
    std::exception_ptr failure;
    try {
      info = std::make_shared<const AwsS3AccessInfo>(fetch_(linkKey));
    } catch (...) {
      // Kept instead of thrown on, because the flag must first be cleared and the waiters woken,
      // or they would wait forever.
      failure = std::current_exception();
    }
    lock.lock();
    if (failure) {
      entry.failure = failure;
    } else if (!isValid(info, nowMs())) {
      // Waiting for the master to issue something better would spin: fail
      // this round, so that the callers see why and the next one asks again.
      entry.failure = std::make_exception_ptr(
          Exception("the metadata server issued credentials that expire within 1 s"));
    } else {
      entry.info = std::move(info);
    }
    entry.fetching = false;
    entry.fetched.notify_all();
  }
  --entry.users;
  if (entry.failure) {
    const std::exception_ptr failure = entry.failure;
    // The last caller to leave removes the failed entry; until then the stored failure ends the
    // loop for those still waiting.
    if (entry.users == 0) entries_.erase(linkKey);
    throw Exception(kRetrieveFailed, failure);
  }
  std::shared_ptr<const AwsS3AccessInfo> info = entry.info;
  VYR_ASSERT(info != nullptr);
  if (needsRefresh(info, nowMs()) && !entry.fetching && settings_.prefetchPeriod.count() > 0) {
    refreshKeys_.insert(linkKey);
    maintenance_.wakeUp();
  }
  return info;
}

void ObjectStorageAccess::maintain() {
  MutexLock lock(mutex_);
  while (!refreshKeys_.empty()) {
    const std::string linkKey = *refreshKeys_.begin();
    Entry& entry = entries_[linkKey];
    ++entry.users;
    // Checked again because a caller may have started or finished a fetch since the key was
    // queued.
    if (!entry.fetching && needsRefresh(entry.info, nowMs())) {
      entry.fetching = true;
      lock.unlock();
      asyncRequests_.increment();
      std::shared_ptr<const AwsS3AccessInfo> info;
      std::string failure;
      try {
        info = std::make_shared<const AwsS3AccessInfo>(fetch_(linkKey));
      } catch (...) {
        failure = describeException(std::current_exception());
      }
      if (info == nullptr) {
        getLogger().log(kWarning) << "Request to refresh credentials for " << linkKey
                                  << " failed: " << failure;
      }
      lock.lock();
      // A failed refresh leaves the current information in place, so callers can use it while it
      // stays valid.
      if (info != nullptr) entry.info = std::move(info);
      entry.fetching = false;
      entry.fetched.notify_all();
    }
    --entry.users;
    // The key goes even after a failed refresh, so the loop ends; a later getAccessInfo queues it
    // again.
    refreshKeys_.erase(linkKey);
  }
  const std::int64_t now = nowMs();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.users == 0 && !isValid(it->second.info, now)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

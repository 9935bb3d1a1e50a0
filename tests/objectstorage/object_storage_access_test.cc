// Object-storage access information: one request per key in flight, validity
// and background refresh by an injected wall clock, failures to every waiter.
// The credentials come from the fake master's encoder, read back by the
// client's decoder.

#include "objectstorage/object_storage_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "core/exception.h"
#include "core/logger.h"
#include "support/eventually.h"
#include "support/fake_master_objects/fake_master_objects.h"

namespace {

using namespace std::chrono_literals;

// Wall-clock time in milliseconds; the tests add offsets to it, so kStart + 600'000 is ten minutes
// later.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Joins the class under test to the fake master without a network. The master computes expiry
// times and the client judges validity from the same now_, so a test moves both by setting one
// value.
class ObjectStorageAccessTest : public ::testing::Test {
 protected:
  ObjectStorageAccessTest() {
    objects_.setWallClock([this] { return static_cast<std::uint64_t>(now_.load()); });
  }

  ObjectStorageAccess::Fetch fetcher() {
    return [this](const std::string& key) {
      auto reply = objects_.answer(cltoma::getObjectStorageLinkAccess::serialize(key).bytes());
      // An empty answer has to become an exception, because the next line dereferences the reply;
      // getAccessInfo then treats it as a failed fetch.
      if (!reply) throw Exception("no answer from the metadata server");
      return matocl::getObjectStorageLinkAccess::deserialize(*reply);
    };
  }

  std::unique_ptr<ObjectStorageAccess> make(std::chrono::microseconds prefetch = 60s) {
    ObjectStorageAccess::Settings settings;
    settings.prefetchPeriod = prefetch;
    settings.maintenancePeriod = 1h;  // runs at start and when woken only
    settings.now = [this] { return now_.load(); };
    return std::make_unique<ObjectStorageAccess>(fetcher(), settings);
  }

  static FakeAccessAnswer grant(const std::string& keyId, std::chrono::milliseconds validFor) {
    return FakeAccessAnswer::grant("bucket", "eu-west-1", keyId, "SECRET", "TOKEN", validFor);
  }

  // Waits until the fake master saw `count` requests for `key`.
  bool waitForRequests(const std::string& key, int count) {
    return eventually([&] { return objects_.accessRequests(key) >= count; });
  }

  // Atomic because background refreshes and the callers' threads read the clock while the test
  // moves it.
  std::atomic<std::int64_t> now_{kStart};
  FakeMasterObjects objects_;
};

TEST_F(ObjectStorageAccessTest, ConcurrentCallersOfOneKeyShareOneRequest) {
  // The 200 ms delay keeps the first request open while the other callers arrive. Without it they
  // could be served from stored information, and a count of 1 would say nothing about sharing.
  objects_.setAccess("link", grant("AK", 10min).after(200ms));
  auto access = make();
  std::vector<std::future<std::shared_ptr<const AwsS3AccessInfo>>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(
        std::async(std::launch::async, [&] { return access->getAccessInfo("link"); }));
  }
  std::vector<std::shared_ptr<const AwsS3AccessInfo>> results;
  for (auto& caller : callers) results.push_back(caller.get());
  EXPECT_EQ(objects_.accessRequests("link"), 1);
  // Comparing shared pointers checks identity: the four callers hold the same object, not equal
  // copies.
  for (const auto& info : results) EXPECT_EQ(info, results[0]);
  EXPECT_EQ(results[0]->accessKeyId, "AK");
  EXPECT_EQ(results[0]->expiry, static_cast<std::uint64_t>(kStart + 600'000));
}

TEST_F(ObjectStorageAccessTest, RefreshesInTheBackgroundAndFetchesWhenNoLongerValid) {
  objects_.setAccess("link", grant("AK", 10min));
  auto access = make();
  const auto first = access->getAccessInfo("link");
  Counter& async =
      StatsRegistry::instance().getCounter("ObjectStorageAccess.aws.asyncAccessRequests");
  Counter& sync =
      StatsRegistry::instance().getCounter("ObjectStorageAccess.aws.syncAccessRequests");
  // The registry is shared by the whole process, so earlier tests may have raised these counters.
  // The checks below therefore compare growth, not totals.
  const auto asyncBefore = async.value();
  const auto syncBefore = sync.value();

  // 1.5 s left: the same information now, fresh information in the background.
  now_ = kStart + 600'000 - 1500;
  EXPECT_EQ(access->getAccessInfo("link"), first);
  ASSERT_TRUE(waitForRequests("link", 2));
  // That the master saw the request does not mean its answer is stored yet, so the test polls
  // until a different object comes back.
  EXPECT_TRUE(eventually([&] { return access->getAccessInfo("link") != first; }));
  const auto refreshed = access->getAccessInfo("link");
  EXPECT_NE(refreshed, first);
  EXPECT_EQ(async.value(), asyncBefore + 1);
  EXPECT_EQ(sync.value(), syncBefore);

  // 1 s left: the caller fetches and waits.
  now_ = static_cast<std::int64_t>(refreshed->expiry) - 1000;
  // Information with exactly one second left no longer counts as valid, whereas 1.5 s was still
  // enough. This call therefore raises the synchronous counter and makes request number three.
  const auto third = access->getAccessInfo("link");
  EXPECT_NE(third, refreshed);
  EXPECT_EQ(sync.value(), syncBefore + 1);
  EXPECT_EQ(objects_.accessRequests("link"), 3);
}

TEST_F(ObjectStorageAccessTest, PrefetchPeriodZeroNeverRefreshes) {
  objects_.setAccess("link", grant("AK", 10s));
  auto access = make(0us);
  const auto first = access->getAccessInfo("link");
  now_ = kStart + 8'500;  // 1.5 s left
  EXPECT_EQ(access->getAccessInfo("link"), first);
  // With an hour between maintenance passes, a missing refresh would prove little. Calling
  // maintain() by hand shows that a pass at 1.5 s before expiry asks for nothing when the period
  // is zero.
  access->maintain();
  EXPECT_EQ(objects_.accessRequests("link"), 1);
  now_ = kStart + 9'000;  // 1 s left
  EXPECT_NE(access->getAccessInfo("link"), first);
  EXPECT_EQ(objects_.accessRequests("link"), 2);
}

TEST_F(ObjectStorageAccessTest, AFailureReachesEveryWaiterAndTheNextCallAsksAgain) {
  // The scripted refusal answers the first request and the standing grant answers those after it.
  // The delay gives the three callers time to join the one request that fails.
  objects_.scriptAccess("link", FakeAccessAnswer::refuse(18, "denied", "no link").after(200ms));
  objects_.setAccess("link", grant("AK", 10min));
  auto access = make();
  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&]() -> std::string {
      try {
        access->getAccessInfo("link");
        return "no failure";
      } catch (const Exception& e) {
        return e.what();
      }
    }));
  }
  for (auto& caller : callers) {
    const std::string text = caller.get();
    // rfind with position 0 tests for a prefix: it returns 0 when the text starts that way and
    // npos otherwise.
    EXPECT_EQ(text.rfind("could not retrieve AWS access credentials", 0), 0u) << text;
    EXPECT_NE(text.find("denied (no link)"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(objects_.accessRequests("link"), 1);
  EXPECT_EQ(access->getAccessInfo("link")->accessKeyId, "AK");
  // The second request shows that a failure is not stored; the next caller starts afresh.
  EXPECT_EQ(objects_.accessRequests("link"), 2);
}

TEST_F(ObjectStorageAccessTest, AFailedRefreshWarnsServesTheOldAndAWaiterFetchesItself) {
  std::ostringstream log;
  // The logger slot is global, so the old logger is kept aside and put back before this test reads
  // its own stream.
  std::unique_ptr<LevelAwareLogger> previous = std::move(loggerSlot());
  loggerSlot() = std::make_unique<LevelAwareLogger>(log, kDebug, false);

  objects_.setAccess("link", grant("AK", 10min));
  auto access = make();
  const auto first = access->getAccessInfo("link");
  objects_.scriptAccess("link", FakeAccessAnswer::refuse(18, "denied", "refresh").after(300ms));
  // 1.5 s before expiry the information is still valid but lies inside the default prefetch period
  // of 60 s, which is what triggers a background refresh.
  now_ = kStart + 600'000 - 1500;
  EXPECT_EQ(access->getAccessInfo("link"), first);  // queues the refresh
  ASSERT_TRUE(waitForRequests("link", 2));
  // The refresh is in flight and the information turns invalid: this caller
  // waits for the refresh, sees it fail, and fetches itself.
  now_ = kStart + 600'000 - 500;
  const auto fetched = access->getAccessInfo("link");
  EXPECT_NE(fetched, first);
  // Three requests: the first fetch, the refresh that failed and the one this caller made itself
  // after seeing that failure.
  EXPECT_EQ(objects_.accessRequests("link"), 3);

  loggerSlot() = std::move(previous);
  EXPECT_NE(log.str().find("[WARNING] Request to refresh credentials for link failed: denied "
                           "(refresh)"),
            std::string::npos)
      << log.str();
  EXPECT_EQ(log.str().find("SECRET"), std::string::npos);
}

TEST_F(ObjectStorageAccessTest, ASlowKeyDoesNotHoldAnother) {
  objects_.setAccess("slow", grant("AK1", 10min).after(1000ms));
  objects_.setAccess("fast", grant("AK2", 10min));
  auto access = make();
  auto slow = std::async(std::launch::async, [&] { return access->getAccessInfo("slow"); });
  // The slow request must have reached the master before the fast key is asked for, or the two
  // might not overlap.
  ASSERT_TRUE(waitForRequests("slow", 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(access->getAccessInfo("fast")->accessKeyId, "AK2");
  // The slow answer takes 1000 ms, so a call held up behind it would miss the 800 ms limit; a call
  // on its own has ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_EQ(slow.get()->accessKeyId, "AK1");
}

TEST_F(ObjectStorageAccessTest, CredentialsThatExpireAtOnceAreAFailure) {
  // 500 ms is less than the one second that must remain, so these credentials are already invalid
  // when they arrive. The call has to throw instead of returning them or asking in a loop.
  objects_.setAccess("link", grant("AK", 500ms));
  auto access = make();
  EXPECT_THROW(access->getAccessInfo("link"), Exception);
  EXPECT_THROW(access->getAccessInfo("link"), Exception);
  EXPECT_EQ(objects_.accessRequests("link"), 2);
}

}  // namespace

// The QoS service with the real master client against the fake master: the
// configuration push, the bandwidth requests on behalf of the caller, the
// limiters' life and the "/.-qos" text.

#include "chunkio/qos_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/request_context.h"
#include "core/stats_registry.h"
#include "fileservices/qos_data_path.h"
#include "master/client/master_client_fixture.h"
#include "protocol/master_messages_chunks.h"
#include "support/eventually.h"
#include "support/skipping_clock.h"

namespace {

using fake_master::Bytes;
using fake_master::Reader;
using fake_master::Writer;
using testing::HasSubstr;

constexpr std::uint64_t kMiB = 1024 * 1024;

// 1528 pushed by the master.
Bytes configPush(std::uint64_t flags, const std::vector<std::string>& groups,
                 std::uint32_t version = 1) {
  // The payload is the 64-bit flags, a 32-bit group count and then the names, so an empty list is
  // a valid push that names no group. With flags 1 the service keeps a limiter per uid, with 0 one
  // for the whole group.
  Writer payload;
  payload.u64(flags).u32(static_cast<std::uint32_t>(groups.size()));
  for (const std::string& group : groups) payload.string(group);
  return fake_master::makeVersioned(matocl::iolimitsConfig::kType, version, payload.bytes());
}

// The fields of a 1529 after its message ID.
struct IoLimitRequest {
  // The tests build this as an aggregate in the order uid, gid, reserved, group, bytes, so
  // reordering the fields would change what they compare.
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t reserved = 0;
  std::string group;
  std::uint64_t bytes = 0;
  bool operator==(const IoLimitRequest&) const = default;
};

IoLimitRequest decodeRequest(const Bytes& packet) {
  Reader reader(fake_master::packetPayload(packet));
  // The ID has to be read to reach the uid, but it is left out of the result because the tests
  // compare only what was asked.
  reader.u32();  // message ID
  IoLimitRequest request;
  request.uid = reader.u32();
  request.gid = reader.u32();
  request.reserved = reader.u64();
  request.group = reader.string();
  request.bytes = reader.u64();
  reader.expectEnd();
  return request;
}

// Both times are in microseconds, 10 s by default. The answer to a request carries them after the
// granted byte count.
struct Grant {
  std::uint64_t validityUs = 10'000'000;
  std::uint64_t windowUs = 10'000'000;
};

// The registry is shared by the whole process and keeps counts from earlier tests, so callers
// compare the value before and after an action.
std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter(name).value();
}

// The limiters' clock: the test's, which it skips ahead to expire a grant.
class LimiterClock : public Clock {
 public:
  // Keeps a reference, so the test's clock must outlive each limiter that uses this one.
  explicit LimiterClock(const SkippingClock& clock) : clock_(clock) {}
  std::int64_t now() override { return clock_.nowNs(); }
  void sleepUntil(std::int64_t timeNs) override {
    // Sleeps in real time for what the test's clock says is left, then reads the clock again. A
    // skip made during a sleep is noticed only when that sleep ends.
    for (std::int64_t now = clock_.nowNs(); now < timeNs; now = clock_.nowNs()) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(timeNs - now));
    }
  }

 private:
  const SkippingClock& clock_;
};

// Runs a QosService on a real client whose bandwidth requests end in answer(), called on behalf of
// the fake master. A test pushes a configuration, waits until the special file's text shows it,
// calls acquire and then looks at the recorded requests, the counters, the text or the log. The
// mutex and condition variable let a test hold an answer back and watch requests arrive while the
// service is waiting.
class QosServiceTest : public master_client_test::MasterClientTest {
 protected:
  QosServiceTest() {
    // Installed before the session starts, so that no bandwidth request can find the handler
    // absent.
    cluster.setHandler(cltoma::iolimit::kType,
                       [this](const Bytes& request) { return answer(request); });
    start();
    qos = std::make_unique<QosService>(*client, std::make_shared<LimiterClock>(clock));
    file = std::make_unique<QosService::QosSpecialFile>(*qos);
  }

  ~QosServiceTest() override {
    // The order matters: a held answer would keep its handler waiting, so it is let go first. The
    // file refers to the service and the service to the client, so they go in that order before
    // the session stops. The handler captures this fixture and is therefore cleared before the
    // fixture is gone.
    release();
    file.reset();
    qos.reset();
    stop();
    cluster.setHandler(cltoma::iolimit::kType, {});
  }

  // Answers 1529 with the whole grant asked for, or as the next scripted
  // answer says; while held, answers wait (the front stays inside the
  // master request).
  std::optional<Bytes> answer(const Bytes& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the wait below, so awaitRequests sees a request whose answer is still held.
    requests_.push_back(decodeRequest(request));
    changed_.notify_all();
    // Waiting gives up the mutex, which lets the test read requests, change the grant or release
    // the answer meanwhile.
    changed_.wait(lock, [&] { return !held_; });
    const std::uint32_t messageId = *fake_master::messageIdOf(request);
    // Each queued entry turns one answer into a status reply; only its presence counts, not its
    // value.
    if (!statusAnswers_.empty()) {
      statusAnswers_.pop_front();
      return fake_master::statusReply(cltoma::iolimit::kType, messageId, 22);
    }
    Writer payload;
    payload.u32(messageId).u64(0).u64(requests_.back().bytes).u64(grant_.validityUs);
    payload.u64(grant_.windowUs).u64(0);
    return fake_master::makeVersioned(matocl::iolimit::kType, 1, payload.bytes());
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Applies to answers built from now on. A held answer reads the grant after its release, so it
  // picks up the change as well.
  void setGrant(Grant grant) {
    std::lock_guard<std::mutex> lock(mutex_);
    grant_ = grant;
  }
  void answerNextWithStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    statusAnswers_.push_back(true);
  }
  // The count is the total since the test began, not the number of new requests. There is no time
  // limit, so the awaited request must be certain to come.
  void awaitRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return requests_.size() >= count; });
  }
  std::vector<IoLimitRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Pushes a configuration and waits until "/.-qos" shows it applied.
  void push(const Bytes& packet, const std::function<bool(const std::string&)>& applied) {
    // The push takes effect on another thread, so an acquire right after it could still meet the
    // old configuration; the wait closes that gap. A failed assertion leaves only this helper, and
    // the calling test goes on.
    ASSERT_TRUE(master->push(packet));
    ASSERT_TRUE(waitForText(applied)) << file->generateContent();
  }

  bool waitForText(const std::function<bool(const std::string&)>& condition) {
    return eventually([&] { return condition(file->generateContent()); }, std::chrono::seconds(5));
  }

  // A group's row follows a line break and its name is followed by padding, so the delimiters keep
  // g1 from matching a row of g10.
  static bool shows(const std::string& text, const std::string& group) {
    return text.find("\n" + group + " ") != std::string::npos;
  }

  // The five seconds start when this is called, so each acquire takes a new timer.
  static Timeout timer() { return Timeout(std::chrono::seconds(5)); }

  // QoS lines of the log, once the session has stopped.
  std::vector<std::string> qosLines() {
    // Stopping first means no further lines arrive during the scan. It also ends the session, so
    // tests call this after their last use of the master. The destructor stops it again, which
    // must therefore be harmless.
    stop();
    std::vector<std::string> lines;
    for (const std::string& line : log.lines()) {
      if (line.find("QoS") != std::string::npos || line.find("bandwidth") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The limiters reach this clock by reference, so it is declared before the service and destroyed
  // after it.
  SkippingClock clock;
  std::unique_ptr<QosService> qos;
  std::unique_ptr<QosService::QosSpecialFile> file;

 private:
  // Guards the fields below, which are shared by the test, its waiter threads and the fake
  // master's handler.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  Grant grant_;
  std::deque<bool> statusAnswers_;
  // In order of arrival and never cleared, which is why tests compare totals or remember an
  // earlier size.
  std::vector<IoLimitRequest> requests_;
};

const std::string kHeader =
    "storage-node-group  uid     req-waiting-count  req-waiting-size  throughput  ";

TEST_F(QosServiceTest, WithoutAPushNothingIsLimited) {
  qos->acquire("g1", 0, kMiB, timer());
  EXPECT_EQ(cluster.count(cltoma::iolimit::kType), 0u);
  EXPECT_EQ(file->generateContent(), kHeader + "\n");
}

TEST_F(QosServiceTest, ANewConfigurationDisablesTheGroupsItNoLongerNamesAndReleasesTheirWaiters) {
  push(configPush(0, {"g1"}), [](const std::string& text) { return shows(text, "g1"); });
  // With the first answer held, the limiter stays in the middle of a request while the others
  // queue up behind it.
  hold();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // An exception leaving one of these threads would end the whole process, so acquire has to
    // return normally once its limiter is disabled.
    waiters.emplace_back([this] { qos->acquire("g1", 0, kMiB, timer()); });
    // The first waiter must be the one with the request at the master before the others start.
    if (i == 0) awaitRequests(1);
  }
  ASSERT_TRUE(waitForText([](const std::string& text) {
    return text.find("\ng1                  -       3 ") != std::string::npos;
  })) << file->generateContent();
  // Replaces the configuration while g1's only request is still unanswered.
  push(configPush(0, {"g2"}),
       [](const std::string& text) { return shows(text, "g2") && !shows(text, "g1"); });
  release();
  for (std::thread& waiter : waiters) waiter.join();
  // One request for three waiters: the other two were let through without asking.
  EXPECT_EQ(requests().size(), 1u) << "the disabled limiter asks nothing more";
  qos->acquire("g1", 0, kMiB, timer());
  EXPECT_EQ(requests().size(), 1u) << "g1 is no longer limited";
  EXPECT_EQ(qosLines(), (std::vector<std::string>{
                            "[INFO] Enabling QoS for storage node group g1",
                            "[INFO] Disabling QoS for storage node group g1",
                            "[INFO] Enabling QoS for storage node group g2",
                        }));
}

TEST_F(QosServiceTest, APushOfAnotherVersionDisablesEveryGroup) {
  push(configPush(0, {"g2", "g1"}),
       [](const std::string& text) { return shows(text, "g1") && shows(text, "g2"); });
  // Three bytes cannot even hold the 64-bit flags, so the result has to follow from the version
  // alone.
  push(fake_master::makeVersioned(matocl::iolimitsConfig::kType, 2, Bytes{1, 2, 3}),
       [](const std::string& text) { return text == kHeader + "\n"; });
  qos->acquire("g1", 0, kMiB, timer());
  EXPECT_EQ(cluster.count(cltoma::iolimit::kType), 0u);
  // Groups are enabled in the order of the push but disabled in the order of their names.
  EXPECT_EQ(qosLines(), (std::vector<std::string>{
                            "[INFO] Enabling QoS for storage node group g2",
                            "[INFO] Enabling QoS for storage node group g1",
                            "[INFO] Disabling QoS for storage node group g1",
                            "[INFO] Disabling QoS for storage node group g2",
                        }));
}

TEST_F(QosServiceTest, LimitersPerGroupOrPerRequesterAskOnBehalfOfTheCaller) {
  // A limiter per uid is named by the group followed directly by the uid, so g1 with uid 0 becomes
  // g10. The shared limiter has just the group's name and shows a dash as its uid.
  const struct {
    std::uint64_t flags;
    std::uint32_t uid;
    const char* limiter;
    const char* uidCell;
  } cases[] = {
      {1, 0, "g10", "0     "},
      {1, 1000, "g11000", "1000  "},
      {0, 1000, "g1", "-     "},
  };
  RequestContext& context = RequestContext::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limiter);
    push(configPush(c.flags, {"g1"}), [](const std::string& text) { return shows(text, "g1"); });
    const std::string total =
        std::string("BandwidthLimiter.") + c.limiter + ".bandwidthRequests.total";
    const std::int64_t before = counter(total);
    const std::size_t asked = requests().size();
    // The identity holds the gid in the upper 32 bits and the uid in the lower, so the request
    // must arrive with gid 77 and the uid of the case.
    context.identity = (std::uint64_t{77} << 32) | c.uid;
    qos->acquire("g1", c.uid, 3 * kMiB, timer());
    // Put back so that later requests made in this context do not carry the identity of the case.
    context.identity = 0;
    EXPECT_EQ(counter(total) - before, 1);
    ASSERT_EQ(requests().size(), asked + 1);
    EXPECT_EQ(requests().back(), (IoLimitRequest{c.uid, 77, 0, "g1", 3 * kMiB}));
    EXPECT_THAT(file->generateContent(),
                HasSubstr("\ng1                  " + std::string(c.uidCell)));
    // Start the next case from an unlimited group.
    push(configPush(0, {}), [](const std::string& text) { return !shows(text, "g1"); });
  }
}

TEST_F(QosServiceTest, IdleLimitersGoOnceTheirGrantExpiredAndNobodyWaits) {
  push(configPush(0, {"g1"}), [](const std::string& text) { return shows(text, "g1"); });
  // The waiting count tells whether a limiter exists: a dash means the group has none, 0 means one
  // that nobody waits on.
  const std::string withoutLimiter = "\ng1                  -       -";
  const std::string withLimiter = "\ng1                  -       0";
  // Valid for 300 ms, with a window of 1 s. The first cleanup below has to run within those 300
  // ms.
  setGrant({300'000, 1'000'000});
  qos->acquire("g1", 0, kMiB, timer());
  qos->removeIdleLimiters();
  EXPECT_THAT(file->generateContent(), HasSubstr(withLimiter)) << "the grant is still valid";
  clock.skip(std::chrono::milliseconds(301));  // past the grant's 300 ms
  qos->removeIdleLimiters();
  EXPECT_THAT(file->generateContent(), HasSubstr(withoutLimiter));

  // A limiter somebody waits on stays, whatever its grant.
  hold();
  std::thread waiter([this] { qos->acquire("g1", 0, kMiB, timer()); });
  // The first acquire already sent one request, so the waiter's is the second.
  awaitRequests(2);
  qos->removeIdleLimiters();
  EXPECT_THAT(file->generateContent(), HasSubstr("\ng1                  -       1 "));
  release();
  waiter.join();
}

TEST_F(QosServiceTest, AStatusReplyIsAFailedRequestThatPausesTheLimiter) {
  push(configPush(0, {"g1"}), [](const std::string& text) { return shows(text, "g1"); });
  const std::int64_t failed = counter("BandwidthLimiter.g1.bandwidthRequests.failed");
  answerNextWithStatus();
  // The 1 s pause after the failure outlasts this timer: it fails at once.
  EXPECT_THROW(
      {
        try {
          qos->acquire("g1", 0, kMiB, Timeout(std::chrono::milliseconds(500)));
        } catch (const TimeoutException& e) {
          EXPECT_STREQ(e.what(), "Reached timeout while waiting for bandwidth to be granted");
          // Thrown on so that the outer macro can check the type after the message was checked
          // here.
          throw;
        }
      },
      TimeoutException);
  EXPECT_EQ(counter("BandwidthLimiter.g1.bandwidthRequests.failed") - failed, 1);
  const std::vector<std::string> lines = qosLines();
  // The first line reports that g1 was enabled; the second is the warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1],
              HasSubstr("[WARNING] Failed to request bandwidth: MasterClient::iolimit failed"));
}

TEST_F(QosServiceTest, TheQosFileShowsGroupsInNameOrderWithTheirLimiters) {
  push(configPush(0, {"g2", "g1"}),
       [](const std::string& text) { return shows(text, "g1") && shows(text, "g2"); });
  setGrant({10'000'000, 10'000'000});
  // 10 MiB over a window of 10 s gives the 1.0 MiB/s in the table.
  qos->acquire("g1", 0, 10 * kMiB, timer());
  // The header is written out because the throughput cell, padded to 11 characters, is one wider
  // than its heading and widens the last column.
  EXPECT_EQ(file->generateContent(),
            "storage-node-group  uid     req-waiting-count  req-waiting-size  throughput   \n"
            "g1                  -       0                  0                   1.0 MiB/s  \n"
            "g2                  -       -                  -                 -            \n");
  // The same text through the control file's read.
  auto descriptor = file->open();
  // One read has to return the whole text, here three lines of fewer than 100 characters each.
  char buffer[1024];
  const std::int64_t length = descriptor->read(buffer, 0, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), file->generateContent());
}

TEST_F(QosServiceTest, APushAfterTheServiceIsGoneIsIgnored) {
  // The client and its session stay up; only the service that took the pushes is destroyed.
  file.reset();
  qos.reset();
  ASSERT_TRUE(master->push(configPush(1, {"g1"})));
  // A request answered after the push on the same connection: the session
  // went through the push and lives on.
  const IoLimitGrant grant = client->iolimit("g9", 5);
  // The default answer grants exactly what was asked.
  EXPECT_EQ(grant.grantedBytes, 5u);
  stop();
  for (const std::string& line : log.lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr("Unexpected exception in dispatcher thread")));
    EXPECT_THAT(line, testing::Not(HasSubstr("failed to poll metadata servers")));
  }
}

TEST_F(QosServiceTest, TheDataPathSeamIsTheService) {
  // Drops the fixture's own service, so that what follows is seen through the data path alone.
  file.reset();
  qos.reset();
  // Declared before the special file made from it, so the file is destroyed first.
  QosDataPath path(*client);
  std::unique_ptr<SpecialFile> qosFile = path.createSpecialFile();
  ASSERT_TRUE(master->push(configPush(0, {"g1"})));
  auto descriptor = qosFile->open();
  // Read through the control file as the volume would, until the push shows.
  std::string text;
  eventually([&] {
    // The file caches its text, so without clearing it a repeated read could keep returning the
    // state before the push.
    dynamic_cast<CachedReadSpecialFile&>(*qosFile).clearContent();
    char buffer[1024];
    const std::int64_t length = descriptor->read(buffer, 0, sizeof buffer);
    text.assign(buffer, static_cast<std::size_t>(length));
    return text.find("\ng1 ") != std::string::npos;
  });
  // Also catches a push that never showed, since the result of the polling is not checked. The
  // dashes are there because no acquire has created a limiter yet.
  EXPECT_EQ(
      text,
      kHeader +
          "\ng1                  -       -                  -                 -           \n");
  path.acquire("g1", 0, kMiB, timer());
  EXPECT_EQ(requests().size(), 1u);
  path.removeIdleLimiters();
}

}  // namespace

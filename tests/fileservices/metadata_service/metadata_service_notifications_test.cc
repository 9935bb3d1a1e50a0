// Other clients' changes: the reading of matocl::metadataChanged, what the
// metadata service counts, logs and invalidates for each (pushed by the fake
// master), and the dispatcher that hands them to the volume.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "fileservices/metadata_notifications_dispatcher.h"
#include "fileservices/metadata_service/metadata_service_fixture.h"
#include "protocol/master_messages_namespace.h"
#include "support/eventually.h"

namespace metadata_service_test {
namespace {

using ::testing::ElementsAre;
using Notification = MetadataNotificationsDispatcher::Notification;

NetworkPacket packetOf(const fake_master::Bytes& bytes) {
  return NetworkPacket(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string deserializationFailure(const fake_master::Bytes& bytes) {
  try {
    deserializeMetadataChanged(packetOf(bytes));
  } catch (const IncorrectDeserializationException& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(MetadataChangedMessage, EveryVersionIsRead) {
  struct Case {
    std::uint32_t version;
    Notification expected;
  };
  const std::vector<Case> cases = {
      {0, {5, "", "", 0x02, 0}},
      {1, {6, "", "/d/f", 0x01, 0}},
      {2, {7, "/d", "/d/f", 0x08, 0}},
      {3, {8, "/d", "/d/f", 0x30, 0x1}},
  };
  for (const Case& c : cases) {
    const Notification& e = c.expected;
    const Notification read =
        deserializeMetadataChanged(packetOf(fake_master::metadataChangedPacket(
            c.version, e.inode, e.path, e.directory, e.events, e.flags)));
    EXPECT_EQ(read.inode, e.inode) << c.version;
    EXPECT_EQ(read.path, e.path) << c.version;
    EXPECT_EQ(read.directory, e.directory) << c.version;
    EXPECT_EQ(read.events, e.events) << c.version;
    EXPECT_EQ(read.flags, e.flags) << c.version;
  }
}

TEST(MetadataChangedMessage, MalformedMessagesAreRefusedAndLaterVersionsComeEmpty) {
  fake_master::Bytes longer = fake_master::metadataChangedPacket(0, 5, "", "", 0x02);
  longer.push_back(0);
  longer[7] += 1;  // the length field's low byte
  EXPECT_EQ(deserializationFailure(longer), "buffer longer than expected");

  fake_master::Bytes shorter = fake_master::metadataChangedPacket(3, 5, "/a", "/", 0x02, 0);
  shorter.pop_back();
  shorter[7] -= 1;
  EXPECT_EQ(deserializationFailure(shorter), "can't deserialize, unexpected end of buffer");

  const Notification later = deserializeMetadataChanged(packetOf(
      fake_master::makeVersioned(wire::matocl::kMetadataChanged, 7, fake_master::Bytes{1, 2, 3})));
  EXPECT_EQ(later.inode, 0u);
  EXPECT_EQ(later.events, 0u);
  EXPECT_TRUE(later.path.empty());
}

class MetadataNotificationsTest : public MetadataServiceTest {
 protected:
  // The service goes first: its dispatcher hands what is still queued to the
  // handler, which writes into this fixture.
  ~MetadataNotificationsTest() override {
    if (metadata) {
      metadata->removeConnectionListeners();
      stop();
      metadata.reset();
    }
  }

  void startWithHandler() {
    startService();
    metadata->setNotificationHandler([this](const Notification& notification) {
      MutexLock lock(notificationsMutex);
      notifications.push_back(notification);
    });
  }

  // Pushes a 4558 and waits until it was handled: the service logs it first
  // and hands it to the handler last, after the caches were invalidated.
  void pushChange(std::uint32_t version, std::uint32_t inode, const std::string& path,
                  const std::string& directory, std::uint16_t events, std::uint32_t flags = 0) {
    std::size_t lines;
    {
      MutexLock lock(changeMutex);
      lines = changeLines.size();
    }
    const std::size_t handed = handedOver();
    ASSERT_TRUE(master->push(
        fake_master::metadataChangedPacket(version, inode, path, directory, events, flags)));
    ASSERT_EQ(waitForChangeLines(lines + 1).size(), lines + 1);
    EXPECT_TRUE(eventually([&] { return handedOver() > handed; }));
    ASSERT_GT(handedOver(), handed) << "the change was never handed over";
  }

  std::size_t handedOver() {
    MutexLock lock(notificationsMutex);
    return notifications.size();
  }

  // Whether a getattr of `path` asks the master (the entry was invalidated).
  bool asks(const std::string& path) {
    const std::size_t before = count(cltoma::lookupPath::kType);
    try {
      metadata->getattr(path);
    } catch (const VyrError&) {
    }
    return count(cltoma::lookupPath::kType) != before;
  }

  Mutex notificationsMutex;
  std::vector<Notification> notifications GUARDED_BY(notificationsMutex);
};

TEST_F(MetadataNotificationsTest, VersionZeroIsCountedLoggedAndQueuedWithoutInvalidating) {
  startWithHandler();
  model().addFile(1, "f");
  metadata->getattr("/f");
  const std::int64_t deletes = counter("metawatch.delete");
  const std::int64_t total = counter("metawatch.total");

  pushChange(0, 5, "", "", 0x02);

  EXPECT_THAT(waitForChangeLines(1), ElementsAre("5 D "));
  EXPECT_EQ(counter("metawatch.delete"), deletes + 1);
  EXPECT_EQ(counter("metawatch.total"), total + 1);
  EXPECT_FALSE(asks("/f"));
  ASSERT_TRUE(eventually([&] {
    MutexLock lock(notificationsMutex);
    return !notifications.empty();
  })) << "nothing handed over";
  MutexLock lock(notificationsMutex);
  EXPECT_EQ(notifications[0].inode, 5u);
  EXPECT_TRUE(notifications[0].path.empty());
}

TEST_F(MetadataNotificationsTest, MovesAreWrittenWithBothLettersAndCounted) {
  startWithHandler();
  const std::int64_t from = counter("metawatch.move-from");
  const std::int64_t to = counter("metawatch.move-to");
  pushChange(3, 9, "/x", "/", 0x30);
  EXPECT_THAT(waitForChangeLines(1), ElementsAre("9 MFMT /x"));
  EXPECT_EQ(counter("metawatch.move-from"), from + 1);
  EXPECT_EQ(counter("metawatch.move-to"), to + 1);
}

TEST_F(MetadataNotificationsTest, ChangesOfPathsInvalidateWhatTheyMadeStale) {
  startWithHandler();
  const std::uint32_t d = model().addDirectory(1, "d");
  model().addFile(d, "f");
  auto cache = [&] {
    metadata->invalidateSubtree("/d");
    metadata->getattr("/d/f");
    EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/d/missing"); }),
              VyrStatus::kNoSuchFileOrDirectory);
    metadata->getattr("/d");
  };

  // A create drops only the negative entries below the path.
  cache();
  pushChange(3, d, "/d", "/", 0x01);
  EXPECT_FALSE(asks("/d/f"));
  EXPECT_FALSE(asks("/d"));
  EXPECT_TRUE(asks("/d/missing"));

  // A delete drops everything below it.
  cache();
  pushChange(2, d, "/d", "/", 0x02);
  EXPECT_TRUE(asks("/d"));
  EXPECT_TRUE(asks("/d/f"));
  EXPECT_TRUE(asks("/d/missing"));

  // With flag bit 0 nothing is touched.
  cache();
  pushChange(3, d, "/d", "/", 0x02, 0x1);
  EXPECT_FALSE(asks("/d"));
  EXPECT_FALSE(asks("/d/f"));
  EXPECT_FALSE(asks("/d/missing"));
}

TEST_F(MetadataNotificationsTest, DirectoryOnlyCreateDropsTheDirectoryAndItsNegativeChildren) {
  startWithHandler();
  const std::uint32_t d = model().addDirectory(1, "d");
  model().addFile(d, "f");
  const std::uint32_t sub = model().addDirectory(d, "sub");
  model().addFile(sub, "deep");
  metadata->getattr("/d/f");
  metadata->getattr("/d/sub/deep");
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/d/missing"); }),
            VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/d/sub/missing"); }),
            VyrStatus::kNoSuchFileOrDirectory);
  metadata->getattr("/d");

  pushChange(3, d, "", "/d", 0x01);

  EXPECT_TRUE(asks("/d"));
  EXPECT_TRUE(asks("/d/missing"));
  EXPECT_FALSE(asks("/d/f"));
  EXPECT_FALSE(asks("/d/sub/missing"));
  EXPECT_FALSE(asks("/d/sub/deep"));
}

TEST_F(MetadataNotificationsTest, AnAnswerThatAChangeOfItsNameOvertookIsNotKept) {
  // The master answers a look-up, then another client makes, removes or
  // replaces the name; its notification is handled before the answer is
  // stored, though nothing of the name was cached.
  struct Case {
    const char* name;
    bool existed;
    std::uint16_t events;
  };
  const Case cases[] = {
      {"replaced", true, 0x20},
      {"removed", true, 0x02},
      {"made", false, 0x01},
  };
  startWithHandler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    if (c.existed) model().addFile(1, c.name);
    std::atomic<bool> raced{false};
    cluster.setSessionHandler(
        cltoma::lookupPath::kType,
        [&](std::uint32_t session, const fake_master::Bytes& request) {
          std::optional<fake_master::Bytes> answer = model().answer(session, request);
          if (!raced.exchange(true)) {
            const std::size_t handed = handedOver();
            EXPECT_TRUE(master->push(
                fake_master::metadataChangedPacket(3, 77, path, "/", c.events)));
            EXPECT_TRUE(eventually([&] { return handedOver() > handed; }));
          }
          return answer;
        });
    EXPECT_EQ(vyrStatusOf([&] { metadata->getattr(path); }),
              c.existed ? std::nullopt
                        : std::optional<VyrStatus>(VyrStatus::kNoSuchFileOrDirectory));
    EXPECT_TRUE(raced);
    EXPECT_TRUE(asks(path)) << "the overtaken answer was kept";
    cluster.setSessionHandler(cltoma::lookupPath::kType, {});
  }
}

// Another client makes many names in a watched folder: each leaves a
// placeholder, needed only while a look-up answered before the change can
// still be stored. A look-up that a change overtook is refused also when
// cleanups ran in between, and the placeholders go with the next cleanup
// once no look-up is under way (they stayed a minute: 20,000 of them after
// another mount made as many files).
TEST_F(MetadataNotificationsTest, PlaceholdersLastOnlyWhileAnOvertakenAnswerCanArrive) {
  constexpr int kMade = 500;
  timings.metadataCacheCleanupPeriod = std::chrono::milliseconds(10);
  startWithHandler();
  model().addFile(1, "f");
  std::atomic<bool> raced{false};
  cluster.setSessionHandler(
      cltoma::lookupPath::kType, [&](std::uint32_t session, const fake_master::Bytes& request) {
        std::optional<fake_master::Bytes> answer = model().answer(session, request);
        if (!raced.exchange(true)) {
          const std::size_t handed = handedOver();
          EXPECT_TRUE(master->push(fake_master::metadataChangedPacket(3, 77, "/f", "/", 0x20)));
          EXPECT_TRUE(eventually([&] { return handedOver() > handed; }));
          // Ten cleanups.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return answer;
      });
  metadata->getattr("/f");
  EXPECT_TRUE(raced);
  cluster.setSessionHandler(cltoma::lookupPath::kType, {});
  EXPECT_TRUE(asks("/f")) << "the overtaken answer was kept";

  const std::string entries = "objects.MetadataCache<LookupCacheEntry>::Entry";
  const std::int64_t before = counter(entries);
  const std::size_t handed = handedOver();
  for (int i = 0; i < kMade; ++i) {
    ASSERT_TRUE(master->push(
        fake_master::metadataChangedPacket(3, 100 + i, "/made" + std::to_string(i), "/", 0x01)));
  }
  ASSERT_TRUE(eventually([&] { return handedOver() >= handed + kMade; }));
  EXPECT_TRUE(eventually([&] { return counter(entries) <= before; }, std::chrono::seconds(10)))
      << counter(entries) - before << " placeholders left";
}

TEST(MetadataNotificationsDispatcherTest, HandsOverInOrderOneAtATime) {
  std::vector<std::uint32_t> handled;
  Mutex mutex;
  std::condition_variable released;
  bool release = false;
  {
    MetadataNotificationsDispatcher dispatcher;
    dispatcher.enqueue({1, "", "", 0, 0});  // before a handler: dropped
    ASSERT_TRUE(eventually([&] { return dispatcher.queued() == 0; }));  // taken without one
    dispatcher.setHandler([&](const Notification& notification) {
      MutexLock lock(mutex);
      while (!release) {
        released.wait(lock.native());
      }
      handled.push_back(notification.inode);
      if (notification.inode == 3) {
        throw Exception("refused");
      }
    });
    for (std::uint32_t inode = 2; inode <= 5; ++inode) {
      dispatcher.enqueue({inode, "", "", 0, 0});  // never waits for the handler
    }
    {
      MutexLock lock(mutex);
      release = true;
    }
    released.notify_all();
    // Destruction delivers what is still queued.
  }
  EXPECT_THAT(handled, ElementsAre(2, 3, 4, 5));
}

}  // namespace
}  // namespace metadata_service_test

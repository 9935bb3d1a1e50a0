// Change subscriptions of the metadata service against the fake master: kept
// across new sessions, dropped on request, and the registration routines it
// hands out and takes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "fileservices/metadata_service/metadata_service_fixture.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_session.h"
#include "support/eventually.h"
#include "support/fake_master/wire.h"

namespace metadata_service_test {
namespace {

// (inode, events, flags) of a received 4554.
struct Subscribe {
  std::uint32_t inode;
  std::uint16_t events;
  std::uint16_t flags;
  bool operator==(const Subscribe&) const = default;
};

Subscribe decodeSubscribe(const fake_master::Received& received) {
  fake_master::Reader reader(fake_master::packetPayload(received.bytes));
  reader.u32();  // message ID
  Subscribe subscribe{};
  subscribe.inode = reader.u32();
  subscribe.events = reader.u16();
  subscribe.flags = reader.u16();
  return subscribe;
}

TEST_F(MetadataServiceTest, EveryNewSessionGetsEveryStoredSubscriptionAgain) {
  startService();
  const std::uint32_t first = model().addDirectory(1, "first");
  const std::uint32_t second = model().addDirectory(1, "second");
  metadata->subscribeForChanges(second, 0x3, 0x1);
  metadata->subscribeForChanges(first, 0x1, 0x0);
  metadata->subscribeForChanges(first, 0x7, 0x0);  // replaces the earlier pair
  ASSERT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType, 3));

  // A refused reclaim forces a new registration.
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType, 5));
  std::vector<fake_master::Received> received =
      master->received(cltoma::metadataChangeSubscribe::kType);
  EXPECT_EQ(decodeSubscribe(received[3]), (Subscribe{first, 0x7, 0x0}));
  EXPECT_EQ(decodeSubscribe(received[4]), (Subscribe{second, 0x3, 0x1}));
  // On the socket that registered the new session.
  EXPECT_NE(received[3].connection, received[0].connection);
}

TEST_F(MetadataServiceTest, UnsubscribingAlwaysTellsTheMasterAndStopsResubscribing) {
  startService();
  const std::uint32_t directory = model().addDirectory(1, "d");
  metadata->subscribeForChanges(directory, 0x3, 0);
  metadata->unsubscribeFromChanges(directory);
  metadata->unsubscribeFromChanges(12345);  // never subscribed
  EXPECT_EQ(count(cltoma::metadataChangeUnsubscribe::kType), 2u);

  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 3));
  // The registration finished (its lookups of the root came after it).
  metadata->getattr("/d");
  EXPECT_EQ(count(cltoma::metadataChangeSubscribe::kType), 1u);
}

TEST_F(MetadataServiceTest, FailedSubscriptionIsNotStoredAndFailuresOnResubscribeAreSkipped) {
  startService();
  const std::uint32_t first = model().addDirectory(1, "first");
  const std::uint32_t second = model().addDirectory(1, "second");
  master->script(cltoma::metadataChangeSubscribe::kType,
                 Action::status(VyrStatus::kNoSuchFileOrDirectory));
  // Nothing waits for the answer: the refusal comes to its handler.
  std::atomic<VyrStatus> refusal{VyrStatus::kOk};
  metadata->subscribeForChanges(first, 1, 0, [&](VyrStatus status) { refusal = status; });
  ASSERT_TRUE(eventually([&] { return refusal.load() == VyrStatus::kNoSuchFileOrDirectory; }));
  metadata->subscribeForChanges(first, 1, 0);
  metadata->subscribeForChanges(second, 1, 0);
  ASSERT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType, 3));

  // The first resubscription is refused; the second is sent all the same.
  master->script(cltoma::metadataChangeSubscribe::kType, Action::status(VyrStatus::kIoError));
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType, 5));
  EXPECT_EQ(decodeSubscribe(master->received(cltoma::metadataChangeSubscribe::kType)[4]).inode,
            second);
}

TEST_F(MetadataServiceTest, ConnectionListenersRunAfterNewSessionsUntilRemoved) {
  startService();
  std::atomic<int> runs{0};
  {
    MetadataService::RegistrationGuard guard =
        metadata->addConnectionListener([&](Socket& socket, VyrVersion) {
          ++runs;
          metadata->subscribeForChangesInRoot(socket, 0x3, 0x1);
        });
    guard.commit();
  }
  metadata->subscribeForChanges(model().addDirectory(1, "d"), 1, 0);
  ASSERT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType));
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType, 3));
  EXPECT_EQ(runs.load(), 1);
  const std::vector<fake_master::Received> received =
      master->received(cltoma::metadataChangeSubscribe::kType);
  EXPECT_EQ(decodeSubscribe(received[1]), (Subscribe{model().find("/d").value(), 1, 0}));
  EXPECT_EQ(decodeSubscribe(received[2]), (Subscribe{1, 0x3, 0x1}));

  // Without the service's own routine only the listener resubscribes.
  metadata->removeConnectionListeners();
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType, 4));
  metadata->getattr("/");
  EXPECT_EQ(count(cltoma::metadataChangeSubscribe::kType), 4u);
  EXPECT_EQ(runs.load(), 2);
}

// Whether the cache holds a name by an answer asked while the master was to
// tell this client of every change along its path: each name on it, the
// folders' too, in a folder subscribed for names removed and moved (or below
// one subscribed with its subtree) before that name's answer was asked, in
// the session that holds the subscription. A folder's subscription tells
// nothing of a move of the folder itself or of one above it.
TEST_F(MetadataServiceTest, ANameIsHeldAsWatchedWhenEveryFolderOnItsPathWasSubscribedFirst) {
  startService();
  const std::uint32_t root = 1;
  const std::uint32_t d = model().addDirectory(1, "d");
  const std::uint32_t sub = model().addDirectory(d, "sub");
  const std::uint32_t f = model().addFile(d, "f");
  const std::uint32_t g = model().addFile(sub, "g");
  struct Subscribed {
    std::uint32_t folder;
    std::uint16_t events;
    std::uint16_t flags;
  };
  const struct {
    const char* name;
    std::vector<Subscribed> first;
    // Subscribed after the path was looked up.
    std::vector<Subscribed> after;
    const char* path;
    std::uint32_t inode;
    bool watched;
  } cases[] = {
      {"its folder and the root", {{root, 0x33, 2}, {d, 0x33, 2}}, {}, "/d/f", f, true},
      {"its folder alone", {{d, 0x33, 2}}, {}, "/d/f", f, false},
      {"its folder, subscribed after the look-up", {{root, 0x33, 2}}, {{d, 0x33, 2}}, "/d/f", f,
       false},
      {"the root, subscribed after the look-up", {{d, 0x33, 2}}, {{root, 0x33, 2}}, "/d/f", f,
       false},
      {"names made only", {{root, 0x33, 2}, {d, 0x01, 2}}, {}, "/d/f", f, false},
      {"another file", {{root, 0x33, 2}, {d, 0x33, 2}}, {}, "/d/f", g, false},
      {"every folder on the path", {{root, 0x33, 2}, {d, 0x33, 2}, {sub, 0x33, 2}}, {},
       "/d/sub/g", g, true},
      {"its folder, below folders not watched", {{sub, 0x33, 2}}, {}, "/d/sub/g", g, false},
      {"its folder, below a folder not watched", {{root, 0x33, 2}, {sub, 0x33, 2}}, {},
       "/d/sub/g", g, false},
      {"a folder above", {{root, 0x33, 2}, {d, 0x33, 2}}, {}, "/d/sub/g", g, false},
      {"a folder above, with its subtree", {{root, 0x33, 2}, {d, 0x33, 3}}, {}, "/d/sub/g", g,
       true},
      {"a folder above, with its subtree, in a folder not watched", {{d, 0x33, 3}}, {},
       "/d/sub/g", g, false},
      {"the root, with its subtree", {{root, 0x33, 3}}, {}, "/d/sub/g", g, true},
      {"a folder below", {{root, 0x33, 2}, {sub, 0x33, 3}}, {}, "/d/f", f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metadata->invalidateSubtree("/d");
    for (const Subscribed& s : c.first) {
      metadata->subscribeForChanges(s.folder, s.events, s.flags);
    }
    metadata->getattr("/d");
    metadata->getattr("/d/sub");
    metadata->getattr(c.path);
    for (const Subscribed& s : c.after) {
      metadata->subscribeForChanges(s.folder, s.events, s.flags);
    }
    EXPECT_EQ(metadata->cachedWhileWatched(c.path, c.inode), c.watched);
    for (const auto* list : {&c.first, &c.after}) {
      for (const Subscribed& s : *list) {
        metadata->unsubscribeFromChanges(s.folder);
      }
    }
    EXPECT_FALSE(metadata->cachedWhileWatched(c.path, c.inode)) << "unsubscribed";
  }

  // A new session: the changes made while none held the subscription were
  // told to nobody, so only what is asked after its renewal is watched.
  metadata->subscribeForChanges(root, 0x33, 2);
  metadata->subscribeForChanges(d, 0x33, 2);
  metadata->invalidateSubtree("/d");
  metadata->getattr("/d");
  metadata->getattr("/d/f");
  ASSERT_TRUE(metadata->cachedWhileWatched("/d/f", f));
  const std::size_t subscribed = count(cltoma::metadataChangeSubscribe::kType);
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType, subscribed + 1));
  EXPECT_FALSE(metadata->cachedWhileWatched("/d/f", f));
  // The folder's name too, whose move meanwhile nothing told.
  metadata->invalidateNode("/d/f");
  metadata->getattr("/d/f");
  EXPECT_FALSE(metadata->cachedWhileWatched("/d/f", f));
  EXPECT_TRUE(eventually([&] {
    metadata->invalidateSubtree("/d");
    metadata->getattr("/d");
    metadata->getattr("/d/f");
    return metadata->cachedWhileWatched("/d/f", f);
  }));
}

}  // namespace
}  // namespace metadata_service_test

// The namespace operations of the metadata service against the fake master:
// what each asks, how it leaves the caches, its status 3 and status 10
// reactions, and mknod's retries within request-timeout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fileservices/metadata_service/metadata_service_fixture.h"
#include "protocol/master_messages_namespace.h"

namespace metadata_service_test {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::Not;

std::size_t linesWith(const vyr_test::CapturedLog& log, const std::string& text) {
  const std::vector<std::string> lines = log.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

// The answer of a creation is the new node's look-up; the parent's
// attributes changed, its inode did not: the next creation in it asks no
// look-up, a getattr of it does.
TEST_F(MetadataServiceTest, CreationsKeepTheNewNodeAndTheParentsInode) {
  startService();
  startReplayLog();
  metadata->getattr("/");
  const std::size_t lookups = count(cltoma::lookupPath::kType);
  const NodeResult made = metadata->mkdir("/d", 0755, 022, false);
  EXPECT_EQ(model().find("/d"), made.inode);
  const NodeResult file = metadata->mknod("/d/f", 0644, 0, 'f', 0);
  metadata->mknod("/d/g", 0644, 0, 'f', 0);
  metadata->mkdir("/e", 0755, 022, false);
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups);

  EXPECT_EQ(metadata->getattr("/d").inode, made.inode);
  EXPECT_EQ(metadata->getattr("/d/f").inode, file.inode);
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1) << "only the changed directory";
  metadata->getattr("/");
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 2);
  EXPECT_THAT(replayLines().at(1),
              EndsWith(": mkdir(path=/d, mode=493, umask=18, copySetGid=false) -> OK"));
}

// A directory that another client may have removed or replaced is not
// created in on what this client knew of it: an invalidation from elsewhere
// (a change notice, a failed request) drops its inode too.
TEST_F(MetadataServiceTest, ParentsInodeGoesWithAnyOtherInvalidation) {
  startService();
  model().addDirectory(1, "a");
  metadata->mknod("/a/f", 0644, 0, 'f', 0);
  metadata->invalidateNode("/a");
  const std::size_t lookups = count(cltoma::lookupPath::kType);
  metadata->mknod("/a/g", 0644, 0, 'f', 0);
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1);
}

TEST_F(MetadataServiceTest, MkdirBelowAVanishedDirectoryInvalidatesIt) {
  startService();
  model().addDirectory(1, "a");
  metadata->getattr("/a");
  model().virtualDelete(1000, 1, "a");

  EXPECT_EQ(vyrStatusOf([&] { metadata->mkdir("/a/b", 0755, 0, false); }),
            VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/a"); }), VyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(MetadataServiceTest, FullParentDirectoryIsReportedOnce) {
  startService();
  model().setChildLimit(1, 0);
  struct Case {
    std::function<void()> call;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {[&] { metadata->mkdir("/x", 0755, 0, false); },
       "[WARNING] Failed to create directory /x because the parent directory has reached the "
       "maximum allowed number of chilren."},
      {[&] { metadata->mknod("/y", 0644, 0, 'f', 0); },
       "[WARNING] Failed to create file /y because the parent directory has reached the maximum "
       "allowed number of children."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vyrStatusOf(c.call), VyrStatus::kIndexTooBig);
    EXPECT_EQ(linesWith(log, c.warning), 1u) << c.warning;
  }
}

TEST_F(MetadataServiceTest, MknodRetriesPassingRefusalsUntilRequestTimeout) {
  timings.retryPause = std::chrono::milliseconds(40);
  options().requestTimeout = 300'000;
  startService();
  startReplayLog();
  master->script(cltoma::mknod::kType, Action::status(VyrStatus::kNotEnoughChunkServers), 1000);

  std::string text;
  try {
    metadata->mknod("/f", 0644, 022, 'f', 0);
  } catch (const Exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "timeout while trying to create file /f (Not enough chunk servers)");
  const std::vector<fake_master::Received> attempts = master->received(cltoma::mknod::kType);
  ASSERT_GE(attempts.size(), 3u);
  // The first two at once, every later one after the pause.
  EXPECT_LT(attempts[1].time - attempts[0].time, std::chrono::milliseconds(40));
  for (std::size_t i = 2; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i].time - attempts[i - 1].time, std::chrono::milliseconds(40));
  }
  EXPECT_EQ(linesWith(log, "[WARNING] Failed to create file /f, will retry (attempt "),
            attempts.size());
  EXPECT_EQ(linesWith(log,
                      "[WARNING] Failed to create file /f, will retry (attempt 2): Not "
                      "enough chunk servers"),
            1u);
  EXPECT_THAT(replayLines().back(), EndsWith(" -> EXCEPTION"));
}

TEST_F(MetadataServiceTest, MknodRefusals) {
  startService();
  startReplayLog();
  EXPECT_EQ(vyrStatusOf([&] { metadata->mknod("/d", 0755, 0, 'd', 0); }),
            VyrStatus::kInvalidArgument);
  EXPECT_THAT(replayLines().back(), EndsWith(" -> ERROR status=6"));

  options().requestTimeout = 0;
  std::string text;
  try {
    metadata->mknod("/f", 0644, 0, 'f', 0);
  } catch (const Exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "timeout while trying to create file /f (IO error)");
  EXPECT_EQ(count(cltoma::mknod::kType), 0u);
}

TEST_F(MetadataServiceTest, RemoveNodeChoosesTheRequestAndForgetsThePathAsPrefix) {
  startService();
  const std::uint32_t a = model().addDirectory(1, "a");
  model().addFile(a, "b");
  model().addFile(a, "bc");
  model().addDirectory(a, "empty");
  metadata->getattr("/a/b");
  metadata->getattr("/a/bc");
  const std::size_t lookups = count(cltoma::lookupPath::kType);

  metadata->removeNode("/a/b");
  metadata->removeNode("/a/empty");
  EXPECT_EQ(count(cltoma::unlink::kType), 1u);
  EXPECT_EQ(count(cltoma::rmdir::kType), 1u);
  // The parent once (then cached from the answer), the node each time.
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 3);

  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/a/b"); }), VyrStatus::kNoSuchFileOrDirectory);
  metadata->getattr("/a/bc");
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 5);

  // A caller that holds the node open says what it is: nothing to look up.
  model().addDirectory(a, "d");
  metadata->removeNode("/a/bc", false);
  metadata->removeNode("/a/d", true);
  EXPECT_EQ(count(cltoma::unlink::kType), 2u);
  EXPECT_EQ(count(cltoma::rmdir::kType), 2u);
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 5);
}

TEST_F(MetadataServiceTest, RenameInOneDirectoryAsksForTheParentOnceAndKeepsTheAnswer) {
  startService();
  const std::uint32_t d = model().addDirectory(1, "d");
  const std::uint32_t x = model().addFile(d, "x");
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/d/y"); }), VyrStatus::kNoSuchFileOrDirectory);
  const std::size_t lookups = count(cltoma::lookupPath::kType);

  metadata->rename("/d/x", "/d/y");
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1);
  EXPECT_EQ(count(cltoma::rename::kType), 1u);

  // The node's and the parent's new attributes were stored from the answer,
  // the length raised to the data still buffered.
  setLengthLowerBounds({{x, kMiB}});
  metadata->rename("/d/y", "/d/z");
  EXPECT_EQ(metadata->getattr("/d/z").inode, x);
  EXPECT_EQ(metadata->getattr("/d/z").attributes.length, kMiB);
  metadata->getattr("/d");
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1);
}

// A request whose attempt went out on a connection that was then lost is
// sent again, and the master may have carried the lost attempt out: the
// repeat then meets the call's own result. Here the master closes the
// connection on the first attempt, and the namespace is as the lost attempt
// (or another client) left it: only what the call itself would have left
// turns the repeat's refusal into the call's success.
TEST_F(MetadataServiceTest, ARepeatThatMeetsTheCallsOwnResultAnswersWhatTheCallDid) {
  startService();
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  std::atomic<std::uint32_t> clock{now};
  model().setClock([&] { return clock.load(); });
  const std::uint32_t d = model().addDirectory(1, "d");
  const std::uint32_t moved = model().addFile(d, "moved");
  model().addFile(d, "other");
  struct Case {
    const char* name;
    std::uint32_t lostRequest;  // 0: no attempt is lost
    std::function<void()> leftBehind;
    std::function<void()> call;
    std::optional<VyrStatus> expected;
  };
  const std::vector<Case> cases = {
      {"a new empty file", cltoma::mknod::kType, [&] { model().addFile(d, "f1"); },
       [&] { EXPECT_EQ(metadata->mknod("/d/f1", 0644, 0, 'f', 0).inode, model().find("/d/f1")); },
       std::nullopt},
      {"a file with data", cltoma::mknod::kType, [&] { model().addFile(d, "f2", 10); },
       [&] { metadata->mknod("/d/f2", 0644, 0, 'f', 0); }, VyrStatus::kFileExists},
      {"an empty file made before the call", cltoma::mknod::kType,
       [&] {
         const std::uint32_t at = clock.load();
         clock = at - 60;
         model().addFile(d, "f3");
         clock = at;
       },
       [&] { metadata->mknod("/d/f3", 0644, 0, 'f', 0); }, VyrStatus::kFileExists},
      {"a new empty file, nothing lost", 0, [&] { model().addFile(d, "f4"); },
       [&] { metadata->mknod("/d/f4", 0644, 0, 'f', 0); }, VyrStatus::kFileExists},
      {"a new empty directory", cltoma::mkdir::kType, [&] { model().addDirectory(d, "m1"); },
       [&] { EXPECT_EQ(metadata->mkdir("/d/m1", 0755, 0, false).inode, model().find("/d/m1")); },
       std::nullopt},
      {"a directory with an entry", cltoma::mkdir::kType,
       [&] { model().addFile(model().addDirectory(d, "m2"), "x"); },
       [&] { metadata->mkdir("/d/m2", 0755, 0, false); }, VyrStatus::kFileExists},
      {"a file where a directory is made", cltoma::mkdir::kType,
       [&] { model().addFile(d, "m3"); }, [&] { metadata->mkdir("/d/m3", 0755, 0, false); },
       VyrStatus::kFileExists},
      {"a removed name", cltoma::unlink::kType, [] {},
       [&] { metadata->removeNode("/d/r1", false); }, std::nullopt},
      {"a removed name, nothing lost", 0, [] {}, [&] { metadata->removeNode("/d/r2", false); },
       VyrStatus::kNoSuchFileOrDirectory},
      {"the moved file under the new name", cltoma::rename::kType, [] {},
       [&] { metadata->rename("/d/from", "/d/moved", moved); }, std::nullopt},
      {"another file under the new name", cltoma::rename::kType, [] {},
       [&] { metadata->rename("/d/from", "/d/other", moved); },
       VyrStatus::kNoSuchFileOrDirectory},
      {"a source not known", cltoma::rename::kType, [] {},
       [&] { metadata->rename("/d/from", "/d/moved"); }, VyrStatus::kNoSuchFileOrDirectory},
  };
  std::size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The master's clock keeps up with the calls, which a slow run (a
    // sanitizer's) spreads over seconds: a node made for a case is made
    // within the second of its call.
    clock = static_cast<std::uint32_t>(std::time(nullptr));
    c.leftBehind();
    if (c.lostRequest != 0) {
      master->script(c.lostRequest, Action::close());
    }
    EXPECT_EQ(vyrStatusOf(c.call), c.expected);
    answered += c.lostRequest != 0 && !c.expected ? 1 : 0;
  }
  EXPECT_EQ(linesWith(log, "was carried out by its attempt on a lost master connection; its "
                           "repeat's refusal"),
            answered);
}

TEST_F(MetadataServiceTest, SetattrKeepsBufferedDataOutOfTheModificationTime) {
  startService();
  const std::uint32_t f = model().addFile(1, "f", 10);
  setLengthLowerBounds({{f, kMiB}});
  const std::string disabled = "disableMtimeUpdatesOnWriteback(" + std::to_string(f) + ")";

  metadata->setattr("/f", 0x40, 0, 0, 0, 100, 0, 0);
  EXPECT_THAT(doubles.writeCacheCalls(), Not(Contains(disabled)));

  const Attributes returned = metadata->setattr("/f", 0x20, 0, 0, 0, 0, 200, 0);
  EXPECT_THAT(doubles.writeCacheCalls(), Contains(disabled));
  EXPECT_EQ(returned.mtime, 200u);
  EXPECT_EQ(returned.length, 10u);
  EXPECT_EQ(metadata->getattr("/f").attributes.length, kMiB);
}

TEST_F(MetadataServiceTest, SetattrOfAVanishedNodeInvalidatesIt) {
  startService();
  model().addFile(1, "f");
  metadata->getattr("/f");
  master->script(cltoma::setattr::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  EXPECT_EQ(vyrStatusOf([&] { metadata->setattr("/f", 0x02, 0600, 0, 0, 0, 0, 0); }),
            VyrStatus::kNoSuchFileOrDirectory);
  const std::size_t lookups = count(cltoma::lookupPath::kType);
  metadata->getattr("/f");
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 1);
}

TEST_F(MetadataServiceTest, MakeSnapshotInvalidatesTheTargetAndItsParent) {
  startService();
  const std::uint32_t d = model().addDirectory(1, "d");
  model().addFile(d, "src");
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/d/copy"); }), VyrStatus::kNoSuchFileOrDirectory);
  metadata->getattr("/d");
  startReplayLog();

  metadata->makeSnapshot("/d/copy", "/d/src", 0);
  EXPECT_EQ(count(cltoma::makeSnapshot::kType), 1u);
  EXPECT_TRUE(replayLines().empty());
  const std::size_t lookups = count(cltoma::lookupPath::kType);
  metadata->getattr("/d");
  EXPECT_EQ(vyrStatusOf([&] { metadata->getattr("/d/copy"); }), VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(count(cltoma::lookupPath::kType), lookups + 2);
}

}  // namespace
}  // namespace metadata_service_test

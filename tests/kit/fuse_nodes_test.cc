// The nodes of a FUSE session: the kit path each node stands for, how
// renames and removals move and detach them, when the kernel's FORGET drops
// them, and how requests hold the names along their paths.

#include "kit/fuse_nodes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/fuse_open_files.h"
#include "kit/fuse_operations.h"
#include "kit/fuse_record_locks.h"
#include "kit/fuse_requests.h"

namespace {

constexpr std::uint64_t kRoot = FuseNodes::kRoot;

struct stat fileWithId(ino_t id, bool directory = false, off_t size = 0) {
  struct stat st {};
  st.st_ino = id;
  st.st_mode = directory ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st.st_nlink = 1;
  st.st_size = size;
  return st;
}

class FuseNodesTest : public testing::Test {
 protected:
  // The node of `name` in `parent`, counting one look-up.
  std::uint64_t look(std::uint64_t parent, const std::u16string& name, ino_t id,
                     bool directory = false) {
    struct stat st = fileWithId(id, directory);
    return nodes_.found(parent, name, st, false);
  }

  std::optional<std::u16string> pathOf(std::uint64_t node) {
    std::optional<FuseNodes::Name> name = nodes_.nameOf(node);
    return name ? std::optional<std::u16string>(name->path) : std::nullopt;
  }

  // A rename on this mount, done.
  void rename(const FuseNodes::Place& from, const FuseNodes::Place& to) {
    nodes_.renamed(from, to);
  }

  // The name as read now, which must be there.
  FuseNodes::Name nameNow(std::uint64_t node) {
    std::optional<FuseNodes::Name> name = nodes_.nameOf(node);
    EXPECT_TRUE(name);
    return name.value_or(FuseNodes::Name{});
  }

  FuseRequests requests_;
  FuseRecordLocks recordLocks_{requests_};
  FuseOpenFiles files_{requests_, recordLocks_};
  FuseOperations operations_{requests_, files_, recordLocks_};
  FuseNodes nodes_{operations_};
};

TEST_F(FuseNodesTest, PathsFollowRenamesOfTheNodeAndOfItsDirectories) {
  const std::uint64_t d = look(kRoot, u"d", 10, true);
  const std::uint64_t sub = look(d, u"sub", 11, true);
  const std::uint64_t f = look(sub, u"f", 12);
  EXPECT_EQ(pathOf(kRoot), u"\\");
  EXPECT_EQ(pathOf(f), u"\\d\\sub\\f");
  EXPECT_EQ(nodes_.holdName(sub, u"new", false).name().path, u"\\d\\sub\\new");

  rename({kRoot, u"d"}, {kRoot, u"e"});
  EXPECT_EQ(pathOf(f), u"\\e\\sub\\f");
  rename({sub, u"f"}, {kRoot, u"g"});
  EXPECT_EQ(pathOf(f), u"\\g");
  // The same name again is the same node, counted once more.
  EXPECT_EQ(look(kRoot, u"g", 12), f);
  const std::optional<FuseNodes::Resolved> resolved = nodes_.resolve(u"\\e\\sub");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->parent, d);
  EXPECT_EQ(resolved->name, u"sub");
  EXPECT_EQ(resolved->node, sub);
  EXPECT_FALSE(nodes_.resolve(u"\\unknown\\below"));
}

// Each of the kernel's threads is answered ESTALE for its first open of such
// a node; an entry of the name that the kernel may still keep (the name went
// behind its back) is to be dropped once.
TEST_F(FuseNodesTest, ANodeWithoutItsNameLivesOnUntilTheKernelForgetsIt) {
  struct Case {
    const char* what;
    std::function<void(std::uint64_t parent, std::uint64_t node)> takeName;
    bool entryKept;
  };
  const Case cases[] = {
      {"removed", [&](std::uint64_t parent, std::uint64_t) { nodes_.removeName(parent, u"f"); },
       false},
      {"replaced by a rename",
       [&](std::uint64_t parent, std::uint64_t) {
         look(parent, u"other", 21);
         rename({parent, u"other"}, {parent, u"f"});
       },
       false},
      {"another file under the name",
       [&](std::uint64_t parent, std::uint64_t) { look(parent, u"f", 22); }, false},
      {"gone behind the kernel's back",
       [&](std::uint64_t, std::uint64_t node) {
         EXPECT_TRUE(nodes_.lostName(nameNow(node), nullptr, false));
       },
       true},
  };
  for (const Case& each : cases) {
    const std::uint64_t d = look(kRoot, u"d", 10, true);
    const std::uint64_t f = look(d, u"f", 20);
    nodes_.noteSize(f, 5, false);
    EXPECT_FALSE(nodes_.staleOpen(f, 7).first) << each.what;
    each.takeName(d, f);
    const FuseNodes::StaleOpen first = nodes_.staleOpen(f, 7);
    EXPECT_TRUE(first.first) << each.what;
    ASSERT_EQ(first.kept.has_value(), each.entryKept) << each.what;
    if (first.kept) {
      EXPECT_EQ(first.kept->parent, d);
      EXPECT_EQ(first.kept->name, u"f");
    }
    const FuseNodes::StaleOpen again = nodes_.staleOpen(f, 7);
    EXPECT_FALSE(again.first || again.kept) << each.what;
    EXPECT_TRUE(nodes_.staleOpen(f, 8).first) << each.what;
    EXPECT_FALSE(nodes_.named(f)) << each.what;
    EXPECT_EQ(pathOf(f), std::nullopt) << each.what;
    std::optional<struct stat> st = nodes_.attributesOf(f);
    ASSERT_TRUE(st) << each.what;
    EXPECT_EQ(st->st_ino, 20u) << each.what;
    EXPECT_EQ(st->st_nlink, 0u) << each.what;
    EXPECT_EQ(st->st_size, 5) << each.what;
    // The name leads elsewhere, or nowhere.
    const std::optional<FuseNodes::Resolved> now = nodes_.resolve(u"\\d\\f");
    ASSERT_TRUE(now) << each.what;
    EXPECT_NE(now->node, f) << each.what;
    nodes_.forget(f, 1);
    EXPECT_FALSE(nodes_.attributesOf(f)) << each.what;
    nodes_.removeName(d, u"f");
    nodes_.removeName(kRoot, u"d");
  }
}

// What a node's name reports of another file (one renamed over it) never
// reaches the node: the kernel's descriptors of it keep their file's number
// and size.
TEST_F(FuseNodesTest, ANodeKeepsItsFileWhateverItsNameReportsNow) {
  struct stat first = fileWithId(40, false, 100);
  const std::uint64_t f = nodes_.found(kRoot, u"f", first, false);
  struct stat other = fileWithId(41, false, 7);
  EXPECT_FALSE(nodes_.holds(f, other, false));
  EXPECT_FALSE(nodes_.remember(f, other, false, nodes_.toldCount(f)));
  struct stat directory = fileWithId(40, true);
  EXPECT_FALSE(nodes_.remember(f, directory, false, nodes_.toldCount(f)));
  std::optional<struct stat> told = nodes_.attributesOf(f);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->st_ino, 40u);
  EXPECT_EQ(told->st_size, 100);

  struct stat grown = fileWithId(40, false, 150);
  EXPECT_TRUE(nodes_.holds(f, grown, false));
  EXPECT_TRUE(nodes_.remember(f, grown, false, nodes_.toldCount(f)));
  EXPECT_EQ(nodes_.attributesOf(f)->st_size, 150);
}

// A node loses its name where the cluster found the name gone, or leading
// to another file, as the request that held it asked; not where it found the
// node's own file. Where a folder on the way went, the folder loses its name,
// and nothing by name reaches below it.
TEST_F(FuseNodesTest, ANodeLosesItsNameAsTheClusterFoundItThen) {
  enum class Answer { kGone, kAnotherFile, kItsOwnFile };
  enum class Meanwhile { kNothing, kItsFolderLostItsName };
  struct Case {
    const char* what;
    Answer answer;
    Meanwhile meanwhile;
    bool loses;
  };
  const Case cases[] = {
      {"gone", Answer::kGone, Meanwhile::kNothing, true},
      {"another file there", Answer::kAnotherFile, Meanwhile::kNothing, true},
      {"its own file there", Answer::kItsOwnFile, Meanwhile::kNothing, false},
      {"gone, while its folder lost its name", Answer::kGone, Meanwhile::kItsFolderLostItsName,
       false},
  };
  for (const Case& each : cases) {
    const std::uint64_t d = look(kRoot, u"d", 10, true);
    const std::uint64_t f = look(d, u"a", 20);
    nodes_.opening(f);
    FuseNodes::Hold asked = nodes_.holdNode(f);
    ASSERT_TRUE(asked) << each.what;
    if (each.meanwhile == Meanwhile::kItsFolderLostItsName) {
      // Another request found the folder gone: the answer for the node's
      // old path says nothing of the node, nor of a name in its folder.
      EXPECT_TRUE(nodes_.lostName(*nodes_.nameOf(d), nullptr, false));
      struct stat there = fileWithId(23);
      EXPECT_EQ(nodes_.found(d, u"b", there, false, &asked.name().path), 0u) << each.what;
    }
    struct stat answer = fileWithId(each.answer == Answer::kItsOwnFile ? 20 : 21);
    EXPECT_EQ(
        nodes_.lostName(asked.name(), each.answer == Answer::kGone ? nullptr : &answer, false),
        each.loses)
        << each.what;
    EXPECT_EQ(nodes_.named(f), !each.loses) << each.what;
    asked.release();
    nodes_.closed(f);
    nodes_.forget(f, 1);
    nodes_.removeName(d, u"a");
    nodes_.forget(d, 1);
    nodes_.removeName(kRoot, u"d");
  }

  const std::uint64_t top = look(kRoot, u"top", 9, true);
  const std::uint64_t d = look(top, u"d", 10, true);
  const std::uint64_t f = look(d, u"a", 20);
  EXPECT_TRUE(nodes_.lostName(nameNow(d), nullptr, false));
  EXPECT_FALSE(nodes_.nameOf(f));
  EXPECT_FALSE(nodes_.holdNode(f));
  EXPECT_FALSE(nodes_.holdName(d, u"new", false));
  EXPECT_EQ(nodes_.folderOf(f), d);
  EXPECT_TRUE(nodes_.named(f));
  EXPECT_TRUE(nodes_.staleOpen(f, 7).first);
}

// A folder has one name in its folder: found at another one there, by a
// look-up (moved away and back, or renamed there), or by a request through
// it at its former name, its node takes that name, and what is below it is
// reached by name again. Found in another folder, or under another spelling
// of its name, it gets a node of its own there (the kernel could move its
// entry across folders only under locks that renames hold).
TEST_F(FuseNodesTest, AFolderFoundAgainWhereItWasTakesItsNameBack) {
  const std::uint64_t x = look(kRoot, u"x", 10, true);
  const std::uint64_t f = look(x, u"f", 20);
  EXPECT_TRUE(nodes_.lostName(nameNow(x), nullptr, false));
  EXPECT_FALSE(nodes_.nameOf(f));
  // Moved back by another client, and looked up.
  EXPECT_EQ(look(kRoot, u"x", 10, true), x);
  EXPECT_EQ(pathOf(f), u"\\x\\f");
  EXPECT_FALSE(nodes_.staleOpen(f, 7).first);
  // Renamed in its folder by another client.
  EXPECT_TRUE(nodes_.lostName(nameNow(x), nullptr, false));
  EXPECT_EQ(look(kRoot, u"x2", 10, true), x);
  EXPECT_EQ(pathOf(f), u"\\x2\\f");
  // Moved away and back again, and found at its former name by a request
  // through it (a working folder's, a descriptor's).
  EXPECT_TRUE(nodes_.lostName(nameNow(x), nullptr, false));
  EXPECT_EQ(nodes_.namelessOnWay(f), x);
  {
    FuseNodes::Hold former = nodes_.holdFormerName(x);
    ASSERT_TRUE(former);
    EXPECT_EQ(former.name().path, u"\\x2");
    struct stat another = fileWithId(12, true);
    EXPECT_FALSE(nodes_.foundAgain(x, former.name(), another, false));
    struct stat same = fileWithId(10, true);
    EXPECT_TRUE(nodes_.foundAgain(x, former.name(), same, false));
  }
  EXPECT_EQ(pathOf(f), u"\\x2\\f");
  EXPECT_EQ(nodes_.namelessOnWay(f), 0u);
  // Renamed in its folder again, found at the new name before this mount
  // heard of it.
  EXPECT_EQ(look(kRoot, u"x3", 10, true), x);
  EXPECT_EQ(pathOf(f), u"\\x3\\f");
  EXPECT_EQ(nodes_.resolve(u"\\x2")->node, 0u);
  // Another spelling of the name it has, and another folder: a node of its
  // own each time.
  EXPECT_NE(look(kRoot, u"X3", 10, true), x);
  EXPECT_EQ(pathOf(x), u"\\x3");
  const std::uint64_t other = look(kRoot, u"other", 11, true);
  EXPECT_TRUE(nodes_.lostName(nameNow(x), nullptr, false));
  EXPECT_NE(look(other, u"moved", 10, true), x);
  EXPECT_EQ(pathOf(x), std::nullopt);
}

// Two nodes of one folder, at two spellings of its name: renamed by another
// client, it is found at the new name by the node that lost its name (a
// program holds it) rather than by the one whose old spelling no look-up
// found gone; a spelling of the new name is then a node of its own, so that
// a rename to it reaches the cluster.
TEST_F(FuseNodesTest, AFolderAtTwoSpellingsKeepsTheNodeThatLostItsName) {
  const std::uint64_t held = look(kRoot, u"X", 10, true);
  const std::uint64_t spelled = look(kRoot, u"x", 10, true);
  ASSERT_NE(held, spelled);
  EXPECT_TRUE(nodes_.lostName(nameNow(held), nullptr, false));
  EXPECT_EQ(look(kRoot, u"y", 10, true), held);
  EXPECT_EQ(pathOf(held), u"\\y");
  const std::uint64_t other = look(kRoot, u"Y", 10, true);
  EXPECT_NE(other, held);
  EXPECT_NE(other, spelled);
  EXPECT_EQ(pathOf(held), u"\\y");
}

// Requests hold the names along their paths as the kernel holds a local file
// system's: shared holds never wait for one another; a change holds its name
// exclusively, and a request through that name waits for it, then reads the
// path as the change left it; a change that waits keeps later requests back;
// names off the way never wait.
class FuseNodeHoldsTest : public FuseNodesTest {
 protected:
  // A request on another thread that takes a hold and keeps it until told.
  struct Request {
    std::atomic<bool> held{false};
    std::atomic<bool> letGo{false};
    std::optional<std::u16string> path;
    std::thread thread;
    template <typename Take>
    void start(Take take) {
      thread = std::thread([this, take] {
        FuseNodes::Hold hold = take();
        if (hold) path = hold.name().path;
        held = true;
        while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    void finish() {
      letGo = true;
      thread.join();
    }
  };

  // Whether the request got its hold: `takes` waits for it as long as a
  // loaded machine may need, `waits` a moment (a request that waits stays
  // waiting whatever the wait).
  static bool takes(Request& request) { return heldWithin(request, 10'000); }
  static bool waits(Request& request) { return !heldWithin(request, 200); }
  static bool heldWithin(Request& request, int milliseconds) {
    for (int i = 0; i < milliseconds && !request.held; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return request.held;
  }
};

TEST_F(FuseNodeHoldsTest, ARequestBelowANameThatAChangeHoldsWaitsForIt) {
  const std::uint64_t y = look(kRoot, u"y", 10, true);
  const std::uint64_t p = look(y, u"p", 11, true);
  const std::uint64_t f = look(p, u"f", 12, true);
  const std::uint64_t other = look(kRoot, u"other", 13, true);
  // Reads don't wait for reads.
  FuseNodes::Hold reading = nodes_.holdNode(f);
  EXPECT_EQ(nodes_.holdName(f, u"g", false).name().path, u"\\y\\p\\f\\g");
  reading.release();

  FuseNodes::Hold moving = nodes_.holdRename({y, u"p"}, {kRoot, u"p"});
  ASSERT_TRUE(moving);
  EXPECT_EQ(moving.name().path, u"\\y\\p");
  EXPECT_EQ(moving.second().path, u"\\p");
  Request below;
  below.start([&] { return nodes_.holdName(f, u"g", false); });
  Request self;
  self.start([&] { return nodes_.holdNode(p); });
  // Off the way: another name in the moved folder's folder, another folder.
  EXPECT_TRUE(nodes_.holdName(y, u"q", true));
  EXPECT_TRUE(nodes_.holdNode(other));
  EXPECT_TRUE(waits(below));
  EXPECT_TRUE(waits(self));
  rename({y, u"p"}, {kRoot, u"p"});
  moving.release();
  EXPECT_TRUE(takes(below));
  EXPECT_TRUE(takes(self));
  EXPECT_EQ(below.path, u"\\p\\f\\g");
  EXPECT_EQ(self.path, u"\\p");
  below.finish();
  self.finish();
}

TEST_F(FuseNodeHoldsTest, AChangeThatWaitsKeepsLaterRequestsBack) {
  const std::uint64_t d = look(kRoot, u"d", 10, true);
  const std::uint64_t f = look(d, u"f", 11);
  FuseNodes::Hold first = nodes_.holdNode(f);
  Request removal;
  removal.start([&] { return nodes_.holdName(kRoot, u"d", true); });
  EXPECT_TRUE(waits(removal));
  Request later;
  later.start([&] { return nodes_.holdNode(f); });
  EXPECT_TRUE(waits(later));
  first.release();
  EXPECT_TRUE(takes(removal));
  EXPECT_TRUE(waits(later));
  removal.finish();
  EXPECT_TRUE(takes(later));
  later.finish();
}

TEST_F(FuseNodeHoldsTest, ARequestWhoseFolderWentWhileItWaitedGetsNoHold) {
  const std::uint64_t d = look(kRoot, u"d", 10, true);
  const std::uint64_t f = look(d, u"f", 11);
  FuseNodes::Hold removal = nodes_.holdName(kRoot, u"d", true);
  Request below;
  below.start([&] { return nodes_.holdNode(f); });
  EXPECT_TRUE(waits(below));
  nodes_.removeName(kRoot, u"d");
  // Forgotten by the kernel meanwhile, the held folder stays until let go.
  nodes_.forget(d, 1);
  EXPECT_EQ(nodes_.folderOf(f), d);
  removal.release();
  EXPECT_TRUE(takes(below));
  EXPECT_FALSE(below.path);
  below.finish();
}

// An answer asked before another reply of the node's attributes went out is
// told as overtaken (a setattr's reply asks again): it may be older than
// what the kernel took last.
TEST_F(FuseNodesTest, AnAnswerAskedBeforeAnotherReplyWentOutIsOvertaken) {
  struct stat first = fileWithId(50, false, 100);
  const std::uint64_t f = nodes_.found(kRoot, u"f", first, false);
  const std::uint64_t before = nodes_.toldCount(f);
  // A fresh open's answer goes out first...
  struct stat newer = fileWithId(50, false, 8000);
  bool overtaken = true;
  EXPECT_TRUE(nodes_.remember(f, newer, false, before, &overtaken));
  EXPECT_FALSE(overtaken);
  // ...then a look-up's that was asked before it, with the older length.
  struct stat older = fileWithId(50, false, 0);
  EXPECT_TRUE(nodes_.remember(f, older, false, before, &overtaken));
  EXPECT_TRUE(overtaken);
  // One asked after both is not.
  struct stat asked = fileWithId(50, false, 8000);
  EXPECT_TRUE(nodes_.remember(f, asked, false, nodes_.toldCount(f), &overtaken));
  EXPECT_FALSE(overtaken);
  EXPECT_EQ(nodes_.attributesOf(f)->st_size, 8000);
}

TEST_F(FuseNodesTest, ForgetDropsANodeOnceEveryLookUpIsForgotten) {
  const std::uint64_t f = look(kRoot, u"f", 30);
  EXPECT_EQ(look(kRoot, u"f", 30), f);
  nodes_.forget(f, 1);
  EXPECT_EQ(pathOf(f), u"\\f");
  nodes_.forget(f, 1);
  EXPECT_EQ(pathOf(f), std::nullopt);
  EXPECT_NE(look(kRoot, u"f", 30), f);
  // The root stays whatever the kernel says.
  nodes_.forget(kRoot, 100);
  EXPECT_EQ(pathOf(kRoot), u"\\");
}

TEST_F(FuseNodesTest, AFileWithoutAnIdKeepsTheNumberOfItsNode) {
  struct stat st = fileWithId(0);
  const std::uint64_t control = nodes_.found(kRoot, u".-stats", st, true);
  const ino_t given = st.st_ino;
  EXPECT_NE(given, 0u);
  struct stat again = fileWithId(0);
  EXPECT_EQ(nodes_.found(kRoot, u".-stats", again, true), control);
  EXPECT_EQ(again.st_ino, given);
  EXPECT_TRUE(nodes_.zeroId(control));
}

}  // namespace

// The nodes of a FUSE session: the kit path each node stands for, how
// renames and removals move and detach them, and when the kernel's FORGET
// drops them.

#include "kit/fuse_nodes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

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
    nodes_.renameEnds(nodes_.renameBegins(from, to), true);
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
  EXPECT_EQ(nodes_.nameOf(sub, u"new")->path, u"\\d\\sub\\new");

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
         EXPECT_TRUE(nodes_.lostName(node, *nodes_.nameOf(node)));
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

// A node loses a name only when the name that a request read is gone, and
// its path is still that name: no rename on this mount began or ended in a
// folder on the way since (it may have moved the node away from the name, or
// back to it, while the cluster answered), and no folder on the way lost its
// name (the node keeps its place in that folder). A rename in a folder off
// the way changes nothing of it.
TEST_F(FuseNodesTest, ANodeLosesOnlyTheNameThatWasFoundGone) {
  enum class Meanwhile {
    kNothing,
    kRenamedAway,
    kRenamedAwayAndBack,
    kRenameUnderWay,
    kOtherRename,
    kRenameOfAFolderAbove,
    kOtherRenameInAFolderAbove,
    kRenameInAnotherFolder,
    kRenameUnderWayInAnotherFolder,
    kFolderLostItsName,
  };
  struct Case {
    const char* what;
    Meanwhile meanwhile;
    bool loses;
  };
  const Case cases[] = {
      {"the name was read and nothing ran since: removed elsewhere", Meanwhile::kNothing, true},
      {"renamed here meanwhile", Meanwhile::kRenamedAway, false},
      {"renamed here and back meanwhile", Meanwhile::kRenamedAwayAndBack, false},
      {"a rename here still under way", Meanwhile::kRenameUnderWay, false},
      {"another file renamed here meanwhile", Meanwhile::kOtherRename, false},
      {"its folder renamed here and back", Meanwhile::kRenameOfAFolderAbove, false},
      {"another name renamed here in a folder above", Meanwhile::kOtherRenameInAFolderAbove, true},
      {"a rename here in another folder", Meanwhile::kRenameInAnotherFolder, true},
      {"a rename under way in another folder", Meanwhile::kRenameUnderWayInAnotherFolder, true},
      {"its folder lost its name meanwhile", Meanwhile::kFolderLostItsName, false},
  };
  for (const Case& each : cases) {
    const std::uint64_t top = look(kRoot, u"top", 9, true);
    const std::uint64_t d = look(top, u"d", 10, true);
    const std::uint64_t elsewhere = look(kRoot, u"x", 11, true);
    const std::uint64_t f = look(d, u"a", 20);
    const std::uint64_t other = look(d, u"x", 21);
    const std::uint64_t moved = look(elsewhere, u"m", 23);
    const std::uint64_t sibling = look(top, u"q", 24);
    const FuseNodes::Name read = *nodes_.nameOf(f);
    std::optional<FuseNodes::Renaming> underWay;
    switch (each.meanwhile) {
      case Meanwhile::kNothing:
        break;
      case Meanwhile::kRenamedAway:
        rename({d, u"a"}, {d, u"b"});
        break;
      case Meanwhile::kRenamedAwayAndBack:
        rename({d, u"a"}, {d, u"b"});
        rename({d, u"b"}, {d, u"a"});
        break;
      case Meanwhile::kRenameUnderWay:
        underWay = nodes_.renameBegins({d, u"a"}, {d, u"b"});
        break;
      case Meanwhile::kOtherRename:
        rename({d, u"x"}, {d, u"y"});
        break;
      case Meanwhile::kRenameOfAFolderAbove:
        rename({top, u"d"}, {top, u"e"});
        rename({top, u"e"}, {top, u"d"});
        break;
      case Meanwhile::kOtherRenameInAFolderAbove:
        rename({top, u"q"}, {top, u"r"});
        break;
      case Meanwhile::kRenameInAnotherFolder:
        rename({elsewhere, u"m"}, {elsewhere, u"n"});
        break;
      case Meanwhile::kRenameUnderWayInAnotherFolder:
        // Into the root, which is on every path: only its names change.
        underWay = nodes_.renameBegins({elsewhere, u"m"}, {kRoot, u"m"});
        break;
      case Meanwhile::kFolderLostItsName:
        EXPECT_TRUE(nodes_.lostName(d, *nodes_.nameOf(d)));
        break;
    }
    // The answer for the name read: nothing there, or another file.
    EXPECT_EQ(nodes_.lostName(f, read), each.loses) << each.what;
    EXPECT_EQ(nodes_.named(f), !each.loses) << each.what;
    struct stat another = fileWithId(22);
    const std::uint64_t found = nodes_.found(d, u"a", another, false, &read);
    EXPECT_EQ(found != 0, each.loses) << each.what;
    if (underWay) {
      nodes_.renameEnds(*underWay, false);
    }
    if (each.meanwhile == Meanwhile::kFolderLostItsName) {
      // Nothing by name below the folder: its old path may lead elsewhere.
      EXPECT_FALSE(nodes_.nameOf(f)) << each.what;
      EXPECT_FALSE(nodes_.nameOf(d, u"new")) << each.what;
      EXPECT_EQ(nodes_.folderOf(f), d) << each.what;
    } else if (!each.loses) {
      // Asked again by its name now, the node is found where the renames
      // put it.
      const FuseNodes::Name now = *nodes_.nameOf(f);
      EXPECT_TRUE(nodes_.current(now)) << each.what;
      struct stat same = fileWithId(20);
      const std::u16string last = now.path.substr(now.path.rfind(u'\\') + 1);
      EXPECT_EQ(nodes_.found(d, last, same, false, &now), f) << each.what;
      nodes_.forget(f, 1);
    }
    for (std::uint64_t node : {f, other, moved, sibling, found}) {
      if (node != 0) nodes_.forget(node, 1);
    }
    for (const char16_t* name : {u"a", u"b", u"x", u"y"}) nodes_.removeName(d, name);
    for (const char16_t* name : {u"m", u"n"}) nodes_.removeName(elsewhere, name);
    nodes_.removeName(kRoot, u"m");
    for (std::uint64_t folder : {d, elsewhere, top}) nodes_.forget(folder, 1);
    for (const char16_t* name : {u"d", u"q", u"r"}) nodes_.removeName(top, name);
    nodes_.removeName(kRoot, u"top");
    nodes_.removeName(kRoot, u"x");
  }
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

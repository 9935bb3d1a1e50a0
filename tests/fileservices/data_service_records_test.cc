// The data service's records: the sharing rule, the inode record's view of
// its descriptors, the lock service's inode record and the descriptor's
// invariants.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/stats_registry.h"
#include "fileservices/data_path_doubles.h"
#include "fileservices/descriptor_data.h"
#include "fileservices/inode_data.h"
#include "fileservices/inode_locks.h"

namespace {

using vyr_test::RecordingFileReader;
using vyr_test::RecordingHandle;

// The reader carries the same inode as the record it is meant for, because the DescriptorData
// constructor aborts when the two differ.
std::shared_ptr<RecordingFileReader> readerFor(std::uint32_t inode) {
  return std::make_shared<RecordingFileReader>("/f", inode, 1);
}

// Each record gets a reader of its own and starts without a write state handle, so a test that
// needs one has to set it first.
DescriptorData descriptor(std::uint32_t inode, SharingInfo sharing,
                          const std::string& path = "/f") {
  return DescriptorData(inode, path, 1, sharing, readerFor(inode), "");
}

// Each case is computed twice, by folding the pairs with combineSharing and by recomputeSharing
// over real records, so the two must stay in agreement.
TEST(SharingRule, CombinesPairsInDescriptorOrder) {
  struct Case {
    std::vector<SharingInfo> pairs;
    SharingInfo combined;
  };
  // Access bits are united and share modes intersected. In the last case 4, 1 and 2 give access 7,
  // while 7, 5 and 3 have only bit 1 in common, hence {7, 1}. Without pairs the result is the
  // starting value {0, 7}.
  const Case cases[] = {
      {{}, {0, 7}},
      {{{1, 3}}, {1, 3}},
      {{{1, 3}, {2, 1}}, {3, 1}},
      // Once someone asks for access, a descriptor that asks for none adds
      // nothing, not even its share mode.
      {{{1, 3}, {0, 1}}, {1, 3}},
      // Before that, its pair is the running pair.
      {{{0, 1}, {2, 6}}, {2, 6}},
      {{{0, 3}}, {0, 3}},
      {{{4, 7}, {1, 5}, {2, 3}}, {7, 1}},
  };
  for (const Case& c : cases) {
    SharingInfo running = kUnrestrictedSharing;
    std::vector<DescriptorData> records;
    records.reserve(c.pairs.size());
    InodeData inode({5, 0, 0});
    std::uint64_t id = 1;
    for (const SharingInfo& pair : c.pairs) {
      running = combineSharing(running, pair);
      records.push_back(descriptor(7, pair));
    }
    // The inode record holds plain pointers to the records, so addresses are taken only once the
    // vector has its final size; a later reallocation would leave them dangling. The ids rise in
    // the order of the pairs, which keeps both computations in the same order.
    for (DescriptorData& record : records) {
      inode.descriptors.emplace(id++, &record);
    }
    inode.recomputeSharing();
    EXPECT_EQ(running, c.combined) << c.pairs.size();
    EXPECT_EQ(inode.sharing, c.combined) << c.pairs.size();
  }
}

TEST(InodeDataTest, ClosingTheFirstOfTwoLeavesTheSecondsPair) {
  DescriptorData first = descriptor(7, {1, 3});
  DescriptorData second = descriptor(7, {2, 1});
  InodeData inode({5, 0, 0});
  inode.descriptors.emplace(1, &first);
  inode.descriptors.emplace(2, &second);
  inode.recomputeSharing();
  EXPECT_EQ(inode.sharing, (SharingInfo{3, 1}));
  // The first descriptor stays listed but no longer asks for access. The recomputation starts from
  // {0, 7}, gains nothing from the first and then takes over the second's pair, {2, 1}. Access
  // bits cannot be taken back out of the old union {3, 1}, which is why everything is combined
  // anew.
  first.sharing = kUnrestrictedSharing;
  inode.recomputeSharing();
  EXPECT_EQ(inode.sharing, (SharingInfo{2, 1}));
}

TEST(InodeDataTest, PathOfDescriptor) {
  InodeLocks inode({5, 0, 0}, LockSemantics::kWindows);
  inode.descriptorPaths.emplace(4, "/dir/a.txt");
  EXPECT_EQ(inode.pathOfDescriptor(4), "/dir/a.txt");
  // The exception is caught by hand because both its text and its status are checked. An unknown
  // id must throw, not yield an empty path.
  try {
    inode.pathOfDescriptor(5);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Descriptor 5 does not refer to the file.");
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
  }
}

TEST(InodeDataTest, VersionGates) {
  struct Case {
    VyrVersion version;
    bool sharing;
    bool lockReports;
  };
  // The rows sit on both sides of each threshold: sharing starts at 2.12.1, lock reports at
  // 2.13.0. 2.12.99 still lacks lock reports, so a high patch number must not outweigh the minor
  // number.
  const Case cases[] = {
      {{2, 12, 0}, false, false}, {{2, 12, 1}, true, false}, {{2, 12, 99}, true, false},
      {{2, 13, 0}, true, true},   {{5, 13, 1}, true, true},
  };
  for (const Case& c : cases) {
    InodeData inode(c.version);
    InodeLocks locks(c.version, LockSemantics::kWindows);
    EXPECT_EQ(inode.sharingSupported(), c.sharing) << c.version.toString();
    EXPECT_EQ(locks.lockReportsSupported(), c.lockReports) << c.version.toString();
    EXPECT_EQ(locks.rangeLocks().acquired.semantics(), LockSemantics::kWindows);
  }
}

TEST(DescriptorDataTest, MetadataFileNames) {
  struct Case {
    std::string path;
    bool appleDouble;
  };
  // Only the last path component counts, and "._" must be at its start: "/._dir/a" has it on a
  // folder and "/a._b" in the middle. A path without a slash, "._x", is one component as a whole.
  const Case cases[] = {
      {"/._a", true},      {"/dir/._a.txt", true}, {"/._", true},
      {"/dir._/a", false}, {"/._dir/a", false},    {"/a._b", false},
      {"/.a", false},      {"/", false},           {"._x", true},
  };
  for (const Case& c : cases) {
    DescriptorData record = descriptor(7, kUnrestrictedSharing, c.path);
    EXPECT_EQ(record.isAppleDoubleName(), c.appleDouble) << c.path;
    EXPECT_EQ((record.flags & DescriptorData::kAppleDoubleName) != 0, c.appleDouble) << c.path;
  }
}

TEST(DescriptorDataTest, CountedAndCancelsPrefetchWhenDestroyed) {
  Counter& counter = StatsRegistry::instance().getCounter("objects.DescriptorData");
  auto reader = readerFor(9);
  // The counter is shared by the whole process, so the test compares with its value beforehand
  // instead of with zero.
  std::int64_t before = counter.value();
  {
    // The inner scope ends the record's life while the test still holds the reader, whose count of
    // cancelled prefetches can then be read.
    DescriptorData record(9, "/f", 1, {1, 7}, reader, "hdd");
    EXPECT_EQ(counter.value(), before + 1);
    EXPECT_EQ(record.nodeGroup, "hdd");
    EXPECT_EQ(record.recentReadLimit, 3u);
    EXPECT_EQ(reader->cancelPrefetchCalls, 0);
  }
  EXPECT_EQ(counter.value(), before);
  EXPECT_EQ(reader->cancelPrefetchCalls, 1);
}

TEST(DescriptorDataTest, MoveTakesHandleAndReaderAndStartsAFreshReadPattern) {
  auto reader = readerFor(9);
  DescriptorData source(9, "/f", 1, {1, 7}, reader, "");
  source.readCount = 5;
  source.nextOffset = 100;
  source.recentReadSizes = {1, 2};
  source.setWriteStateHandle(std::make_unique<RecordingHandle>(9));
  DescriptorData moved(std::move(source));
  // Reading the source after the move is intended: it must have given up its handle, so that only
  // one record owns it.
  EXPECT_FALSE(source.hasWriteStateHandle());
  EXPECT_TRUE(moved.hasWriteStateHandle());
  EXPECT_EQ(moved.readCount, 0u);
  EXPECT_EQ(moved.nextOffset, 0u);
  EXPECT_TRUE(moved.recentReadSizes.empty());
  // The reader is the very same object, not a copy, whereas the read pattern above starts again
  // from zero.
  EXPECT_EQ(&moved.fileReader(), reader.get());
  EXPECT_NE(moved.takeWriteStateHandle(), nullptr);
  EXPECT_FALSE(moved.hasWriteStateHandle());
}

using DescriptorDataDeathTest = ::testing::Test;

// Googletest runs suites whose names end in DeathTest before the others. Each statement runs in a
// child process, and the pattern is matched against what that process prints to stderr.
TEST_F(DescriptorDataDeathTest, BrokenInvariantsAbort) {
  EXPECT_DEATH(DescriptorData(9, "/f", 1, {}, nullptr, ""), "fileReader_ != nullptr");
  EXPECT_DEATH(DescriptorData(9, "/f", 1, {}, readerFor(8), ""),
               "fileReader_->inode\\(\\) == inode");
  EXPECT_DEATH(
      {
        DescriptorData record = descriptor(9, {});
        record.takeWriteStateHandle();
      },
      "inodeWriteStateHandle_ != nullptr");
  EXPECT_DEATH(
      {
        DescriptorData record = descriptor(9, {});
        record.setWriteStateHandle(std::make_unique<RecordingHandle>(9));
      },
      "inodeWriteStateHandle_ == nullptr");
}

}  // namespace

namespace {

struct IoCase {
  const char* what;
  std::uint64_t owner;
  std::uint64_t start;
  // The end is exclusive: a write of 100 to 200 does not touch a lock of 0 to 100.
  std::uint64_t end;
  bool isWrite;
  bool allowed;
};

void expectIo(const InodeLocks& inode, std::uint32_t ownSession, const std::vector<IoCase>& cases) {
  for (const IoCase& c : cases) {
    EXPECT_EQ(inode.allowsIo(IoRange{c.owner, c.start, c.end, c.isWrite}, ownSession), c.allowed)
        << c.what;
  }
}

// With the default kind of 1 the lock is enforced against reads and writes; the tests pass 0 for
// one that is not.
RangeLockRequest ownLock(std::uint64_t descriptor, std::uint8_t mode, std::uint32_t kind = 1) {
  RangeLockRequest request;
  request.descriptor = descriptor;
  request.start = 0;
  request.end = 100;
  request.mode = mode;
  request.kind = kind;
  return request;
}

TEST(AllowsIo, OtherSessionsMandatoryRanges) {
  InodeLocks inode({5, 13, 1}, LockSemantics::kWindows);
  expectIo(inode, 1, {{"no picture", 1, 0, 100, true, true}});
  inode.remoteMandatoryLocks[2] = {{0, 100, kLockedRangeShared | kLockedRangeMandatory}};
  inode.remoteMandatoryLocks[3] = {{500, 600, kLockedRangeShared}};
  // A range conflicts when it starts before the lock's end and ends after the lock's start. The
  // empty write at 50 meets both conditions, as 50 < 100 and 50 > 0; the one at 0 fails the
  // second.
  expectIo(inode, 1,
           {{"read inside shared", 1, 50, 60, false, true},
            {"write inside shared", 1, 50, 60, true, false},
            {"write after shared", 1, 100, 200, true, true},
            {"zero-size write inside", 1, 50, 50, true, false},
            {"zero-size write at the start", 1, 0, 0, true, true},
            {"write under a range that is not mandatory", 1, 500, 600, true, true}});
  // The assignment replaces the session's former ranges. Without the shared flag the range is
  // exclusive and stops reads too, even one that overlaps only its last byte.
  inode.remoteMandatoryLocks[2] = {{0, 100, kLockedRangeMandatory}};
  expectIo(inode, 1, {{"read touching exclusive", 1, 99, 100, false, false}});
}

TEST(AllowsIo, OwnRangesCountOnlyWhenTheMasterNamesThisSession) {
  InodeLocks inode({5, 13, 1}, LockSemantics::kWindows);
  inode.rangeLocks().acquired.add(ownLock(1, RangeLockRequest::kExclusive), WallClockTime{});
  expectIo(inode, 7, {{"no entry for the own session", 2, 0, 10, true, true}});
  // The pushed ranges of the own session are not used: its own locks are.
  inode.remoteMandatoryLocks[7] = {{500, 600, kLockedRangeMandatory}};
  // A shared lock or another descriptor's exclusive lock can block here because session 7 now has
  // an entry; the entry's mere presence is what counts.
  expectIo(inode, 7,
           {{"own exclusive, same descriptor", 1, 0, 10, true, true},
            {"own exclusive, other descriptor writes", 2, 0, 10, true, false},
            {"own exclusive, other descriptor reads", 2, 0, 10, false, false},
            {"outside the own lock", 2, 100, 200, true, true},
            {"pushed own range ignored", 2, 500, 600, true, true}});

  // The exclusive lock has to go first, or it would still refuse the other descriptor's read. A
  // shared lock refuses writes even from the descriptor that holds it.
  inode.rangeLocks().acquired.clear();
  inode.rangeLocks().acquired.add(ownLock(1, RangeLockRequest::kShared), WallClockTime{});
  expectIo(inode, 7,
           {{"own shared, same descriptor writes", 1, 0, 10, true, false},
            {"own shared, other descriptor reads", 2, 0, 10, false, true}});

  inode.rangeLocks().acquired.clear();
  inode.rangeLocks().acquired.add(ownLock(1, RangeLockRequest::kExclusive, 0), WallClockTime{});
  expectIo(inode, 7, {{"own lock that is not mandatory", 2, 0, 10, true, true}});

  inode.rangeLocks().acquired.clear();
  inode.rangeLocks().pending.push_back(ownLock(1, RangeLockRequest::kExclusive));
  expectIo(inode, 7, {{"waiting request", 2, 0, 10, true, true}});
  // The flag is changed on the queued request itself, so it alone accounts for the different
  // answer: a request in flight already blocks like an acquired lock.
  inode.rangeLocks().pending.back().inFlight = true;
  expectIo(inode, 7, {{"request being granted", 2, 0, 10, true, false}});
}

}  // namespace

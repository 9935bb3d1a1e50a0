// The data, flush, cleanup and close handlers of the volume, raised through
// the injecting kit against the fake master and fake chunkservers: what the
// application sees, what reaches the cluster, and what is left of the
// contexts afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/stats_registry.h"
#include "core/text_conversion.h"
#include "kit/injecting_kit_backend.h"
#include "protocol/master_messages_files.h"
#include "support/eventually.h"
#include "support/minicluster/minicluster.h"
#include "support/temp_dir.h"
#include "support/write_back_configuration.h"
#include "volume/cbfs_volume.h"
#include "volume/file_contexts.h"
#include "volume/volume_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::uint32_t kReadData = 0x1;
constexpr std::uint32_t kWriteData = 0x2;
constexpr std::uint32_t kReadWrite = kReadData | kWriteData;
constexpr std::uint32_t kShareAll = 0x7;

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The counter belongs to the whole process, so tests compare it with a value taken earlier instead
// of with zero.
std::int64_t liveObjects(const std::string& type) {
  return StatsRegistry::instance().getCounter("objects." + type).value();
}

// The constructor only prepares the configuration; a test adds its files and settings first and
// then calls start() to mount. The helpers raise single kit callbacks and hand back their results,
// and trace() and stored() look at the same operation from the log and from the chunkserver.
class DataHandlersTest : public volume_test::VolumeTest {
 protected:
  DataHandlersTest() {
    traceFile_ = traceDirectory_.path("trace.txt");
    configureLoopbackWriteBack(config());
  }

  // Mounts with files on the fake chunkservers and copies the callback trace
  // to a file from then on.
  void start() {
    // The data path is chosen before the mount. Logging begins after it, so the trace holds what
    // the test raises and not what mounting does.
    useClusterDataPath();
    mountVolume();
    volume().callbackTrace().startLogging(traceFile_);
  }

  // Tests pass 0x10 in `attributes` to open a directory. Sharing everything lets one test hold
  // several handles of the same file. A failed open is recorded as a failure but does not stop the
  // test.
  KitHandle open(const std::u16string& name, std::uint32_t access, std::uint32_t attributes = 0) {
    KitOpenResult opened = kit().open(
        name, KitOpenRequest{
                  .desiredAccess = access, .fileAttributes = attributes, .shareMode = kShareAll});
    EXPECT_TRUE(opened.result.ok()) << opened.result.code << " " << opened.result.text;
    return opened.handle;
  }

  // The reference is good only until the handle is closed, because closing destroys the context.
  // Tests that need the id afterwards copy it first.
  static WinVyrHandleContext& context(const KitHandle& handle) {
    return *static_cast<WinVyrHandleContext*>(handle.handle->get_UserContext());
  }

  struct Read {
    KitEventResult result;
    std::vector<std::uint8_t> bytes;
  };
  // With the handle as the request's own unless `withHandle` is false.
  Read read(const KitHandle& handle, std::int64_t offset, std::uint32_t length,
            bool withHandle = true) {
    Read read;
    // The filler makes bytes that the handler counts but never writes differ from the expected
    // data.
    read.bytes.assign(length, 0xEE);
    // A handler that succeeds without setting the count leaves this impossible value behind, where
    // a 0 would pass for a read at the end of the file.
    std::uint32_t got = 0xFFFFFFFF;
    // A null request handle makes the handler look for a suitable one among the file's open
    // handles.
    read.result = kit().raiseAs(KitRequest{.handle = withHandle ? handle.handle : nullptr},
                                &CBFSConnectEvents::OnReadFile, handle.file, offset,
                                static_cast<void*>(read.bytes.data()), length, got);
    // After a failure the buffer keeps its full length of filler, so check the result before the
    // bytes.
    if (read.result.ok()) read.bytes.resize(got);
    return read;
  }

  KitEventResult write(const KitHandle& handle, std::int64_t offset,
                       const std::vector<std::uint8_t>& data, std::uint32_t* written = nullptr) {
    std::uint32_t got = 0;
    KitEventResult result = kit().raiseAs(
        KitRequest{.handle = handle.handle}, &CBFSConnectEvents::OnWriteFile, handle.file, offset,
        static_cast<const void*>(data.data()), static_cast<std::uint32_t>(data.size()), got);
    // The count is handed out after a failure too; it is then whatever the handler left, starting
    // from 0.
    if (written != nullptr) *written = got;
    return result;
  }

  // The request carries no handle here, so the handler has to find one that may write. A null
  // `file` stands for the flush of the whole volume.
  KitEventResult flush(CBFileInfo* file) {
    return kit().raise(&CBFSConnectEvents::OnFlushFile, file);
  }

  KitEventResult setEndOfFile(const KitHandle& handle, std::int64_t size) {
    return kit().raiseAs(KitRequest{.handle = handle.handle}, &CBFSConnectEvents::OnSetEndOfFile,
                         handle.file, size);
  }

  // The handlers' texts in the trace, without timestamp, originator, request
  // count and elapsed time.
  std::vector<std::string> trace() {
    std::vector<std::string> texts;
    // The file is read from its start on each call, so the result covers everything since start()
    // and callers pick an entry with back() or front().
    std::ifstream in(traceFile_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("-----", 0) == 0) continue;  // the file's session header
      // "<date> <time> <originator> <requests> <text>  <N us>"
      std::size_t start = 0;
      // Each round moves `start` just past the next space. For "D T O 3 text" it goes 2, 4, 6, 8,
      // which is where the text begins. The text may hold spaces itself, so splitting the whole
      // line would not do.
      for (int field = 0; field < 4; ++field) start = line.find(' ', start) + 1;
      std::string text = line.substr(start);
      // Searching from the end cuts only the elapsed time, even if a path in the text contains the
      // same characters.
      const std::size_t suffix = text.rfind("  <");
      if (suffix != std::string::npos) text.erase(suffix);
      texts.push_back(text);
    }
    return texts;
  }

  std::vector<std::string> traceOf(const std::string& handler) {
    std::vector<std::string> texts;
    for (const std::string& text : trace()) {
      // The parenthesis belongs to the match, so a handler whose name merely begins with the
      // requested one is not picked up.
      if (text.rfind(handler + "(", 0) == 0) texts.push_back(text);
    }
    return texts;
  }

  // The first `length` bytes of the file's first chunk as the first server of
  // the goal holds them (empty before the chunk exists).
  std::vector<std::uint8_t> stored(std::uint32_t inode, std::size_t length) {
    std::optional<FakeChunk> chunk = cluster().chunks().chunk(inode, 0);
    if (!chunk) return {};
    std::vector<std::uint8_t> bytes =
        cluster().goalServers().front()->partData(chunk->chunkId, FakeChunkPart::standard());
    // Taking the smaller size keeps a part that is too short from being padded with zeros, which
    // could hide missing bytes.
    bytes.resize(std::min(bytes.size(), length));
    return bytes;
  }

  TempDir traceDirectory_;
  std::string traceFile_;
};

TEST_F(DataHandlersTest, ReadsStopAtTheEndAndSpanChunks) {
  // The file fills one chunk and puts 5000 bytes in a second, so the read across the boundary gets
  // 3000 bytes from each.
  const std::uint64_t length = cluster().chunkSize() + 5000;
  const std::vector<std::uint8_t> data = miniclusterPattern(length);
  cluster().addFile(1, "data.bin", data);
  start();
  KitHandle handle = open(u"\\data.bin", kReadData);
  const std::uint64_t hid = context(handle).id();
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint64_t expected;
  };
  const std::uint64_t chunk = cluster().chunkSize();
  for (const Case& c : std::vector<Case>{
           {length, 100, 0},                                 // at the end
           {length + 70000, 100, 0},                         // past it
           {length - 100, 1000, 100},                        // across it
           {chunk - 3000, 6000, 6000},                       // across the chunk boundary
           {0, static_cast<std::uint32_t>(length), length},  // the whole file
       }) {
    SCOPED_TRACE(c.offset);
    Read got = read(handle, static_cast<std::int64_t>(c.offset), c.length);
    ASSERT_TRUE(got.result.ok()) << got.result.code;
    // The offset is clamped because an iterator beyond end() is undefined; the case at length +
    // 70000 then compares with an empty range.
    const auto from = data.begin() + static_cast<std::ptrdiff_t>(std::min(c.offset, length));
    EXPECT_EQ(got.bytes,
              std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(c.expected)));
    // The trace tells the length asked for and, after the arrow, the bytes delivered: the read
    // across the end logs length=1000 and 100.
    EXPECT_EQ(traceOf("readFile").back(), "readFile(path=\\data.bin, hid=" + std::to_string(hid) +
                                              ", offset=" + std::to_string(c.offset) +
                                              ", length=" + std::to_string(c.length) + ") -> " +
                                              std::to_string(c.expected));
  }
  ASSERT_TRUE(kit().cleanup(handle).ok());
  ASSERT_TRUE(kit().close(handle).ok());
}

TEST_F(DataHandlersTest, WriteReportsTheLengthAndTheNextLookupShowsTheNewSize) {
  const std::uint32_t inode = cluster().addFile(1, "out.bin", bytesOf("0123456789"));
  start();
  // This look-up also gives the client a chance to cache the old size, so the later one shows that
  // the write replaced it.
  EXPECT_EQ(volume().metadataService().getattr("/out.bin").attributes.length, 10u);
  KitHandle handle = open(u"\\out.bin", kReadWrite);
  const std::vector<std::uint8_t> data = miniclusterPattern(150000);
  std::uint32_t written = 0;
  KitEventResult result = write(handle, 5, data, &written);
  ASSERT_TRUE(result.ok()) << result.code << " " << result.text;
  EXPECT_EQ(written, data.size());
  // Checked before cleanup, so the new size must not depend on the write-back: offset 5 plus
  // 150000 bytes make 150005.
  EXPECT_EQ(volume().metadataService().getattr("/out.bin").attributes.length, 150005u);
  EXPECT_EQ(traceOf("writeFile").back(),
            "writeFile(path=\\out.bin, hid=" + std::to_string(context(handle).id()) +
                ", offset=5, length=150000) -> 150000");
  ASSERT_TRUE(kit().cleanup(handle).ok());
  ASSERT_TRUE(kit().close(handle).ok());
  std::vector<std::uint8_t> expected = bytesOf("01234");
  expected.insert(expected.end(), data.begin(), data.end());
  // The write-back may still be running when close returns, so the cluster's copy is polled. The
  // first five bytes must survive, since the write began at offset 5.
  EXPECT_TRUE(eventually([&] { return cluster().fileData(inode) == expected; }));
}

// Close-to-open: what another client wrote back before an open is what the
// open reads and what the next look-up tells, whatever this client had
// cached of the file (its attributes, the blocks its readers hold).
TEST_F(DataHandlersTest, AnOpenFollowsWhatAnotherClientWroteBackBeforeIt) {
  // The cluster takes its time from this variable, so the test decides which mtime a rewrite gets
  // and need not wait for real seconds to pass.
  std::atomic<std::uint32_t> seconds{1'000'000};
  clusterOptions.clock = [&] { return seconds.load(); };
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool readBefore;      // the file was read here before the change
    bool keepOpenBefore;  // ... through a handle still open at the new open
  };
  // With equal lengths before and after, the size cannot reveal the change; the client has to
  // notice it by other means or it would serve old blocks.
  const std::string block(70'000, 'a');
  const std::vector<Case> cases = {
      {"longer", "old", "the new content", true, false},
      {"shorter", "the old content", "new", true, false},
      {"same-length", block, std::string(70'000, 'b'), true, false},
      {"same-length-held-open", block, std::string(70'000, 'c'), true, true},
      {"empty-when-looked-up", "", "written elsewhere", false, false},
  };
  std::vector<std::uint32_t> inodes;
  for (const Case& c : cases) inodes.push_back(cluster().addFile(1, c.name, bytesOf(c.before)));
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    const std::u16string name = u"\\" + toWide(c.name);
    // Loads the old attributes into the client before the file changes behind its back.
    ASSERT_EQ(volume().metadataService().getattr(path).attributes.length, c.before.size());
    std::optional<KitHandle> earlier;
    if (c.readBefore) {
      earlier = open(name, kReadData);
      // Asks for more than any of the files holds, so the whole old content is read and may stay
      // cached.
      ASSERT_EQ(read(*earlier, 0, 100'000).bytes, bytesOf(c.before));
      if (!c.keepOpenBefore) {
        ASSERT_TRUE(kit().cleanup(*earlier).ok());
        ASSERT_TRUE(kit().close(*earlier).ok());
        earlier.reset();
      }
    }
    // The clock moves before the rewrite so that the new mtime differs from the cached one, as in
    // 1000000 to 1000010 for the first case.
    seconds += 10;
    cluster().rewriteFile(inodes[i], bytesOf(c.after));

    KitHandle handle = open(name, kReadData);
    const Attributes seen = volume().metadataService().getattr(path).attributes;
    EXPECT_EQ(seen.length, c.after.size());
    EXPECT_EQ(seen.mtime, seconds.load());
    EXPECT_EQ(read(handle, 0, 100'000).bytes, bytesOf(c.after));
    if (earlier) {
      // A handle opened before the change must follow as well, so the new open has to drop old
      // blocks for the file and not just for its own reader.
      EXPECT_EQ(read(*earlier, 0, 100'000).bytes, bytesOf(c.after));
      ASSERT_TRUE(kit().cleanup(*earlier).ok());
      ASSERT_TRUE(kit().close(*earlier).ok());
    }
    ASSERT_TRUE(kit().cleanup(handle).ok());
    ASSERT_TRUE(kit().close(handle).ok());
  }

  // What this client wrote and still holds outlives an open that the master
  // answers with the length it knows.
  KitHandle writer = open(u"\\longer", kReadWrite);
  // The master may still know only the 15 bytes of "the new content" when the reader opens. Taking
  // over that length would cut off the 150000 bytes written here.
  const std::vector<std::uint8_t> data = miniclusterPattern(150'000);
  ASSERT_TRUE(write(writer, 0, data).ok());
  KitHandle reader = open(u"\\longer", kReadData);
  EXPECT_EQ(volume().metadataService().getattr("/longer").attributes.length, data.size());
  EXPECT_EQ(read(reader, 0, 200'000).bytes, data);
  for (const KitHandle& each : {reader, writer}) {
    ASSERT_TRUE(kit().cleanup(each).ok());
    ASSERT_TRUE(kit().close(each).ok());
  }
}

// A name that another client renamed a new file over opens that file, also
// while this client's cache still leads the name to the file it replaced
// (before the master's change notification arrives, or without one).
TEST_F(DataHandlersTest, AnOpenFindsTheFileAnotherClientRenamedOverTheName) {
  constexpr std::uint32_t kOtherClient = 999;
  const std::uint32_t replaced = cluster().addFile(1, "doc", bytesOf("version 0"));
  const std::uint32_t saved = cluster().addFile(1, "doc.new", bytesOf("version 1"));
  start();
  // Makes the client remember the name with the inode that is about to be replaced.
  ASSERT_EQ(volume().metadataService().getattr("/doc").inode, replaced);
  // The rename is made directly on the metadata under another client's id, so this client's own
  // rename code never runs and cannot correct its cache.
  ASSERT_EQ(cluster().metadata().virtualRename(kOtherClient, 1, "doc.new", 1, "doc"), 0);

  KitHandle handle = open(u"\\doc", kReadData);
  // Both versions are nine bytes long, so only the content tells which file was opened.
  EXPECT_EQ(read(handle, 0, 100).bytes, bytesOf("version 1"));
  EXPECT_EQ(volume().metadataService().getattr("/doc").inode, saved);
  ASSERT_TRUE(kit().cleanup(handle).ok());
  ASSERT_TRUE(kit().close(handle).ok());
}

TEST_F(DataHandlersTest, ControlFileWritesGoToTheirDescriptorAndNotifyOnce) {
  start();
  const std::string otherTrace = traceDirectory_.path("other.txt");
  KitHandle handle = open(u"\\.-oplogctl", kReadWrite);
  std::uint32_t written = 0;
  ASSERT_TRUE(write(handle, 0, bytesOf("start " + otherTrace + "\n"), &written).ok());
  // The seven extra bytes are "start " and the newline.
  EXPECT_EQ(written, otherTrace.size() + 7);
  EXPECT_EQ(volume().callbackTrace().status(), "logging to " + otherTrace);
  ASSERT_TRUE(kit().waitForNotifications(1, 10000));
  // Matches the complete list, so a second notification for the same write would fail here.
  EXPECT_THAT(kit().notifications(),
              ElementsAre(KitDirectoryChange{u"\\.-oplogctl", CBFSConnect::kDirectoryChangeModified,
                                             true}));
  Read status = read(handle, 0, 200);
  ASSERT_TRUE(status.result.ok());
  EXPECT_EQ(std::string(status.bytes.begin(), status.bytes.end()),
            "logging to " + otherTrace + "\n");
  // A command at another offset is the control file's to refuse.
  EXPECT_EQ(write(handle, 3, bytesOf("stop")).code, EINVAL);
  ASSERT_TRUE(kit().cleanup(handle).ok());
  ASSERT_TRUE(kit().close(handle).ok());
  // The open came while this trace was still active, so an empty result shows that calls on the
  // control file are not traced at all.
  EXPECT_THAT(trace(), testing::IsEmpty());
  // The same holds for the file that logging moved to: only its session header may appear,
  // although reads, writes and the close followed the switch.
  std::ifstream other(otherTrace);
  std::string line;
  while (std::getline(other, line)) EXPECT_EQ(line.rfind("----- NEW SESSION", 0), 0u) << line;
}

// With flush-on-close off, cleanup only starts the write-back: it returns
// while the chunkservers still hold back their acknowledgements. With it on,
// cleanup returns once the data is on the chunkservers, and fails when it
// cannot get there.
TEST_F(DataHandlersTest, CleanupAwaitsTheWriteBackOnlyWithFlushOnClose) {
  // Less than a block: nothing goes to the cluster before the cleanup asks
  // for it, so a refused write-back cannot fail the write itself.
  const std::vector<std::uint8_t> data = miniclusterPattern(60000);
  // The code is what cleanup must return. It depends on the refusal as well as on the option,
  // since errors can only be reported by a cleanup that waits.
  struct Case {
    const char* name;
    bool flushOnClose;
    VyrStatus refusal;  // the master's status for the chunk lock, or kOk
    std::int32_t cleanupCode;
    bool refuseWrite() const { return refusal != VyrStatus::kOk; }
  };
  start();
  int file = 0;
  // A refusal says what the program can act on: over quota (EDQUOT), a
  // session made read-only (EROFS), or an IO error (EIO) for a status that
  // means nothing to it.
  for (const Case& c :
       std::vector<Case>{{"off", false, VyrStatus::kOk, 0},
                         {"on", true, VyrStatus::kOk, 0},
                         {"on, over quota", true, VyrStatus::kQuotaExceeded, EDQUOT},
                         {"on, read-only", true, VyrStatus::kReadOnlyFileSystem, EROFS},
                         {"on, not permitted", true, VyrStatus::kOperationNotPermitted, EIO}}) {
    SCOPED_TRACE(c.name);
    // The setting changes while the volume is mounted, so it must not be remembered from the
    // mount.
    config().flushOnClose = c.flushOnClose;
    const std::string name = "f" + std::to_string(++file);
    const std::uint32_t inode = cluster().addFile(1, name, {});
    const std::u16string kitName = toWide("\\" + name);
    if (c.refuseWrite()) {
      // Queued for one request before the write-back can begin, so the refusal meets this case's
      // file and is used up by it.
      master().script(wire::cltoma::kWriteChunk, fake_master::Action::status(c.refusal), 1);
    }
    FakeConnectionScript slow;
    // The delay exposes a cleanup that returns too early: the data would not be on the server yet
    // when it is compared.
    slow.write.ackDelay = 20ms;
    for (FakeChunkserver* server : cluster().goalServers()) {
      server->setScript(slow);
      // Holding is limited to the cases that do not wait. The release comes only after cleanup
      // returns, so a waiting cleanup would be stuck behind acknowledgements that nobody lets go.
      if (!c.flushOnClose) server->holdWriteAcks();
    }
    KitHandle handle = open(kitName, kReadWrite);
    ASSERT_TRUE(write(handle, 0, data).ok());
    KitEventResult cleanup = kit().cleanup(handle);
    EXPECT_EQ(cleanup.code, c.cleanupCode) << cleanup.text;
    // Compared at once, without polling, because the point is what has arrived when cleanup
    // returns. The data must be there only if cleanup waited and was not refused.
    EXPECT_EQ(stored(inode, data.size()) == data, c.flushOnClose && !c.refuseWrite());
    for (FakeChunkserver* server : cluster().goalServers()) server->releaseWriteAcks();
    // Close succeeds after a failed cleanup too, so the program hears of the error once.
    EXPECT_TRUE(kit().close(handle).ok());
    if (!c.refuseWrite()) {
      EXPECT_TRUE(eventually([&] { return cluster().fileData(inode) == data; }));
    }
  }
}

TEST_F(DataHandlersTest, TheLastCloseTakesTheFileContextAndTheSubscription) {
  cluster().addFile(1, "two.txt", bytesOf("two handles"));
  start();
  const std::int64_t filesBefore = liveObjects("WinVyrFileContext");
  KitHandle first = open(u"\\two.txt", kReadData);
  KitHandle second = open(u"\\two.txt", kReadData);
  // Both handles share one file object and with it one file context, which is why the count below
  // rises by one and not by two.
  ASSERT_EQ(first.file, second.file);
  // The ids are copied now because the contexts are gone by the time the trace is compared.
  const std::string firstId = std::to_string(context(first).id());
  const std::string secondId = std::to_string(context(second).id());
  ASSERT_TRUE(kit().cleanup(first).ok());
  ASSERT_TRUE(kit().close(first).ok());
  EXPECT_NE(second.file->get_UserContext(), nullptr);
  EXPECT_EQ(liveObjects("WinVyrFileContext"), filesBefore + 1);
  // The remaining handle still reads.
  EXPECT_EQ(read(second, 0, 3).bytes, bytesOf("two"));
  ASSERT_TRUE(kit().cleanup(second).ok());
  ASSERT_TRUE(kit().close(second).ok());
  EXPECT_EQ(liveObjects("WinVyrFileContext"), filesBefore);
  EXPECT_THAT(
      traceOf("closeFile"),
      ElementsAre("closeFile(path=\\two.txt, hid=" + firstId + ") -> MORE DESCRIPTORS EXIST",
                  "closeFile(path=\\two.txt, hid=" + secondId + ") -> OK"));
  EXPECT_THAT(traceOf("cleanupFile"),
              ElementsAre("cleanupFile(path=\\two.txt, hid=" + firstId + ") -> OK",
                          "cleanupFile(path=\\two.txt, hid=" + secondId + ") -> OK"));
}

TEST_F(DataHandlersTest, ADirectoryIsUnsubscribedOnceAndAFailureThereDoesNotFailTheClose) {
  // Set before start() so that the mount and the opens below already see it.
  config().metawatch = true;
  config().metawatchEvents = 0x7F;
  cluster().metadata().addDirectory(1, "ok");
  cluster().metadata().addDirectory(1, "refused");
  start();
  for (const char* name : {"ok", "refused"}) {
    SCOPED_TRACE(name);
    const std::string text(name);
    const std::u16string kitName = u"\\" + std::u16string(text.begin(), text.end());
    // The master's record keeps growing across both directories, so only the difference counts.
    const std::size_t before = master().received(cltoma::metadataChangeUnsubscribe::kType).size();
    KitHandle first = open(kitName, kReadData, 0x10);
    KitHandle second = open(kitName, kReadData, 0x10);
    EXPECT_TRUE(flush(first.file).ok());
    EXPECT_EQ(traceOf("flushFile").back(), "flushFile(path=\\" + text + ") -> OK");
    // The refusal is queued after both opens and meets the next unsubscribe, which the last close
    // sends. Close must still succeed.
    if (text == "refused")
      master().script(cltoma::metadataChangeUnsubscribe::kType,
                      fake_master::Action::status(VyrStatus::kNoSuchFileOrDirectory), 1);
    for (const KitHandle& handle : {first, second}) {
      ASSERT_TRUE(kit().cleanup(handle).ok());
      EXPECT_TRUE(kit().close(handle).ok());
    }
    // Two handles were closed but one unsubscribe was sent, so the subscription belongs to the
    // directory and not to the handle.
    EXPECT_EQ(master().received(cltoma::metadataChangeUnsubscribe::kType).size(), before + 1);
  }
}

TEST_F(DataHandlersTest, AFailedReleaseFailsTheCloseAndTheContextsGoAllTheSame) {
  cluster().addFile(1, "gone.txt", bytesOf("gone"));
  start();
  const std::int64_t files = liveObjects("WinVyrFileContext");
  const std::int64_t handles = liveObjects("WinVyrHandleContext");
  KitHandle handle = open(u"\\gone.txt", kReadData);
  ASSERT_TRUE(kit().cleanup(handle).ok());
  // Queued between cleanup and close, since it is the close that sends the release. The refusal
  // has to reach the caller as ENOENT, yet both object counts must fall back to their earlier
  // values or each failed close would leak contexts.
  master().script(cltoma::release::kType,
                  fake_master::Action::status(VyrStatus::kNoSuchFileOrDirectory), 1);
  EXPECT_EQ(kit().close(handle).code, ENOENT);
  EXPECT_EQ(liveObjects("WinVyrFileContext"), files);
  EXPECT_EQ(liveObjects("WinVyrHandleContext"), handles);
  EXPECT_THAT(traceOf("closeFile").back(), HasSubstr(" -> ERROR 2 ("));
}

TEST_F(DataHandlersTest, HandlesAreFoundByModeWhenTheKitGivesNone) {
  cluster().addFile(1, "r.txt", bytesOf("read me"));
  start();
  KitHandle handle = open(u"\\r.txt", kReadData);
  const std::string id = std::to_string(context(handle).id());
  Read anonymous = read(handle, 0, 4, false);
  ASSERT_TRUE(anonymous.result.ok());
  EXPECT_EQ(anonymous.bytes, bytesOf("read"));
  // The question mark after the id marks a handle that the handler found itself instead of being
  // given it.
  EXPECT_EQ(traceOf("readFile").back(),
            "readFile(path=\\r.txt, hid=" + id + "?, offset=0, length=4) -> 4");
  // No handle of the file may write: a flush has nothing to flush with.
  EXPECT_EQ(flush(handle.file).code, EIO);
  // The callback answers with an errno value while the trace shows a Windows error number: EIO
  // there, 1359 here.
  EXPECT_THAT(traceOf("flushFile").back(), HasSubstr(") -> ERROR 1359 ("));
  // Between cleanup and close the descriptor still serves.
  ASSERT_TRUE(kit().cleanup(handle).ok());
  // Offset 5 in "read me" leaves two bytes, so the request for ten returns "me".
  EXPECT_EQ(read(handle, 5, 10).bytes, bytesOf("me"));
  EXPECT_TRUE(kit().close(handle).ok());
  // The volume is destroyed before the log is read, so it can no longer add lines while they are
  // compared.
  destroyVolume();
  EXPECT_THAT(log.lines(),
              testing::Contains("[ERROR] Exception in callback vyrFlushFile: A suitable handle has "
                                "not been found"));
}

TEST_F(DataHandlersTest, EndOfFileCutsTheFileAndZeroesTheRestOfTheChunk) {
  const std::vector<std::uint8_t> data = miniclusterPattern(300000);
  const std::uint32_t inode = cluster().addFile(1, "cut.bin", data);
  start();
  KitHandle handle = open(u"\\cut.bin", kReadWrite);
  ASSERT_TRUE(setEndOfFile(handle, 1000).ok());
  EXPECT_EQ(volume().metadataService().getattr("/cut.bin").attributes.length, 1000u);
  // The request for 5000 bytes must stop at the new end, even though the old data beyond it was
  // once there.
  EXPECT_EQ(read(handle, 0, 5000).bytes,
            std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));
  // Growing the file again shows zeros where the cut-off data was.
  ASSERT_TRUE(setEndOfFile(handle, 300000).ok());
  // 1000 bytes of the pattern followed by 299000 zeros. Old bytes showing up after the growth
  // would mean that the cut only changed the length.
  std::vector<std::uint8_t> expected(data.begin(), data.begin() + 1000);
  expected.resize(300000, 0);
  EXPECT_EQ(read(handle, 0, 300000).bytes, expected);
  // Compared without polling and with the handle still open: the zeroes must be on the cluster
  // once the call returns.
  EXPECT_EQ(cluster().fileData(inode), expected);
  // The first entry is the cut; growing the file logged a second one with size=300000.
  EXPECT_EQ(traceOf("setEndOfFile").front(),
            "setEndOfFile(path=\\cut.bin, hid=" + std::to_string(context(handle).id()) +
                ", size=1000) -> OK");
  ASSERT_TRUE(kit().cleanup(handle).ok());
  ASSERT_TRUE(kit().close(handle).ok());
}

TEST_F(DataHandlersTest, ObjectsWithoutDataSkipTheDataServiceButCannotBeCut) {
  cluster().metadata().addSymlink(1, "link", "/target");
  start();
  KitHandle handle = open(u"\\link", kReadWrite);
  // Zero means that no data descriptor was opened. Flush, cleanup and close then succeed with
  // nothing to write back, whereas setting a size has nothing to act on and is refused.
  EXPECT_EQ(context(handle).dataDescriptor(), 0u);
  EXPECT_TRUE(flush(handle.file).ok());
  EXPECT_EQ(setEndOfFile(handle, 0).code, EOPNOTSUPP);
  EXPECT_TRUE(kit().cleanup(handle).ok());
  EXPECT_TRUE(kit().close(handle).ok());
}

// A file's flush waits for its data on the chunkservers; the volume-wide
// flush and the size hints succeed without doing anything.
TEST_F(DataHandlersTest, FlushWritesTheFileBackWhileTheOthersDoNothing) {
  const std::uint32_t inode = cluster().addFile(1, "s.txt", bytesOf("size"));
  start();
  KitHandle reader = open(u"\\s.txt", kReadData);
  KitHandle writer = open(u"\\s.txt", kReadWrite);
  const std::vector<std::uint8_t> data = miniclusterPattern(70000);
  // With slow acknowledgements, a flush that did not wait would return before the data is stored
  // and fail the comparison below. The script is set before the write so that it covers its first
  // request.
  for (FakeChunkserver* server : cluster().goalServers()) {
    FakeConnectionScript slow;
    slow.write.ackDelay = 20ms;
    server->setScript(slow);
  }
  ASSERT_TRUE(write(writer, 0, data).ok());
  // The reader's handle is the request's own: any handle of the file syncs it.
  KitEventResult flushed = kit().raiseAs(KitRequest{.handle = reader.handle},
                                         &CBFSConnectEvents::OnFlushFile, reader.file);
  EXPECT_TRUE(flushed.ok()) << flushed.text;
  // Not polled: the flush itself has to guarantee that the data is there.
  EXPECT_EQ(stored(inode, data.size()), data);

  EXPECT_TRUE(flush(nullptr).ok());
  // A size hint of 1 GiB must not make the file grow.
  EXPECT_TRUE(
      kit()
          .raise(&CBFSConnectEvents::OnSetAllocationSize, writer.file, std::int64_t{1} << 30)
          .ok());
  // If this were carried out, the file would shrink to two bytes; the read that follows must still
  // return all 70000.
  EXPECT_TRUE(
      kit().raise(&CBFSConnectEvents::OnSetValidDataLength, writer.file, std::int64_t{2}).ok());
  EXPECT_EQ(read(reader, 0, 100000).bytes, data);
  // Only a subset is asked for because opens, writes and reads appear in the same trace.
  EXPECT_THAT(trace(), testing::IsSupersetOf(
                           {"flushFile(path=\\s.txt) -> OK", "flushFile(ALL) -> NOT IMPLEMENTED",
                            "setAllocationSize(path=\\s.txt) -> NOT IMPLEMENTED",
                            "setValidDataLength(path=\\s.txt, size=2) -> NOT IMPLEMENTED"}));
  for (const KitHandle& handle : {reader, writer}) {
    ASSERT_TRUE(kit().cleanup(handle).ok());
    ASSERT_TRUE(kit().close(handle).ok());
  }
}

}  // namespace

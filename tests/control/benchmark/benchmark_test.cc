// The benchmark service and "/.-benchmark" against the fake master (1 MiB
// chunks) and fake chunkservers on loopback, with standard copies and with
// EC 3+2: stripe reads that stop where the file's bytes end, whole chunks of
// "x" written under the master's lock, failed runs that give the lock back,
// and the commands of the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/connection_pool.h"
#include "config/configuration.h"
#include "control/benchmark_file.h"
#include "control/benchmark_service.h"
#include "control/control_file_io.h"
#include "controlfiles/command_file.h"
#include "core/exception.h"
#include "master/client/master_client_fixture.h"
#include "protocol/chunkserver_messages_read.h"
#include "protocol/master_messages_namespace.h"
#include "support/chunkserver_client.h"
#include "support/eventually.h"
#include "support/fake_chunkserver/fake_chunkserver_set.h"
#include "support/fake_chunkserver/fake_master_chunks.h"

namespace {

using namespace std::chrono_literals;
using control_test::readFile;
using control_test::writeFile;

// The fake master and the chunkserver set both get this value, so that they agree on chunk bounds.
// 1 << 20 is 1048576 bytes, or 16 blocks of kBlock.
constexpr std::uint32_t kChunkSizeBits = 20;
constexpr std::uint64_t kChunkSize = std::uint64_t{1} << kChunkSizeBits;
constexpr std::uint64_t kBlock = 65536;
constexpr std::uint32_t kRoot = 1;

// Whether a success line ends in ", time_elapsed=<n> us, avg_speed=<n>.<ddd>
// MiB/s".
bool hasTimeAndSpeed(const std::string& line) {
  // Moves `at` past a run of digits and returns how many there were, so that the caller can ask
  // for at least one or for exactly three.
  const auto digits = [&line](std::size_t& at) {
    const std::size_t start = at;
    // `isdigit` is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast.
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) {
      ++at;
    }
    return at - start;
  };
  // Moves `at` only on a match. A mismatch ends the && chain below, so no later check runs from a
  // wrong position.
  const auto literal = [&line](std::size_t& at, const std::string& text) {
    if (line.compare(at, text.size(), text) != 0) {
      return false;
    }
    at += text.size();
    return true;
  };
  std::size_t at = line.find(", time_elapsed=");
  // The last comparison rejects a line with anything after the unit. The one before it wants
  // exactly three decimals, so "2.0 MiB/s" does not pass.
  return at != std::string::npos && literal(at, ", time_elapsed=") && digits(at) > 0 &&
         literal(at, " us, avg_speed=") && digits(at) > 0 && literal(at, ".") && digits(at) == 3 &&
         literal(at, " MiB/s") && at == line.size();
}

// Builds the text through describeException, so that an expected line needs only the status number
// and no copy of the message.
std::string statusText(std::uint8_t status) {
  return describeException(std::make_exception_ptr(VyrError(static_cast<VyrStatus>(status))));
}

// Expects each line to end in a line feed, because the next start is taken from its position.
// "a\nb\n" gives "a" and "b" without an empty third line, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The bytes of `text` as UTF-16LE.
std::string utf16(const std::string& text) {
  std::string bytes;
  for (char c : text) {
    bytes += c;
    // A zero high byte is right only for ASCII characters, which is what the commands here consist
    // of.
    bytes += '\0';
  }
  return bytes;
}

// Declared before the cluster, so that the chunk answers outlive the
// master's threads.
struct ChunkTable {
  FakeMasterChunks chunks;
};

// Connects a client to the fake master and puts the benchmark service and its control file on top.
// Tests write commands to the file and wait for result lines, since runs go through a queue, then
// compare what the master and the chunkservers received. Bases are built from left to right and
// destroyed in reverse, which is what gives ChunkTable its longer life.
class BenchmarkTest : protected ChunkTable, public master_client_test::MasterClientTest {
 protected:
  BenchmarkTest() {
    Configuration& c = processConfiguration();
    c.requestTimeout = 5'000'000;
    configureLoopbackChunkservers(c);
    c.csReadTimeout = 5'000'000;
    c.checkReadCrc = true;
    // The chunk answers, the metadata lengths and the chunk size are all in place before start(),
    // so the client cannot meet a half-prepared master.
    chunks.attach(cluster);
    chunks.useMetadataLengths(cluster.metadata());
    master = &cluster.addServer(fake_master::Role::kMaster, "master-uuid");
    master->setChunkSizeBits(kChunkSizeBits);
    start();
    // The predicate tells the service which paths are control files. Only these two names count
    // here, and the test of refused paths relies on both.
    service = std::make_unique<BenchmarkService>(*client, [](const std::string& path) {
      return path == "/.-stats" || path == "/.-benchmark";
    });
    file = std::make_unique<BenchmarkSpecialFile>(*service);
  }

  // Goes from user to used: the file refers to the service and the service to the client, so each
  // must end before what it uses. Some tests have already reset the first two, and resetting an
  // empty pointer does nothing.
  ~BenchmarkTest() override {
    file.reset();
    service.reset();
    stop();
    FakeMasterChunks::detach(cluster);
    ConnectionPool::instance().cleanup();
  }

  // gtest calls this before the fixture's destructor, so a run must have given its write cache
  // blocks back by itself, after a failed write too. Tests that leave the service alive get no
  // help from its destruction.
  void TearDown() override {
    EXPECT_EQ(writeCacheBlockBufferPool().acquiredBlockBufferCount(), 0u);
  }

  // "/<name>" of `length` bytes, every chunk laid out as EC(k)+p on
  // `servers` (k = 1: a copy on each).
  std::uint32_t addFile(const std::string& name, std::uint64_t length,
                        const std::vector<FakeChunkserver*>& servers, unsigned k) {
    const std::uint32_t inode = cluster.metadata().addFile(kRoot, name, length);
    // Length 0 gives no chunk at all, and 1 MiB + 200 KiB gives indices 0 and 1. The product is
    // computed in 64 bits because kChunkSize is.
    for (std::uint32_t index = 0; index * kChunkSize < length; ++index) {
      // The last chunk holds only the bytes that remain. Each chunk is filled with its own letter,
      // 'a' for index 0 and 'b' for index 1.
      const std::vector<std::uint8_t> data(std::min(kChunkSize, length - index * kChunkSize),
                                           static_cast<std::uint8_t>('a' + index));
      // Inode 5 with index 1 gives 5001. Ids stay distinct as long as a file has at most 1000
      // chunks, and the read test computes the same ids again for its expected map.
      const std::uint64_t chunkId = 1000 * std::uint64_t{inode} + index;
      if (k == 1) {
        fakePreloadCopies(servers, chunkId, 1, data);
        chunks.setChunk(inode, index, FakeChunk{chunkId, 1, fakeCopyLocations(servers)});
      } else {
        fakePreloadStripes(servers, chunkId, 1, k, data);
        chunks.setChunk(inode, index, FakeChunk{chunkId, 1, fakeStripeLocations(servers, k)});
      }
    }
    return inode;
  }

  // Decides where the chunks that a run creates will be stored. Call it before writing a
  // write_chunk command, as the run may start as soon as the command is queued.
  void setNewChunkLayout(const std::vector<FakeChunkserver*>& servers, unsigned k) {
    chunks.setNewChunkLayout(k == 1 ? fakeCopyLocations(servers) : fakeStripeLocations(servers, k));
  }

  // The file's lines once it shows at least `count` of them (10 s at most).
  std::vector<std::string> waitForLines(std::size_t count) {
    // Lives outside the lambda so that the last attempt is still there after a timeout, for the
    // message and for the caller. The result can be shorter or longer than `count`, so callers
    // assert its size before they index it.
    std::vector<std::string> lines;
    if (eventually([&] {
          lines = splitLines(readFile(*file));
          return lines.size() >= count;
        })) {
      return lines;
    }
    ADD_FAILURE() << "only " << lines.size() << " of " << count << " result lines";
    return lines;
  }

  // The end of the farthest part block read of each chunk, over all servers.
  std::map<std::uint64_t, std::uint64_t> readEnds() const {
    std::map<std::uint64_t, std::uint64_t> ends;
    for (const auto& server : chunkservers) {
      for (const FakeReceivedPacket& packet : server->received(cltocs::read::kType)) {
        FakePacketReader reader(std::span(packet.bytes).subspan(8));
        // Fields must be taken in the order of the message. The unused ones are read as well,
        // because each call moves the reader on to the next field.
        reader.u32();
        const std::uint64_t chunkId = reader.u64();
        reader.u32();
        reader.part();
        const std::uint32_t offset = reader.u32();
        const std::uint32_t size = reader.u32();
        // A new chunk id starts at 0 in the map. Offsets count within a part, not within the
        // chunk: 16 blocks spread over three data parts end at block 6.
        ends[chunkId] = std::max<std::uint64_t>(ends[chunkId], offset + size);
      }
    }
    return ends;
  }

  std::unique_ptr<BenchmarkService> service;
  std::unique_ptr<BenchmarkSpecialFile> file;
  // Destroyed before the other members, but only after the destructor's body has ended the service
  // and the client that talk to these servers.
  FakeChunkserverSet chunkservers{kChunkSizeBits};
};

// k = 1: standard copies on two servers; k = 3: EC 3+2 on five.
class BenchmarkLayoutTest : public BenchmarkTest, public testing::WithParamInterface<unsigned> {
 protected:
  unsigned k() const { return GetParam(); }
  // Each call asks the set for servers, so a test calls this once and keeps the result. Five
  // servers hold three data and two parity parts.
  std::vector<FakeChunkserver*> layoutServers() { return chunkservers.add(k() == 1 ? 2 : 5); }
};

TEST_P(BenchmarkLayoutTest, ReadStripesReadsOnlyTheStripesThatHoldTheFile) {
  // A full chunk, then 200 KiB: four blocks of the second chunk, two
  // stripes of EC 3.
  const std::uint32_t inode = addFile("big", kChunkSize + 200 * 1024, layoutServers(), k());
  // An empty result only means that the command was accepted. The outcome of the run arrives later
  // as a line in the file.
  EXPECT_EQ(writeFile(*file, "read_stripes /big"), "");

  const std::vector<std::string> lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(hasTimeAndSpeed(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].find("read_stripes succeeded: path=/big, size=1224 KiB, time_elapsed="), 0u)
      << lines[0];

  // Both chunks were located, in order.
  EXPECT_EQ(chunks.readChunkRequests(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{inode, 0}, {inode, 1}}));
  // Rounds up: 16 blocks give 16 stripes for k = 1 and (16 + 2) / 3 = 6 for k = 3, where the sixth
  // stripe holds a single block.
  const std::uint64_t stripes0 = (kChunkSize / kBlock + k() - 1) / k();
  const std::uint64_t stripes1 = k() == 1 ? 4 : 2;
  const std::map<std::uint64_t, std::uint64_t> ends = readEnds();
  // Comparing the farthest ends catches errors both ways: a smaller end means that file data was
  // left out, a larger one that the run read beyond the stripes holding the file.
  EXPECT_EQ(ends, (std::map<std::uint64_t, std::uint64_t>{
                      {1000 * std::uint64_t{inode}, stripes0 * kBlock},
                      {1000 * std::uint64_t{inode} + 1, stripes1 * kBlock}}));

  // The log is examined only after the service and the client have ended, so the check does not
  // depend on whether a line reaches the file or the log first.
  file.reset();
  service.reset();
  stop();
  const std::vector<std::string> logged = log.lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[INFO] " + lines[0]), logged.end());
}

TEST_P(BenchmarkLayoutTest, WriteChunkWritesOneWholeChunkOfX) {
  const std::vector<FakeChunkserver*> servers = layoutServers();
  setNewChunkLayout(servers, k());
  // The parent must exist, since the run does not create it: a path under a missing directory
  // fails with status 3 in FailedNamespaceStepsCreateNothing.
  cluster.metadata().addDirectory(kRoot, "dir");
  // Blanks belong to the path; "\" separators are read as "/".
  EXPECT_EQ(writeFile(*file, "write_chunk  \\dir\\new file\r\n"), "");

  const std::vector<std::string> lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(hasTimeAndSpeed(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].find("write_chunk succeeded: path=/dir/new file, size=1 MiB, time_elapsed="),
            0u)
      << lines[0];

  // Exactly one write end may arrive, with the full 1 MiB as file length. It must name the same
  // inode as the single lock request, which is for chunk 0.
  const std::vector<FakeWriteEnd> ends = chunks.writeEnds();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fileLength, kChunkSize);
  EXPECT_EQ(ends[0].status, wire::status::kOk);
  const std::vector<FakeLockRequest> locks = chunks.lockRequests();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].inode, ends[0].inode);
  EXPECT_EQ(locks[0].chunkIndex, 0u);
  EXPECT_EQ(locks[0].lockId, 0u);

  // Reads the bytes back from the servers' own storage and not through the client, so that a
  // client error cannot hide itself by reading the way it wrote.
  const std::vector<std::uint8_t> data = fakeReadChunk(servers, ends[0].chunkId, k(), kChunkSize);
  ASSERT_EQ(data.size(), kChunkSize);
  EXPECT_EQ(std::count(data.begin(), data.end(), 'x'), static_cast<std::ptrdiff_t>(kChunkSize));
  // Plain copies have no parity to compare.
  if (k() > 1) {
    EXPECT_EQ(fakeCheckStoredParity(servers, ends[0].chunkId, k()), "");
  }
  // Asks the master by path, which shows that the backslash path became a file under "dir" and
  // that its length was updated.
  const LookupResult created = client->lookupPath("/dir/new file");
  EXPECT_EQ(created.inode, ends[0].inode);
  EXPECT_EQ(created.attributes.length, kChunkSize);
}

// Runs each TEST_P once per layout. The lambda gives the names their suffix, which gtest requires
// to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, BenchmarkLayoutTest, testing::Values(1u, 3u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return info.param == 1 ? std::string("StandardCopies")
                                                  : std::string("Ec3Plus2");
                         });

// An empty file is a success and not an error. The run may ask the master for no chunk and the
// server for no block, and no bytes must show as a speed of 0.000.
TEST_F(BenchmarkTest, ReadStripesOfAnEmptyFileReadsNothing) {
  const std::vector<FakeChunkserver*> servers = chunkservers.add(1);
  addFile("empty", 0, servers, 1);
  EXPECT_EQ(writeFile(*file, "read_stripes /empty"), "");
  const std::vector<std::string> lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(hasTimeAndSpeed(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].find("read_stripes succeeded: path=/empty, size=0 KiB, "), 0u) << lines[0];
  EXPECT_NE(lines[0].find(", avg_speed=0.000 MiB/s"), std::string::npos) << lines[0];
  EXPECT_TRUE(chunks.readChunkRequests().empty());
  EXPECT_TRUE(servers[0]->received(cltocs::read::kType).empty());
}

TEST_F(BenchmarkTest, AChunkserverFailureGivesTheLockBackWithLengthZero) {
  const std::vector<FakeChunkserver*> servers = chunkservers.add(2);
  FakeConnectionScript script;
  // Both servers get the same script, so the status for write id 3 comes back whichever of the two
  // the client talks to.
  script.write.statusForId[3] = 22;
  servers[0]->setScript(script);
  servers[1]->setScript(script);
  setNewChunkLayout(servers, 1);
  EXPECT_EQ(writeFile(*file, "write_chunk /f"), "");

  const std::vector<std::string> lines = waitForLines(1);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("write_chunk failed: path=/f, exception="), 0u) << readFile(*file);
  const std::vector<FakeWriteEnd> ends = chunks.writeEnds();
  // A failed run still sends its one write end, as the chunk would otherwise stay locked. Length 0
  // keeps the file from claiming bytes that were never completely written.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fileLength, 0u);

  file.reset();
  service.reset();
  stop();
  const std::vector<std::string> logged = log.lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[WARNING] " + lines[0]), logged.end());
}

TEST_F(BenchmarkTest, FailedNamespaceStepsCreateNothing) {
  setNewChunkLayout(chunkservers.add(1), 1);
  cluster.metadata().addFile(kRoot, "taken", 10);
  struct Case {
    std::string path;
    std::string line;
    std::size_t mknods;  // requests the master saw, in all
  };
  // The counts add up over the cases. "/missing/f" fails at its parent, before any mknod is sent,
  // while "/taken" gets as far as the mknod, which the master refuses.
  const std::vector<Case> cases = {
      {"/missing/f", "write_chunk failed: path=/missing/f, exception=" + statusText(3), 0},
      {"/taken", "write_chunk failed: path=/taken, exception=" + statusText(5), 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(writeFile(*file, "write_chunk " + cases[i].path), "");
    // Result lines pile up, so case i is line i. Waiting here also finishes one run before the
    // mknod count is compared and the next command is written.
    const std::vector<std::string> lines = waitForLines(i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i], cases[i].line);
    EXPECT_EQ(master->received(cltoma::mknod::kType).size(), cases[i].mknods);
  }
  EXPECT_TRUE(chunks.lockRequests().empty());
  EXPECT_TRUE(chunks.writeEnds().empty());
}

// A path whose last component names no file, or that names a control file
// (whose name the mount would answer for itself, so that nobody could reach
// or remove the file), is refused with EINVAL before anything reaches the
// master: nothing is queued, looked up or created.
TEST_F(BenchmarkTest, PathsThatNameNoFileOrAControlFileAreRefusedBeforeTheMasterHearsOfThem) {
  // Taken as a baseline, so that the later comparison holds even if lookups were made before this
  // test began.
  const std::size_t lookups = master->received(cltoma::lookupPath::kType).size();
  const std::string noFile = "the last component names no file";
  const std::string controlFile = "a control file has that name";
  // Separators and dots are resolved before the check: "/d/../.-stats" comes down to "/.-stats",
  // and "/d/" ends in an empty component.
  const std::map<std::string, std::string> cases = {
      {"/", noFile},           {"//", noFile},           {"\\", noFile},
      {"/d/", noFile},         {"/.", noFile},           {".", noFile},
      {"/d/..", noFile},       {"..", noFile},           {"d\\..", noFile},
      {"/.-stats", controlFile}, {"\\.-benchmark", controlFile}, {"//.-stats", controlFile},
      {"/d/../.-stats", controlFile}, {"/./.-benchmark", controlFile}};
  for (const auto& [path, reason] : cases) {
    for (const std::string command : {"write_chunk", "read_stripes"}) {
      EXPECT_EQ(writeFile(*file, command + " " + path), "status 6") << command << " " << path;
      std::string shown = path;
      // The log shows the path with its backslashes turned into "/" but otherwise as written:
      // "d\.." appears as "d/..".
      std::replace(shown.begin(), shown.end(), '\\', '/');
      const std::vector<std::string> logged = log.lines();
      EXPECT_NE(std::find(logged.begin(), logged.end(),
                          "[WARNING] " + command + " refused: path=" + shown + ", " + reason),
                logged.end())
          << command << " " << path;
    }
  }
  // Once the service has ended, no run is left that could still reach the master while the counts
  // are compared.
  file.reset();
  service.reset();
  EXPECT_EQ(master->received(cltoma::lookupPath::kType).size(), lookups);
  EXPECT_TRUE(master->received(cltoma::mknod::kType).empty());
  EXPECT_TRUE(chunks.readChunkRequests().empty());
}

TEST_F(BenchmarkTest, CommandsAndTheirFailures) {
  addFile("empty", 0, chunkservers.add(1), 1);
  const std::string noFilename =
      "failed to write to benchmark control file\n  caused by: no filename given";
  // A run command without a path is the writer's mistake, which the volume
  // reports as an invalid argument.
  for (const std::string& command : std::vector<std::string>{
           "read_stripes", "write_chunk", "write_chunk \t \n", "read_stripes \r",
           utf16("write_chunk\r\n")}) {
    EXPECT_EQ(writeFile(*file, command), noFilename) << command;
    // writeFile turns an exception into text and loses its type, so a direct write checks the
    // type.
    EXPECT_THROW(file->write(command.data(), 0, command.size()), CommandArgumentException)
        << command;
  }
  // Command words are case-sensitive and must match in full: "read_stripes_now" is not taken as
  // read_stripes with an argument.
  EXPECT_EQ(writeFile(*file, "Reset"), "special file: could not parse 'Reset'");
  EXPECT_EQ(writeFile(*file, "read_stripes_now /empty"),
            "special file: could not parse 'read_stripes_now /empty'");

  // Wide and narrow commands alike; nothing was queued above.
  EXPECT_EQ(writeFile(*file, utf16("read_stripes \\empty\r\n")), "");
  std::vector<std::string> lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("read_stripes succeeded: path=/empty, "), 0u) << lines[0];

  // Clears the earlier result, so that the next wait for one line cannot be satisfied by the old
  // one.
  EXPECT_EQ(writeFile(*file, "reset\n"), "");
  EXPECT_EQ(readFile(*file), "");
  EXPECT_EQ(writeFile(*file, "read_stripes /nothing-here"), "");
  lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "read_stripes failed: path=/nothing-here, exception=" + statusText(3));
}

TEST_F(BenchmarkTest, CancelDropsOnlyTheQueuedRuns) {
  addFile("empty", 0, chunkservers.add(1), 1);
  // The first run waits for its lookup while three more are queued.
  master->script(cltoma::lookupPath::kType,
                 fake_master::Action::defaultReply().after(fake_master::Duration(300)));
  EXPECT_EQ(writeFile(*file, "read_stripes /empty"), "");
  // Once the lookup has arrived the first run has left the queue. Without this wait the cancel
  // could drop it too.
  ASSERT_TRUE(master->waitFor(cltoma::lookupPath::kType));
  // None of these paths exist, so each run that escaped the cancel would add a failure line of its
  // own.
  for (const char* path : {"/q1", "/q2", "/q3"}) {
    EXPECT_EQ(writeFile(*file, std::string("read_stripes ") + path), "");
  }
  EXPECT_EQ(writeFile(*file, "cancel"), "");
  // A run queued after the cancel reports right after the running one: the
  // three dropped ones would have come between them.
  EXPECT_EQ(writeFile(*file, "write_chunk /missing/after"), "");
  const std::vector<std::string> lines = waitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("read_stripes succeeded: path=/empty, "), 0u) << lines[0];
  EXPECT_EQ(lines[1].find("write_chunk failed: path=/missing/after, "), 0u) << lines[1];
}

TEST_F(BenchmarkTest, AfterShutdownCommandsFail) {
  // Commands that queue a run fail from here on, while cancel and reading still work. The second
  // shutdown below must do no harm.
  service->shutdown();
  EXPECT_EQ(writeFile(*file, "read_stripes /a"),
            "failed to write to benchmark control file\n  caused by: Queue is shutting down");
  EXPECT_EQ(writeFile(*file, "cancel"), "");
  service->shutdown();
  EXPECT_EQ(readFile(*file), "");
}

TEST(BenchmarkResultLine, SpeedInMiBPerSecondWithThreeDecimals) {
  const BenchmarkService::BenchmarkRequest request{"write_chunk", "/d/f", {}};
  struct Case {
    BenchmarkService::BenchmarkResult result;
    std::string line;
  };
  // Each result is a byte count and a time in nanoseconds. 3 MiB in 1.5 s gives 2.000. The speed
  // comes from the nanoseconds and not from the printed time: 64 MiB in 999 ns shows 0 us and yet
  // 64 / 0.000000999 = 64064064.064. A time of zero gives 0.000 in place of a division by zero.
  const std::vector<Case> cases = {
      {{3 << 20, 1'500'000'000},
       "write_chunk succeeded: path=/d/f, size=3 MiB, time_elapsed=1500000 us, "
       "avg_speed=2.000 MiB/s"},
      // Under a second, and under a microsecond.
      {{1 << 20, 3'000'000},
       "write_chunk succeeded: path=/d/f, size=1 MiB, time_elapsed=3000 us, "
       "avg_speed=333.333 MiB/s"},
      {{64 << 20, 999},
       "write_chunk succeeded: path=/d/f, size=64 MiB, time_elapsed=0 us, "
       "avg_speed=64064064.064 MiB/s"},
      // No measurable time at all.
      {{0, 0},
       "write_chunk succeeded: path=/d/f, size=0 KiB, time_elapsed=0 us, "
       "avg_speed=0.000 MiB/s"},
      {{1 << 20, 0},
       "write_chunk succeeded: path=/d/f, size=1 MiB, time_elapsed=0 us, "
       "avg_speed=0.000 MiB/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BenchmarkService::successLine(request, c.result), c.line);
  }
}

}  // namespace

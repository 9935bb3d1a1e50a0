// Self-tests of the minicluster: the program as a script starts it, and the
// wired cluster through the peers' own encoders (sessions on the master,
// block reads and writes on the chunkservers).

#include "support/minicluster/minicluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_chunkserver/fake_wire.h"
#include "support/fake_master/self_test/raw_client.h"
#include "support/temp_dir.h"

namespace {

using fake_master::Bytes;
using fake_master::loginPacket;
using fake_master::makePacket;
using fake_master::makeVersioned;
using fake_master::packetType;
using fake_master::packetVersion;
using fake_master::RawClient;
using fake_master::Reader;
using fake_master::Writer;

// One registered session of a raw client: requests and their replies, with
// the pushes that arrive in between kept aside.
class Session {
 public:
  // The default login works because a cluster without user and password grants any. A version 2
  // reply means that the session was granted. A refusal is recorded as a failure but does not stop
  // the test, so refused logins are tested with loginStatus instead.
  explicit Session(std::uint16_t port, const std::string& user = "u",
                   const std::string& password = "p")
      : client_(port) {
    client_.send(loginPacket(user, password));
    auto reply = client_.receive();
    EXPECT_TRUE(reply && packetType(*reply) == wire::matocl::kRegisterClient &&
                packetVersion(*reply) == 2);
  }

  // The reply of type `requestType + 1` to a request built from `fields`
  // (everything after the message ID); its payload after the message ID.
  Bytes call(std::uint32_t type, const Bytes& fields, std::uint32_t* version = nullptr,
             std::uint32_t requestVersion = 0) {
    // The reply has to echo this ID, which is checked below. One request is outstanding at a time,
    // so a reply that belongs to another request shows as a wrong ID.
    const std::uint32_t id = nextId_++;
    Writer w;
    w.u32(id).raw(fields);
    client_.send(type > fake_master::kLastUnversionedType
                     ? makeVersioned(type, requestVersion, w.bytes())
                     : makePacket(type, w.bytes()));
    for (;;) {
      auto packet = client_.receive();
      if (!packet) {
        ADD_FAILURE() << "no reply to " << type;
        return {};
      }
      // Anything but the awaited reply is taken for a push and kept in order of arrival, so that
      // push() and pushedWithin() can find it later.
      if (packetType(*packet) != type + 1) {
        pushes_.push_back(*packet);
        continue;
      }
      if (version != nullptr) *version = packetVersion(*packet);
      auto payload = fake_master::packetPayload(*packet);
      Reader r(payload);
      EXPECT_EQ(r.u32(), id);
      return r.raw(r.remaining());
    }
  }
  // The one status byte of a status-form reply.
  std::uint8_t status(std::uint32_t type, const Bytes& fields, std::uint32_t requestVersion = 0) {
    // 255 stands for an answer without a status byte. The size check has then already failed the
    // test, and the value keeps the caller from reading past an empty reply.
    const Bytes reply = call(type, fields, nullptr, requestVersion);
    EXPECT_EQ(reply.size(), 1u);
    return reply.empty() ? 255 : reply[0];
  }
  // The next pushed packet of `type`, or nothing within a few seconds.
  std::optional<Bytes> push(std::uint32_t type) {
    // Pushes set aside by earlier calls are searched first, oldest first, and the one found is
    // taken out. Two calls for the same type therefore give two pushes in the order they arrived.
    for (;;) {
      for (auto it = pushes_.begin(); it != pushes_.end(); ++it) {
        if (packetType(*it) == type) {
          Bytes found = *it;
          pushes_.erase(it);
          return found;
        }
      }
      auto packet = client_.receive();
      if (!packet) return std::nullopt;
      pushes_.push_back(*packet);
    }
  }
  // Whether a push of `type` arrives within `limitMs`.
  bool pushedWithin(std::uint32_t type, int limitMs) {
    // Looks without taking: unlike push(), a match stays in `pushes_` and a later push() can still
    // return it.
    for (const Bytes& p : pushes_) {
      if (packetType(p) == type) return true;
    }
    while (auto packet = client_.receive(limitMs)) {
      pushes_.push_back(*packet);
      if (packetType(*packet) == type) return true;
    }
    return false;
  }

 private:
  RawClient client_;
  std::uint32_t nextId_ = 100;
  std::deque<Bytes> pushes_;
};

// Builds a request's fields in place, so that each test can write them as one expression inside
// the call.
Bytes fields(const std::function<void(Writer&)>& fill) {
  Writer w;
  fill(w);
  return w.take();
}

// One server of a chunk answer. The address and port go to fakeConnect and into the write chain
// just as they were decoded; the part says which piece of the chunk that server holds.
struct Location {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  FakeChunkPart part;
};

// What 1433 and 1435 carry.
struct ChunkAnswer {
  std::uint64_t fileLength = 0;
  std::uint64_t chunkId = 0;
  std::uint32_t version = 0;
  std::uint32_t lockId = 0;
  std::vector<Location> locations;
};

// The two replies differ only by the lock ID, which stands between the version and the locations
// when `withLock` is set. The check that nothing is left over catches a wrong choice or a changed
// layout.
ChunkAnswer decodeChunkAnswer(const Bytes& payload, bool withLock) {
  FakePacketReader r(payload);
  ChunkAnswer a;
  a.fileLength = r.u64();
  a.chunkId = r.u64();
  a.version = r.u32();
  if (withLock) a.lockId = r.u32();
  for (std::uint32_t n = r.u32(); n > 0; --n) {
    Location l;
    l.ip = r.u32();
    l.port = r.u16();
    l.part = r.part();
    a.locations.push_back(l);
  }
  EXPECT_EQ(r.left(), 0u);
  return a;
}

// Writes `data` from offset 0 of a standard copy through the chain of the
// locations (the first server is asked, the rest is its chain).
void writeChunk(const ChunkAnswer& chunk, std::span<const std::uint8_t> data) {
  // The ASSERT macros return from this helper only, not from the test that called it; the failure
  // is recorded and the test goes on to its own checks.
  ASSERT_FALSE(chunk.locations.empty());
  const int fd = fakeConnect(chunk.locations[0].ip, chunk.locations[0].port);
  ASSERT_GE(fd, 0);
  // The first packet names the part of the asked server and then the addresses of the others. With
  // two locations the count is 1 and one address follows; with a single location it is 0 and the
  // chain is empty.
  FakePacketWriter init(wire::cltocs::kWriteInit, 0);
  init.u64(chunk.chunkId).u32(chunk.version).part(chunk.locations[0].part);
  init.u32(static_cast<std::uint32_t>(chunk.locations.size() - 1));
  for (std::size_t i = 1; i < chunk.locations.size(); ++i) {
    init.u32(chunk.locations[i].ip).u16(chunk.locations[i].port);
  }
  std::vector<std::uint8_t> out = init.finish();
  std::uint32_t writes = 0;
  // One packet for each block, the last one possibly shorter, with a checksum over just its own
  // bytes. Writes are numbered from 1, and the block number is the offset divided by the block
  // size.
  for (std::size_t offset = 0; offset < data.size(); offset += kFakeBlockSize) {
    auto block = data.subspan(offset, std::min<std::size_t>(kFakeBlockSize, data.size() - offset));
    auto packet = FakePacketWriter(wire::cltocs::kWriteData, 1)
                      .u64(chunk.chunkId)
                      .u32(++writes)
                      .u16(static_cast<std::uint16_t>(offset / kFakeBlockSize))
                      .u32(0)
                      .u32(static_cast<std::uint32_t>(block.size()))
                      .u32(2)
                      .u32(fakeCrc32c(block.data(), block.size()))
                      .bytes(block.data(), block.size())
                      .finish();
    out.insert(out.end(), packet.begin(), packet.end());
  }
  ASSERT_TRUE(fakeWriteFully(fd, out.data(), out.size()));
  // Runs from 0 to `writes` inclusive because the opening packet is acknowledged as well: three
  // blocks bring four answers. The end packet goes out only after all of them have come with
  // status 0.
  for (std::uint32_t i = 0; i <= writes; ++i) {
    FakePacket ack;
    ASSERT_TRUE(fakeReadPacket(fd, ack));
    FakePacketReader r(ack.payload);
    ASSERT_EQ(ack.type, wire::cstocl::kWriteStatus);
    r.u32();
    EXPECT_EQ(r.u64(), chunk.chunkId);
    r.u32();
    EXPECT_EQ(r.u8(), 0) << "write " << i;
  }
  auto end = FakePacketWriter(wire::cltocs::kWriteEnd, 0).u64(chunk.chunkId).finish();
  ASSERT_TRUE(fakeWriteFully(fd, end.data(), end.size()));
  ::close(fd);
}

// Reads `length` bytes from offset 0 of the standard copy at `location`.
std::vector<std::uint8_t> readChunk(const ChunkAnswer& chunk, const Location& location,
                                    std::uint32_t length) {
  const int fd = fakeConnect(location.ip, location.port);
  EXPECT_GE(fd, 0);
  // Reads are asked in whole blocks, so the length is rounded up: one block and 10 bytes ask for
  // two blocks. The surplus is cut off at the end.
  const std::uint32_t rounded = (length + kFakeBlockSize - 1) / kFakeBlockSize * kFakeBlockSize;
  auto request = FakePacketWriter(wire::cltocs::kRead, 1)
                     .u64(chunk.chunkId)
                     .u32(chunk.version)
                     .part(location.part)
                     .u32(0)
                     .u32(rounded)
                     .u32(2)
                     .finish();
  EXPECT_TRUE(fakeWriteFully(fd, request.data(), request.size()));
  std::vector<std::uint8_t> bytes;
  for (;;) {
    FakePacket packet;
    if (!fakeReadPacket(fd, packet, 1u << 20)) {
      ADD_FAILURE() << "read cut short";
      break;
    }
    // The status packet ends the stream; its last byte is the status, 0 for a complete read.
    if (packet.type == wire::cstocl::kReadStatus) {
      EXPECT_EQ(packet.payload.back(), 0) << "read status";
      break;
    }
    FakePacketReader r(packet.payload);
    r.u32();
    r.u64();
    // Each piece must start where the bytes collected so far end. That makes appending enough to
    // rebuild the data, and a gap or a repeat fails here.
    EXPECT_EQ(r.u32(), bytes.size());  // offset
    const std::uint32_t size = r.u32();
    r.u32();
    r.u32();
    auto data = r.bytes(size);
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  ::close(fd);
  // Only ever shortens. A plain resize to `length` would pad a short read with zeros, which could
  // then pass for data from a hole.
  bytes.resize(std::min<std::size_t>(bytes.size(), length));
  return bytes;
}

// The 1434 (version 1) that locks chunk `index` of the file with lock id 0.
Bytes lockFields(std::uint32_t inode, std::uint32_t index) {
  return fields([&](Writer& w) { w.u32(inode).u32(index).u32(0).u8(0); });
}

// For locks that are expected to be granted. A refusal carries one status byte and not a chunk
// answer, so tests of refusals send lockFields through Session::status.
ChunkAnswer lockChunk(Session& session, std::uint32_t inode, std::uint32_t index) {
  return decodeChunkAnswer(
      session.call(wire::cltoma::kWriteChunk, lockFields(inode, index), nullptr, 1), true);
}

// The status of the 1436 (version 1) that ends the write under `lock` with
// the file `length` bytes long.
std::uint8_t endWrite(Session& session, const ChunkAnswer& lock, std::uint32_t inode,
                      std::uint64_t length) {
  // `length` is the length of the whole file, not of the chunk just written; the metadata takes it
  // over, and lookups show it from then on.
  return session.status(wire::cltoma::kWriteChunkEnd, fields([&](Writer& w) {
                          w.u64(lock.chunkId).u32(lock.lockId).u32(inode).u64(length).u8(0);
                        }),
                        1);
}

std::uint64_t lengthOfLookup(Session& session, const std::string& path) {
  std::uint32_t version = 0;
  const Bytes reply =
      session.call(wire::cltoma::kLookupPath,
                   fields([&](Writer& w) { w.u32(1).string(path).u8(0).u32(0).u32(0); }), &version);
  EXPECT_EQ(version, 2u) << path;
  // No file has this length, so a lookup that was refused fails the caller's comparison as well.
  if (version != 2) return ~0ull;
  Reader r(reply);
  r.u32();               // inode
  // These 27 bytes follow the 4 of the inode, so the length starts at byte 31 of the reply.
  // timesOfLookup reads the same layout and stops earlier.
  r.raw(1 + 2 + 4 * 6);  // type, mode, uid, gid, times, nlink
  return r.u64();
}

// Makes a regular file with mode 0644. The name goes out with a one-byte length, unlike the
// strings of the other requests, so it can have at most 255 characters. Returns 0 when the request
// was refused.
std::uint32_t mknod(Session& session, std::uint32_t parent, const std::string& name) {
  std::uint32_t version = 0;
  const Bytes reply = session.call(wire::cltoma::kMknod, fields([&](Writer& w) {
                                     w.u32(parent).u8(static_cast<std::uint8_t>(name.size()));
                                     w.raw(Bytes(name.begin(), name.end()));
                                     w.u8('f').u16(0644).u16(0).u32(0).u32(0).u32(0);
                                   }),
                                   &version);
  EXPECT_EQ(version, 1u);
  return version == 1 ? Reader(reply).u32() : 0;
}

TEST(MiniclusterTest, FileWrittenThroughLocksAndChainsReadsBackAcrossThreeChunks) {
  Minicluster cluster(MiniclusterOptions{.totalSpace = 100ull << 20});
  Session session(cluster.port());
  const std::uint32_t inode = mknod(session, 1, "three");
  const std::uint64_t chunkSize = cluster.chunkSize();
  // With 1 MiB chunks this is 2621450 bytes: two full chunks and 524298 bytes in the third, so the
  // last chunk is a partial one and its size is not a round number.
  const std::vector<std::uint8_t> data = miniclusterPattern(2 * chunkSize + chunkSize / 2 + 10);

  for (std::uint32_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    const ChunkAnswer lock = lockChunk(session, inode, index);
    ASSERT_NE(lock.lockId, 0u);
    ASSERT_EQ(lock.locations.size(), 2u);  // the goal: two copies
    const std::size_t start = index * chunkSize;
    const std::size_t count = std::min<std::size_t>(chunkSize, data.size() - start);
    writeChunk(lock, std::span(data).subspan(start, count));
    // The reported length grows with each chunk: 1048576, then 2097152, then 2621450.
    EXPECT_EQ(endWrite(session, lock, inode, start + count), wire::status::kOk);
  }
  EXPECT_EQ(lengthOfLookup(session, "/three"), data.size());

  std::vector<std::uint8_t> readBack;
  for (std::uint32_t index = 0; index < 3; ++index) {
    const ChunkAnswer where = decodeChunkAnswer(
        session.call(wire::cltoma::kReadChunk, fields([&](Writer& w) { w.u32(inode).u32(index); })),
        false);
    EXPECT_EQ(where.fileLength, data.size());
    ASSERT_EQ(where.locations.size(), 2u);
    // What has been read so far is also the offset of this chunk, so the last round asks for the
    // remaining 524298 bytes only.
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(chunkSize, data.size() - readBack.size()));
    // The chain's far end: the copy that only the chain wrote.
    auto piece = readChunk(where, where.locations[1], count);
    readBack.insert(readBack.end(), piece.begin(), piece.end());
  }
  EXPECT_TRUE(readBack == data);

  // Statistics: the total less what the files hold.
  const Bytes statistics = session.call(wire::cltoma::kFsStats, {});
  Reader stats(statistics);
  EXPECT_EQ(stats.u64(), 100ull << 20);
  // 104857600 less the 2621450 bytes of the only file leaves 102236150.
  EXPECT_EQ(stats.u64(), (100ull << 20) - data.size());

  // A truncation into the second chunk drops the third and zeroes the tail of
  // the second; growing the file again shows zeros there.
  const std::uint64_t cut = chunkSize + 1000;
  // The same request first cuts the file to 1049576 bytes and then grows it to 3145728. Both steps
  // are needed: only after growing can bytes past the cut be seen.
  for (std::uint64_t length : {cut, 3 * chunkSize}) {
    std::uint32_t version = 0;
    session.call(wire::cltoma::kTruncate,
                 fields([&](Writer& w) { w.u32(inode).u8(1).u32(0).u32(0).u64(length); }),
                 &version);
    EXPECT_EQ(version, 1u);
  }
  // Growing makes no chunk, so the third one stays a hole.
  EXPECT_EQ(cluster.chunks().chunkIndexes(inode), (std::vector<std::uint32_t>{0, 1}));
  std::vector<std::uint8_t> expected(data.begin(), data.begin() + static_cast<long>(cut));
  // Everything from the cut to the new end is expected as zeros: the rest of the second chunk,
  // which must have been cleared, and the hole after it.
  expected.resize(3 * chunkSize, 0);
  EXPECT_TRUE(cluster.fileData(inode) == expected);
}

// A cluster that records nothing, as vyr-minicluster runs for as long as a
// user likes: chunk after chunk written and read back leaves no record in the
// master, its chunk answers or the chunkservers, while every answer, and the
// state that later answers need (chunks, locks, lengths), stays as it was.
TEST(MiniclusterTest, AClusterThatRecordsNothingKeepsNothingOfTheChunksWrittenAndRead) {
  // The smallest chunk size keeps this quick: 100 chunks of 65536 bytes make 6553600 bytes in all.
  Minicluster cluster(MiniclusterOptions{.chunkSizeBits = 16, .record = false});
  Session session(cluster.port());
  // Needed to compete for the lock: the refusals below are asked from a session that does not hold
  // it.
  Session other(cluster.port());
  const std::uint32_t inode = mknod(session, 1, "many");
  const std::uint64_t chunkSize = cluster.chunkSize();
  constexpr std::uint32_t kChunks = 100;
  for (std::uint32_t index = 0; index < kChunks; ++index) {
    SCOPED_TRACE(index);
    const ChunkAnswer lock = lockChunk(session, inode, index);
    ASSERT_NE(lock.lockId, 0u);
    // Held: another session's lock of the chunk is refused.
    EXPECT_EQ(other.status(wire::cltoma::kWriteChunk, lockFields(inode, index), 1),
              wire::status::kChunkLocked);
    writeChunk(lock, miniclusterPattern(chunkSize));
    // Comes after the refused attempt on purpose: the holder's lock ID must still be good for
    // ending the write.
    EXPECT_EQ(endWrite(session, lock, inode, (index + 1) * chunkSize), wire::status::kOk);
    const ChunkAnswer where = decodeChunkAnswer(
        session.call(wire::cltoma::kReadChunk, fields([&](Writer& w) { w.u32(inode).u32(index); })),
        false);
    // The ID given out with the lock is the one readers get afterwards, so the write went into the
    // chunk that the file now has.
    EXPECT_EQ(where.chunkId, lock.chunkId);
    EXPECT_EQ(where.fileLength, (index + 1) * chunkSize);
  }
  EXPECT_EQ(cluster.chunks().chunkIndexes(inode).size(), kChunks);
  // Ending the write gave the lock back; this state is still tracked although nothing is recorded.
  EXPECT_EQ(cluster.chunks().heldLock(inode, kChunks - 1), 0u);

  // These are checked after a hundred rounds of locks, refusals, writes and reads, so an empty
  // list means that nothing was kept and not that nothing was asked.
  EXPECT_EQ(cluster.chunks().lockRequests().size(), 0u);
  EXPECT_EQ(cluster.chunks().writeEnds().size(), 0u);
  EXPECT_EQ(cluster.chunks().readChunkRequests().size(), 0u);
  EXPECT_EQ(cluster.cluster().received().size(), 0u);
  for (std::size_t i = 0; i < cluster.chunkserverCount(); ++i) {
    EXPECT_EQ(cluster.chunkserver(i).received().size(), 0u) << i;
  }
}

// The comparison lets a test check all three times at once with EXPECT_EQ. PrintTo below is found
// by GoogleTest through the type's namespace, so the two must stay in the same one.
struct Times {
  std::uint32_t atime = 0;
  std::uint32_t mtime = 0;
  std::uint32_t ctime = 0;
  bool operator==(const Times&) const = default;
};

void PrintTo(const Times& t, std::ostream* out) {
  *out << "atime " << t.atime << " mtime " << t.mtime << " ctime " << t.ctime;
}

Times timesOfLookup(Session& session, const std::string& path) {
  const Bytes reply =
      session.call(wire::cltoma::kLookupPath,
                   fields([&](Writer& w) { w.u32(1).string(path).u8(0).u32(0).u32(0); }));
  Reader r(reply);
  r.u32();          // inode
  // Skips 11 bytes after the inode; the three times follow in the order access, modification,
  // change.
  r.raw(1 + 2 + 8);  // type, mode, uid, gid
  Times times;
  times.atime = r.u32();
  times.mtime = r.u32();
  times.ctime = r.u32();
  return times;
}

// The times a master keeps (access, modification, change), and the data of a
// file freed once nobody can reach it any more.
TEST(MiniclusterTest, FilesCarryTheirTimesAndLoseTheirDataWithTheirLastNameAndOpen) {
  // Atomic because the clock is read on the cluster's threads while the test sets it, and declared
  // before the cluster because the lambda refers to it for as long as the cluster lives.
  std::atomic<std::uint32_t> now{1000};
  Minicluster cluster(MiniclusterOptions{.clock = [&now] { return now.load(); }});
  Session writer(cluster.port());
  Session reader(cluster.port());
  const std::uint32_t inode = mknod(writer, 1, "timed");
  EXPECT_EQ(timesOfLookup(writer, "/timed"), (Times{1000, 1000, 1000}));
  EXPECT_EQ(timesOfLookup(writer, "/"), (Times{1000, 1000, 1000}));

  now = 2000;
  const ChunkAnswer lock = lockChunk(writer, inode, 0);
  const std::vector<std::uint8_t> data = miniclusterPattern(100000);
  writeChunk(lock, data);
  EXPECT_EQ(endWrite(writer, lock, inode, data.size()), wire::status::kOk);
  // A write moves the modification and change times to 2000 and leaves the access time at 1000.
  // The truncation at 3000 follows the same rule.
  EXPECT_EQ(timesOfLookup(writer, "/timed"), (Times{1000, 2000, 2000}));

  now = 3000;
  writer.call(wire::cltoma::kTruncate,
              fields([&](Writer& w) { w.u32(inode).u8(1).u32(0).u32(0).u64(50000); }));
  EXPECT_EQ(timesOfLookup(writer, "/timed"), (Times{1000, 3000, 3000}));

  // Open elsewhere, the removed file keeps its data until that open goes.
  now = 4000;
  // Counts the parts of the first written chunk over the servers of the goal. With two copies that
  // is one on each server, so 2 while the data is held and 0 once it is gone.
  auto partsHeld = [&] {
    std::size_t parts = 0;
    for (FakeChunkserver* server : cluster.goalServers()) parts += server->parts(lock.chunkId).size();
    return parts;
  };
  // Makes the later count of 0 mean something: the chunk is still on both servers under the ID of
  // the lock, even after the truncation.
  ASSERT_EQ(partsHeld(), 2u);
  std::uint32_t version = 0;
  reader.call(wire::cltoma::kSharingOpen,
              fields([&](Writer& w) { w.u32(inode).u32(0).u32(0).u8(0).u32(1).u32(7); }), &version);
  EXPECT_EQ(version, 1u);
  // Takes the only name away while the other session has the file open. The folder that lost the
  // name gets the new modification and change times.
  writer.call(wire::cltoma::kUnlink,
              fields([](Writer& w) { w.u32(1).string("timed").u32(0).u32(0); }), &version);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(timesOfLookup(writer, "/"), (Times{1000, 4000, 4000}));
  EXPECT_EQ(cluster.chunks().chunkIndexes(inode), std::vector<std::uint32_t>{0});
  EXPECT_EQ(partsHeld(), 2u);
  // This was the last thing that kept the file, so the chunk table and the servers must both be
  // empty of it when the answer is here.
  EXPECT_EQ(reader.status(wire::cltoma::kRelease, fields([&](Writer& w) { w.u32(inode); })),
            wire::status::kOk);
  EXPECT_TRUE(cluster.chunks().chunkIndexes(inode).empty());
  EXPECT_EQ(partsHeld(), 0u);

  // A file replaced by a rename goes at once when nobody has it open.
  const std::uint32_t replaced = mknod(writer, 1, "old");
  // The file needs a chunk of its own, or the check after the rename would hold without anything
  // having been dropped.
  const ChunkAnswer replacedLock = lockChunk(writer, replaced, 0);
  writeChunk(replacedLock, data);
  endWrite(writer, replacedLock, replaced, data.size());
  mknod(writer, 1, "new");
  writer.call(wire::cltoma::kRename,
              fields([](Writer& w) { w.u32(1).string("new").u32(1).string("old").u32(0).u32(0); }),
              &version);
  EXPECT_EQ(version, 1u);
  EXPECT_TRUE(cluster.chunks().chunkIndexes(replaced).empty());
}

TEST(MiniclusterTest, LocksAndNamespaceChangesReachOtherSessions) {
  Minicluster cluster(MiniclusterOptions{});
  Session first(cluster.port());
  Session second(cluster.port());
  const std::uint32_t inode = mknod(first, 1, "shared");
  // Builds a range lock request with any number of ranges. An empty list is how a session gives up
  // what it holds on the file.
  auto lock = [&](std::uint32_t nonBlocking,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    return fields([&](Writer& w) {
      w.u32(inode).u32(nonBlocking).u32(static_cast<std::uint32_t>(ranges.size()));
      for (auto [start, end] : ranges) w.u32(0).u64(start).u64(end);
    });
  };
  EXPECT_EQ(first.status(wire::cltoma::kUpdateRangeLocks, lock(1, {{0, 100}})), wire::status::kOk);
  // The master refuses with 60; a client's data service makes 61 of it for a
  // request that may not wait.
  EXPECT_EQ(second.status(wire::cltoma::kUpdateRangeLocks, lock(1, {{50, 60}})),
            wire::status::kAlreadyLocked);
  EXPECT_EQ(second.status(wire::cltoma::kUpdateRangeLocks, lock(0, {{50, 60}})),
            wire::status::kAlreadyLocked);
  // The number is the second session, the only one that was refused. The request that may wait
  // gets the same status as the other, so the list of waiters is where its waiting shows.
  EXPECT_EQ(cluster.metadata().waiters(inode), (std::set<std::uint32_t>{2}));
  EXPECT_EQ(first.status(wire::cltoma::kUpdateRangeLocks, lock(1, {})), wire::status::kOk);
  EXPECT_TRUE(second.push(wire::matocl::kRangeLocksChanged).has_value());
  // The waiter asks again after the push; the same range that was refused twice is now granted.
  EXPECT_EQ(second.status(wire::cltoma::kUpdateRangeLocks, lock(1, {{50, 60}})), wire::status::kOk);

  // A subscriber hears of a rename by another session, not of its own.
  EXPECT_EQ(first.status(wire::cltoma::kMetadataChangeSubscribe,
                         fields([](Writer& w) { w.u32(1).u16(0xFFFF).u16(3); })),
            wire::status::kOk);
  std::uint32_t version = 0;
  second.call(wire::cltoma::kRename, fields([](Writer& w) {
                w.u32(1).string("shared").u32(1).string("renamed").u32(0).u32(0);
              }),
              &version);
  EXPECT_EQ(version, 1u);
  auto pushed = first.push(wire::matocl::kMetadataChanged);
  ASSERT_TRUE(pushed.has_value());
  Reader r(fake_master::packetPayload(*pushed));
  EXPECT_EQ(r.u32(), inode);
  EXPECT_EQ(r.string(), "/shared");  // the move away is told first
  // A rename is told in two pushes, one for each path, and push() hands them out in the order they
  // came.
  auto moved = first.push(wire::matocl::kMetadataChanged);
  ASSERT_TRUE(moved.has_value());
  Reader m(fake_master::packetPayload(*moved));
  m.u32();
  EXPECT_EQ(m.string(), "/renamed");
  // That nothing comes can only be shown by waiting, so this call costs its 200 ms each time the
  // test passes.
  EXPECT_FALSE(second.pushedWithin(wire::matocl::kMetadataChanged, 200));
}

TEST(MiniclusterTest, SeedHoldsTheWelcomeTextAndAFileOfTwoChunks) {
  // The goal needs three servers, two for data and one for parity, so the fourth must stay out of
  // the locations checked at the end.
  Minicluster cluster(
      MiniclusterOptions{.chunkservers = 4, .ecData = 2, .ecParity = 1, .seed = true});
  Session session(cluster.port());
  const std::string welcome = kMiniclusterWelcomeText;
  EXPECT_EQ(lengthOfLookup(session, kMiniclusterWelcomePath), welcome.size());
  // One and a half chunks of 1 MiB, 1572864 bytes: the second chunk is half full.
  EXPECT_EQ(lengthOfLookup(session, kMiniclusterTwoChunkPath), cluster.chunkSize() * 3 / 2);
  const auto inode = cluster.metadata().find(kMiniclusterTwoChunkPath);
  ASSERT_TRUE(inode);
  EXPECT_EQ(cluster.chunks().chunkIndexes(*inode), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(cluster.fileData(*inode) == miniclusterPattern(cluster.chunkSize() * 3 / 2));
  // Asks for the half-full second chunk: it still has to be placed on all the servers of the goal.
  const ChunkAnswer where = decodeChunkAnswer(
      session.call(wire::cltoma::kReadChunk, fields([&](Writer& w) { w.u32(*inode).u32(1); })),
      false);
  EXPECT_EQ(where.locations.size(), 3u);  // EC(2)+1
}

TEST(MiniclusterTest, ExchangeDataSwapsContentAndToolRequestsAreAnswered) {
  Minicluster cluster(MiniclusterOptions{});
  // The files differ in length and in number of chunks, 1048581 bytes in two chunks against 10
  // bytes in one. If only the chunks or only the lengths were swapped, the comparisons below would
  // fail.
  const std::vector<std::uint8_t> longer = miniclusterPattern(cluster.chunkSize() + 5);
  const std::vector<std::uint8_t> shorter(10, 7);
  const std::uint32_t a = cluster.addFile(1, "a", longer);
  const std::uint32_t b = cluster.addFile(1, "b", shorter);
  Session session(cluster.port());
  EXPECT_EQ(session.status(wire::cltoma::kExchangeData,
                           fields([&](Writer& w) { w.u32(a).u32(b).u32(0).u32(0); })),
            wire::status::kOk);
  EXPECT_TRUE(cluster.fileData(a) == shorter);
  EXPECT_TRUE(cluster.fileData(b) == longer);

  // What the master proxy asks on a tool's behalf is answered too.
  std::uint32_t version = 0;
  const Bytes flags =
      session.call(wire::cltoma::kSubtreeGetFlags,
                   fields([&](Writer& w) { w.u32(a).u32(1000).u32(100); }), &version);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(flags.size(), 8u);
  // The path is still /a: the exchange moved the content between the inodes and left the names
  // alone.
  EXPECT_EQ(cluster.tools().calls(wire::cltoma::kSubtreeGetFlags).at(0).path, "/a");
}

// ---- the program, as a script runs it

struct Program {
  // Back at -1 once the process has been waited for, so that the destructor does not signal a
  // process ID the system may have given to another process.
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  explicit Program(const std::vector<std::string>& arguments) {
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the program. The copies that dup2
    // makes on 1 and 2 do not inherit the flag and stay open.
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    pid = ::fork();
    // The child only sets up its output and runs the program. If that fails it leaves through
    // _exit with 127, so that no clean-up of the test process runs a second time in the child.
    if (pid == 0) {
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      std::vector<char*> argv{const_cast<char*>(VYR_MINICLUSTER_PATH)};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VYR_MINICLUSTER_PATH, argv.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent has closed its write ends by now; otherwise it would hold the pipes open itself
    // and errors() would never see the end.
    out = outPipe[0];
    err = errPipe[0];
  }
  ~Program() {
    // Still set when a test left early or stop() gave up, so that no cluster outlives its test.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(out);
    ::close(err);
  }

  // The next line of standard output, or "" at the end or after 10 s.
  std::string line() {
    std::string text;
    char c;
    for (;;) {
      pollfd p{out, POLLIN, 0};
      // One byte at a time, so nothing after the line end is taken from the pipe and the next call
      // starts at the next line without a buffer in between.
      if (::poll(&p, 1, 10000) <= 0 || ::read(out, &c, 1) != 1) return text;
      if (c == '\n') return text;
      text += c;
    }
  }
  std::string errors() {
    std::string text;
    char buffer[256];
    // Reads to the end of the pipe, which comes when the program has exited; until then this
    // waits.
    for (ssize_t n; (n = ::read(err, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
  // The exit code after `signal` (none: just wait), or -1 when it did not end
  // normally within 10 s.
  int stop(int signal) {
    if (signal != 0) ::kill(pid, signal);
    int status = 0;
    // A thousand polls 10 ms apart make the 10 s. A program killed by a signal gives -1 as well,
    // since only a normal exit has a code.
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }
};

std::uint16_t portOf(const std::string& line) {
  const std::string prefix = "minicluster: master 127.0.0.1:";
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The prefix is tested again because EXPECT_EQ does not stop the function, and converting some
  // other text could throw. 0 stands for no port.
  return line.rfind(prefix, 0) == 0
             ? static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())))
             : 0;
}

// Asks without a Session because a refusal is a valid outcome here. A version 0 reply carries the
// status byte and another version means a session; 255 stands for no reply or one of another type.
std::uint8_t loginStatus(std::uint16_t port, const std::string& user, const std::string& password) {
  RawClient client(port);
  client.send(loginPacket(user, password));
  auto reply = client.receive();
  if (!reply || packetType(*reply) != wire::matocl::kRegisterClient) return 255;
  return packetVersion(*reply) == 0 ? fake_master::packetPayload(*reply)[0] : wire::status::kOk;
}

TEST(MiniclusterProgramTest, PrintsItsLoginAndPortServesRegistrationAndStopsOnSignals) {
  // Without a password it makes one, in a file that only its user may read.
  {
    Program program({"--seed", "--user", "alice"});
    const std::string login = program.line();
    const std::string prefix = "minicluster: user alice password-file ";
    ASSERT_EQ(login.rfind(prefix, 0), 0u) << login << program.errors();
    const std::filesystem::path file = login.substr(prefix.size());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string password;
    std::getline(std::ifstream(file), password);
    EXPECT_EQ(password.size(), 32u);
    // The second line of output, printed once the cluster serves, so the logins below need no
    // retry.
    const std::uint16_t port = portOf(program.line());
    EXPECT_EQ(loginStatus(port, "alice", password), wire::status::kOk);
    EXPECT_EQ(loginStatus(port, "alice", password + "x"), wire::status::kIncorrectPassword);
    EXPECT_EQ(program.stop(SIGTERM), 0);
    // stop() has waited for the exit, so the clean-up at the end of the program is over by now.
    EXPECT_FALSE(std::filesystem::exists(file));  // nothing is left behind
  }
  // A given password file, and SIGINT.
  {
    TempDir dir;
    // The line end is not part of the password; the login below succeeds without it.
    const std::string file = dir.write("secret", "s3cret\n");
    // One option in the form with an equals sign and one with the value as the next argument, so
    // both forms are run. The goal takes all three default chunkservers.
    Program program({"--password-file=" + file, "--goal", "ec:2+1"});
    EXPECT_EQ(program.line(), "minicluster: user vyr password-file " + file);
    const std::uint16_t port = portOf(program.line());
    EXPECT_EQ(loginStatus(port, "vyr", "s3cret"), wire::status::kOk);
    EXPECT_EQ(program.stop(SIGINT), 0);
  }
}

TEST(MiniclusterProgramTest, RefusesOptionsThatCannotWork) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The first three cases parse and are refused by the validation: 4 copies, or 3 + 1 parts, do
  // not fit the 3 default chunkservers. The others are refused while the arguments are read. The
  // file "b" need not exist, as giving both password options is refused before any file is opened.
  for (const Case& c : std::vector<Case>{
           {{"--goal", "4"}, "the goal's copies must be 1 to the number of chunkservers"},
           {{"--goal", "ec:3+1"}, "an EC goal needs as many chunkservers as data and parity parts"},
           {{"--chunk-size-bits", "12"}, "chunk-size-bits must be 16 to 26"},
           {{"--port", "70000"}, "bad value for --port: '70000'"},
           {{"--total-space", "5PB"}, "bad value for --total-space: '5PB'"},
           {{"--password", "a", "--password-file", "b"}, "give --password or --password-file"},
           {{"--frobnicate", "1"}, "unknown option --frobnicate"},
       }) {
    Program program(c.arguments);
    // No signal is sent, the program has to end by itself. Its message and usage are short enough
    // to wait in the pipe, so they can be read after the exit.
    EXPECT_EQ(program.stop(0), 2) << c.error;
    EXPECT_NE(program.errors().find(c.error), std::string::npos) << c.error;
  }
}

}  // namespace

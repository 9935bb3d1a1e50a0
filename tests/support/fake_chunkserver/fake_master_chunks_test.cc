// Self-tests of the fake master's chunk answers, request bytes in and reply
// bytes out, as the fake master's threads hand them over.

#include "support/fake_chunkserver/fake_master_chunks.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "support/fake_master/fake_cluster.h"

namespace {

constexpr std::uint32_t kInode = 5;  // never equal to a lock id (those start at 0x10000)

// `answer` takes what follows the 8 header bytes (type and length), while the writer builds the
// whole packet, so the header is cut off here.
std::vector<std::uint8_t> payloadOf(std::vector<std::uint8_t> packet) {
  return std::vector<std::uint8_t>(packet.begin() + 8, packet.end());
}

// Type, version and message id lead each reply decoded here; `rest` is a copy of what follows, so
// it stays readable after the packet is gone.
struct Reply {
  std::uint32_t type = 0;
  std::uint32_t version = 0;
  std::uint32_t messageId = 0;
  std::vector<std::uint8_t> rest;
};

Reply decode(const std::optional<std::vector<std::uint8_t>>& packet) {
  EXPECT_TRUE(packet.has_value());
  FakePacketReader reader(*packet);
  Reply reply;
  reply.type = reader.u32();
  // The length field counts from the version on: a status reply of version, message id and one
  // status byte is 17 bytes long and says 9.
  EXPECT_EQ(reader.u32(), packet->size() - 8);
  reply.version = reader.u32();
  reply.messageId = reader.u32();
  auto rest = reader.bytes(reader.left());
  reply.rest.assign(rest.begin(), rest.end());
  return reply;
}

class FakeMasterChunksTest : public ::testing::Test {
 protected:
  // Each request goes out as version 1 with flag 1 and message id 77. Session 0, the default,
  // stands for a caller without a session, which cannot get a held lock back with lock id 0.
  Reply lock(std::uint32_t index, std::uint32_t lockId, std::uint32_t session = 0) {
    return decode(chunks_.answer(wire::cltoma::kWriteChunk,
                                 payloadOf(FakePacketWriter(wire::cltoma::kWriteChunk, 1)
                                               .u32(77)
                                               .u32(kInode)
                                               .u32(index)
                                               .u32(lockId)
                                               .u8(1)
                                               .finish()),
                                 session));
  }
  // The chunk id and the lock id of a granted lock.
  static std::pair<std::uint64_t, std::uint32_t> grantOf(const Reply& reply) {
    // Version 1 is the granted form; a refusal comes as version 0 with a status byte. The body
    // runs file length, chunk id, chunk version, lock id, then the locations, so the length and
    // the version are read only to step over them.
    EXPECT_EQ(reply.version, 1u);
    FakePacketReader reader(reply.rest);
    reader.u64();
    const std::uint64_t chunkId = reader.u64();
    reader.u32();
    return {chunkId, reader.u32()};
  }
  // Returns the status byte: 0 when the end was accepted, 47 when the lock id was refused. No
  // session is passed, so even a lock that a session took is ended by its lock id alone.
  std::uint8_t end(std::uint64_t chunkId, std::uint32_t lockId, std::uint64_t length) {
    Reply reply = decode(chunks_.answer(wire::cltoma::kWriteChunkEnd,
                                        payloadOf(FakePacketWriter(wire::cltoma::kWriteChunkEnd, 0)
                                                      .u32(78)
                                                      .u64(chunkId)
                                                      .u32(lockId)
                                                      .u32(kInode)
                                                      .u64(length)
                                                      .finish())));
    EXPECT_EQ(reply.version, 0u);
    EXPECT_EQ(reply.rest.size(), 1u);
    return reply.rest.at(0);
  }

  FakeMasterChunks chunks_;
};

TEST_F(FakeMasterChunksTest, ReadChunkAnswersHolesAndLayouts) {
  FakeChunkserver server;
  chunks_.setFileLength(kInode, 3000000);
  // Index 0 is left out of the table, which makes it the hole of this test. The second location
  // names port 1 and no server: it only has to come back in the reply, in this order.
  chunks_.setChunk(kInode, 1,
                   {42,
                    3,
                    {FakeChunkLocation::on(server, FakeChunkPart::data(3, 0)),
                     {kFakeLoopbackIp, 1, FakeChunkPart::parity(3, 2)}}});
  for (std::uint32_t index : {0u, 1u}) {
    Reply reply = decode(chunks_.answer(
        wire::cltoma::kReadChunk,
        payloadOf(
            FakePacketWriter(wire::cltoma::kReadChunk, 0).u32(9).u32(kInode).u32(index).finish())));
    EXPECT_EQ(reply.type, wire::matocl::kReadChunk);
    EXPECT_EQ(reply.version, 1u);
    EXPECT_EQ(reply.messageId, 9u);
    FakePacketReader reader(reply.rest);
    // The file length leads both replies, for the hole as well as for the chunk.
    EXPECT_EQ(reader.u64(), 3000000u);
    if (index == 0) {
      EXPECT_EQ(reader.u64(), 0u);
      EXPECT_EQ(reader.u32(), 0u);
      EXPECT_EQ(reader.u32(), 0u);
    } else {
      EXPECT_EQ(reader.u64(), 42u);
      EXPECT_EQ(reader.u32(), 3u);
      // The location count, then for each location the address, the port and the part, in the
      // order given to setChunk.
      EXPECT_EQ(reader.u32(), 2u);
      EXPECT_EQ(reader.u32(), kFakeLoopbackIp);
      EXPECT_EQ(reader.u16(), server.port());
      EXPECT_EQ(reader.part(), FakeChunkPart::data(3, 0));
      reader.u32();
      EXPECT_EQ(reader.u16(), 1);
      EXPECT_EQ(reader.part(), FakeChunkPart::parity(3, 2));
    }
    EXPECT_EQ(reader.left(), 0u);
  }
}

TEST_F(FakeMasterChunksTest, LocksOfHolesAndHeldAndFormerIds) {
  FakeChunkserver a, b;
  chunks_.setNewChunkLayout({FakeChunkLocation::on(a, FakeChunkPart::standard()),
                             FakeChunkLocation::on(b, FakeChunkPart::standard())});
  // Lock id 0 on a hole: a new chunk that both servers learn.
  Reply first = lock(0, 0);
  EXPECT_EQ(first.type, wire::matocl::kWriteChunk);
  EXPECT_EQ(first.version, 1u);
  FakePacketReader reader(first.rest);
  // The file has no length until a write end reports one.
  EXPECT_EQ(reader.u64(), 0u);
  const std::uint64_t chunkId = reader.u64();
  EXPECT_EQ(reader.u32(), 1u);
  const std::uint32_t lockId = reader.u32();
  EXPECT_EQ(reader.u32(), 2u);
  EXPECT_EQ(a.partVersion(chunkId, FakeChunkPart::standard()), 1u);
  EXPECT_EQ(b.partVersion(chunkId, FakeChunkPart::standard()), 1u);
  EXPECT_NE(lockId, kInode);

  EXPECT_EQ(lock(0, lockId).version, 1u);                     // the held id locks again
  EXPECT_EQ(lock(0, 0).rest, std::vector<std::uint8_t>{11});  // another id: locked
  // A refused end leaves the lock in place, so the right lock id can still end it on the next
  // line.
  EXPECT_EQ(end(chunkId, lockId + 1, 10), 47);
  EXPECT_EQ(end(chunkId, lockId, 1000), 0);
  EXPECT_EQ(end(chunkId, lockId + 1, 5000), 47);  // never this chunk's lock
  // Only the accepted end counts: the 5000 sent with the wrong lock id has not reached the length.
  EXPECT_EQ(chunks_.fileLength(kInode), 1000u);
  EXPECT_EQ(lock(0, lockId + 5).rest, std::vector<std::uint8_t>{47});
  // The former id locks again; a new layout comes with it.
  chunks_.setLayoutOnNextLock(kInode, 0,
                              {chunkId, 2, {FakeChunkLocation::on(b, FakeChunkPart::standard())}});
  // The grant carries the version 2 set for the next lock, not the 1 the chunk was made with, and
  // server b must know its part at that version too.
  Reply again = lock(0, lockId);
  FakePacketReader againReader(again.rest);
  EXPECT_EQ(againReader.u64(), 1000u);
  EXPECT_EQ(againReader.u64(), chunkId);
  EXPECT_EQ(againReader.u32(), 2u);
  EXPECT_EQ(againReader.u32(), lockId);
  EXPECT_EQ(b.partVersion(chunkId, FakeChunkPart::standard()), 2u);
  EXPECT_EQ(end(chunkId, lockId, 500), 0);
  EXPECT_EQ(chunks_.fileLength(kInode), 1000u);  // max of current and reported

  // The null server keeps its slot: with k = 2, slots 0 and 1 are data and slot 2 is parity 2 - 2
  // = 0, so b gets parity 0 although only two locations come out.
  std::vector<FakeChunkserver*> servers{&a, nullptr, &b};
  auto stripe = fakeStripeLocations(servers, 2);
  ASSERT_EQ(stripe.size(), 2u);
  EXPECT_EQ(stripe[0].part, FakeChunkPart::data(2, 0));
  EXPECT_EQ(stripe[1].part, FakeChunkPart::parity(2, 0));
  EXPECT_EQ(stripe[1].port, b.port());
  EXPECT_EQ(fakeCopyLocations(servers).size(), 2u);

  auto requests = chunks_.lockRequests();
  // Five `lock` calls were made, refused ones included; `end` calls go to a record of their own.
  // Entry 2 is the lock id 0 that met the held lock.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].flag, 1);
  EXPECT_EQ(requests[2].status, wire::status::kChunkLocked);
}

// A lock is its session's, and a request of the session that comes again
// (its first answer lost with the connection, the session reclaimed) is
// answered as the first was: lock id 0 gets the held lock, the same end
// ends it again.
TEST_F(FakeMasterChunksTest, ALockIsItsSessionsAndARepeatedRequestGetsTheSameAnswer) {
  // No new-chunk layout is set, so the chunk has no locations; the lock is granted all the same.
  const auto [chunkId, lockId] = grantOf(lock(0, 0, 3));
  EXPECT_EQ(grantOf(lock(0, 0, 3)).second, lockId);
  EXPECT_EQ(lock(0, 0, 4).rest, std::vector<std::uint8_t>{11});  // another session
  EXPECT_EQ(lock(0, 0).rest, std::vector<std::uint8_t>{11});     // no session
  EXPECT_EQ(end(chunkId, lockId, 700), 0);
  EXPECT_EQ(end(chunkId, lockId, 700), 0);
  EXPECT_EQ(chunks_.fileLength(kInode), 700u);
  // Once another session locked the chunk, the old lock neither ends nor
  // comes back to its session.
  const std::uint32_t other = grantOf(lock(0, 0, 4)).second;
  EXPECT_NE(other, lockId);
  EXPECT_EQ(end(chunkId, lockId, 900), 47);
  // Session 3 no longer holds anything here, so its lock id 0 is judged like that of any other
  // session.
  EXPECT_EQ(lock(0, 0, 3).rest, std::vector<std::uint8_t>{11});
  EXPECT_EQ(chunks_.heldLock(kInode, 0), other);
  EXPECT_EQ(chunks_.fileLength(kInode), 700u);
}

TEST_F(FakeMasterChunksTest, IolimitGrantsStatusesSilenceAndPushes) {
  // The same payload is sent four times, so the differences between the replies come from the
  // queued answers alone.
  auto request = payloadOf(FakePacketWriter(wire::cltoma::kIolimit, 1)
                               .u32(3)
                               .u32(1001)
                               .u32(2002)
                               .u64(0)
                               .string("g1")
                               .u64(4096)
                               .finish());
  // Grants 100 of the 4096 bytes asked for; validity and window keep their defaults of 1000000,
  // which the reply must show.
  FakeIolimitAnswer shortGrant;
  shortGrant.granted = 100;
  shortGrant.retryAfterUs = 5000;
  chunks_.queueIolimitAnswer(shortGrant);
  // The last of the six values is the status. It is 0 here, and the reply still takes the version
  // 0 status form.
  chunks_.queueIolimitAnswer({FakeIolimitAnswer::Form::kStatus, 0, 0, 0, 0, 0});
  chunks_.queueIolimitAnswer({FakeIolimitAnswer::Form::kSilence});

  Reply grant = decode(chunks_.answer(wire::cltoma::kIolimit, request));
  EXPECT_EQ(grant.type, wire::matocl::kIolimit);
  EXPECT_EQ(grant.version, 1u);
  FakePacketReader reader(grant.rest);
  reader.u64();
  EXPECT_EQ(reader.u64(), 100u);
  EXPECT_EQ(reader.u64(), 1000000u);
  EXPECT_EQ(reader.u64(), 1000000u);
  EXPECT_EQ(reader.u64(), 5000u);
  Reply status = decode(chunks_.answer(wire::cltoma::kIolimit, request));
  EXPECT_EQ(status.version, 0u);
  EXPECT_FALSE(chunks_.answer(wire::cltoma::kIolimit, request).has_value());
  // The three queued answers are used up, so this request is granted in full.
  Reply whole = decode(chunks_.answer(wire::cltoma::kIolimit, request));
  FakePacketReader wholeReader(whole.rest);
  wholeReader.u64();
  EXPECT_EQ(wholeReader.u64(), 4096u);

  auto recorded = chunks_.iolimitRequests();
  // The request that got silence is recorded like the others.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].uid, 1001u);
  EXPECT_EQ(recorded[0].gid, 2002u);
  EXPECT_EQ(recorded[0].group, "g1");

  // The push has no message id: after the header come the version, the flags, the group count and
  // the names. Asking for version 2 changes the version field and not the body.
  auto push = FakeMasterChunks::iolimitsConfigPush(1, {"g1", "g2"}, 2);
  FakePacketReader pushReader(push);
  EXPECT_EQ(pushReader.u32(), 1528u);
  EXPECT_EQ(pushReader.u32(), push.size() - 8);
  EXPECT_EQ(pushReader.u32(), 2u);
  EXPECT_EQ(pushReader.u64(), 1u);
  EXPECT_EQ(pushReader.u32(), 2u);
  EXPECT_EQ(pushReader.string(), "g1");
}

// Through the fake cluster: its scripts come first, the chunk answers after;
// the push goes out on the session's connection.
TEST_F(FakeMasterChunksTest, FakeClusterServesTheAnswersAndPushes) {
  // As a local of the test body, the cluster is destroyed before the fixture's `chunks_`, which
  // its servers call into.
  fake_master::FakeCluster cluster;
  cluster.setNopInterval(fake_master::Duration(0));
  chunks_.attach(cluster);
  // This stands in front of the chunk answers for one request: the first lock gets this status
  // (12), the second reaches `chunks_`.
  cluster.advertiser().script(wire::cltoma::kWriteChunk,
                              fake_master::Action::status(wire::status::kNotEnoughChunkServers));
  int fd = fakeConnect(kFakeLoopbackIp, cluster.advertiser().port());
  ASSERT_GE(fd, 0);
  // Waits up to 5 seconds for a packet to begin. On silence or a closed connection it returns an
  // empty packet, so the caller's checks fail and the test does not wait forever.
  auto receive = [&] {
    FakePacket packet;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1 || !fakeReadPacket(fd, packet)) return FakePacket{};
    return packet;
  };
  // Unlike the payloads in the tests above, this is the whole packet with its header, since it
  // crosses a real socket.
  auto request = FakePacketWriter(wire::cltoma::kWriteChunk, 1)
                     .u32(31)
                     .u32(kInode)
                     .u32(0)
                     .u32(0)
                     .u8(0)
                     .finish();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(fakeWriteFully(fd, request.data(), request.size()));
    FakePacket reply = receive();
    EXPECT_EQ(reply.type, wire::matocl::kWriteChunk);
    FakePacketReader reader(reply.payload);
    EXPECT_EQ(reader.u32(), round == 0 ? 0u : 1u);
    EXPECT_EQ(reader.u32(), 31u);
    if (round == 0) {
      EXPECT_EQ(reader.u8(), 12);
    }
  }
  ASSERT_TRUE(cluster.advertiser().push(FakeMasterChunks::iolimitsConfigPush(0, {"ssd"})));
  EXPECT_EQ(receive().type, wire::matocl::kIolimitsConfig);
  // Only the second round is recorded; the scripted one was answered before it came to `chunks_`.
  EXPECT_EQ(chunks_.lockRequests().size(), 1u);
  ::close(fd);
}

}  // namespace

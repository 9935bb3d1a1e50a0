/*
 * Drives the fake cluster over loopback sockets and compares its answers byte for byte with
 * packets built by hand. RawClient sends a request and reads the next packet; the cluster and its
 * servers then show what they recorded, so a test covers both the reply and the log of requests.
 * The log is filled on the server's side, so waitFor comes before the recorded requests are picked
 * out by index. The tests go from handshake and login through scripted faults to a dropped
 * connection.
 */
#include "support/fake_master/fake_cluster.h"

#include <gtest/gtest.h>

#include "support/fake_master/self_test/raw_client.h"

namespace fake_master {
namespace {

Bytes hex(std::initializer_list<int> values) {
  Bytes bytes;
  for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

// The order of the fields is part of the format: the flags follow the four strings and the host
// name ends the packet. The test reads 0x6F and "h" back from the session.
Bytes loginV8(const std::string& user, const std::string& password) {
  Writer w;
  w.version(kDefaultVersion)
      .string(user)
      .string(password)
      .string("M:")
      .string("/")
      .u64(0x6F)
      .string("h");
  return makeVersioned(wire::cltoma::kRegisterClient, 8, w.bytes());
}

class FakeClusterTest : public ::testing::Test {
 protected:
  FakeClusterTest() { cluster.setNopInterval(Duration(0)); }
  FakeCluster cluster;
};

TEST_F(FakeClusterTest, HandshakeBytes) {
  FakeServer& master = cluster.addServer(Role::kMaster);
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid", Version{5, 12, 0});
  cluster.setEpoch(7);

  RawClient client(master.port());
  client.send(makePacket(wire::cltoma::kInfo, {}));
  auto info = client.receive();
  ASSERT_TRUE(info);
  // Type 511 (0x01FF), length 76 and version 5.13.1 make 12 bytes; the resize adds 72 zero bytes
  // to reach 84.
  Bytes expectedInfo = hex({0, 0, 1, 0xFF, 0, 0, 0, 76, 0, 5, 13, 1});
  expectedInfo.resize(8 + 76);
  EXPECT_EQ(*info, expectedInfo);

  // The topology request as the client sends it; the shadow asks for its own entry first.
  client.send(hex({0, 0, 0x0F, 0xA8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 5, 13, 1}));
  auto topology = client.receive();
  ASSERT_TRUE(topology);
  Writer expected;
  expected.u32(wire::matoan::kHaClusterTopology).u32(0).u32(0).u64(7).u32(2);
  expected.string("uuid-1").u8(0).version(kDefaultVersion).u32(0x7F000001).u16(master.port());
  expected.u32(0).u16(0).u32(0).u16(0);
  expected.string("shadow-uuid")
      .u8(1)
      .version(Version{5, 12, 0})
      .u32(0x7F000001)
      .u16(shadow.port());
  expected.u32(0).u16(0).u32(0).u16(0);
  Bytes expectedTopology = expected.take();
  // The length was written as 0 and is filled in here as the total less the 8 header bytes. Byte 7
  // is the lowest byte of the big-endian length, so this works while the payload stays under 256
  // bytes.
  expectedTopology[7] = static_cast<std::uint8_t>(expectedTopology.size() - 8);
  EXPECT_EQ(*topology, expectedTopology);

  // Login version 8 (the worked example's shape) and the version 2 reply.
  cluster.setCredentials("abc", "secret");
  client.send(loginV8("abc", "secret"));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  auto sessions = cluster.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, 1u);
  EXPECT_EQ(sessions[0].flags, 0x6Fu);
  EXPECT_EQ(sessions[0].hostName, "h");
  EXPECT_EQ(cluster.count(wire::kTopologyRequestType), 1u);
  Writer answer;
  // The cluster chooses the token, so the expected reply takes it from the session.
  answer.version(kDefaultVersion).u32(1).u8(0).string(sessions[0].token);
  EXPECT_EQ(*reply, makeVersioned(wire::matocl::kRegisterClient, 2, answer.bytes()));

  // A wrong password is refused with the status form.
  client.send(loginV8("abc", "wrong"));
  auto refusal = client.receive();
  ASSERT_TRUE(refusal);
  // The first byte, 37, is the status; header version 0 tells this form from the version 2 reply
  // above.
  EXPECT_EQ(*refusal, makeVersioned(wire::matocl::kRegisterClient, 0, hex({37, 0, 0, 0, 1, 0})));

  // The recording holds every request with its phase and version.
  ASSERT_TRUE(cluster.waitFor(wire::cltoma::kRegisterClient, 2));
  auto logins = master.received(wire::cltoma::kRegisterClient);
  ASSERT_EQ(logins.size(), 2u);
  // The first connection has number 1, and a login carries no message ID to record.
  EXPECT_EQ(logins[0].connection, 1);
  EXPECT_EQ(logins[0].phase, Phase::kPlain);
  EXPECT_EQ(logins[0].version, 8u);
  EXPECT_FALSE(logins[0].messageId);
  EXPECT_TRUE(cluster.wireContains("secret"));
  EXPECT_TRUE(cluster.violations().empty());
}

TEST_F(FakeClusterTest, ScriptsAndReplyTable) {
  FakeServer& master = cluster.addServer(Role::kMaster);
  // getDir (428) from the table: the request's message ID is written into the reply.
  master.setReply(wire::cltoma::kGetDir,
                  makePacket(wire::matocl::kGetDir, hex({0, 0, 0, 0, 1, 2, 3})));
  // Scripted actions are used up in the order given, one per request: IDs 5, 6, 7 and 8 meet these
  // four in turn.
  master.script(wire::cltoma::kGetDir, Action::error(wire::status::kNotEnoughChunkServers, "busy"));
  master.script(wire::cltoma::kGetDir, Action::defaultReply().wrongMessageId());
  master.script(wire::cltoma::kGetDir, Action::defaultReply().trailingByte());
  master.script(wire::cltoma::kGetDir, Action::close());

  RawClient client(master.port());
  auto request = [&](std::uint32_t id) {
    Writer w;
    w.u32(id).u32(1);
    client.send(makePacket(wire::cltoma::kGetDir, w.bytes()));
  };
  request(5);
  // On a timeout receive returns an empty optional, which equals no packet, so a lost reply fails
  // here.
  EXPECT_EQ(client.receive(), errorPacket(5, wire::status::kNotEnoughChunkServers, "busy"));
  request(6);
  // The wrong ID is one too high: request 6 is answered with 7. The next request really has ID 7
  // and differs by its extra zero byte.
  EXPECT_EQ(client.receive(), makePacket(wire::matocl::kGetDir, hex({0, 0, 0, 7, 1, 2, 3})));
  request(7);
  EXPECT_EQ(client.receive(), makePacket(wire::matocl::kGetDir, hex({0, 0, 0, 7, 1, 2, 3, 0})));
  request(8);
  EXPECT_TRUE(client.closedByPeer());
  ASSERT_TRUE(master.waitFor(wire::cltoma::kGetDir, 4));
  EXPECT_EQ(master.received(wire::cltoma::kGetDir)[3].messageId, 8u);
}

TEST_F(FakeClusterTest, DropAndWaitForReconnection) {
  FakeServer& master = cluster.addServer(Role::kMaster);
  RawClient first(master.port());
  // connect can return before the server has taken up the connection; without this wait, drop
  // could come too early to close it.
  ASSERT_TRUE(master.waitForConnections(1));
  master.drop();
  EXPECT_TRUE(first.closedByPeer());
  RawClient second(master.port());
  ASSERT_TRUE(master.waitForConnections(2));
  second.send(makeVersioned(wire::cltoma::kChunkSizeBits, 0));
  EXPECT_EQ(second.receive(), makeVersioned(wire::matocl::kChunkSizeBits, 0, hex({26})));
  // The dropped connection still counts.
  EXPECT_EQ(master.connectionCount(), 2);
}

}  // namespace
}  // namespace fake_master

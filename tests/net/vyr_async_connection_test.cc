/*
 * Drives VyrAsyncConnection over a loopback socket with LoopbackPeer at the far end. One test
 * queues output while the connect may still be under way, polls a Multiplexer until nothing is
 * left to write, then collects packets from the same connection. The other connects first and
 * sends under a time limit, without a multiplexer.
 */
#include "net/vyr_async_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "net/loopback_peer.h"
#include "net/multiplexer.h"
#include "net/packet_bytes.h"
#include "protocol/wire_test_helpers.h"

namespace {

constexpr std::int64_t kLongUs = 5'000'000;
constexpr std::uint32_t kLoopbackIp = 0x7F000001;

class VyrAsyncConnectionTest : public testing::Test {};

TEST_F(VyrAsyncConnectionTest, ConnectsSendsAndReceivesPacketsUnderAMultiplexer) {
  LoopbackPeer peer;
  AprSocket socket;
  socket.startConnect(NetworkAddress{kLoopbackIp, peer.port()});
  VyrAsyncConnection connection(std::move(socket));
  Multiplexer multiplexer(16);
  // The multiplexer gets a bare pointer. The connection is declared before it and so is destroyed
  // after it.
  multiplexer.add(&connection);
  peer.acceptConnection();

  const std::string request = packetBytes(1001, "request");
  connection.sendPacket(packetOf(request));
  connection.sendWritable(writableOf("block"));
  while (connection.wantsToWrite()) {
    multiplexer.poll(kLongUs);
  }
  EXPECT_TRUE(connection.socket().isConnected());
  EXPECT_EQ(peer.receive(request.size() + 5), request + "block");

  const std::vector<std::string> replies = {packetBytes(1002, "first"), packetBytes(3, "")};
  peer.send(replies[0] + replies[1]);
  std::vector<std::string> received;
  // One poll may bring half a packet or both, so the outer loop counts packets and the inner one
  // drains those already complete.
  while (received.size() < replies.size()) {
    multiplexer.poll(kLongUs);
    while (connection.isPacketComplete()) {
      received.push_back(textOf(connection.getPacket()));
    }
  }
  EXPECT_EQ(received, replies);
}

TEST_F(VyrAsyncConnectionTest, SendsSynchronouslyWithinTheLimit) {
  LoopbackPeer peer;
  AprSocket socket;
  socket.connect("127.0.0.1", peer.port(), kLongUs);
  VyrAsyncConnection connection(std::move(socket));
  peer.acceptConnection();

  const std::string packet = packetBytes(1001, "now");
  connection.sendPacketSynchronously(packetOf(packet), kLongUs);
  EXPECT_FALSE(connection.wantsToWrite());
  EXPECT_EQ(peer.receive(packet.size()), packet);

  // Unlike the writer's own send, the first step waits for room.
  EXPECT_THAT([&] { connection.sendPacketSynchronously(packetOf(packet), 0); },
              failsWith<TimeoutException>("timeout when synchronously sending packet"));
  // The packet that timed out stays queued in the connection.
  EXPECT_TRUE(connection.wantsToWrite());
}

}  // namespace

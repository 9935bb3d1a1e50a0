/*
 * Runs a PacketWriter over a ScriptedSocket, which sets how many bytes each send takes and records
 * the buffer lengths of every call. The tests queue blobs, packets or both, run write steps, and
 * compare the bytes the socket took with the queued bytes in order, so a lost, repeated or
 * reordered byte shows. Each entry of sendAllowances serves one send; once they are used up a send
 * takes everything, which lets a test script only the first steps.
 */
#include "net/packet_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "net/packet_bytes.h"
#include "net/scripted_socket.h"
#include "protocol/wire_test_helpers.h"

namespace {

constexpr std::int64_t kLongUs = 5'000'000;

// Queues `count` objects of 10 distinct bytes each; returns all their bytes.
std::string enqueueBlobs(PacketWriter& writer, int count) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    // Object 0 is nine times A and then 0, object 39 nine times h and then 9, so objects swapped
    // or cut at the wrong place change the joined string.
    std::string bytes(10, static_cast<char>('A' + i));
    bytes[9] = static_cast<char>('0' + i % 10);
    writer.enqueue(writableOf(bytes));
    all += bytes;
  }
  return all;
}

TEST(PacketWriter, OneObjectGoesOutByWriteSeveralByWritevOfAtMost32) {
  struct Case {
    int queued;
    bool gather;
    std::size_t buffers;
  };
  // With 40 objects queued, one step hands over 32 buffers, 320 bytes, and leaves 8 objects
  // pending.
  for (const Case& c : {Case{1, false, 1}, Case{2, true, 2}, Case{40, true, 32}}) {
    SCOPED_TRACE(c.queued);
    ScriptedSocket socket;
    PacketWriter writer(socket);
    const std::string all = enqueueBlobs(writer, c.queued);
    writer.write();
    ASSERT_EQ(socket.sendCalls.size(), 1u);
    EXPECT_EQ(socket.sendCalls[0].gather, c.gather);
    EXPECT_EQ(socket.sendCalls[0].lengths, std::vector<std::uint32_t>(c.buffers, 10));
    EXPECT_EQ(socket.sent, all.substr(0, 10 * c.buffers));
    EXPECT_EQ(writer.hasPendingData(), c.queued > 32);
  }
}

TEST(PacketWriter, PartialSendsResumeInsideTheObjectWhereTheyStopped) {
  ScriptedSocket socket;
  PacketWriter writer(socket);
  const std::string all = enqueueBlobs(writer, 40);
  // The first object and half of the second; then nothing (would block).
  socket.sendAllowances = {15, 0};
  writer.write();
  writer.write();
  // The allowances are used up here, so the next step takes 5 + 31 * 10 = 315 bytes and the one
  // after it the last 70.
  while (writer.hasPendingData()) {
    writer.write();
  }
  EXPECT_EQ(socket.sent, all);
  ASSERT_GE(socket.sendCalls.size(), 3u);
  // Call 1 took nothing, so call 2 must offer the same buffers again: the 5 bytes left of the
  // second object, then 31 whole ones.
  for (std::size_t call : {1, 2}) {
    const std::vector<std::uint32_t>& lengths = socket.sendCalls[call].lengths;
    ASSERT_EQ(lengths.size(), 32u);
    EXPECT_EQ(lengths[0], 5u);
    EXPECT_EQ(lengths[1], 10u);
  }
}

TEST(PacketWriter, SocketFailureLeavesTheQueueAsItWas) {
  const std::string packet = packetBytes(1001, "payload");
  ScriptedSocket socket;
  PacketWriter writer(socket);
  writer.enqueue(packetOf(packet));
  writer.enqueue(writableOf("block"));
  // Three of the packet's 15 bytes go out, so the failure below meets a half-sent packet.
  socket.sendAllowances = {3};
  writer.write();

  socket.failNextSend = true;
  EXPECT_THROW(writer.write(), SocketException);
  EXPECT_TRUE(writer.hasPendingData());
  writer.write();
  EXPECT_FALSE(writer.hasPendingData());
  EXPECT_EQ(socket.sent, packet + "block");
  ASSERT_EQ(socket.sendCalls.size(), 3u);
  // Both calls offer 12 and 5 bytes: the socket records a call before it throws, and the failed
  // one moved nothing forward.
  EXPECT_EQ(socket.sendCalls[1].lengths, socket.sendCalls[2].lengths);
}

TEST(PacketWriter, SendOrEnqueueSendsAtOnceOnlyWhenNothingIsQueued) {
  const std::string packet = packetBytes(1001, "request");
  {
    SCOPED_TRACE("idle: one send from the caller, nothing left");
    ScriptedSocket socket;
    PacketWriter writer(socket);
    EXPECT_FALSE(writer.sendOrEnqueue(packetOf(packet)));
    EXPECT_FALSE(writer.hasPendingData());
    EXPECT_EQ(socket.sent, packet);
    EXPECT_EQ(socket.sendCalls.size(), 1u);
  }
  {
    SCOPED_TRACE("idle, the socket takes part: the rest is queued after it");
    ScriptedSocket socket;
    PacketWriter writer(socket);
    socket.sendAllowances = {5};
    // True means that data stayed queued: the last 10 of 15 bytes, which must go out before
    // anything queued later.
    EXPECT_TRUE(writer.sendOrEnqueue(packetOf(packet)));
    writer.enqueue(writableOf("next"));
    writer.write();
    EXPECT_FALSE(writer.hasPendingData());
    EXPECT_EQ(socket.sent, packet + "next");
  }
  {
    SCOPED_TRACE("busy: queued behind the others, no send");
    ScriptedSocket socket;
    PacketWriter writer(socket);
    writer.enqueue(writableOf("queued"));
    EXPECT_TRUE(writer.sendOrEnqueue(packetOf(packet)));
    EXPECT_TRUE(socket.sendCalls.empty());
    writer.write();
    EXPECT_EQ(socket.sent, "queued" + packet);
  }
  {
    SCOPED_TRACE("a failing socket: nothing sent or queued");
    ScriptedSocket socket;
    PacketWriter writer(socket);
    socket.failNextSend = true;
    EXPECT_THROW(writer.sendOrEnqueue(packetOf(packet)), SocketException);
    EXPECT_FALSE(writer.hasPendingData());
    EXPECT_EQ(socket.sent, "");
  }
}

TEST(PacketWriter, SendPacketSendsTheQueueFirstAndWaitsForRoomBetweenSteps) {
  const std::string packet = packetBytes(1001, "request");
  ScriptedSocket socket;
  PacketWriter writer(socket);
  writer.enqueue(writableOf("queued"));
  // The first step takes nothing, one poll reports room, and the second step takes both objects.
  socket.sendAllowances = {0};
  writer.sendPacket(packetOf(packet), kLongUs);
  EXPECT_FALSE(writer.hasPendingData());
  EXPECT_EQ(socket.sent, "queued" + packet);
  EXPECT_EQ(socket.writePolls, 1);
}

TEST(PacketWriter, SendPacketFailsWhenDataIsLeftAtTheDeadline) {
  const std::string packet = packetBytes(1001, "request");
  const auto sends = [&packet](ScriptedSocket& socket, std::int64_t timeoutUs) {
    PacketWriter writer(socket);
    EXPECT_THAT([&] { writer.sendPacket(packetOf(packet), timeoutUs); },
                failsWith<TimeoutException>("timeout when sending packet"));
  };
  {
    SCOPED_TRACE("no time left: one step, no poll");
    ScriptedSocket socket;
    socket.sendAllowances = {3};
    sends(socket, 0);
    EXPECT_EQ(socket.sent, packet.substr(0, 3));
    EXPECT_EQ(socket.writePolls, 0);
  }
  {
    SCOPED_TRACE("never writable");
    ScriptedSocket socket;
    socket.sendAllowances = {0};
    socket.writable = false;
    // Long enough that the first send step cannot use it all up on a loaded
    // machine; the socket never becomes writable, so the wait ends by itself.
    sends(socket, 50000);
    // Only the first send is scripted to take nothing; a second would take the whole packet, so
    // one call shows that a failed poll leads to no further send.
    EXPECT_EQ(socket.sendCalls.size(), 1u);
    EXPECT_GT(socket.writePolls, 0);
  }
}

}  // namespace

#include "net/packet_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "net/packet_bytes.h"
#include "net/scripted_socket.h"
#include "protocol/wire_test_helpers.h"

namespace {

using testing::ElementsAre;

constexpr std::int64_t kLongUs = 5'000'000;

// Hands out memory up to a limit; records the largest block asked for and
// the bytes held.
class LimitedMemory : public std::pmr::memory_resource {
 public:
  explicit LimitedMemory(std::size_t limit = SIZE_MAX) : limit_(limit) {}

  std::size_t largest = 0;
  std::size_t held = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    largest = std::max(largest, bytes);
    if (bytes > limit_) {
      throw std::bad_alloc();
    }
    held += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    held -= bytes;
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::size_t limit_;
};

TEST(PacketReader, GreedyReaderQueuesWholePacketsAndKeepsTheRestAtTheFront) {
  const std::string a = packetBytes(1001, "hello");
  const std::string empty = packetBytes(2, "");
  const std::string c = packetBytes(3, "xyz");
  const std::string d = packetBytes(4, "abcdef");
  ScriptedSocket socket;
  socket.incoming = a + empty + c + d.substr(0, 10);
  PacketReader reader(socket, /*greedy=*/true);

  reader.readFromSocket();
  for (const std::string& expected : {a, empty, c}) {
    ASSERT_TRUE(reader.isPacketComplete());
    EXPECT_EQ(textOf(reader.getPacket()), expected);
  }
  EXPECT_FALSE(reader.isPacketComplete());

  socket.incoming = d.substr(10);
  reader.readFromSocket();
  ASSERT_TRUE(reader.isPacketComplete());
  EXPECT_EQ(textOf(reader.getPacket()), d);
  // The held half of the fourth packet stayed at the front of the buffer.
  EXPECT_THAT(socket.readRequests, ElementsAre(8192u, 8192u - 10));
}

TEST(PacketReader, NonGreedyReaderNeverAsksForBytesOfTheNextPacket) {
  const std::string a = packetBytes(1001, "data");
  const std::string b = packetBytes(2, "");
  ScriptedSocket socket;
  socket.incoming = a + b;
  PacketReader reader(socket, /*greedy=*/false);

  reader.readFromSocket();
  EXPECT_FALSE(reader.isPacketComplete());
  reader.readFromSocket();
  EXPECT_EQ(textOf(reader.getPacket()), a);
  EXPECT_EQ(socket.incoming, b);
  reader.readFromSocket();
  EXPECT_EQ(textOf(reader.getPacket()), b);
  EXPECT_THAT(socket.readRequests, ElementsAre(8u, 4u, 8u));
}

TEST(PacketReader, BufferDoublesAsALargePacketArrivesUpToItsSizeAndShrinksBackAfterIt) {
  const std::string large = packetBytes(1, std::string(20 << 20, 'x'));
  LimitedMemory memory;
  ScriptedSocket socket;
  socket.incoming = large;
  PacketReader reader(socket, /*greedy=*/true, &memory);

  while (!reader.isPacketComplete()) {
    reader.readFromSocket();
  }
  EXPECT_TRUE(textOf(reader.getPacket()) == large);
  EXPECT_EQ(memory.largest, large.size());

  socket.incoming = packetBytes(2, "");
  reader.readFromSocket();
  EXPECT_TRUE(reader.isPacketComplete());
  // A greedy reader asks for the buffer's free room, which shows its size:
  // 8 KiB, doubled while full (16 KiB, 32 KiB, ... 16 MiB), then the rest of
  // the packet; and cut back to 16 MiB afterwards.
  std::vector<std::uint32_t> expected{8192u};
  for (std::uint32_t size = 8192; size < (16u << 20); size *= 2) {
    expected.push_back(size);
  }
  expected.push_back(static_cast<std::uint32_t>(large.size()) - (16u << 20));
  expected.push_back(16u << 20);
  EXPECT_EQ(socket.readRequests, expected);
}

TEST(PacketReader, AnnouncedPacketsReserveOnlyWhatHasArrived) {
  // Eight peers announce the largest packet allowed and send a little of it.
  const std::string head = headerBytes(1, 0x20000000 - 8) + std::string(100, 'x');
  LimitedMemory memory;
  std::vector<ScriptedSocket> sockets(8);
  std::vector<std::unique_ptr<PacketReader>> readers;
  for (ScriptedSocket& socket : sockets) {
    socket.incoming = head;
    readers.push_back(std::make_unique<PacketReader>(socket, /*greedy=*/true, &memory));
    for (int step = 0; step < 3; ++step) {
      readers.back()->readFromSocket();
    }
  }
  EXPECT_EQ(memory.held, 8 * 8192u);

  // 20000 bytes more on one of them: its buffer doubles twice (32 KiB).
  sockets[0].incoming = std::string(20000, 'y');
  for (int step = 0; step < 4; ++step) {
    readers[0]->readFromSocket();
  }
  EXPECT_TRUE(sockets[0].incoming.empty());
  EXPECT_EQ(memory.held, 7 * 8192u + 32768u);
  EXPECT_FALSE(readers[0]->isPacketComplete());
}

TEST(PacketReader, RefusesAPacketAbove512MiBBeforeAllocatingForIt) {
  struct Case {
    std::uint32_t payload;
    bool refused;
  };
  for (const Case& c : {Case{0x20000000 - 8, false}, Case{0x20000000 - 7, true}}) {
    SCOPED_TRACE(c.payload);
    const std::string first = packetBytes(1, "ok");
    LimitedMemory memory;
    ScriptedSocket socket;
    socket.incoming = first + headerBytes(2, c.payload);
    PacketReader reader(socket, /*greedy=*/true, &memory);

    if (c.refused) {
      EXPECT_THAT([&] { reader.readFromSocket(); },
                  failsWith<PacketReaderException>(
                      "failed to read data into packet\n  caused by: can't deserialize, too "
                      "much data"));
    } else {
      EXPECT_NO_THROW(reader.readFromSocket());
    }
    EXPECT_EQ(memory.largest, 8192u);
    ASSERT_TRUE(reader.isPacketComplete());
    EXPECT_EQ(textOf(reader.getPacket()), first);
  }
}

TEST(PacketReader, FailuresOfTheSocketAndOfBufferGrowthFailTheReadStep) {
  struct Case {
    const char* cause;
    // Scripts the failure and runs the read steps before the failing one.
    std::function<void(ScriptedSocket&, PacketReader&)> prepare;
  };
  const Case cases[] = {
      {"scripted read failure", [](ScriptedSocket& s, PacketReader&) { s.failNextRead = true; }},
      {"std::bad_alloc",
       [](ScriptedSocket& s, PacketReader& r) {
         // A full buffer, part of a larger packet: the next step grows it.
         s.incoming = headerBytes(1, 1 << 20) + std::string(8192 - 8, 'x');
         r.readFromSocket();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    LimitedMemory memory(8192);
    ScriptedSocket socket;
    PacketReader reader(socket, /*greedy=*/true, &memory);
    c.prepare(socket, reader);
    try {
      reader.readFromSocket();
      ADD_FAILURE() << "no exception";
    } catch (const PacketReaderException& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("failed to read data into packet\n  caused by: ") + c.cause);
      EXPECT_EQ(e.status(), VyrStatus::kIoError);
    }
  }
}

TEST(PacketReader, ReceivePacketWaitsForAWholePacketWithinTheLimit) {
  const std::string a = packetBytes(1, "a");
  const std::string b = packetBytes(2, "bb");
  const std::string c = packetBytes(3, "ccc");
  ScriptedSocket socket;
  socket.incoming = a + b;
  PacketReader reader(socket, /*greedy=*/true);
  reader.readFromSocket();

  // Packets already complete come back at once, even without time left.
  EXPECT_EQ(textOf(reader.receivePacket(0)), a);
  EXPECT_EQ(textOf(reader.receivePacket(0)), b);
  EXPECT_EQ(socket.readPolls, 0);

  socket.arrivals = {c.substr(0, 3), c.substr(3)};
  EXPECT_EQ(textOf(reader.receivePacket(kLongUs)), c);
  EXPECT_EQ(socket.readPolls, 2);

  // The longest limit the command line takes (2147483647 hours) is
  // "practically never", not a limit that wrapped around.
  const std::string d = packetBytes(4, "dddd");
  socket.arrivals = {d};
  EXPECT_EQ(textOf(reader.receivePacket(std::int64_t{2147483647} * 3600 * 1000000)), d);

  const auto receive = [&](std::int64_t timeoutUs) { reader.receivePacket(timeoutUs); };
  EXPECT_THAT([&] { receive(0); }, failsWith<TimeoutException>("timeout when receiving packet"));
  EXPECT_EQ(socket.readPolls, 3);
  EXPECT_THAT([&] { receive(1000); }, failsWith<TimeoutException>("timeout when receiving packet"));
  EXPECT_GT(socket.readPolls, 3);
}

}  // namespace

/*
 * Checks how packets are laid out, patched and counted. A packet is a type and a length, then the
 * version and the constructor's fields, with the length counting from the version on. The
 * live-object counter is shared by the whole process, so it is compared with its value at the
 * start of the test.
 */
#include "protocol/network_packet.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/stats_registry.h"
#include "protocol/wire_test_helpers.h"

namespace {

// A string adds a length word and a closing zero, so "abc" takes 8 bytes. With 4 for the version
// and 16 for the four numbers, that row's length is 28 (0x1c).
TEST(NetworkPacket, FieldConstructorsGoldenBytes) {
  const struct {
    const char* what;
    NetworkPacket packet;
    const char* bytes;
  } cases[] = {
      {"version only", NetworkPacket(4402, 0), "00 00 11 32 00 00 00 04 00 00 00 00"},
      {"one word", NetworkPacket(4600, 1, 0xdead70ad, 42),
       "00 00 11 f8 00 00 00 0c 00 00 00 01 de ad 70 ad 00 00 00 2a"},
      {"two words", NetworkPacket(1432, 0, 7, 1, 2),
       "00 00 05 98 00 00 00 10 00 00 00 00 00 00 00 07 00 00 00 01 00 00 00 02"},
      {"three words", NetworkPacket(1434, 0, 7, 1, 2, 3),
       "00 00 05 9a 00 00 00 14 00 00 00 00 00 00 00 07 00 00 00 01 00 00 00 02 00 00 00 03"},
      {"word, string, two words", NetworkPacket(4424, 0, 7, 1, "abc", 2, 3),
       "00 00 11 48 00 00 00 1c 00 00 00 00 00 00 00 07 00 00 00 01 00 00 00 04 61 62 63 00"
       " 00 00 00 02 00 00 00 03"},
      {"lowest type", NetworkPacket(1001, 5), "00 00 03 e9 00 00 00 04 00 00 00 05"},
      {"highest type", NetworkPacket(20000, 0), "00 00 4e 20 00 00 00 04 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet.bytes(), hexBytes(c.bytes));
  }
}

TEST(NetworkPacket, MessageIdIsRewrittenInPlace) {
  NetworkPacket packet(4576, 0, 0xdead70ad, 42);
  EXPECT_EQ(packet.messageId(), 0xdead70adu);
  // Only the word after the version may change; the length and the field 42 must stay as they
  // were.
  setMessageId(packet, 17);
  EXPECT_EQ(getMessageId(packet), 17u);
  EXPECT_EQ(packet.bytes(),
            hexBytes("00 00 11 e0 00 00 00 0c 00 00 00 00 00 00 00 11 00 00 00 2a"));
  verifyPacketVersion(packet, 0);
}

TEST(NetworkPacket, LiveCounterReturnsToItsStart) {
  const Counter& live = StatsRegistry::instance().getCounter("objects.NetworkPacket");
  const auto start = live.value();
  {
    NetworkPacket built(4402, 0);
    NetworkPacket adopted(hexBytes("00 00 00 00 00 00 00 00"));
    EXPECT_EQ(live.value(), start + 2);

    NetworkPacket moved(std::move(built));  // the moved-from packet still counts
    EXPECT_EQ(live.value(), start + 3);

    std::vector<NetworkPacket> queue;
    for (int i = 0; i < 100; ++i) {
      queue.emplace_back(4600, 1, i, i);  // growth moves and destroys packets
    }
    EXPECT_EQ(live.value(), start + 103);
    // Assignment creates no packet, and the clear destroys all 100, the moved-from last one
    // included, which leaves three. The order matters, as back() needs a non-empty vector.
    adopted = std::move(queue.back());
    queue.clear();
    EXPECT_EQ(live.value(), start + 3);
  }
  EXPECT_EQ(live.value(), start);
}

TEST(NetworkPacketDeathTest, TypeOutsideTheVersionedRangeIsFatal) {
  const char kAssertion[] =
      "assertion failed: type >= PacketHeader::kMinVyrPacketType && type <= "
      "PacketHeader::kMaxVyrPacketType";
  // 1000 and 20001 lie just outside the limits 1001 and 20000 that the golden rows accept.
  EXPECT_DEATH(NetworkPacket(1000, 0), kAssertion);
  EXPECT_DEATH(NetworkPacket(20001, 0, 1, 2), kAssertion);
}

}  // namespace

// Self-tests of the fake chunkservers over raw loopback sockets, speaking
// with the peers' own encoder: what the chunk I/O tests rely on.

#include "support/fake_chunkserver/fake_chunkserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <system_error>
#include <thread>

#include "support/fake_chunkserver/fake_erasure_code.h"
#include "support/random_bytes.h"

namespace {

// The eight bytes all differ, so an id read at a wrong offset or in the wrong byte order can't
// compare equal by chance.
constexpr std::uint64_t kChunkId = 0x0102030405060708;
constexpr std::uint32_t kVersion = 7;

// One client connection, blocking, with a poll-limited receive.
class RawClient {
 public:
  // A failed connect is recorded here and leaves fd_ negative. The test goes on: poll ignores a
  // negative descriptor, so a later receive waits out its limit and returns type 0.
  explicit RawClient(const FakeChunkserver& server) : fd_(fakeConnect(server.ip(), server.port())) {
    EXPECT_GE(fd_, 0);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    // ASSERT returns from this method alone, not from the test that called it. The test carries on
    // and fails again at the reply it then misses.
    ASSERT_TRUE(fakeWriteFully(fd_, bytes.data(), bytes.size()));
  }
  // The next packet, or type 0 when none comes within the limit or the
  // connection ended.
  FakePacket receive(int limitMs = 5000) {
    FakePacket packet;
    pollfd entry{fd_, POLLIN, 0};
    // The limit covers the wait for the first bytes. Once some have arrived, the read blocks until
    // the packet is whole or the connection ends. A failed read returns a fresh packet, not the
    // one that may be partly filled.
    if (::poll(&entry, 1, limitMs) != 1 || !fakeReadPacket(fd_, packet, 1u << 20)) return {};
    return packet;
  }
  // Whether the server closed the connection (read end within the limit).
  bool closedByServer(int limitMs = 5000) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, limitMs) != 1) return false;
    char byte;
    // Zero bytes means an orderly end. Data still waiting returns 1 and a reset returns -1, and
    // both count as not closed, so take every expected packet before asking. A waiting byte is
    // consumed by the question.
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // Bytes as they come, for packets that are cut short or carry a wrong length and so can't be
  // framed. There is no time limit: it blocks until `length` bytes are there or the connection
  // ends, and then returns an empty string, which fails the caller's size check.
  std::string receiveRaw(std::size_t length) {
    std::string bytes(length, '\0');
    if (!fakeReadFully(fd_, bytes.data(), length)) return {};
    return bytes;
  }

 private:
  int fd_;
};

// A connected pair of sockets and a thread that sends on the first. Its end,
// on every way out of a test (a failed ASSERT returns at once), shuts the
// second down, so that a send still blocked there fails, and joins the thread
// before the sockets close: a failing test fails, it does not terminate.
class SendingPair {
 public:
  SendingPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) {
      // The destructor doesn't run after a throw here, and there is nothing to close, since no
      // sockets were made.
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
  }
  ~SendingPair() {
    ::shutdown(ends_[1], SHUT_RDWR);
    // Without a call of start there is no thread, and joining would throw out of the destructor
    // and end the whole test program.
    if (sender_.joinable()) sender_.join();
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // The object owns two descriptors and its thread holds `this`, so it may be neither copied nor
  // moved.
  SendingPair(const SendingPair&) = delete;
  SendingPair& operator=(const SendingPair&) = delete;

  int sending() const { return ends_[0]; }
  int receiving() const { return ends_[1]; }
  // Runs `send` on the thread, then ends the sending direction.
  void start(std::function<void()> send) {
    // Call it once per pair: assigning to a thread that is still joinable terminates the program.
    // What `send` captures by reference must outlive the pair, so tests declare the wire bytes
    // before the pair.
    sender_ = std::thread([this, send = std::move(send)] {
      // Closing one direction after the send lets the reader take everything still in the socket
      // and then see the end of the stream, which the tests check for after the last packet.
      send();
      ::shutdown(ends_[0], SHUT_WR);
    });
  }

 private:
  int ends_[2] = {-1, -1};
  std::thread sender_;
};

// A read request in blocks, turned into bytes for the wire: firstBlock 1 and count 3 give offset
// 65536 and size 196608. `form` lets a test send the two-byte part id even where one byte would
// do.
std::vector<std::uint8_t> readRequest(std::uint64_t chunkId, std::uint32_t version,
                                      FakeChunkPart part, std::uint32_t firstBlock,
                                      std::uint32_t count,
                                      FakePartForm form = FakePartForm::kShortest) {
  return FakePacketWriter(wire::cltocs::kRead, 1)
      .u64(chunkId)
      .u32(version)
      .part(part, form)
      .u32(firstBlock * kFakeBlockSize)
      .u32(count * kFakeBlockSize)
      .u32(2)
      .finish();
}

// The fields of a data packet in wire order, after the leading packet version. Nothing is judged
// here, so a test can look at a wrong field by itself.
struct ReadData {
  std::uint64_t chunkId;
  std::uint32_t offset, size, polynomial, crc;
  std::vector<std::uint8_t> data;
};

ReadData decodeReadData(const FakePacket& packet) {
  EXPECT_EQ(packet.type, wire::cstocl::kReadData);
  FakePacketReader reader(packet.payload);
  EXPECT_EQ(reader.u32(), 1u);
  ReadData d;
  d.chunkId = reader.u64();
  d.offset = reader.u32();
  d.size = reader.u32();
  d.polynomial = reader.u32();
  d.crc = reader.u32();
  // Takes all that is left, not `size` bytes, so a size field that disagrees with the data still
  // shows in the result.
  auto bytes = reader.bytes(reader.left());
  d.data.assign(bytes.begin(), bytes.end());
  return d;
}

// The status of a 1201 (or of a 1211 with its write id), checking the chunk id.
std::uint8_t readStatusOf(const FakePacket& packet, std::uint64_t chunkId = kChunkId) {
  EXPECT_EQ(packet.type, wire::cstocl::kReadStatus);
  // 13 bytes are the packet version (4), the chunk id (8) and the status (1).
  EXPECT_EQ(packet.payload.size(), 13u);
  FakePacketReader reader(packet.payload);
  EXPECT_EQ(reader.u32(), 0u);
  EXPECT_EQ(reader.u64(), chunkId);
  return reader.u8();
}

// What an acknowledgement says, unjudged. The payload size is kept because it is the one place
// where a surplus byte at the end shows.
struct WriteStatus {
  std::uint64_t chunkId;
  std::uint32_t id;
  std::uint8_t status;
  std::size_t payloadSize;
};

// Unlike readStatusOf, this checks neither the chunk id nor the length, since the write knobs
// falsify both. The regular payload is 4 + 8 + 4 + 1 = 17 bytes. Id 0 acknowledges the init, other
// ids the data packets that carried them.
WriteStatus decodeWriteStatus(const FakePacket& packet) {
  EXPECT_EQ(packet.type, wire::cstocl::kWriteStatus);
  FakePacketReader reader(packet.payload);
  EXPECT_EQ(reader.u32(), 0u);
  WriteStatus s;
  s.chunkId = reader.u64();
  s.id = reader.u32();
  s.status = reader.u8();
  s.payloadSize = packet.payload.size();
  return s;
}

// Opens a write session. `chain` lists the servers after the one addressed, nearest first, and may
// be empty. On the wire it is a count followed by six bytes per server, a 4-byte address and a
// 2-byte port.
std::vector<std::uint8_t> writeInit(std::uint64_t chunkId, std::uint32_t version,
                                    FakeChunkPart part,
                                    const std::vector<const FakeChunkserver*>& chain) {
  FakePacketWriter writer(wire::cltocs::kWriteInit, 0);
  writer.u64(chunkId).u32(version).part(part).u32(static_cast<std::uint32_t>(chain.size()));
  for (const auto* server : chain) writer.u32(server->ip()).u16(server->port());
  return writer.finish();
}

// `offset` counts within the block, not within the part. The checksum covers just the bytes sent,
// and badCrc flips its lowest bit, so it is certain not to match.
std::vector<std::uint8_t> writeData(std::uint64_t chunkId, std::uint32_t id,
                                    std::uint16_t blockIndex, std::uint32_t offset,
                                    std::span<const std::uint8_t> data, bool badCrc = false) {
  return FakePacketWriter(wire::cltocs::kWriteData, 1)
      .u64(chunkId)
      .u32(id)
      .u16(blockIndex)
      .u32(offset)
      .u32(static_cast<std::uint32_t>(data.size()))
      .u32(2)
      .u32(fakeCrc32c(data.data(), data.size()) ^ (badCrc ? 1 : 0))
      .bytes(data.data(), data.size())
      .finish();
}

// Ends the session. The tests get no reply to it, so those that need to know it arrived ask the
// server with waitForReceived.
std::vector<std::uint8_t> writeEnd(std::uint64_t chunkId) {
  return FakePacketWriter(wire::cltocs::kWriteEnd, 0).u64(chunkId).finish();
}

TEST(FakeWireTest, ChunkPartFormsAndCrc) {
  struct Case {
    FakeChunkPart part;
    std::vector<std::uint8_t> shortest;
  };
  // The one-byte id is 11 * k plus a slot, where slot 0 is the first parity and slots 1 to k are
  // the data parts: data(3, 0) is 33 + 1 = 34 and data(10, 9) is 110 + 10 = 120. The second parity
  // and k = 11 need two bytes: 0x80 + k, then the index, with 0x80 added for parity, so parity(3,
  // 1) is 0x83 0x81.
  for (const Case& c : std::vector<Case>{{FakeChunkPart::standard(), {0}},
                                         {FakeChunkPart::data(3, 0), {34}},
                                         {FakeChunkPart::parity(3, 0), {33}},
                                         {FakeChunkPart::data(10, 9), {120}},
                                         {FakeChunkPart::parity(3, 1), {0x83, 0x81}},
                                         {FakeChunkPart::data(11, 0), {0x8B, 0x00}}}) {
    // With no packet version the payload starts right after the 8-byte header, so what follows
    // byte 8 is the part id alone.
    auto packet = FakePacketWriter(0, std::nullopt).part(c.part).finish();
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 8, packet.end()), c.shortest)
        << c.part.toString();
    auto longForm =
        FakePacketWriter(0, std::nullopt).part(c.part, FakePartForm::kTwoBytes).finish();
    // Both forms must read back as the same part, also where the writer would have picked the
    // short one.
    for (const auto& bytes : {packet, longForm}) {
      FakePacketReader reader{std::span(bytes).subspan(8)};
      EXPECT_EQ(reader.part(), c.part);
    }
  }
  // One-byte ids that name no part: 11 (k = 1), 37 (3 * 11 + 4: data part 3 of a
  // stripe of 3), 121 (k = 11).
  for (std::uint8_t id : {11, 37, 121}) {
    std::vector<std::uint8_t> bytes{id};
    EXPECT_FALSE(FakePacketReader(bytes).part().isValid()) << int{id};
  }
  // Each of these is just out of one range: a data index equal to k, a stripe too wide, a parity
  // index too high. Indexes count from 0 while the printed names count from 1, hence parity_2 for
  // index 1.
  EXPECT_FALSE(FakeChunkPart::data(3, 3).isValid());
  EXPECT_FALSE(FakeChunkPart::parity(22, 0).isValid());
  EXPECT_FALSE(FakeChunkPart::parity(3, 4).isValid());
  EXPECT_EQ(FakeChunkPart::parity(3, 1).toString(), "ec_stripe_3_parity_2");

  const char* text = "123456789";
  // The published check value of CRC-32C for these nine digits.
  EXPECT_EQ(fakeCrc32c(text, 9), 0xE3069283u);
  // Short, one block (three lanes joined), and blocks with a tail.
  for (std::size_t size : {std::size_t{1000}, std::size_t{65536}, std::size_t{2 * 65536 + 13}}) {
    auto bytes = randomBytes(size, 1);
    // A bit-by-bit CRC to compare with: the register starts as all ones, the low bit goes out
    // first, and the result is inverted. 0u - (reg & 1) is all ones when the low bit is set and
    // zero otherwise, so the polynomial is applied without a branch.
    std::uint32_t reg = 0xFFFFFFFF;
    for (std::uint8_t byte : bytes) {
      reg ^= byte;
      for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ (0x82F63B78u & (0u - (reg & 1)));
    }
    EXPECT_EQ(fakeCrc32c(bytes.data(), bytes.size()), ~reg) << size;
  }
}

// Packets cut anywhere by the sender, and one larger than the stream's
// buffer, come out whole and in order, whether read into the stream's buffer
// or partly into memory of the reader's; the end of the stream ends them.
TEST(FakeWireTest, PacketStreamReassemblesPacketsCutAnywhere) {
  // Types of no message: the stream only frames packets, and a distinct
  // type per packet shows the order.
  constexpr std::uint32_t kFirstType = 1200;
  // Even positions are taken whole and odd ones in two parts, so each way meets short payloads and
  // payloads longer than 65536. Position 7, with 2 bytes, is shorter than the 4-byte head asked
  // for.
  const std::vector<std::size_t> sizes = {0,    5, 65536 + 40, 65536 + 34, 300 * 1024,
                                           3000, 3, 2,          65536,      65536 + 34};
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> payload(sizes[i]);
    // Payload i counts up from i, wrapping at 256, so bytes lost, shifted or taken from a
    // neighbour don't match.
    std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(i));
    auto packet = FakePacketWriter(static_cast<std::uint32_t>(kFirstType + i), std::nullopt)
                      .bytes(payload.data(), payload.size())
                      .finish();
    wire.insert(wire.end(), packet.begin(), packet.end());
  }
  // Declared after `wire`, so that it is destroyed first and has joined the thread before the
  // bytes the thread reads are freed.
  SendingPair pair;
  pair.start([&] {
    // The fixed seed gives the same cuts on every run, so a failure can be repeated. Pieces are 1
    // to 90000 bytes, so some end inside a header and others span several packets.
    std::mt19937 random(7);
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t piece = std::min<std::size_t>(wire.size() - at, 1 + random() % 90000);
      fakeWriteFully(pair.sending(), wire.data() + at, piece);
      at += piece;
    }
  });
  FakePacketStream stream(pair.receiving());
  FakePacket packet;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> expected(sizes[i]);
    std::iota(expected.begin(), expected.end(), static_cast<std::uint8_t>(i));
    if (i % 2 == 0) {
      ASSERT_TRUE(stream.next(packet)) << i;
      EXPECT_EQ(packet.type, kFirstType + i);
      EXPECT_EQ(packet.payload, expected) << i;
      continue;
    }
    // Odd packets are peeked, then taken with all but their first 4 bytes
    // (or all of a shorter payload) placed in memory of their own.
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    std::span<const std::uint8_t> head;
    ASSERT_TRUE(stream.peek(type, length, head, 4)) << i;
    EXPECT_EQ(type, kFirstType + i);
    // ASSERT rather than EXPECT, because the sizes of the buffers below are derived from this
    // length.
    ASSERT_EQ(length, sizes[i]);
    const std::size_t headLength = std::min<std::size_t>(4, length);
    ASSERT_EQ(head.size(), headLength);
    // Empty when the head holds the whole payload: a length of 2 gives a head of 2 and a rest of
    // 0, while 3000 gives 4 and 2996.
    std::vector<std::uint8_t> rest(length - headLength);
    ASSERT_TRUE(stream.takeInto(headLength, rest, head)) << i;
    std::vector<std::uint8_t> whole(head.begin(), head.end());
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_EQ(whole, expected) << i;
  }
  // The sender has shut down its direction, so this returns false instead of blocking. A packet
  // that turned up here would be one too many.
  EXPECT_FALSE(stream.next(packet));
  EXPECT_FALSE(stream.hasPacket());
}

// Packets of one form (a 4-byte head and 5000 bytes placed in memory of the
// reader's) are taken with room to read on into the memory kept for the
// packets after them, the way the chunkservers take blocks; packets of other
// forms between them, and cuts anywhere, must neither lose nor reorder a
// byte, and a sender that is ahead of the reader has its packets read ahead.
TEST(FakeWireTest, PacketStreamReadsAheadIntoPlacesKeptForThem) {
  constexpr std::size_t kHead = 4;
  constexpr std::size_t kRest = 5000;
  constexpr std::size_t kAhead = 3;
  // Lengths of the payloads in order: the form, and others between.
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 60; ++i) {
    // The test for 20 bytes comes first, so i = 38, which fits both conditions, is a 20-byte
    // packet. Of the 60 packets 9 have 20 bytes, 4 are one byte longer than the form, and 47 are
    // of the form.
    sizes.push_back(i % 7 == 3 ? 20 : i % 11 == 5 ? kHead + kRest + 1 : kHead + kRest);
  }
  // Ends with packets of the form around an empty one and a tiny one, so the last kept memory is
  // offered when no packets are left to fill it. That makes 65 packets, 50 of them of the form.
  sizes.insert(sizes.end(), {0, kHead + kRest, 2, kHead + kRest, kHead + kRest});
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> payload(sizes[i]);
    // Starts 3 * i stay below 256 up to i = 64, so the first bytes of all payloads differ and a
    // swapped pair can't pass.
    std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(3 * i));
    auto packet = FakePacketWriter(static_cast<std::uint32_t>(1000 + i), std::nullopt)
                      .bytes(payload.data(), payload.size())
                      .finish();
    wire.insert(wire.end(), packet.begin(), packet.end());
  }
  for (const bool allAtOnce : {false, true}) {
    SCOPED_TRACE(allAtOnce ? "sent at once" : "sent in pieces");
    SendingPair pair;
    // The wire is about 271 KB. The large send buffer is asked for so that the sender can be done
    // before the first read; the kernel may grant less.
    int size = 4 << 20;
    ::setsockopt(pair.sending(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    pair.start([&] {
      std::mt19937 random(11);
      for (std::size_t at = 0; at < wire.size();) {
        // At once means a single write, since `at` is 0 the only time round. Otherwise pieces of
        // up to 9000 bytes often end in the middle of a packet.
        const std::size_t piece =
            allAtOnce ? wire.size() : std::min<std::size_t>(wire.size() - at, 1 + random() % 9000);
        fakeWriteFully(pair.sending(), wire.data() + at, piece);
        at += piece;
      }
    });
    if (allAtOnce) {
      // The whole wire waits in the socket before the first read.
      int waiting = 0;
      // Bounded to 5000 rounds of a millisecond, so a socket that can't hold the whole wire delays
      // the test instead of hanging it.
      for (int i = 0; i < 5000 && waiting < static_cast<int>(wire.size()); ++i) {
        ::ioctl(pair.receiving(), FIONREAD, &waiting);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    FakePacketStream stream(pair.receiving());
    // Memory promised to the stream for coming packets, the next packet's first. The stream may
    // already have written into it, so it has to stay alive and in place until its packet is
    // taken; moving the unique_ptr leaves the bytes where they are.
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> kept;
    int foundAhead = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::vector<std::uint8_t> expected(sizes[i]);
      std::iota(expected.begin(), expected.end(), static_cast<std::uint8_t>(3 * i));
      std::uint32_t type = 0;
      std::uint32_t length = 0;
      std::span<const std::uint8_t> head;
      // Each round peeks first, because the length decides whether the packet goes into memory of
      // its own or is read in the ordinary way.
      ASSERT_TRUE(stream.peek(type, length, head, kHead)) << i;
      ASSERT_EQ(type, 1000 + i);
      ASSERT_EQ(length, sizes[i]);
      if (length != kHead + kRest) {
        FakePacket packet;
        ASSERT_TRUE(stream.next(packet)) << i;
        EXPECT_EQ(packet.payload, expected) << i;
        // `kept` is left as it is: its first entry still belongs to the next packet of the form,
        // however many other packets come before that.
        continue;
      }
      // The first memory kept, or new memory; then kAhead kept again.
      std::unique_ptr<std::vector<std::uint8_t>> place;
      if (!kept.empty()) {
        // Has to be asked before the entry is moved out of `kept`. Equal addresses mean that the
        // stream has already begun to fill the memory kept for this very packet.
        foundAhead += stream.aheadFront() == kept.front()->data() ? 1 : 0;
        // The packet must go into the first memory kept, in the order in which it was offered,
        // because its bytes may be there already.
        place = std::move(kept.front());
        kept.erase(kept.begin());
      } else {
        place = std::make_unique<std::vector<std::uint8_t>>(kRest);
      }
      // The first packet of the form finds `kept` empty and makes three entries. Each later one
      // uses up the first and adds one at the back, so the order of those already offered doesn't
      // change.
      while (kept.size() < kAhead) {
        kept.push_back(std::make_unique<std::vector<std::uint8_t>>(kRest));
      }
      // Built after the refill and in the order of `kept`, so the stream fills the memories in the
      // order in which they are used up above.
      std::vector<std::span<std::uint8_t>> ahead;
      for (auto& memory : kept) ahead.emplace_back(*memory);
      ASSERT_TRUE(stream.takeInto(kHead, *place, head, ahead)) << i;
      std::vector<std::uint8_t> whole(head.begin(), head.end());
      whole.insert(whole.end(), place->begin(), place->end());
      EXPECT_EQ(whole, expected) << i;
    }
    FakePacket packet;
    EXPECT_FALSE(stream.next(packet));
    if (allAtOnce) {
      // The first of the 50 packets of the form has no kept memory, so 49 is the most that can be
      // found. The demand is lower because how far the stream reads ahead isn't fixed, and it
      // isn't made for the pieces, where timing decides.
      EXPECT_GT(foundAhead, 20);
    }
  }
}

TEST(FakeErasureCodeTest, ParityRowsAndRecovery) {
  // Three data blocks and one byte each: parity 0 is the XOR, parity 1 is
  // D0 + 2 D1 + 4 D2 in GF(2^8).
  auto data = randomBytes(3 * kFakeBlockSize, 2);
  auto parts = fakeSplitChunk(data, 3, 2);
  // Three data parts and two parities, each looked up by its part.
  ASSERT_EQ(parts.size(), 5u);
  const auto& d0 = parts[FakeChunkPart::data(3, 0)];
  const auto& d1 = parts[FakeChunkPart::data(3, 1)];
  const auto& d2 = parts[FakeChunkPart::data(3, 2)];
  // The first byte, one in between and the last byte of a block.
  for (std::size_t i : {0u, 777u, 65535u}) {
    EXPECT_EQ(parts[FakeChunkPart::parity(3, 0)][i], d0[i] ^ d1[i] ^ d2[i]);
    EXPECT_EQ(parts[FakeChunkPart::parity(3, 1)][i],
              d0[i] ^ fakeGfMultiply(2, d1[i]) ^ fakeGfMultiply(4, d2[i]));
  }
  // 0x80 doubled is 0x100, which no longer fits in eight bits. Reducing it by the field's
  // polynomial 0x11D leaves 0x1D.
  EXPECT_EQ(fakeGfMultiply(0x80, 2), 0x1D);
  EXPECT_EQ(fakeCheckParity(parts, 3), "");

  // 16 blocks of EC(3)+2 less half a block: short stripes, short data; any
  // three parts give the chunk back.
  auto chunk = randomBytes(16 * kFakeBlockSize - 30000, 3);
  parts = fakeSplitChunk(chunk, 3, 2);
  // Sixteen blocks over three data parts make six stripes, the last with one block, and that one
  // short. Parity covers each stripe with a full block, hence six.
  EXPECT_EQ(parts[FakeChunkPart::parity(3, 1)].size(), 6 * kFakeBlockSize);
  // Slots 0 to 2 are the data parts, 3 and 4 the parities. Losing two data parts needs both
  // parities; losing slots 0 and 3 leaves the second parity alone to rebuild data part 0, which a
  // plain XOR couldn't do.
  for (auto [a, b] : std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {1, 2}, {0, 3}}) {
    auto some = parts;
    for (int slot : {a, b}) {
      some.erase(slot < 3 ? FakeChunkPart::data(3, static_cast<std::uint8_t>(slot))
                          : FakeChunkPart::parity(3, static_cast<std::uint8_t>(slot - 3)));
    }
    // The size is passed along because rebuilt blocks are full ones and the chunk ends inside its
    // last block.
    EXPECT_EQ(fakeAssembleChunk(some, 3, chunk.size()), chunk) << a << " " << b;
  }
  // One flipped bit must be reported with the part and the exact byte.
  parts[FakeChunkPart::parity(3, 1)][100] ^= 1;
  EXPECT_EQ(fakeCheckParity(parts, 3), "ec_stripe_3_parity_2 differs at byte 100");
}

// Every test gets a new fixture and so a new server. Tests that count connections or give scripts
// to connections by number rely on the count starting at zero.
class FakeChunkserverTest : public ::testing::Test {
 protected:
  FakeChunkserver server_;
};

TEST_F(FakeChunkserverTest, PipelinedReadsComeInOrderWithZerosForUnwrittenBlocks) {
  auto data = randomBytes(2 * kFakeBlockSize, 4);
  // Stores blocks 0 and 1, so the first request below has one block of data and then two that
  // don't exist.
  server_.storePart(kChunkId, kVersion, FakeChunkPart::standard(), data);
  RawClient client(server_);
  // Two requests sent before any answer is read: blocks 1..3 (block 2 and 3
  // never written), then block 0.
  client.send(readRequest(kChunkId, kVersion, FakeChunkPart::standard(), 1, 3));
  client.send(readRequest(kChunkId, kVersion, FakeChunkPart::standard(), 0, 1));
  for (std::uint32_t block : {1u, 2u, 3u}) {
    ReadData d = decodeReadData(client.receive());
    EXPECT_EQ(d.chunkId, kChunkId);
    EXPECT_EQ(d.offset, block * kFakeBlockSize);
    EXPECT_EQ(d.size, kFakeBlockSize);
    EXPECT_EQ(d.polynomial, 2u);
    EXPECT_EQ(d.crc, fakeCrc32c(d.data.data(), d.data.size()));
    if (block == 1) {
      EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), data.begin() + kFakeBlockSize));
    } else {
      // Unwritten blocks are sent as full blocks of zeros, and the checksum above was checked for
      // them as well.
      EXPECT_EQ(std::count(d.data.begin(), d.data.end(), 0), kFakeBlockSize);
    }
  }
  // One status ends the first request before any data of the second, although both requests were
  // sent ahead.
  EXPECT_EQ(readStatusOf(client.receive()), wire::status::kOk);
  ReadData first = decodeReadData(client.receive());
  EXPECT_TRUE(std::equal(first.data.begin(), first.data.end(), data.begin()));
  EXPECT_EQ(readStatusOf(client.receive()), wire::status::kOk);
  // Both requests came over one connection, and neither was lost or merged with the other.
  EXPECT_EQ(server_.received(wire::cltocs::kRead).size(), 2u);
  EXPECT_EQ(server_.connectionsAccepted(), 1);
}

TEST_F(FakeChunkserverTest, ReadsOfWhatIsNotThereGetStatuses) {
  server_.setChunkSizeBits(20);  // 16 blocks
  // Created without data: the reads below that are in range succeed with no block written.
  server_.createPart(kChunkId, kVersion, FakeChunkPart::data(3, 1));
  struct Case {
    std::vector<std::uint8_t> request;
    std::uint8_t status;
  };
  std::vector<std::uint8_t> badPart =
      readRequest(kChunkId, kVersion, FakeChunkPart::data(3, 1), 0, 1);
  // Byte 24 is the part id: 8 bytes of header, 4 of packet version, 8 of chunk id and 4 of chunk
  // version come before it.
  badPart[24] = 37;  // a one-byte id beyond the stripe
  // The limit per part follows from the chunk size: 16 blocks over 3 data parts, rounded up, are 6
  // blocks, so block 5 can be read and block 6 gives an error. The last case shows that the
  // two-byte form finds a part that also has a one-byte id.
  for (const Case& c : std::vector<Case>{
           {readRequest(kChunkId + 1, kVersion, FakeChunkPart::data(3, 1), 0, 1),
            wire::status::kNoSuchChunk},
           {readRequest(kChunkId, kVersion, FakeChunkPart::data(3, 2), 0, 1),
            wire::status::kNoSuchChunk},
           {readRequest(kChunkId, kVersion + 1, FakeChunkPart::data(3, 1), 0, 1),
            wire::status::kWrongChunkVersion},
           {badPart, wire::status::kIoError},
           {readRequest(kChunkId, kVersion, FakeChunkPart::parity(22, 0), 0, 1,
                        FakePartForm::kTwoBytes),
            wire::status::kIoError},
           {readRequest(kChunkId, kVersion, FakeChunkPart::data(3, 1), 5, 1), wire::status::kOk},
           {readRequest(kChunkId, kVersion, FakeChunkPart::data(3, 1), 6, 1),
            wire::status::kIoError},
           {readRequest(kChunkId, kVersion, FakeChunkPart::data(3, 1), 0, 2,
                        FakePartForm::kTwoBytes),
            wire::status::kOk}}) {
    RawClient client(server_);
    client.send(c.request);
    // Successful reads send data before the status, refused ones send the status at once. The loop
    // also stops at type 0, so a silent server fails the check below.
    FakePacket reply = client.receive();
    while (reply.type == wire::cstocl::kReadData) reply = client.receive();
    // The status must name the chunk that was asked for, which the first case changes, so the id
    // is taken from the request itself, after 8 bytes of header and 4 of packet version.
    FakePacketReader reader{std::span(c.request).subspan(12)};
    EXPECT_EQ(readStatusOf(reply, reader.u64()), c.status);
  }
}

TEST_F(FakeChunkserverTest, ChainStoresOneWriteOnEveryServerAndPassesErrorsUp) {
  FakeChunkserver second, third;
  const auto part = FakeChunkPart::data(4, 2);
  for (FakeChunkserver* s : {&server_, &second, &third}) s->createPart(kChunkId, kVersion, part);
  auto block = randomBytes(kFakeBlockSize, 5);
  // Just the last server fails, and just for id 2, so the client can see this status only if both
  // servers before it pass it up.
  FakeConnectionScript failing;
  failing.write.statusForId[2] = wire::status::kNoSpaceLeft;
  third.setScript(failing);

  RawClient client(server_);
  client.send(writeInit(kChunkId, kVersion, part, {&second, &third}));
  client.send(writeData(kChunkId, 1, 3, 0, block));
  client.send(writeData(kChunkId, 2, 4, 100, std::span(block).first(1000)));
  // Collected by id, as the order of arrival isn't the point here. An id acknowledged twice would
  // leave the map one entry short.
  std::map<std::uint32_t, std::uint8_t> acks;
  for (int i = 0; i < 3; ++i) {
    WriteStatus s = decodeWriteStatus(client.receive());
    EXPECT_EQ(s.chunkId, kChunkId);
    acks[s.id] = s.status;
  }
  EXPECT_EQ(acks,
            (std::map<std::uint32_t, std::uint8_t>{
                {0, wire::status::kOk}, {1, wire::status::kOk}, {2, wire::status::kNoSpaceLeft}}));
  client.send(writeEnd(kChunkId));
  // The write end goes down the chain behind the data, so once the last server has it, the data
  // has been through all three. Looking at the stored parts sooner would race with the servers.
  ASSERT_TRUE(third.waitForReceived(wire::cltocs::kWriteEnd, 1, std::chrono::seconds(5)));

  for (FakeChunkserver* s : {&server_, &second, &third}) {
    auto stored = s->partData(kChunkId, part);
    // The part reaches to the end of block 4, the highest one written, even though that block was
    // written only in part. The last server has it too: its script changed the answer, not the
    // storing.
    ASSERT_EQ(stored.size(), 5 * kFakeBlockSize);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), stored.begin() + 3 * kFakeBlockSize));
    EXPECT_TRUE(
        std::equal(block.begin(), block.begin() + 1000, stored.begin() + 4 * kFakeBlockSize + 100));
    EXPECT_EQ(stored[4 * kFakeBlockSize + 99], 0);
  }
  // The head passed the chain on without itself; the second passed the rest.
  auto inits = second.received(wire::cltocs::kWriteInit);
  ASSERT_EQ(inits.size(), 1u);
  // Skips the 8-byte header, then the packet version, the chunk id and the chunk version, to reach
  // the part and the chain.
  FakePacketReader reader{std::span(inits[0].bytes).subspan(8)};
  reader.u32();
  reader.u64();
  reader.u32();
  EXPECT_EQ(reader.part(), part);
  EXPECT_EQ(reader.u32(), 1u);
  EXPECT_EQ(reader.u32(), third.ip());
  EXPECT_EQ(reader.u16(), third.port());
}

// A chain connection left sound by a write end carries the next session
// down the same chain, as the client's connection does; a session down
// another chain gets a connection of its own.
TEST_F(FakeChunkserverTest, ChainConnectionServesTheNextSessionDownTheSameChain) {
  FakeChunkserver second, third;
  const auto part = FakeChunkPart::standard();
  const std::uint64_t chunks[] = {kChunkId, kChunkId + 1, kChunkId + 2};
  for (FakeChunkserver* s : {&server_, &second, &third}) {
    for (std::uint64_t chunk : chunks) s->createPart(chunk, kVersion, part);
  }
  auto block = randomBytes(kFakeBlockSize, 6);
  RawClient client(server_);
  // The first two sessions go down the same chain and the third down another, all from one client
  // connection.
  const std::vector<const FakeChunkserver*> chains[] = {{&second}, {&second}, {&third}};
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(session);
    client.send(writeInit(chunks[session], kVersion, part, chains[session]));
    client.send(writeData(chunks[session], 1, 0, 0, block));
    std::map<std::uint32_t, std::uint8_t> acks;
    for (int i = 0; i < 2; ++i) {
      WriteStatus s = decodeWriteStatus(client.receive());
      EXPECT_EQ(s.chunkId, chunks[session]);
      acks[s.id] = s.status;
    }
    // Status 0 for the init and for the one block.
    EXPECT_EQ(acks, (std::map<std::uint32_t, std::uint8_t>{{0, 0}, {1, 0}}));
    client.send(writeEnd(chunks[session]));
    FakeChunkserver& last = session < 2 ? second : third;
    // The count adds up over sessions: the second server has had one write end after session 0 and
    // two after session 1. Waiting for it makes sure that the session is over on the chain before
    // the next one starts.
    ASSERT_TRUE(last.waitForReceived(wire::cltocs::kWriteEnd, session < 2 ? session + 1 : 1,
                                     std::chrono::seconds(5)));
    EXPECT_EQ(last.partData(chunks[session], part), block);
  }
  // Two sessions over one connection: the head kept it and used it again.
  EXPECT_EQ(second.connectionsAccepted(), 1);
  EXPECT_EQ(third.connectionsAccepted(), 1);
}

// The memory of removed and replaced blocks is used again: a block written
// after them holds only what was written into it, zeros elsewhere, under the
// right CRC.
TEST_F(FakeChunkserverTest, BlocksStoredInReusedMemoryHoldOnlyTheirOwnData) {
  const auto part = FakeChunkPart::standard();
  const auto old = randomBytes(2 * kFakeBlockSize, 8);
  const auto fresh = randomBytes(1000, 9);
  // Random data in every byte, so anything left over in reused memory would show against the zeros
  // expected later.
  server_.storePart(kChunkId, kVersion, part, old);
  server_.storePart(kChunkId, kVersion, part, randomBytes(kFakeBlockSize, 10));  // replaces block 0
  server_.removeChunk(kChunkId + 1);  // another chunk's removal leaves this one alone
  // Storing one block over a part of two replaces block 0 and leaves block 1, so the size stays
  // the same.
  EXPECT_EQ(server_.partData(kChunkId, part).size(), 2 * kFakeBlockSize);
  server_.removeChunk(kChunkId);
  server_.createPart(kChunkId, kVersion, part);

  RawClient client(server_);
  client.send(writeInit(kChunkId, kVersion, part, {}));
  // Writes bytes 100 to 1099 of block 1. Block 0 is never written, and both blocks are read back
  // below.
  client.send(writeData(kChunkId, 1, 1, 100, fresh));
  for (std::uint32_t id : {0u, 1u}) {
    WriteStatus s = decodeWriteStatus(client.receive());
    EXPECT_EQ(s.id, id);
    EXPECT_EQ(s.status, wire::status::kOk);
  }
  client.send(writeEnd(kChunkId));
  // Sent on the same connection right after the write end, which leaves the connection ready for
  // another request.
  client.send(readRequest(kChunkId, kVersion, part, 0, 2));
  for (std::uint32_t block : {0u, 1u}) {
    ReadData d = decodeReadData(client.receive());
    EXPECT_EQ(d.offset, block * kFakeBlockSize);
    EXPECT_EQ(d.crc, fakeCrc32c(d.data.data(), d.data.size()));
    std::vector<std::uint8_t> expected(kFakeBlockSize, 0);
    if (block == 1) std::copy(fresh.begin(), fresh.end(), expected.begin() + 100);
    EXPECT_EQ(d.data, expected) << block;
  }
  EXPECT_EQ(readStatusOf(client.receive()), wire::status::kOk);
}

// Chunks removed are gone when the removal returns, whether their blocks are
// let go at once or in the background; a part stored again under the same
// id holds only its new data, and a server that goes while blocks wait to be
// let go lets them go.
TEST(FakeChunkserverRemovalTest, RemovedChunksAreGoneAtOnceHoweverTheirBlocksAreLetGo) {
  const auto part = FakeChunkPart::standard();
  for (const auto release :
       {FakeChunkserver::Release::kNow, FakeChunkserver::Release::kInBackground}) {
    SCOPED_TRACE(release == FakeChunkserver::Release::kNow ? "now" : "in the background");
    // One server for each way of release, destroyed at the end of the round, when blocks may still
    // be waiting to be let go in the background.
    FakeChunkserver server;
    const std::vector<std::uint64_t> removed = {kChunkId, kChunkId + 2};
    // The middle chunk isn't in `removed` and has to survive while its neighbours on both sides
    // go.
    for (std::uint64_t id : {kChunkId, kChunkId + 1, kChunkId + 2}) {
      server.storePart(id, kVersion, part, randomBytes(3 * kFakeBlockSize, 20));
    }
    server.removeChunks(removed, release);
    for (std::uint64_t id : removed) EXPECT_FALSE(server.hasPart(id, part)) << id;
    EXPECT_EQ(server.partData(kChunkId + 1, part).size(), 3 * kFakeBlockSize);

    auto again = randomBytes(1000, 21);
    server.storePart(kChunkId, kVersion, part, again);
    // A part reads back in whole blocks, so the 1000 bytes come with zeros up to 65536. Old data
    // there would mean that the removed blocks came back.
    again.resize(kFakeBlockSize, 0);
    EXPECT_EQ(server.partData(kChunkId, part), again);
    // The last step before the server goes, so the background round can end with blocks still
    // waiting.
    server.removeChunk(kChunkId + 1, release);
    EXPECT_TRUE(server.parts(kChunkId + 1).empty());
  }
}

TEST_F(FakeChunkserverTest, WritesCheckCrcVersionAndChainReachability) {
  server_.createPart(kChunkId, kVersion, FakeChunkPart::standard());
  auto block = randomBytes(4096, 6);
  // The port of a server that no longer exists, so that nothing is expected to be listening when
  // the head tries to connect.
  uint16_t deadPort;
  {
    FakeChunkserver gone;
    deadPort = gone.port();
  }
  struct Case {
    std::vector<std::uint8_t> init;
    bool badCrc;
    bool checkCrc;
    std::uint8_t initStatus;
    std::uint8_t dataStatus;
  };
  // Put together by hand, because writeInit takes its chain from servers that exist.
  auto deadChain = FakePacketWriter(wire::cltocs::kWriteInit, 0)
                       .u64(kChunkId)
                       .u32(kVersion)
                       .part(FakeChunkPart::standard())
                       .u32(1)
                       .u32(kFakeLoopbackIp)
                       .u16(deadPort)
                       .finish();
  // The first two cases send the same wrong checksum: it is refused with 29 while checking is on
  // and accepted while it is off. In the last three the init itself fails, for its version, its
  // chunk or its chain, and data sent after it is answered with the same status.
  for (const Case& c : std::vector<Case>{
           {writeInit(kChunkId, kVersion, FakeChunkPart::standard(), {}), true, true, 0, 29},
           {writeInit(kChunkId, kVersion, FakeChunkPart::standard(), {}), true, false, 0, 0},
           {writeInit(kChunkId, kVersion + 1, FakeChunkPart::standard(), {}), false, true, 19, 19},
           {writeInit(kChunkId + 1, kVersion, FakeChunkPart::standard(), {}), false, true, 13, 13},
           {deadChain, false, true, 26, 26}}) {
    // Set for every case, because the server is shared and would keep the setting of the case
    // before.
    server_.setCheckWriteCrc(c.checkCrc);
    RawClient client(server_);
    client.send(c.init);
    EXPECT_EQ(decodeWriteStatus(client.receive()).status, c.initStatus);
    FakePacketReader reader{std::span(c.init).subspan(12)};
    // The chunk id comes from the init packet, so that the data belongs to the same session also
    // where a case asks for another chunk.
    client.send(writeData(reader.u64(), 1, 0, 0, block, c.badCrc));
    WriteStatus s = decodeWriteStatus(client.receive());
    EXPECT_EQ(s.id, 1u);
    EXPECT_EQ(s.status, c.dataStatus);
  }
}

TEST_F(FakeChunkserverTest, StripesPreloadedReadBackWithCheckedParity) {
  std::vector<std::unique_ptr<FakeChunkserver>> owned;
  std::vector<FakeChunkserver*> servers;
  // One server for each of the three data parts and two parities, in that order, so servers[4]
  // holds the second parity.
  for (int i = 0; i < 5; ++i) {
    owned.push_back(std::make_unique<FakeChunkserver>());
    servers.push_back(owned.back().get());
  }
  auto chunk = randomBytes(16 * kFakeBlockSize - 12345, 7);
  fakePreloadStripes(servers, kChunkId, kVersion, 3, chunk);
  // The chunk ends inside its last block, so reading it back needs the true size.
  EXPECT_EQ(fakeReadChunk(servers, kChunkId, 3, chunk.size()), chunk);
  EXPECT_EQ(fakeCheckStoredParity(servers, kChunkId, 3), "");
  // Data parts 1 and 2 gone: parity rebuilds them.
  std::vector<FakeChunkserver*> survivors{servers[0], servers[3], servers[4]};
  EXPECT_EQ(fakeReadChunk(survivors, kChunkId, 3, chunk.size()), chunk);

  // Over the wire: block 2 of the chunk is block 0 of data part 2.
  RawClient client(*servers[2]);
  client.send(readRequest(kChunkId, kVersion, FakeChunkPart::data(3, 2), 0, 1));
  ReadData d = decodeReadData(client.receive());
  EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), chunk.begin() + 2 * kFakeBlockSize));

  // Changes one byte in the second stored block, at 65536 + 1 = 65537, and stores the part again.
  // The check must find it from what the servers hold.
  auto parity = servers[4]->partData(kChunkId, FakeChunkPart::parity(3, 1));
  parity[kFakeBlockSize + 1] ^= 0xFF;
  servers[4]->storePart(kChunkId, kVersion, FakeChunkPart::parity(3, 1), parity);
  EXPECT_EQ(fakeCheckStoredParity(servers, kChunkId, 3),
            "ec_stripe_3_parity_2 differs at byte 65537");
}

// Each read knob, seen by a client that asks for 3 blocks.
TEST_F(FakeChunkserverTest, ReadKnobsShowOnTheWire) {
  auto data = randomBytes(3 * kFakeBlockSize, 8);
  server_.storePart(kChunkId, kVersion, FakeChunkPart::standard(), data);
  using M = FakeReadMalformation;
  struct Case {
    const char* name;
    FakeReadScript script;
    // What the client sees, one entry per packet: "data", "status N",
    // "type N", "closed", "silent", or a field check name.
    std::vector<std::string> expected;
  };
  // Starts from the default script and applies one change, so each case shows nothing but its own
  // knob.
  auto script = [](auto change) {
    FakeReadScript s;
    change(s);
    return s;
  };
  // The lengths are one off: a data packet's payload is 28 bytes of fields and 65536 of data,
  // 65564 in all, so 65563 is one short, and a read status has 13 bytes, so 14 is one too many.
  // Where no block is given, the fault shows at the first one.
  std::vector<Case> cases{
      {"plain", script([](auto&) {}), {"data", "data", "data", "status 0"}},
      {"close", script([](auto& s) { s.closeAtBlock = 1; }), {"data", "closed"}},
      {"close mid-block",
       script([](auto& s) { s.closeAtBlock = 1, s.midBlock = true; }),
       {"data", "half", "closed"}},
      {"stall", script([](auto& s) { s.stallAtBlock = 2; }), {"data", "data", "silent"}},
      {"error", script([](auto& s) { s.errorAtBlock = 0, s.errorStatus = 28; }), {"status 28"}},
      {"wrong crc",
       script([](auto& s) { s.wrongCrcAtBlock = 1; }),
       {"data", "badcrc", "data", "status 0"}},
      {"length",
       script([](auto& s) { s.malformation = M::kDataLength, s.malformAtBlock = 0; }),
       {"length 65563"}},
      {"chunk id", script([](auto& s) { s.malformation = M::kDataChunkId; }), {"chunkid"}},
      {"size", script([](auto& s) { s.malformation = M::kDataSize; }), {"size"}},
      {"offset",
       script([](auto& s) { s.malformation = M::kDataOffset, s.malformAtBlock = 1; }),
       {"data", "offset"}},
      {"type", script([](auto& s) { s.malformation = M::kUnknownType; }), {"type 1203"}},
      {"polynomial 0", script([](auto& s) { s.malformation = M::kPolynomial0; }), {"poly 0"}},
      {"polynomial 1", script([](auto& s) { s.malformation = M::kPolynomial1; }), {"poly 1"}},
      {"early status",
       script([](auto& s) { s.malformation = M::kEarlyStatus, s.malformAtBlock = 1; }),
       {"data", "status 0"}},
      {"data for status",
       script([](auto& s) { s.malformation = M::kDataInsteadOfStatus; }),
       {"data", "data", "data", "data"}},
      {"status length",
       script([](auto& s) { s.malformation = M::kStatusLength; }),
       {"data", "data", "data", "length 14"}},
      {"status chunk id",
       script([](auto& s) { s.malformation = M::kStatusChunkId; }),
       {"data", "data", "data", "chunkid"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    FakeConnectionScript connectionScript;
    connectionScript.read = c.script;
    // Connections are numbered from 0 in the order they are accepted. Each case opens exactly one,
    // so case i gets script i.
    server_.setScriptForConnection(static_cast<int>(i), connectionScript);
    RawClient client(server_);
    client.send(readRequest(kChunkId, kVersion, FakeChunkPart::standard(), 0, 3));
    // Counts the data packets decoded so far and gives the offset expected next. Branches that
    // leave by `continue` don't advance it.
    std::uint32_t block = 0;
    for (const std::string& what : c.expected) {
      if (what == "closed") {
        EXPECT_TRUE(client.closedByServer());
        continue;
      }
      if (what == "silent") {
        EXPECT_EQ(client.receive(100).type, 0u);
        continue;
      }
      if (what == "half") {
        // 36 bytes come before the data: 8 of header and 28 of fields. With half a block that is
        // 36 + 32768 = 32804 bytes, and the entry after this one checks that nothing follows them.
        EXPECT_EQ(client.receiveRaw(36 + kFakeBlockSize / 2).size(), 36 + kFakeBlockSize / 2);
        continue;
      }
      if (what == "length 65563" || what == "length 14") {
        // Reads just the header, the type and then the length, because a packet with a wrong
        // length can't be framed. This is the last entry of its case, so the rest may stay unread.
        std::string header = client.receiveRaw(8);
        FakePacketReader reader{std::span(reinterpret_cast<const std::uint8_t*>(header.data()), 8)};
        reader.u32();
        EXPECT_EQ(std::to_string(reader.u32()), what.substr(7));
        continue;
      }
      if (what.rfind("status ", 0) == 0) {
        EXPECT_EQ(std::to_string(readStatusOf(client.receive())), what.substr(7));
        continue;
      }
      // The case with four entries has the wrong id in its status, the one with a single entry in
      // its data. The status is taken apart here, because readStatusOf would fail on the id.
      if (what == "chunkid" && c.expected.size() == 4) {
        FakePacket packet = client.receive();
        FakePacketReader reader(packet.payload);
        reader.u32();
        EXPECT_EQ(reader.u64(), kChunkId + 1);
        continue;
      }
      FakePacket packet = client.receive();
      if (what == "type 1203") {
        EXPECT_EQ(packet.type, 1203u);  // deliberately a type of no message
        continue;
      }
      ReadData d = decodeReadData(packet);
      // Block 3 is the data packet sent in place of the status. It has no stored data to compare
      // with, so only its fields are checked.
      const bool stored = block < 3;
      if (what == "data") {
        EXPECT_EQ(d.chunkId, kChunkId);
        EXPECT_EQ(d.offset, block * kFakeBlockSize);
        EXPECT_EQ(d.crc, fakeCrc32c(d.data.data(), d.data.size()));
        if (stored) {
          EXPECT_TRUE(
              std::equal(d.data.begin(), d.data.end(), data.begin() + block * kFakeBlockSize));
        }
      } else if (what == "badcrc") {
        // One bit off the right checksum, while the data itself is intact.
        EXPECT_EQ(d.crc, fakeCrc32c(d.data.data(), d.data.size()) ^ 1);
      } else if (what == "chunkid") {
        EXPECT_EQ(d.chunkId, kChunkId + 1);
      } else if (what == "size") {
        EXPECT_EQ(d.size, kFakeBlockSize - 1);
      } else if (what == "offset") {
        // One block too far: at block 1 the packet claims offset 131072.
        EXPECT_EQ(d.offset, (block + 1) * kFakeBlockSize);
      } else if (what == "poly 0" || what == "poly 1") {
        EXPECT_EQ(std::to_string(d.polynomial), what.substr(5));
        // The checksum still fits the data, so the polynomial field is the only thing wrong.
        EXPECT_EQ(d.crc, fakeCrc32c(d.data.data(), d.data.size()));
      }
      ++block;
    }
  }
}

// Each write knob, seen by a client that writes ids 1 to 4.
TEST_F(FakeChunkserverTest, WriteKnobsShowOnTheWire) {
  server_.createPart(kChunkId, kVersion, FakeChunkPart::standard());
  auto block = randomBytes(512, 9);
  struct Case {
    const char* name;
    FakeWriteScript script;
    std::vector<std::uint32_t> ids;  // acknowledged ids in arrival order
    std::uint32_t lastId = 4;        // ids sent
  };
  auto script = [](auto change) {
    FakeWriteScript s;
    change(s);
    return s;
  };
  // With groups of three, ids 1 to 3 come back as 3, 2, 1 and id 4 still arrives. The unknown id
  // is 1000000 more than the real one. After the drop at 2, ids 3 and 4 are never acknowledged.
  std::vector<Case> cases{
      {"plain", script([](auto&) {}), {0, 1, 2, 3, 4}},
      {"reversed", script([](auto& s) { s.reverseAckGroup = 3; }), {0, 3, 2, 1, 4}},
      {"init late", script([](auto& s) { s.initAckAfterDataAcks = 2; }), {1, 2, 0, 3, 4}},
      {"init never", script([](auto& s) { s.neverAckInit = true; }), {1, 2, 3, 4}},
      {"unknown id", script([](auto& s) { s.unknownIdFor = 2; }), {0, 1, 1000002, 3, 4}},
      {"drop", script([](auto& s) { s.dropAtData = 2; }), {0, 1, 2}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    FakeConnectionScript connectionScript;
    connectionScript.write = c.script;
    // As with the reads, the case number is the number of the connection, so each case may open
    // just one.
    server_.setScriptForConnection(static_cast<int>(i), connectionScript);
    RawClient client(server_);
    client.send(writeInit(kChunkId, kVersion, FakeChunkPart::standard(), {}));
    for (std::uint32_t id = 1; id <= c.lastId; ++id)
      client.send(writeData(kChunkId, id, 0, 0, block));
    std::vector<std::uint32_t> ids;
    for (std::size_t n = 0; n < c.ids.size(); ++n)
      ids.push_back(decodeWriteStatus(client.receive()).id);
    EXPECT_EQ(ids, c.ids);
    if (std::string(c.name) == "drop") {
      EXPECT_TRUE(client.closedByServer());
    } else {
      // The expected ids are all in, so anything more would be an acknowledgement too many, such
      // as the one for the init that should never come.
      EXPECT_EQ(client.receive(50).type, 0u);
    }
  }

  // Status, chunk id and length faults of single acknowledgements.
  FakeConnectionScript connectionScript;
  // Each fault is put on an id of its own, so that they don't hide one another on the one
  // connection.
  connectionScript.write.statusForId[1] = 74;  // deliberately beyond the table
  connectionScript.write.wrongChunkIdFor = 2;
  connectionScript.write.longStatusFor = 3;
  // The cases used connections 0 to 5, so this script is for the next one.
  server_.setScriptForConnection(static_cast<int>(cases.size()), connectionScript);
  RawClient client(server_);
  client.send(writeInit(kChunkId, kVersion, FakeChunkPart::standard(), {}));
  for (std::uint32_t id = 1; id <= 3; ++id) client.send(writeData(kChunkId, id, 0, 0, block));
  EXPECT_EQ(decodeWriteStatus(client.receive()).status, wire::status::kOk);
  WriteStatus one = decodeWriteStatus(client.receive());
  EXPECT_EQ(one.status, 74);
  WriteStatus two = decodeWriteStatus(client.receive());
  EXPECT_EQ(two.chunkId, kChunkId + 1);
  WriteStatus three = decodeWriteStatus(client.receive());
  // One byte more than the regular 4 + 13, which id 2 has although its chunk id is wrong.
  EXPECT_EQ(three.payloadSize, 4u + 14u);
  EXPECT_EQ(two.payloadSize, 4u + 13u);
}

TEST_F(FakeChunkserverTest, DelaysAndCrcReportsAndConnectModes) {
  server_.storePart(kChunkId, kVersion, FakeChunkPart::standard(), randomBytes(100, 10));
  FakeConnectionScript slow;
  slow.read.firstByteDelay = std::chrono::milliseconds(150);
  server_.setScript(slow);
  RawClient client(server_);
  client.send(readRequest(kChunkId, kVersion, FakeChunkPart::standard(), 0, 1));
  // Nothing may arrive within 20 ms, well inside the delay of 150 ms. The next receive waits with
  // the usual limit and gets the data.
  EXPECT_EQ(client.receive(20).type, 0u);
  EXPECT_EQ(client.receive().type, wire::cstocl::kReadData);
  EXPECT_EQ(readStatusOf(client.receive()), wire::status::kOk);

  // A report on the same connection as a read: recorded, never answered.
  client.send(FakePacketWriter(wire::cltocs::kCrcMismatch, 0)
                  .u64(kChunkId)
                  .u32(kVersion)
                  .part(FakeChunkPart::parity(3, 0))
                  .finish());
  // No answer will tell that the report arrived, so the server is asked. Looking at crcReports
  // straight away would race with its thread.
  ASSERT_TRUE(server_.waitForReceived(wire::cltocs::kCrcMismatch, 1, std::chrono::seconds(5)));
  auto reports = server_.crcReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].chunkId, kChunkId);
  EXPECT_EQ(reports[0].chunkVersion, kVersion);
  // The part is recorded as reported, although this server stores another part of the chunk.
  EXPECT_EQ(reports[0].part, FakeChunkPart::parity(3, 0));
  EXPECT_EQ(client.receive(20).type, 0u);

  // Tries to connect and says what came of it within 200 ms. The socket doesn't block, as a plain
  // connect would get stuck in the mode that hangs.
  auto connectOutcome = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(server_.ip());
    address.sin_port = htons(server_.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    pollfd entry{fd, POLLOUT, 0};
    std::string outcome = "hangs";
    if (::poll(&entry, 1, 200) == 1) {
      // The socket becomes writable when the connect succeeds and also when it fails, so the
      // pending error has to be read to tell the two apart.
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      outcome = error == 0 ? "connects" : error == ECONNREFUSED ? "refused" : std::strerror(error);
    }
    ::close(fd);
    return outcome;
  };
  server_.setConnectMode(FakeConnectMode::kRefuse);
  EXPECT_EQ(connectOutcome(), "refused");
  server_.setConnectMode(FakeConnectMode::kHang);
  EXPECT_EQ(connectOutcome(), "hangs");
  // Back from both other modes on the same port: new connections must succeed again.
  server_.setConnectMode(FakeConnectMode::kAccept);
  EXPECT_EQ(connectOutcome(), "connects");
  // The first connection is still served.
  client.send(readRequest(kChunkId, kVersion, FakeChunkPart::standard(), 0, 1));
  EXPECT_EQ(client.receive().type, wire::cstocl::kReadData);
}

// Held on the head of a chain, the acknowledgements wait while the data goes
// on down the chain.
TEST_F(FakeChunkserverTest, HeldWriteAcksWaitUntilReleased) {
  for (const bool chained : {false, true}) {
    SCOPED_TRACE(chained ? "head of a chain" : "alone");
    // Made in both rounds, but part of the chain only in the second.
    FakeChunkserver second;
    const std::vector<const FakeChunkserver*> chain =
        chained ? std::vector<const FakeChunkserver*>{&second} : std::vector<const FakeChunkserver*>{};
    // server_ is shared by both rounds, so the chunk is removed first; otherwise the second round
    // could pass on data stored by the first.
    for (FakeChunkserver* s : {&server_, &second}) {
      s->removeChunk(kChunkId);
      s->createPart(kChunkId, kVersion, FakeChunkPart::standard());
    }
    // Set before the session starts, so that the acknowledgement of the init is held as well.
    server_.holdWriteAcks();
    RawClient client(server_);
    const std::vector<std::uint8_t> block = randomBytes(kFakeBlockSize, 11);
    client.send(writeInit(kChunkId, kVersion, FakeChunkPart::standard(), chain));
    client.send(writeData(kChunkId, 1, 0, 0, block));
    // The second block follows once the first went down the chain, which
    // then acknowledges what the head holds.
    EXPECT_TRUE(!chained ||
                second.waitForReceived(wire::cltocs::kWriteData, 1, std::chrono::seconds(5)));
    client.send(writeData(kChunkId, 2, 1, 0, std::span(block).first(512)));
    EXPECT_TRUE(!chained ||
                second.waitForReceived(wire::cltocs::kWriteData, 2, std::chrono::seconds(5)));
    // By now three acknowledgements are due, for the init and two blocks, and none may have
    // reached the client.
    EXPECT_EQ(client.receive(50).type, 0u);
    server_.releaseWriteAcks();
    // Released in the order in which they were held, with none lost or merged.
    for (std::uint32_t id : {0u, 1u, 2u}) {
      const WriteStatus s = decodeWriteStatus(client.receive());
      EXPECT_EQ(s.id, id);
      EXPECT_EQ(s.status, wire::status::kOk);
    }
    // Alone, the second server has just the empty part created above, so there is nothing on it to
    // compare.
    for (FakeChunkserver* s : chained ? std::vector<FakeChunkserver*>{&server_, &second}
                                      : std::vector<FakeChunkserver*>{&server_}) {
      std::vector<std::uint8_t> stored = s->partData(kChunkId, FakeChunkPart::standard());
      // The 512 bytes of the second write make block 1 count as a whole block.
      ASSERT_EQ(stored.size(), 2 * kFakeBlockSize);
      EXPECT_TRUE(std::equal(block.begin(), block.end(), stored.begin()));
      EXPECT_TRUE(std::equal(block.begin(), block.begin() + 512, stored.begin() + kFakeBlockSize));
    }
  }
}

}  // namespace

// The test peers' own view of the wire: big-endian fields, packets, chunk
// parts in both wire forms, CRC-32C and blocking POSIX socket helpers. Written
// apart from the client's codec on purpose, so that a misreading in the client
// cannot hide behind the same misreading in its peer. Plain functions and
// values, safe to use from any thread.

#pragma once

#include <sys/uio.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/wire/packet_types.h"
#include "support/wire/statuses.h"

inline constexpr std::uint32_t kFakeBlockSize = 65536;
inline constexpr std::uint32_t kFakeLoopbackIp = 0x7F000001;

// A chunk part as the peers store it: stripe width k and the part byte (data
// index, or 0x80 | parity index; 1 for the standard copy). A part decoded
// from a one-byte id that names no part has k = 0 and the id as part byte.
struct FakeChunkPart {
  std::uint8_t k = 1;
  std::uint8_t partByte = 1;

  static FakeChunkPart standard() { return {1, 1}; }
  static FakeChunkPart data(std::uint8_t k, std::uint8_t index) { return {k, index}; }
  static FakeChunkPart parity(std::uint8_t k, std::uint8_t index) {
    return {k, static_cast<std::uint8_t>(0x80 | index)};
  }

  bool isStandard() const { return k == 1; }
  bool isParity() const { return k > 1 && (partByte & 0x80) != 0; }
  bool isData() const { return k > 1 && (partByte & 0x80) == 0; }
  unsigned dataIndex() const { return partByte; }
  unsigned parityIndex() const { return partByte & 0x7F; }
  // Standard {1, 1}, or 2 <= k <= 21 with data index < k or parity index < 4.
  bool isValid() const;
  // The part's position among the k + p parts of its stripe: data i is i,
  // parity j is k + j; the standard copy is 0.
  unsigned slot() const { return isParity() ? k + parityIndex() : isData() ? dataIndex() : 0; }
  // "standard", "ec_stripe_<k>_data_<i + 1>" or "ec_stripe_<k>_parity_<j + 1>".
  std::string toString() const;

  friend bool operator==(const FakeChunkPart&, const FakeChunkPart&) = default;
  friend auto operator<=>(const FakeChunkPart&, const FakeChunkPart&) = default;
};

// How a part is written: the shortest form (one byte when the part has a
// one-byte id), or always the two-byte form (k | 0x80, part byte).
enum class FakePartForm { kShortest, kTwoBytes };

// CRC-32C (reflected polynomial 0x82F63B78) of the bytes.
std::uint32_t fakeCrc32c(const void* data, std::size_t length);

// Builds one packet: the 8-byte header (type, length filled in by `finish`),
// the version word when given, then the fields appended in order.
class FakePacketWriter {
 public:
  FakePacketWriter(std::uint32_t type, std::optional<std::uint32_t> version);

  FakePacketWriter& u8(std::uint8_t value);
  FakePacketWriter& u16(std::uint16_t value);
  FakePacketWriter& u32(std::uint32_t value);
  FakePacketWriter& u64(std::uint64_t value);
  FakePacketWriter& bytes(const void* data, std::size_t length);
  // u32 length + 1, the bytes and a NUL.
  FakePacketWriter& string(std::string_view text);
  FakePacketWriter& part(FakeChunkPart part, FakePartForm form = FakePartForm::kShortest);
  // u32 address, u16 port, part.
  FakePacketWriter& location(std::uint32_t ip, std::uint16_t port, FakeChunkPart part);

  // The whole packet, its length field set to the bytes after the header.
  std::vector<std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> bytes_;
};

// A received packet: its type and everything after the header.
struct FakePacket {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> payload;
};

// Reads fields of a payload in order; running short throws
// std::runtime_error, so a peer drops a connection that sent a cut packet.
class FakePacketReader {
 public:
  explicit FakePacketReader(std::span<const std::uint8_t> payload) : rest_(payload) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::span<const std::uint8_t> bytes(std::size_t length);
  std::string string();
  // Either form; a one-byte id that names no part gives k = 0.
  FakeChunkPart part();
  std::size_t left() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> take(std::size_t length);

  std::span<const std::uint8_t> rest_;
};

// Blocking socket helpers on plain POSIX calls. They return false when the
// connection ended or failed; writes never raise SIGPIPE. `flags` go to
// send(2) (MSG_MORE for a header whose payload follows).
bool fakeReadFully(int fd, void* data, std::size_t length);
bool fakeWriteFully(int fd, const void* data, std::size_t length, int flags = 0);
// `head` and then `body` in one call where the socket takes both at once.
bool fakeWriteFully(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
// All of `parts` in order, in one call where the socket takes them at once;
// `parts` is used up.
bool fakeWriteFully(int fd, std::span<iovec> parts);
// One whole packet; false at the end of the stream, on a failure, or when the
// header announces more than `maxLength` bytes.
bool fakeReadPacket(int fd, FakePacket& packet, std::uint32_t maxLength = 1u << 20);
// A connected blocking socket to ip:port (host order), or -1.
int fakeConnect(std::uint32_t ip, std::uint16_t port);

// Reads the packets of one socket through a buffer: one recv brings in the
// bytes wanted and up to a kilobyte of what follows, so that back-to-back
// small packets take one call between them, while a large payload that
// `takeInto` places is read from the socket straight into its place rather
// than through the buffer; the same call may read on into the places of the
// packets that follow it, so that a stream of blocks takes one call for all
// that the socket holds.
class FakePacketStream {
 public:
  explicit FakePacketStream(int fd, std::uint32_t maxLength = 1u << 20);
  ~FakePacketStream();
  FakePacketStream(const FakePacketStream&) = delete;
  FakePacketStream& operator=(const FakePacketStream&) = delete;

  // As fakeReadPacket.
  bool next(FakePacket& packet);
  // The same without copying the payload: `payload` shows it in the stream's
  // own memory until the next call.
  bool next(std::uint32_t& type, std::span<const std::uint8_t>& payload);
  // The next packet's type and payload length, and the first `prefix` bytes
  // of its payload (all of it when shorter) in `head`, without taking the
  // packet; false as `next`.
  bool peek(std::uint32_t& type, std::uint32_t& length, std::span<const std::uint8_t>& head,
            std::size_t prefix);
  // Takes the packet that `peek` showed (with a prefix of at least
  // `headLength`): the payload's first `headLength` bytes stay in the
  // stream's memory (`head`, until the next call) and the rest, exactly
  // `rest.size()` bytes, goes to `rest`, read from the socket into it where
  // not buffered yet. False at the end of the stream or on a failure.
  bool takeInto(std::size_t headLength, std::span<std::uint8_t> rest,
                std::span<const std::uint8_t>& head);
  // The same, and where the call reads from the socket (it does once no
  // bytes read ahead are left), it reads on into `ahead`, in order: for each
  // packet that follows, its first 8 + `headLength` bytes into the buffer
  // and the next `rest.size()` bytes into that span. Should the next packet
  // be one like this, `takeInto` with the span its bytes went to finds them
  // there (`aheadFront` names it); any other call takes the bytes read ahead
  // back into the stream first, so nothing is lost or reordered. The caller
  // keeps the spans' memory until then.
  bool takeInto(std::size_t headLength, std::span<std::uint8_t> rest,
                std::span<const std::uint8_t>& head,
                std::span<const std::span<std::uint8_t>> ahead);
  // The start of the span that holds the bytes read ahead for the next
  // packet, or null.
  const std::uint8_t* aheadFront() const;
  // Buffers what the socket holds now, without waiting; false at the end of
  // the stream or on a failure.
  bool readAvailable();
  // A whole packet is buffered: `next` returns it without waiting.
  bool hasPacket();
  // Bytes are buffered or wait in the socket: the next call may not wait.
  bool hasBytes() const;

 private:
  // Moves the unread bytes to the buffer's start.
  void compact();
  // Takes the bytes read ahead into the buffer, in their order.
  void takeBackAhead();
  // At least `length` unread bytes in the buffer; false at the end of the
  // stream or on a failure.
  bool fill(std::size_t length);
  // The word at `at` of the buffered packet header (0: type, 4: length).
  std::uint32_t headerWord(std::size_t at) const;

  // What a read brings in beyond the bytes asked for.
  static constexpr std::size_t kReadAhead = 1024;

  const int fd_;
  const std::uint32_t maxLength_;
  std::vector<std::uint8_t> buffer_;
  // A payload larger than the buffer, read whole.
  std::vector<std::uint8_t> large_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Bytes read ahead into a caller's span, in stream order: they follow the
  // buffer's bytes before `slotEnd` and come before those after it.
  struct Ahead {
    std::uint8_t* memory = nullptr;
    std::size_t filled = 0;
    std::size_t slotEnd = 0;
  };
  std::vector<Ahead> ahead_;
  // The pieces of one read, kept for the next.
  std::vector<iovec> readParts_;
};

/*
 * Builds, parses and moves the packets of the fake servers and computes CRC-32C checksums. A
 * packet starts with its type and payload length, both big-endian; the writer fills in the length
 * last, and the reader throws when a field runs past the end. The socket functions return false on
 * a closed connection or an error. The packet stream keeps unread bytes between `begin_` and
 * `end_` of one buffer and notes in `ahead_` the bodies already read into callers' memory. Callers
 * `peek` and then `takeInto`, or use `next`; spans into the stream's memory hold only until a
 * later call moves or refills it.
 */
#include "support/fake_chunkserver/fake_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr std::uint8_t kMaxDataParts = 21;
constexpr std::uint8_t kMaxParityParts = 4;

// The register (bit-reflected: bit 31 is x^0) times x, modulo the polynomial.
constexpr std::uint32_t crc32cTimesX(std::uint32_t reg) {
  // Bit 0 is x^31, so shifting it out makes an x^32 that the polynomial replaces. 0 - 1 gives a
  // mask of all ones and 0 - 0 none, which avoids a branch: a register of 1 becomes 0x82F63B78.
  return (reg >> 1) ^ (0x82F63B78u & (0u - (reg & 1)));
}

// Eight tables, so that the loop takes eight bytes a step.
struct Crc32cTables {
  std::array<std::array<std::uint32_t, 256>, 8> table{};
  // table[0][i] is the register after byte i has run through it; table[t][i] is the same followed
  // by t zero bytes. Each further table is one more byte step on the one before, so table[0] must
  // be complete first.
  Crc32cTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t reg = i;
      for (int bit = 0; bit < 8; ++bit) reg = crc32cTimesX(reg);
      table[0][i] = reg;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int t = 1; t < 8; ++t) {
        table[t][i] = (table[t - 1][i] >> 8) ^ table[0][table[t - 1][i] & 0xFF];
      }
    }
  }
};

#if defined(__x86_64__)
// a times b modulo the polynomial, both bit-reflected as the register is.
std::uint32_t crc32cMultiply(std::uint32_t a, std::uint32_t b) {
  // Long multiplication: m walks the coefficients of a from x^0 (the top bit) upwards while b
  // gains a factor x each step. With a = 0x80000000, which is 1, the product is b.
  std::uint32_t product = 0;
  for (std::uint32_t m = 0x80000000u; m != 0; m >>= 1, b = crc32cTimesX(b)) {
    if (a & m) product ^= b;
  }
  return product;
}

// x^(8 * length) modulo the polynomial: what `length` more zero bytes
// multiply the register by.
std::uint32_t crc32cZerosFactor(std::size_t length) {
  // Starts from 1, which is the top bit in this bit order. The cost is eight steps for each byte
  // of `length`, so a caller should keep the result for a length it uses again.
  std::uint32_t power = 0x80000000u;
  for (std::size_t bit = 0; bit < 8 * length; ++bit) power = crc32cTimesX(power);
  return power;
}

// The target attribute lets this one function use SSE4.2 in a build for older CPUs, so it may run
// only after hasCrc32cInstruction() said yes. `p` needs no alignment, as the words are read with
// memcpy.
__attribute__((target("sse4.2"))) std::uint64_t crc32cWords(std::uint64_t reg,
                                                            const std::uint8_t* p,
                                                            std::size_t words) {
  for (; words > 0; p += 8, --words) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    reg = _mm_crc32_u64(reg, word);
  }
  return reg;
}

// A whole block runs as three lanes side by side (the instruction's latency
// is three times its throughput), joined at the end.
constexpr std::size_t kLaneBytes = 65536 / 24 * 8;

__attribute__((target("sse4.2"))) std::uint64_t crc32cBlock(std::uint64_t reg,
                                                            const std::uint8_t* p) {
  // A lane is 65536 / 24 * 8 = 2730 * 8 = 21840 bytes, a whole number of words. The factor takes
  // 174720 steps to compute, hence once for the whole run.
  static const std::uint32_t laneFactor = crc32cZerosFactor(kLaneBytes);
  // Only the first lane carries the incoming register. The others start from 0, because the CRC is
  // linear and their parts can be added by XOR afterwards.
  std::uint64_t a = reg, b = 0, c = 0;
  const std::uint8_t* q = p + kLaneBytes;
  const std::uint8_t* r = p + 2 * kLaneBytes;
  for (std::size_t i = 0; i < kLaneBytes; i += 8) {
    std::uint64_t x, y, z;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    std::memcpy(&z, r + i, 8);
    a = _mm_crc32_u64(a, x);
    b = _mm_crc32_u64(b, y);
    c = _mm_crc32_u64(c, z);
  }
  // The register over lane 1 alone is b: the whole is a shifted past it, and so on.
  a = crc32cMultiply(static_cast<std::uint32_t>(a), laneFactor) ^ b;
  a = crc32cMultiply(static_cast<std::uint32_t>(a), laneFactor) ^ c;
  // Three lanes cover 65520 bytes; the last 16 of the block follow as two plain words.
  return crc32cWords(a, p + 3 * kLaneBytes, (65536 - 3 * kLaneBytes) / 8);
}

// The CPU's own CRC-32C instruction: the mount benchmarks store gigabytes
// through the fake chunkservers, which must not be what they measure.
__attribute__((target("sse4.2"))) std::uint32_t crc32cHardware(const std::uint8_t* p,
                                                               std::size_t length) {
  // CRC-32C starts from all ones and inverts the result. Whole blocks go first, then words, then
  // single bytes: 65557 bytes are one block, two words and five bytes.
  std::uint64_t reg = 0xFFFFFFFF;
  for (; length >= 65536; p += 65536, length -= 65536) reg = crc32cBlock(reg, p);
  reg = crc32cWords(reg, p, length / 8);
  p += length / 8 * 8;
  length %= 8;
  auto narrow = static_cast<std::uint32_t>(reg);
  for (; length > 0; ++p, --length) narrow = _mm_crc32_u8(narrow, *p);
  return ~narrow;
}

bool hasCrc32cInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

// k = 1 is the standard part and allows only part byte 1. Stripes have 2 to 21 data parts and at
// most 4 parity parts, so data index 3 of k = 3 is refused while parity index 3 is accepted.
bool FakeChunkPart::isValid() const {
  if (k == 1) return partByte == 1;
  if (k < 2 || k > kMaxDataParts) return false;
  return isParity() ? parityIndex() < kMaxParityParts : dataIndex() < k;
}

// Indexes count from 0 in the code and from 1 in the text: parity index 2 of k = 3 reads
// "ec_stripe_3_parity_3".
std::string FakeChunkPart::toString() const {
  if (isStandard()) return "standard";
  std::string text = "ec_stripe_" + std::to_string(k);
  if (isParity()) return text + "_parity_" + std::to_string(parityIndex() + 1);
  return text + "_data_" + std::to_string(dataIndex() + 1);
}

std::uint32_t fakeCrc32c(const void* data, std::size_t length) {
#if defined(__x86_64__)
  if (hasCrc32cInstruction()) return crc32cHardware(static_cast<const std::uint8_t*>(data), length);
#endif
  // Built at the first call that gets here; on x86-64 that means a CPU without the instruction.
  // Both ways give the same checksum.
  static const Crc32cTables tables;
  const auto& t = tables.table;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t reg = 0xFFFFFFFF;
  while (length >= 8) {
    // The register is folded into the first four bytes, put together by hand so that host byte
    // order and alignment do not matter. Byte 0 still has seven bytes behind it and so uses t[7];
    // byte 7 has none and uses t[0].
    std::uint32_t low = reg ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                               std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    reg = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
  return ~reg;
}

FakePacketWriter::FakePacketWriter(std::uint32_t type, std::optional<std::uint32_t> version) {
  // Most packets fit: built a byte at a time, they would otherwise grow
  // through six allocations (an acknowledgement per block written).
  bytes_.reserve(64);
  // The 0 holds the place of the length until `finish` knows it. The version, when there is one,
  // already belongs to the payload.
  u32(type).u32(0);
  if (version) u32(*version);
}

FakePacketWriter& FakePacketWriter::u8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

FakePacketWriter& FakePacketWriter::u16(std::uint16_t value) {
  return u8(static_cast<std::uint8_t>(value >> 8)).u8(static_cast<std::uint8_t>(value));
}

// The wider writers are built from the narrower ones, high half first, which makes them big-endian
// on any host: 0x01020304 goes out as 01 02 03 04.
FakePacketWriter& FakePacketWriter::u32(std::uint32_t value) {
  return u16(static_cast<std::uint16_t>(value >> 16)).u16(static_cast<std::uint16_t>(value));
}

FakePacketWriter& FakePacketWriter::u64(std::uint64_t value) {
  return u32(static_cast<std::uint32_t>(value >> 32)).u32(static_cast<std::uint32_t>(value));
}

FakePacketWriter& FakePacketWriter::bytes(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + length);
  return *this;
}

// The length counts the closing NUL: "g1" is written as length 3, the two letters and a zero byte.
// An empty text still has length 1.
FakePacketWriter& FakePacketWriter::string(std::string_view text) {
  u32(static_cast<std::uint32_t>(text.size() + 1));
  bytes(text.data(), text.size());
  return u8(0);
}

FakePacketWriter& FakePacketWriter::part(FakeChunkPart part, FakePartForm form) {
  // The one-byte form is 0 for a standard part, k * 11 for parity 0 and k * 11 + index + 1 for
  // data: data 0 of k = 3 is 34. The largest value, data 9 of k = 10, is 120, so the top bit stays
  // free to mark the two-byte form.
  if (form == FakePartForm::kShortest) {
    if (part.isStandard() && part.partByte == 1) return u8(0);
    if (part.k >= 2 && part.k <= 10) {
      if (part.isData() && part.dataIndex() < part.k) {
        return u8(static_cast<std::uint8_t>(part.k * 11 + part.dataIndex() + 1));
      }
      if (part.isParity() && part.parityIndex() == 0)
        return u8(static_cast<std::uint8_t>(part.k * 11));
    }
  }
  // Parts without a one-byte code end up here too: k above 10, a parity index above 0, or values
  // out of range, which tests may send on purpose.
  return u8(static_cast<std::uint8_t>(part.k | 0x80)).u8(part.partByte);
}

FakePacketWriter& FakePacketWriter::location(std::uint32_t ip, std::uint16_t port,
                                             FakeChunkPart part) {
  u32(ip).u16(port);
  return this->part(part);
}

// Writes the payload length, without the 8 header bytes, big-endian into bytes 4 to 7. The buffer
// is moved out, so this must be the last call on the writer.
std::vector<std::uint8_t> FakePacketWriter::finish() {
  const auto length = static_cast<std::uint32_t>(bytes_.size() - 8);
  for (int i = 0; i < 4; ++i) bytes_[4 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return std::move(bytes_);
}

// The length is checked before anything is taken. The span points into the packet itself, so it is
// good only as long as the packet's bytes are.
std::span<const std::uint8_t> FakePacketReader::take(std::size_t length) {
  if (rest_.size() < length) throw std::runtime_error("fake peer: packet too short");
  auto taken = rest_.first(length);
  rest_ = rest_.subspan(length);
  return taken;
}

std::uint8_t FakePacketReader::u8() { return take(1)[0]; }

std::uint16_t FakePacketReader::u16() {
  auto b = take(2);
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t FakePacketReader::u32() {
  // The high half is read in a statement of its own, because C++ does not fix which operand of `|`
  // is evaluated first and a swap would exchange the halves. u64 does the same.
  std::uint32_t high = u16();
  return high << 16 | u16();
}

std::uint64_t FakePacketReader::u64() {
  std::uint64_t high = u32();
  return high << 32 | u32();
}

std::span<const std::uint8_t> FakePacketReader::bytes(std::size_t length) { return take(length); }

std::string FakePacketReader::string() {
  std::uint32_t length = u32();
  // The count includes the closing byte, which is dropped from the result; with a count of 0 there
  // would be no last byte to drop.
  if (length == 0) throw std::runtime_error("fake peer: string without NUL");
  auto b = take(length);
  return std::string(b.begin(), b.end() - 1);
}

FakeChunkPart FakePacketReader::part() {
  std::uint8_t first = u8();
  if (first & 0x80) return {static_cast<std::uint8_t>(first & 0x7F), u8()};
  if (first == 0) return FakeChunkPart::standard();
  unsigned k = first / 11;
  unsigned rest = first % 11;
  // A one-byte code that fits no part keeps its raw value under k = 0, which isValid refuses. 26,
  // for example, is 2 * 11 + 4, and k = 2 has no fourth data part. 34 gives k = 3 and rest 1,
  // which is data 0.
  if (k < 2 || k > 10 || rest > k) return {0, first};
  if (rest == 0) return FakeChunkPart::parity(static_cast<std::uint8_t>(k), 0);
  return FakeChunkPart::data(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(rest - 1));
}

bool fakeReadFully(int fd, void* data, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    ssize_t got = ::recv(fd, p, length, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream counts as failure like an error does; bytes received before it are already in
    // `data`.
    if (got <= 0) return false;
    p += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool fakeWriteFully(int fd, const void* data, std::size_t length, int flags) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // by default end the whole test process.
    ssize_t sent = ::send(fd, p, length, MSG_NOSIGNAL | flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool fakeWriteFully(int fd, std::span<iovec> parts) {
  while (!parts.empty() && parts.front().iov_len == 0) parts = parts.subspan(1);
  // The caller's iovec entries are used up as the sending proceeds, so they cannot be sent again
  // afterwards. An empty entry is never left in front: a call with nothing to send returns 0,
  // which would be taken for a failure.
  while (!parts.empty()) {
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    auto done = static_cast<std::size_t>(sent);
    // With parts of 8 and 100 bytes and 50 sent, the first part is dropped and 42 remain, so the
    // second is moved on by 42 and 58 are left. `>=` also drops empty entries on the way.
    while (!parts.empty() && done >= parts.front().iov_len) {
      done -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<std::uint8_t*>(parts.front().iov_base) + done;
      parts.front().iov_len -= done;
    }
  }
  return true;
}

bool fakeWriteFully(int fd, std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> body) {
  // One call sends both pieces without copying them together. The casts are needed because iovec
  // has no const form; sendmsg only reads the memory.
  iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  // What the call left out goes the slow way.
  const auto done = static_cast<std::size_t>(sent);
  // When even the head is cut short, its remainder goes with MSG_MORE, so that the kernel may hold
  // it back and join it with the body.
  if (done < head.size()) {
    return fakeWriteFully(fd, head.data() + done, head.size() - done, MSG_MORE) &&
           fakeWriteFully(fd, body.data(), body.size());
  }
  return fakeWriteFully(fd, body.data() + (done - head.size()), body.size() - (done - head.size()));
}

namespace {

// The buffers of streams that ended, for the next streams: a peer that opens
// a connection for every write session does not fault a fresh megabyte in
// for each. Safe from any thread; never destroyed, so that a stream that
// ends after the program's static objects still finds it.
class StreamBuffers {
 public:
  // At most 64 idle buffers of 1 MiB each are kept, 64 MiB in all.
  static constexpr std::size_t kSize = 1 << 20;
  static constexpr std::size_t kKept = 64;

  static StreamBuffers& instance() {
    static auto* buffers = new StreamBuffers;
    return *buffers;
  }

  std::vector<std::uint8_t> take() {
    {
      // The lock covers only the free list; a new buffer is allocated and zeroed after it is
      // released, so other streams do not wait for that. A reused buffer still holds old bytes.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::vector<std::uint8_t> buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    return std::vector<std::uint8_t>(kSize);
  }

  void give(std::vector<std::uint8_t> buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `take` promises kSize bytes, so a buffer of another size is let go, as is one more than
    // kKept.
    if (buffer.size() == kSize && free_.size() < kKept) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace

FakePacketStream::FakePacketStream(int fd, std::uint32_t maxLength)
    : fd_(fd), maxLength_(maxLength), buffer_(StreamBuffers::instance().take()) {}

// Only the buffer goes back; the descriptor is not closed here.
FakePacketStream::~FakePacketStream() { StreamBuffers::instance().give(std::move(buffer_)); }

// Moves the unread bytes to the front of the buffer. The slot ends are offsets into the same
// buffer and move along; spans handed out earlier no longer show their bytes.
void FakePacketStream::compact() {
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  for (Ahead& ahead : ahead_) ahead.slotEnd -= begin_;
  end_ -= begin_;
  begin_ = 0;
}

void FakePacketStream::takeBackAhead() {
  if (ahead_.empty()) return;
  // In stream order after the first span's slot: that span's bytes, the
  // buffer's up to the next slot's end, the next span's, and so on.
  std::vector<std::uint8_t> after;
  // With slot ends 20 and 40 and `end_` at 45, `after` gets the first span's bytes, buffer 20 to
  // 40, the second span's bytes and buffer 40 to 45. It is gathered apart because writing in place
  // would overwrite buffered bytes not yet moved.
  for (std::size_t i = 0; i < ahead_.size(); ++i) {
    after.insert(after.end(), ahead_[i].memory, ahead_[i].memory + ahead_[i].filled);
    const std::size_t until = i + 1 < ahead_.size() ? ahead_[i + 1].slotEnd : end_;
    after.insert(after.end(), buffer_.data() + ahead_[i].slotEnd, buffer_.data() + until);
  }
  end_ = ahead_.front().slotEnd;
  ahead_.clear();
  if (buffer_.size() - end_ < after.size()) compact();
  if (buffer_.size() - end_ < after.size()) {
    throw std::runtime_error("fake peer: bytes read ahead do not fit the stream's buffer");
  }
  std::copy(after.begin(), after.end(), buffer_.data() + end_);
  end_ += after.size();
}

bool FakePacketStream::fill(std::size_t length) {
  // Past the first slot the stream goes on in a caller's memory, so those bytes must come back
  // before they can be counted as buffered. Up to the slot's end nothing is missing, so the recv
  // below runs only while `ahead_` is empty.
  if (!ahead_.empty() && begin_ + length > ahead_.front().slotEnd) takeBackAhead();
  if (end_ - begin_ >= length) return true;
  if (length > buffer_.size() - begin_) compact();
  while (end_ - begin_ < length) {
    // Asks for more than is needed, so that small packets which follow may come with the same
    // call. The loop still ends as soon as `length` bytes are there.
    const std::size_t wanted = length - (end_ - begin_) + kReadAhead;
    ssize_t got =
        ::recv(fd_, buffer_.data() + end_, std::min(wanted, buffer_.size() - end_), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t FakePacketStream::headerWord(std::size_t at) const {
  return FakePacketReader(std::span<const std::uint8_t>(buffer_.data() + begin_ + at, 4)).u32();
}

// Reads once without waiting. Having nothing to read yet is still true; false means that the
// connection ended or failed.
bool FakePacketStream::readAvailable() {
  takeBackAhead();
  if (end_ == buffer_.size() || begin_ == end_) compact();
  ssize_t got;
  do {
    got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  end_ += static_cast<std::size_t>(got);
  return got > 0;
}

bool FakePacketStream::hasPacket() {
  takeBackAhead();
  // The size test comes first, since headerWord needs the header in the buffer. The 8 is
  // subtracted on the left because added to a 32-bit length near its maximum it would wrap around.
  return end_ - begin_ >= 8 && end_ - begin_ - 8 >= headerWord(4);
}

bool FakePacketStream::hasBytes() const {
  int waiting = 0;
  // Counts buffered bytes, bodies read ahead and what waits in the socket, without reading
  // anything.
  return end_ > begin_ || !ahead_.empty() || (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0);
}

// Tells the caller which of its places already holds the start of the next body; passing that
// place as `rest` to takeInto saves the copy back.
const std::uint8_t* FakePacketStream::aheadFront() const {
  return ahead_.empty() ? nullptr : ahead_.front().memory;
}

bool FakePacketStream::peek(std::uint32_t& type, std::uint32_t& length,
                            std::span<const std::uint8_t>& head, std::size_t prefix) {
  if (!fill(8)) return false;
  type = headerWord(0);
  length = headerWord(4);
  if (length > maxLength_) return false;
  // Nothing is consumed: `begin_` stays at the header. The prefix is cut to the payload, so a
  // short packet does not make the call wait for bytes of the next one.
  prefix = std::min<std::size_t>(prefix, length);
  if (!fill(8 + prefix)) return false;
  head = std::span<const std::uint8_t>(buffer_.data() + begin_ + 8, prefix);
  return true;
}

bool FakePacketStream::takeInto(std::size_t headLength, std::span<std::uint8_t> rest,
                                std::span<const std::uint8_t>& head) {
  return takeInto(headLength, rest, head, {});
}

bool FakePacketStream::takeInto(std::size_t headLength, std::span<std::uint8_t> rest,
                                std::span<const std::uint8_t>& head,
                                std::span<const std::span<std::uint8_t>> ahead) {
  // Where the body begins in the buffer. The packet must have been peeked at with `headLength`
  // bytes of payload buffered, and `rest` must be exactly as long as the remaining payload.
  std::size_t at = begin_ + 8 + headLength;
  std::size_t filled = 0;
  bool readAhead = false;
  if (!ahead_.empty()) {
    if (ahead_.front().slotEnd == at && ahead_.front().memory == rest.data()) {
      // Read ahead into `rest` already: all of it, or up to where that read
      // stopped, with nothing after it.
      filled = ahead_.front().filled;
      // `at` stays at the slot's end: this body never lay in the buffer, so whatever follows it
      // there starts right after the head.
      ahead_.erase(ahead_.begin());
      readAhead = true;
    } else {
      takeBackAhead();
    }
  }
  if (!readAhead) {
    // What is buffered of the rest is copied; unless that is all of it, the
    // buffer then holds nothing beyond the head.
    filled = std::min(end_ - at, rest.size());
    std::copy_n(buffer_.data() + at, filled, rest.data());
    if (filled == rest.size()) at += filled;
  }
  if (filled == rest.size()) {
    // The buffer goes on with the packets after this one.
    head = std::span<const std::uint8_t>(buffer_.data() + begin_ + 8, headLength);
    begin_ = at;
    return true;
  }
  // The remaining bytes come straight into `rest`, then, as far as the
  // socket holds them, the packets after it into the buffer and `ahead`,
  // and up to kReadAhead bytes of what follows into the buffer.
  end_ = at;
  const std::size_t slot = 8 + headLength;
  if (buffer_.size() - end_ < ahead.size() * slot + kReadAhead) {
    // Must come before compact, which moves all offsets down by `begin_` and then sets it to 0.
    at -= begin_;
    compact();
  }
  std::vector<iovec>& parts = readParts_;
  while (filled < rest.size()) {
    parts.clear();
    parts.push_back({rest.data() + filled, rest.size() - filled});
    std::uint8_t* slotAt = buffer_.data() + end_;
    for (const std::span<std::uint8_t>& place : ahead) {
      parts.push_back({slotAt, slot});
      parts.push_back({place.data(), place.size()});
      slotAt += slot;
    }
    parts.push_back({slotAt, kReadAhead});
    ssize_t got = ::readv(fd_, parts.data(), static_cast<int>(parts.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // With 100 bytes missing, a slot of 28, one place of 500 and 400 bytes read, `rest` gets 100,
    // the slot 28 and the place 272. The span is then noted in `ahead_` as filled to 272.
    const auto taken = std::min(static_cast<std::size_t>(got), rest.size() - filled);
    filled += taken;
    std::size_t extra = static_cast<std::size_t>(got) - taken;
    // The call filled the places in order: it went on past `rest` only once
    // `rest` was full, and stopped at the first place it did not fill.
    bool whole = true;
    for (const std::span<std::uint8_t>& place : ahead) {
      const std::size_t slotBytes = std::min(extra, slot);
      end_ += slotBytes;
      extra -= slotBytes;
      const std::size_t body = std::min(extra, place.size());
      extra -= body;
      // A header without any of its body needs no entry: its bytes are already counted into `end_`
      // and are ordinary unread bytes.
      if (slotBytes < slot || body == 0) {
        whole = false;
        break;
      }
      ahead_.push_back({place.data(), body, end_});
      if (body < place.size()) {
        whole = false;
        break;
      }
    }
    // The spare room behind the last slot holds data only if each place before it was filled, and
    // only then does it continue the buffer without a gap.
    if (whole) end_ += extra;
  }
  head = std::span<const std::uint8_t>(buffer_.data() + begin_ + 8, headLength);
  begin_ = at;
  return true;
}

bool FakePacketStream::next(FakePacket& packet) {
  std::span<const std::uint8_t> payload;
  if (!next(packet.type, payload)) return false;
  // Copies the payload, so unlike the span form the packet stays valid through later calls.
  packet.payload.assign(payload.begin(), payload.end());
  return true;
}

bool FakePacketStream::next(std::uint32_t& type, std::span<const std::uint8_t>& payload) {
  if (!fill(8)) return false;
  type = headerWord(0);
  const std::uint32_t length = headerWord(4);
  if (length > maxLength_) return false;
  // The header is passed over first, so that a payload as large as the whole buffer still fits.
  begin_ += 8;
  if (length <= buffer_.size()) {
    if (!fill(length)) return false;
    payload = std::span<const std::uint8_t>(buffer_.data() + begin_, length);
    begin_ += length;
    return true;
  }
  // Larger than the buffer: what is buffered, then the rest directly.
  takeBackAhead();
  // The payload is longer than the buffer, so everything buffered belongs to it and the buffer can
  // be emptied below.
  const std::size_t have = end_ - begin_;
  large_.resize(length);
  std::copy_n(buffer_.data() + begin_, have, large_.data());
  begin_ = end_ = 0;
  if (!fakeReadFully(fd_, large_.data() + have, length - have)) return false;
  payload = large_;
  return true;
}

// Reads exactly one packet and leaves what follows in the socket, so it needs no state between
// calls. The length is checked before the payload is allocated.
bool fakeReadPacket(int fd, FakePacket& packet, std::uint32_t maxLength) {
  std::uint8_t header[8];
  if (!fakeReadFully(fd, header, sizeof(header))) return false;
  FakePacketReader reader(header);
  packet.type = reader.u32();
  std::uint32_t length = reader.u32();
  if (length > maxLength) return false;
  packet.payload.resize(length);
  return fakeReadFully(fd, packet.payload.data(), length);
}

int fakeConnect(std::uint32_t ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // TCP_NODELAY sends small packets at once, without waiting for earlier ones to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  // Address and port come in host byte order. The caller owns the returned descriptor; on failure
  // it is closed here and -1 is returned.
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

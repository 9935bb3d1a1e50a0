/*
 * Builds tool-protocol packets byte by byte, carries them over a blocking loopback TCP socket and
 * splits replies into header, version, status, texts and remaining fields. The static builders
 * need no connection: each collects its fields in a Writer and wraps them as one whole packet,
 * which the malformed-packet helpers can then copy and spoil. A request goes through send and then
 * receive, which reads the 8-byte header first, takes the payload length from it and hands the
 * complete packet to decodeToolReply. The socket descriptor is the only state a client keeps, and
 * -1 marks it as closed.
 */
#include "support/fake_tool/fake_tool_client.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace fake_tool {

namespace {

using fake_master::makeVersioned;
using fake_master::Reader;
using fake_master::Writer;

// Inclusive upper end of the types that carry a version word after the header; the lower end is
// kLastUnversionedType.
constexpr std::uint32_t kLastVersionedType = 20000;

// Appends the 12 identity bytes and returns the same writer, so a builder can go on chaining
// fields behind them.
Writer& credentials(Writer& w, const ToolCredentials& c) {
  return w.u32(c.uid).u32(c.gid).u32(c.pid);
}

Bytes toolRequest(std::uint32_t type, const Writer& fields) {
  return makeVersioned(type, 0, fields.bytes());
}

// Writes a big-endian word over four existing bytes: 0x01020304 is stored as 01 02 03 04. The
// bounds-checked access throws std::out_of_range when the packet is too short to hold the word.
void setU32(Bytes& packet, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    packet.at(offset + i) = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

// decodeToolReply relies on this list to tell a status reply from ordinary fields. A reply type
// left out of it would have its version-0 status and texts delivered undecoded in the fields.
bool isToolReplyType(std::uint32_t type) {
  switch (type) {
    case wire::cltotl::kSnapshot:
    case wire::cltotl::kExchangeData:
    case wire::cltotl::kListLocks:
    case wire::cltotl::kListOpenFiles:
    case wire::cltotl::kOpenFile:
    case wire::cltotl::kSubtreeSetSpecialIds:
    case wire::cltotl::kSubtreeGetSpecialIds:
    case wire::cltotl::kSetPermissions:
    case wire::cltotl::kCreateObjectStorageLink:
    case wire::cltotl::kGetObjectStorageLink:
    case wire::cltotl::kDeleteObjectStorageLink:
    case wire::cltotl::kFindObjectStorageLinks:
    case wire::cltotl::kSubtreeSetFlags:
    case wire::cltotl::kSubtreeGetFlags:
      return true;
    default:
      return false;
  }
}

// Reads the packet front to back, so whatever an earlier step consumes is missing from the fields
// at the end. The length is copied from the header and is not compared with the bytes actually
// present.
FakeToolReply decodeToolReply(const Bytes& packet) {
  FakeToolReply reply;
  reply.bytes = packet;
  Reader r(packet);
  reply.type = r.u32();
  reply.length = r.u32();
  if (reply.type > fake_master::kLastUnversionedType && reply.type <= kLastVersionedType) {
    reply.version = r.u32();
    // Version 0 means a status only for the tool's own replies. Other types, such as a master
    // reply passed through, also use version 0 for plain data and must keep their fields whole.
    if (*reply.version == 0 && isToolReplyType(reply.type)) {
      // One status byte, then strings until the packet ends; there is no count in front of them. A
      // bare status therefore leaves the texts empty.
      reply.status = r.u8();
      while (r.remaining() > 0) reply.texts.push_back(r.string());
    }
  }
  reply.fields = r.raw(r.remaining());
  return reply;
}

// Connects at once, so a constructed client is ready to send. A constructor that throws never gets
// its destructor run, which is why the failed connect closes the descriptor itself.
FakeToolClient::FakeToolClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("fake tool: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("fake tool: cannot connect to port " + std::to_string(port));
  }
}

FakeToolClient::~FakeToolClient() { close(); }

// May be called repeatedly, and the destructor calls it again: resetting the descriptor to -1
// prevents a second close from hitting a number that the process has since reused.
void FakeToolClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because a stream socket may accept only part of the bytes. An empty buffer succeeds as
// long as the client is open.
bool FakeToolClient::send(const Bytes& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// Collects exactly count bytes, however the stream splits them. The deadline is a fixed point in
// time, so a peer that trickles bytes cannot extend the wait. A count of 0 succeeds without
// touching the socket, which a reply with a bare header needs.
bool FakeToolClient::readExact(std::uint8_t* buffer, std::size_t count,
                               std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The remaining time is tested before the poll because a negative timeout would make it wait
    // without end. Less than one millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd_, buffer + done, count - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Header and payload share one deadline. After a timeout in the middle of a packet the bytes
// already read are gone, so the stream no longer starts at a packet boundary for the next call.
std::optional<FakeToolReply> FakeToolClient::receive(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Bytes packet(8);
  if (!readExact(packet.data(), 8, deadline)) return std::nullopt;
  const std::uint32_t length = fake_master::packetLength(packet);
  // Checked before the resize, so a corrupt length cannot cause a huge allocation. The limit is
  // 512 MiB, and a length of exactly that still passes.
  if (length > 0x20000000) throw std::runtime_error("fake tool: reply announces too much data");
  packet.resize(8 + std::size_t{length});
  if (!readExact(packet.data() + 8, length, deadline)) return std::nullopt;
  return decodeToolReply(packet);
}

// Returns the next packet that arrives, whatever its type; matching it to the request is left to
// the caller.
FakeToolReply FakeToolClient::request(const Bytes& packet, std::chrono::milliseconds limit) {
  if (!send(packet)) throw std::runtime_error("fake tool: send failed");
  auto reply = receive(limit);
  if (!reply) {
    throw std::runtime_error("fake tool: no reply to type " +
                             std::to_string(fake_master::packetType(packet)));
  }
  return *reply;
}

// Reads and discards until the stream ends, because data still queued in front of the close would
// otherwise hide it. A timeout gives false; a client that is already closed on this side gives
// true.
bool FakeToolClient::closedByPeer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint8_t buffer[256];
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Zero is an orderly end of the stream and a negative result is an error such as a reset; both
    // count as closed.
    if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return true;
}

// ---------------------------------------------------------------- requests

Bytes FakeToolClient::nop() { return fake_master::makePacket(0, {}); }

// Here, as in exchangeData and setPermissions, the paths come before the credentials; the other
// requests start with the credentials.
Bytes FakeToolClient::snapshot(const std::string& source, const std::string& destination,
                               const ToolCredentials& c, bool flag) {
  Writer w;
  w.string(source).string(destination);
  credentials(w, c).u8(flag ? 1 : 0);
  return toolRequest(wire::tltocl::kSnapshot, w);
}

Bytes FakeToolClient::exchangeData(const std::string& lhsPath, const std::string& rhsPath,
                                   const ToolCredentials& c) {
  Writer w;
  w.string(lhsPath).string(rhsPath);
  credentials(w, c);
  return toolRequest(wire::tltocl::kExchangeData, w);
}

Bytes FakeToolClient::listLocks(const ToolCredentials& c, const std::string& path) {
  Writer w;
  credentials(w, c).string(path);
  return toolRequest(wire::tltocl::kListLocks, w);
}

Bytes FakeToolClient::listOpenFiles(const ToolCredentials& c, const std::string& path) {
  Writer w;
  credentials(w, c).string(path);
  return toolRequest(wire::tltocl::kListOpenFiles, w);
}

Bytes FakeToolClient::openFile(const ToolCredentials& c, const std::string& path, std::uint8_t mode,
                               std::uint32_t accessMask, std::uint32_t shareMode) {
  Writer w;
  credentials(w, c).string(path).u8(mode).u32(accessMask).u32(shareMode);
  return toolRequest(wire::tltocl::kOpenFile, w);
}

// The ids follow their own count, 4 bytes each, so two ids add 12 bytes to the packet.
Bytes FakeToolClient::subtreeSetSpecialIds(const ToolCredentials& c, const std::string& path,
                                           std::uint32_t value, std::uint8_t role,
                                           const std::vector<std::uint32_t>& ids) {
  Writer w;
  credentials(w, c).string(path).u32(value).u8(role).u32(static_cast<std::uint32_t>(ids.size()));
  for (std::uint32_t id : ids) w.u32(id);
  return toolRequest(wire::tltocl::kSubtreeSetSpecialIds, w);
}

Bytes FakeToolClient::subtreeGetSpecialIds(const ToolCredentials& c, const std::string& path,
                                           std::uint32_t value, std::uint8_t role) {
  Writer w;
  credentials(w, c).string(path).u32(value).u8(role);
  return toolRequest(wire::tltocl::kSubtreeGetSpecialIds, w);
}

// Three lists of variable length, each behind its own u32 count. The three values between the
// flags and the entries have no count, since their number is fixed.
Bytes FakeToolClient::setPermissions(const std::string& path, const ToolCredentials& c,
                                     const PermissionChange& change) {
  Writer w;
  w.string(path);
  credentials(w, c).u32(static_cast<std::uint32_t>(change.groups.size()));
  for (std::uint32_t group : change.groups) w.u32(group);
  w.u64(change.flags).u8(change.sugidClearMode);
  for (std::uint32_t value : change.values) w.u32(value);
  w.u32(static_cast<std::uint32_t>(change.entries.size()));
  for (const PermissionEntry& e : change.entries) w.u64(e.id).u8(e.type).u32(e.first).u32(e.second);
  w.u32(static_cast<std::uint32_t>(change.shortEntries.size()));
  for (const ShortPermissionEntry& e : change.shortEntries) w.u64(e.id).u8(e.type).u32(e.value);
  return toolRequest(wire::tltocl::kSetPermissions, w);
}

// The five texts are written without a count; the array type guarantees their number.
Bytes FakeToolClient::createObjectStorageLink(const ToolCredentials& c, const std::string& path,
                                              std::uint64_t value,
                                              const std::array<std::string, 5>& s3Metadata) {
  Writer w;
  credentials(w, c).string(path).u64(value);
  for (const std::string& text : s3Metadata) w.string(text);
  return toolRequest(wire::tltocl::kCreateObjectStorageLink, w);
}

Bytes FakeToolClient::getObjectStorageLink(const ToolCredentials& c, const std::string& path) {
  Writer w;
  credentials(w, c).string(path);
  return toolRequest(wire::tltocl::kGetObjectStorageLink, w);
}

Bytes FakeToolClient::deleteObjectStorageLink(const ToolCredentials& c, const std::string& path,
                                              std::uint64_t value) {
  Writer w;
  credentials(w, c).string(path).u64(value);
  return toolRequest(wire::tltocl::kDeleteObjectStorageLink, w);
}

// The map iterates in key order, so the pairs go out sorted by key and not in the order in which
// the caller listed them.
Bytes FakeToolClient::findObjectStorageLinks(const ToolCredentials& c, const std::string& path,
                                             std::uint64_t value,
                                             const std::map<std::string, std::string>& filter) {
  Writer w;
  credentials(w, c).string(path).u64(value).u32(static_cast<std::uint32_t>(filter.size()));
  for (const auto& [key, text] : filter) w.string(key).string(text);
  return toolRequest(wire::tltocl::kFindObjectStorageLinks, w);
}

Bytes FakeToolClient::subtreeSetFlags(const ToolCredentials& c, const std::string& path,
                                      std::uint64_t first, std::uint64_t second) {
  Writer w;
  credentials(w, c).string(path).u64(first).u64(second);
  return toolRequest(wire::tltocl::kSubtreeSetFlags, w);
}

Bytes FakeToolClient::subtreeGetFlags(const ToolCredentials& c, const std::string& path) {
  Writer w;
  credentials(w, c).string(path);
  return toolRequest(wire::tltocl::kSubtreeGetFlags, w);
}

// ---------------------------------------------------------------- malformed packets

Bytes FakeToolClient::withVersion(Bytes packet, std::uint32_t version) {
  setU32(packet, 8, version);
  return packet;
}

// The length word counts everything behind the 8-byte header, the version included, hence the size
// less 8.
Bytes FakeToolClient::withTrailingByte(Bytes packet) {
  packet.push_back(0);
  setU32(packet, 4, static_cast<std::uint32_t>(packet.size() - 8));
  return packet;
}

// The cut may reach back through the version word but never into the header: removing the whole
// payload leaves 8 bytes with length 0. Expects a packet with a complete header, as the
// subtraction is unsigned.
Bytes FakeToolClient::truncated(Bytes packet, std::size_t count) {
  if (count > packet.size() - 8) throw std::invalid_argument("fake tool: nothing left to cut");
  packet.resize(packet.size() - count);
  setU32(packet, 4, static_cast<std::uint32_t>(packet.size() - 8));
  return packet;
}

Bytes FakeToolClient::withHeaderLength(Bytes packet, std::uint32_t length) {
  setU32(packet, 4, length);
  return packet;
}

// The value and role are zero, and the packet ends right after the count, so its header length is
// still true to its size.
Bytes FakeToolClient::subtreeSetSpecialIdsClaiming(const ToolCredentials& c,
                                                   const std::string& path, std::uint32_t count) {
  Writer w;
  credentials(w, c).string(path).u32(0).u8(0).u32(count);
  return toolRequest(wire::tltocl::kSubtreeSetSpecialIds, w);
}

// The message ID is the first payload field of either packet form. For an unversioned type the
// version argument is ignored.
Bytes FakeToolClient::forwarded(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                                const Bytes& fields) {
  Writer w;
  w.u32(messageId).raw(fields);
  return type > fake_master::kLastUnversionedType ? makeVersioned(type, version, w.bytes())
                                                  : fake_master::makePacket(type, w.bytes());
}

// With the default of 2 the packet has 8 + 4 + 2 = 14 bytes. Four extra bytes would already read
// as an ID, so they are rejected.
Bytes FakeToolClient::forwardedWithoutMessageId(std::uint32_t type, std::uint32_t version,
                                                std::size_t extra) {
  if (extra >= 4) throw std::invalid_argument("fake tool: that would hold a message ID");
  return makeVersioned(type, version, Bytes(extra, 0));
}

// ---------------------------------------------------------------- identity

int FakeToolClient::runAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  // A thread of its own takes the identity with the raw system calls, which
  // change the calling thread's credentials alone (the C library's wrappers
  // change every thread's). Sockets that it makes belong to that user. A
  // forked child of this many-threaded process could not be trusted to
  // allocate: a lock of the allocator that another thread held at the fork
  // stays taken in the child for good.
  int code = 1;
  // The order matters: groups and gid can be changed only while the thread is still root, so the
  // uid goes last. Setting real, effective and saved IDs together leaves no way back, which is
  // harmless because the thread ends with the body.
  std::thread runner([&] {
    const gid_t groups[] = {gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0 ||
        ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      code = 126;
      return;
    }
    // An exception that left the thread function would terminate the whole process, so it is
    // turned into a return code.
    try {
      code = body();
    } catch (...) {
      code = 1;
    }
  });
  // The join also makes the runner's write to the code visible here, and keeps the captured
  // references alive for as long as the thread uses them.
  runner.join();
  return code;
}

}  // namespace fake_tool

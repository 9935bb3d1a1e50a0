// A command-line tool as the master proxy sees it, for the proxy's tests: it
// connects to the proxy's loopback port, sends the locally served tool
// requests built from given fields, reads replies, and sends the malformed
// packets that the proxy must refuse. The bytes come from the test peers'
// own encoder (support/fake_master/wire.h), never from the client's codecs,
// so that a misreading there cannot hide behind the same misreading here.
//
// Every request is version 0 (the only version the proxy serves); every
// field is passed as given, out-of-range enumeration values included, so the
// negative cases need no encoder of their own:
//   auto packet = FakeToolClient::setPermissions("/d", {1000, 100, 7}, change);
//   FakeToolClient tool(port);
//   FakeToolReply reply = tool.request(packet);        // throws when none came
//   tool.send(FakeToolClient::withVersion(packet, 1));  // then
//   EXPECT_TRUE(tool.closedByPeer());
//
// `FakeToolClient::runAs` runs a test body on a thread of its own that drops
// to another uid and gid first (root only), for the proxy's identity check.
//
// Threads: one client belongs to one thread; the builders are plain functions.

#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_master/wire.h"

namespace fake_tool {

using fake_master::Bytes;

// Whether `type` is a reply to one of the requests that the proxy serves
// itself (wire::tltocl).
bool isToolReplyType(std::uint32_t type);

// The identity every locally served request carries.
struct ToolCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t pid = 0;
};

// One entry of the first permission list (17 bytes) and of the second (13).
struct PermissionEntry {
  std::uint64_t id = 0;
  std::uint8_t type = 0;  // PermissionType: 0 to 8 are valid
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};
struct ShortPermissionEntry {
  std::uint64_t id = 0;
  std::uint8_t type = 0;
  std::uint32_t value = 0;
};

struct PermissionChange {
  std::vector<std::uint32_t> groups;
  std::uint64_t flags = 0;          // bit 0: the whole subtree
  std::uint8_t sugidClearMode = 0;  // 0 to 6 are valid
  std::array<std::uint32_t, 3> values{};
  std::vector<PermissionEntry> entries;
  std::vector<ShortPermissionEntry> shortEntries;
};

// A reply as read off the socket.
struct FakeToolReply {
  std::uint32_t type = 0;
  std::uint32_t length = 0;              // from the header
  std::optional<std::uint32_t> version;  // versioned types (1001 to 20000)
  // Version-0 replies of the tool types: the status and, when bytes follow,
  // the texts (the object-storage-link requests' two strings).
  std::optional<std::uint8_t> status;
  std::vector<std::string> texts;
  // Everything after the version (after the status and texts for a status
  // reply); for an unversioned type everything after the header.
  Bytes fields;
  Bytes bytes;  // the whole packet

  // A reader over `fields`.
  fake_master::Reader reader() const { return fake_master::Reader(fields); }
};

// Decodes a whole packet; throws std::runtime_error when it is cut short.
FakeToolReply decodeToolReply(const Bytes& packet);

class FakeToolClient {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  explicit FakeToolClient(std::uint16_t port);
  ~FakeToolClient();
  FakeToolClient(const FakeToolClient&) = delete;
  FakeToolClient& operator=(const FakeToolClient&) = delete;

  // Sends bytes as they are; false when the connection is gone.
  bool send(const Bytes& bytes);
  // The next packet, or nothing when the connection closed or nothing whole
  // came within `limit`.
  std::optional<FakeToolReply> receive(
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // send, then receive; throws std::runtime_error when no reply came.
  FakeToolReply request(const Bytes& packet,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Whether the other side closed the connection within `limit` (anything
  // that arrives before the end is skipped).
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Closes this side now.
  void close();

  // ---- the locally served requests (whole packets, version 0)
  static Bytes nop();  // type 0, length 0
  static Bytes snapshot(const std::string& source, const std::string& destination,
                        const ToolCredentials& credentials, bool flag);
  static Bytes exchangeData(const std::string& lhsPath, const std::string& rhsPath,
                            const ToolCredentials& credentials);
  static Bytes listLocks(const ToolCredentials& credentials, const std::string& path);
  static Bytes listOpenFiles(const ToolCredentials& credentials, const std::string& path);
  static Bytes openFile(const ToolCredentials& credentials, const std::string& path,
                        std::uint8_t mode, std::uint32_t accessMask, std::uint32_t shareMode);
  static Bytes subtreeSetSpecialIds(const ToolCredentials& credentials, const std::string& path,
                                    std::uint32_t value, std::uint8_t role,
                                    const std::vector<std::uint32_t>& ids);
  static Bytes subtreeGetSpecialIds(const ToolCredentials& credentials, const std::string& path,
                                    std::uint32_t value, std::uint8_t role);
  static Bytes setPermissions(const std::string& path, const ToolCredentials& credentials,
                              const PermissionChange& change);
  static Bytes createObjectStorageLink(const ToolCredentials& credentials, const std::string& path,
                                       std::uint64_t value,
                                       const std::array<std::string, 5>& s3Metadata);
  static Bytes getObjectStorageLink(const ToolCredentials& credentials, const std::string& path);
  static Bytes deleteObjectStorageLink(const ToolCredentials& credentials, const std::string& path,
                                       std::uint64_t value);
  static Bytes findObjectStorageLinks(const ToolCredentials& credentials, const std::string& path,
                                      std::uint64_t value,
                                      const std::map<std::string, std::string>& filter);
  static Bytes subtreeSetFlags(const ToolCredentials& credentials, const std::string& path,
                               std::uint64_t first, std::uint64_t second);
  static Bytes subtreeGetFlags(const ToolCredentials& credentials, const std::string& path);

  // ---- packets the proxy must refuse (each returns a changed copy)
  // The version word replaced.
  static Bytes withVersion(Bytes packet, std::uint32_t version);
  // One more byte (0) after the fields, the header's length to match.
  static Bytes withTrailingByte(Bytes packet);
  // The last `count` bytes of the payload dropped, the header's length to match.
  static Bytes truncated(Bytes packet, std::size_t count);
  // The header's length word replaced (the payload stays as it is).
  static Bytes withHeaderLength(Bytes packet, std::uint32_t length);
  // subtreeSetSpecialIds whose id vector announces `count` ids and holds none.
  static Bytes subtreeSetSpecialIdsClaiming(const ToolCredentials& credentials,
                                            const std::string& path, std::uint32_t count);
  // A packet for the master, as a tool forwards it: type, version, message
  // ID, then `fields`.
  static Bytes forwarded(std::uint32_t type, std::uint32_t version, std::uint32_t messageId,
                         const Bytes& fields);
  // A versioned packet too short to hold a message ID (`extra` < 4 bytes
  // after the version).
  static Bytes forwardedWithoutMessageId(std::uint32_t type, std::uint32_t version,
                                         std::size_t extra = 2);

  // Runs `body` on a thread of its own whose groups, gid and uid are set to
  // `gid` and `uid` (needs root; the process's other threads keep theirs);
  // returns the body's return value, 1 when it threw, or 126 when the
  // identity could not be taken.
  static int runAs(uid_t uid, gid_t gid, const std::function<int()>& body);

 private:
  bool readExact(std::uint8_t* buffer, std::size_t count,
                 std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
};

}  // namespace fake_tool

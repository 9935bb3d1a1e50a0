// Self-tests of the fake tool client: its request bytes against bytes written
// by hand from the tool protocol's field table, its reply decoding, and its
// socket and identity handling on loopback.

#include "support/fake_tool/fake_tool_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace fake_tool {
namespace {

// Three different values, so that swapped identity fields change the bytes.
const ToolCredentials kTool{1, 2, 3};

TEST(FakeToolClientTest, RequestBytesFollowTheFieldTable) {
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  };
  // Nearly every field gets a number of its own, so a field written in the wrong place shows up in
  // the comparison. Each list holds one element, enough to show both its count and its element
  // layout.
  PermissionChange change;
  change.groups = {5};
  change.flags = 1;
  change.sugidClearMode = 2;
  change.values = {7, 8, 9};
  change.entries = {{10, 3, 11, 12}};
  change.shortEntries = {{13, 4, 14}};
  const std::vector<Case> cases{
      {"subtreeGetFlags",
       FakeToolClient::subtreeGetFlags({1000, 100, 4242}, "/d"),
       {0x00, 0x00, 0x39, 0x00, 0x00, 0x00, 0x00, 0x17,  // 14592, length 23
        0x00, 0x00, 0x00, 0x00,                          // version 0
        0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x64,  // uid 1000, gid 100
        0x00, 0x00, 0x10, 0x92,                          // pid 4242
        0x00, 0x00, 0x00, 0x03, '/',  'd',  0x00}},      // path
      {"setPermissions",
       FakeToolClient::setPermissions("/d", kTool, change),
       {0x00, 0x00, 0x38, 0xF4, 0x00, 0x00, 0x00, 0x5A,        // 14580, length 90
        0x00, 0x00, 0x00, 0x00,                                // version 0
        0x00, 0x00, 0x00, 0x03, '/',  'd',  0x00,              // path first
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,        // uid, gid
        0x00, 0x00, 0x00, 0x03,                                // pid
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05,        // groups {5}
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,        // flags
        0x02,                                                  // SugidClearMode
        0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x08,        // three u32
        0x00, 0x00, 0x00, 0x09,                                //
        0x00, 0x00, 0x00, 0x01,                                // one long entry:
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x03,  //   u64, type
        0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x0C,        //   u32, u32
        0x00, 0x00, 0x00, 0x01,                                // one short entry:
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x04,  //   u64, type
        0x00, 0x00, 0x00, 0x0E}},                              //   u32
      {"openFile",
       FakeToolClient::openFile(kTool, "/f", 0x43, 1, 7),
       {0x00, 0x00, 0x38, 0xEE, 0x00, 0x00, 0x00, 0x20,    // 14574, length 32
        0x00, 0x00, 0x00, 0x00,                            // version 0
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,    // credentials first
        0x00, 0x00, 0x00, 0x03,                            //
        0x00, 0x00, 0x00, 0x03, '/',  'f',  0x00,          // path
        0x43,                                              // mode
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07}},  // access, share
      {"nop", FakeToolClient::nop(), {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // The case name is printed on failure, since the byte vectors alone do not tell which request
  // differs.
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;

  // The string-first requests, by their lengths and first field.
  const Bytes snapshot = FakeToolClient::snapshot("/a", "/b", kTool, true);
  // 4 for the version, 7 for each path (4 length bytes, two characters and the closing zero), 12
  // for the credentials and 1 for the flag: 31.
  EXPECT_EQ(fake_master::packetLength(snapshot), 4u + 7 + 7 + 12 + 1);
  // The first path's characters start after the 12 bytes of header and version and the 4-byte
  // string length. With the credentials in front, this position would hold the first byte of the
  // gid, which is 0.
  EXPECT_EQ(snapshot[12 + 4], '/');
  // Version 4, credentials 12, path 6, value 8, pair count 4, then two pairs of two 6-byte
  // strings: 58 in all.
  EXPECT_EQ(fake_master::packetLength(
                FakeToolClient::findObjectStorageLinks(kTool, "/", 0, {{"b", "x"}, {"a", "y"}})),
            4u + 12 + 6 + 8 + 4 + 2 * (6 + 6));
}

TEST(FakeToolClientTest, RepliesDecodeIntoVersionStatusTextsAndFields) {
  // A version-1 reply with one u64: the length of 12 covers the 4 version bytes and the 8 data
  // bytes. Because the version is not 0, no status is split off and the number stays in the
  // fields.
  const FakeToolReply flags =
      decodeToolReply({0x00, 0x00, 0x39, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00,
                       0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23});
  EXPECT_EQ(flags.type, wire::cltotl::kSubtreeGetFlags);
  EXPECT_EQ(flags.length, 12u);
  EXPECT_EQ(flags.version, 1u);
  EXPECT_FALSE(flags.status);
  auto reader = flags.reader();
  EXPECT_EQ(reader.u64(), 0x123u);
  EXPECT_EQ(reader.remaining(), 0u);

  // The same kind of reply in its version-0 form: one status byte and two strings.
  fake_master::Writer texts;
  texts.u8(wire::status::kNoSuchFileOrDirectory).string("a").string("b");
  const FakeToolReply link = decodeToolReply(
      fake_master::makeVersioned(wire::cltotl::kGetObjectStorageLink, 0, texts.bytes()));
  EXPECT_EQ(link.status, wire::status::kNoSuchFileOrDirectory);
  EXPECT_EQ(link.texts, (std::vector<std::string>{"a", "b"}));
  // 4 for the version, 1 for the status and 6 for each one-letter string.
  EXPECT_EQ(link.length, 17u);

  // A master reply passed through: no status, the fields as they came.
  const FakeToolReply other =
      decodeToolReply(FakeToolClient::forwarded(wire::matocl::kSubtreeGetFlags, 0, 0, {9}));
  EXPECT_EQ(other.version, 0u);
  EXPECT_FALSE(other.status);
  // The decoder does not separate a message ID, so its four zero bytes stay in front of the
  // payload byte.
  EXPECT_EQ(other.fields, (Bytes{0, 0, 0, 0, 9}));
  // Type 0 is unversioned, so the decoder does not look for a version word that the 8-byte packet
  // lacks.
  EXPECT_EQ(decodeToolReply(FakeToolClient::nop()).fields, Bytes{});
  // Three bytes do not even fill the type word.
  EXPECT_THROW(decodeToolReply({0, 0, 0x39}), std::runtime_error);
}

TEST(FakeToolClientTest, MalformedPacketsChangeOnlyWhatTheyName) {
  // The payload has 22 bytes: version 4, credentials 12, and 6 for the path.
  const Bytes good = FakeToolClient::listLocks(kTool, "/");
  EXPECT_EQ(fake_master::packetVersion(FakeToolClient::withVersion(good, 1)), 1u);
  const Bytes longer = FakeToolClient::withTrailingByte(good);
  EXPECT_EQ(longer.size(), good.size() + 1);
  EXPECT_EQ(fake_master::packetLength(longer), fake_master::packetLength(good) + 1);
  // Removes the path's closing zero, its slash and the last byte of its length word, so the cut
  // falls in the middle of a field.
  const Bytes shorter = FakeToolClient::truncated(good, 3);
  EXPECT_EQ(fake_master::packetLength(shorter), fake_master::packetLength(good) - 3);
  // One above the largest length that the client's own receive accepts; only the header word
  // changes, so nothing of that size is allocated.
  EXPECT_EQ(fake_master::packetLength(FakeToolClient::withHeaderLength(good, 0x20000001)),
            0x20000001u);
  const Bytes claiming = FakeToolClient::subtreeSetSpecialIdsClaiming(kTool, "/", 1000001);
  // Walks over the fields in front of the count: 12 credential bytes, the path, the value and the
  // role. The payload begins after the version word.
  fake_master::Reader r(fake_master::packetPayload(claiming));
  r.raw(12);
  r.string();
  r.u32();
  r.u8();
  EXPECT_EQ(r.u32(), 1000001u);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(
      fake_master::messageIdOf(FakeToolClient::forwarded(wire::cltoma::kSubtreeGetFlags, 0, 7, {})),
      7u);
  // 8 header bytes, 4 for the version and the default 2 extra bytes.
  EXPECT_EQ(FakeToolClient::forwardedWithoutMessageId(wire::cltoma::kSubtreeGetFlags, 0).size(),
            14u);
}

// A one-shot loopback server: answers the first packet with `reply` and
// closes.
class OneShotServer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns, even if accept has not run yet. The port is left at 0, which lets the system pick a
  // free one; getsockname then reads it back.
  explicit OneShotServer(Bytes reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The reply is moved into the thread's own closure, while the members are reached through
    // this, so the object must outlive the thread.
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::uint8_t header[8];
      // MSG_WAITALL waits for all 8 bytes even if they arrive in pieces. The nop that the test
      // sends is just a header, so this takes the whole request.
      if (::recv(fd, header, 8, MSG_WAITALL) == 8) {
        received_.assign(header, header + 8);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    });
  }
  // The shutdown comes first so that an accept still waiting for a client returns and the join can
  // finish. The descriptor is closed only after the join, so its number cannot be reused while the
  // thread may still use it.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  Bytes received_;
  std::thread thread_;
};

// Covers a full exchange: the reply must be read before the close is looked for, because
// closedByPeer would throw its bytes away.
TEST(FakeToolClientTest, ReadsARepliedPacketAndSeesTheConnectionClose) {
  OneShotServer server(FakeToolClient::nop());
  FakeToolClient tool(server.port());
  const FakeToolReply reply = tool.request(FakeToolClient::nop());
  EXPECT_EQ(reply.type, 0u);
  EXPECT_EQ(reply.length, 0u);
  EXPECT_TRUE(tool.closedByPeer());
  // The stream has ended, so the header read fails at once instead of using up the limit.
  EXPECT_FALSE(tool.receive(std::chrono::milliseconds(100)));
}

TEST(FakeToolClientTest, RunsABodyUnderAnotherIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The uid and gid differ, so exchanging them would be noticed. The body reports through its
  // return value, which must come back as 0.
  EXPECT_EQ(FakeToolClient::runAs(65534, 65533,
                                  [] {
                                    // Exactly one group may remain: a leftover group of root would
                                    // raise the count, and more than four would make the call
                                    // return -1.
                                    gid_t groups[4];
                                    const int count = ::getgroups(4, groups);
                                    return ::getuid() == 65534 && ::geteuid() == 65534 &&
                                                   ::getgid() == 65533 && count == 1 &&
                                                   groups[0] == 65533
                                               ? 0
                                               : 1;
                                  }),
            0);
  // A body's own code comes back unchanged. This second call also needs root again, so it shows
  // that the first one left the rest of the process as it was.
  EXPECT_EQ(FakeToolClient::runAs(65534, 65534, [] { return 7; }), 7);
}

}  // namespace
}  // namespace fake_tool

// Self-tests of the fake master's answers to the master proxy's requests,
// over a raw session on loopback.

#include "support/fake_master/fake_master_tools.h"

#include <gtest/gtest.h>

#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/self_test/raw_client.h"

namespace fake_master {
namespace {

// Each test starts on a new cluster with the tools attached, a directory "d" added under inode 1
// and a file "f" in it, which the scripts below address as "/d" and "/d/f". The client is already
// logged in, so a test can go straight to call().
class FakeMasterToolsTest : public ::testing::Test {
 protected:
  // The login reply has to be taken off the session here, or the first call() would receive it in
  // place of its own answer.
  void SetUp() override {
    tools_.attach(cluster_);
    directory_ = cluster_.metadata().addDirectory(1, "d");
    file_ = cluster_.metadata().addFile(directory_, "f");
    client_.send(loginPacket());
    ASSERT_TRUE(client_.receive());
  }

  // The reply to `type` v0 with `fields` after the message ID: its version
  // and what follows the message ID.
  std::pair<std::uint32_t, Bytes> call(std::uint32_t type, const Bytes& fields) {
    // The ID is raised before use, so the first call carries 1, and the reply must bring the same
    // number back.
    Writer w;
    w.u32(++messageId_).raw(fields);
    client_.send(type > kLastUnversionedType ? makeVersioned(type, 0, w.bytes())
                                             : makePacket(type, w.bytes()));
    auto reply = client_.receive();
    EXPECT_TRUE(reply);
    // EXPECT_TRUE records a failure but does not leave the function, so the empty reply must be
    // turned away before it is dereferenced.
    if (!reply) return {};
    EXPECT_EQ(packetType(*reply), type + 1);
    Reader r(packetPayload(*reply));
    EXPECT_EQ(r.u32(), messageId_);
    // The reader already stands behind the message ID, so the rest is what the tests compare. An
    // unversioned reply has no version word and is reported as version 0.
    return {type > kLastUnversionedType ? packetVersion(*reply) : 0, r.raw(r.remaining())};
  }
  // inode, uid 1000, gid 100, then `rest`.
  Bytes on(std::uint32_t inode, const Bytes& rest = {}) {
    Writer w;
    w.u32(inode).u32(1000).u32(100).raw(rest);
    return w.take();
  }
  // Builds the bytes inside an expression, so requests and expected replies can be written next to
  // each other.
  static Bytes fields(const std::function<void(Writer&)>& fill) {
    Writer w;
    fill(w);
    return w.take();
  }
  // The same layout as statusTextsReply() gives after the message ID. With two empty texts it is
  // 11 bytes: the status, then twice a length of 1 with its NUL.
  static Bytes statusTexts(std::uint8_t status, const std::string& a, const std::string& b) {
    Writer w;
    w.u8(status).string(a).string(b);
    return w.take();
  }

  // The order of these members matters: client_ takes its port from cluster_ and so must follow
  // it. Destruction runs backwards, so tools_ outlives the cluster it was attached to.
  FakeMasterTools tools_;
  FakeCluster cluster_;
  RawClient client_{cluster_.advertiser().port()};
  std::uint32_t directory_ = 0;
  std::uint32_t file_ = 0;
  std::uint32_t messageId_ = 0;
};

// The steps build on each other on one session: flags, IDs and links stored early are read back
// later, and scripts set on the way stay in place for the path they name.
TEST_F(FakeMasterToolsTest, KeepsFlagsIdsAndLinksPerInodeAndAnswersScriptsPerPath) {
  const Bytes flags = fields([](Writer& w) { w.u64(0xABC).u64(7); });
  EXPECT_EQ(call(wire::cltoma::kSubtreeSetFlags, on(directory_, flags)),
            std::make_pair(0u, Bytes{wire::status::kOk}));
  // The version tells the two reply forms apart: 0 comes with a bare status, 1 with the value. Of
  // the two numbers sent, the get returns the first, 0xABC.
  EXPECT_EQ(call(wire::cltoma::kSubtreeGetFlags, on(directory_)),
            std::make_pair(1u, fields([](Writer& w) { w.u64(0xABC); })));
  // A script belongs to one request type and one path, so the file now gets the status while the
  // directory still answers with its stored flags.
  tools_.script(wire::cltoma::kSubtreeGetFlags, "/d/f",
                ToolAnswer::statusOnly(wire::status::kNoSuchChunk));
  EXPECT_EQ(call(wire::cltoma::kSubtreeGetFlags, on(file_)),
            std::make_pair(0u, Bytes{wire::status::kNoSuchChunk}));
  EXPECT_EQ(call(wire::cltoma::kSubtreeGetFlags, on(directory_)).second,
            fields([](Writer& w) { w.u64(0xABC); }));

  // After the 5 and the zero byte comes a count of 3 and the three IDs. The get below sends the
  // same 5 and zero byte and receives the count and the list.
  const Bytes ids = fields([](Writer& w) { w.u32(5).u8(0).u32(3).u32(1).u32(2).u32(3); });
  EXPECT_EQ(call(wire::cltoma::kSubtreeSetSpecialIds, on(file_, ids)).second,
            Bytes{wire::status::kOk});
  EXPECT_EQ(call(wire::cltoma::kSubtreeGetSpecialIds,
                 on(file_, fields([](Writer& w) { w.u32(5).u8(0); }))),
            std::make_pair(1u, fields([](Writer& w) { w.u32(3).u32(1).u32(2).u32(3); })));

  const Bytes s3 = fields([](Writer& w) {
    w.u64(9);
    for (const char* text : {"a", "b", "c", "d", "e"}) w.string(text);
  });
  // The record carries the path twice, and the 9 that led the request now stands behind the five
  // strings.
  const Bytes record = fields([](Writer& w) {
    w.string("/d/f").string("/d/f").u8(1);
    for (const char* text : {"a", "b", "c", "d", "e"}) w.string(text);
    w.u64(9).u64(0);
  });
  EXPECT_EQ(call(wire::cltoma::kCreateObjectStorageLink, on(file_, s3)),
            std::make_pair(1u, record));
  EXPECT_EQ(call(wire::cltoma::kGetObjectStorageLink, on(file_)), std::make_pair(1u, record));
  // The search starts at the directory and finds the link made on the file below it: a count of 1,
  // then the same record.
  EXPECT_EQ(call(wire::cltoma::kFindObjectStorageLinks,
                 on(directory_, fields([](Writer& w) { w.u64(0).u32(0); })))
                .second,
            fields([&](Writer& w) { w.u32(1).raw(record); }));
  // Success of the delete also has the form with texts, here both empty. The get that follows
  // shows that the link is gone.
  EXPECT_EQ(
      call(wire::cltoma::kDeleteObjectStorageLink, on(file_, fields([](Writer& w) { w.u64(0); }))),
      std::make_pair(0u, statusTexts(wire::status::kOk, "", "")));
  EXPECT_EQ(
      call(wire::cltoma::kGetObjectStorageLink, on(file_)),
      std::make_pair(0u, statusTexts(wire::status::kNoSuchFileOrDirectory, "no such link", "")));
  tools_.script(wire::cltoma::kGetObjectStorageLink, "/d",
                ToolAnswer::statusTexts(wire::status::kNotADirectory, "text", "detail"));
  EXPECT_EQ(call(wire::cltoma::kGetObjectStorageLink, on(directory_)).second,
            statusTexts(wire::status::kNotADirectory, "text", "detail"));
  // The form of a reply follows the request type: for this one a status-only script still goes out
  // with two empty texts, while for kSubtreeGetFlags above it was the status byte alone.
  tools_.script(wire::cltoma::kDeleteObjectStorageLink, "/d",
                ToolAnswer::statusOnly(wire::status::kPermissionDenied));
  EXPECT_EQ(call(wire::cltoma::kDeleteObjectStorageLink, on(directory_, Bytes(8, 0))).second,
            statusTexts(wire::status::kPermissionDenied, "", ""));
  // A script wins over stored state: the directory still has the flags 0xABC, yet the scripted
  // eight bytes are returned, as version 1 like a real value.
  tools_.script(wire::cltoma::kSubtreeGetFlags, "/d", ToolAnswer::answer(Bytes(8, 0xFF)));
  EXPECT_EQ(call(wire::cltoma::kSubtreeGetFlags, on(directory_)),
            std::make_pair(1u, Bytes(8, 0xFF)));

  // Permissions: uid without gid, the groups recorded; the answer counts.
  const Bytes permissions = fields([&](Writer& w) {
    // The uid 1000 is followed directly by the group count 2 and the groups 5 and 6, with no gid
    // between them, which is why the recorded gid is empty below.
    w.u32(file_).u32(1000).u32(2).u32(5).u32(6).u64(1).u8(0).u32(0).u32(0).u32(0);
    w.u32(1).u64(1).u8(2).u32(3).u32(4).u32(0);
  });
  EXPECT_EQ(call(wire::cltoma::kSetPermissions, permissions),
            std::make_pair(1u, fields([](Writer& w) { w.u32(2).u32(1).u32(0); })));
  const ToolCall recorded = tools_.calls(wire::cltoma::kSetPermissions).at(0);
  EXPECT_EQ(recorded.path, "/d/f");
  EXPECT_EQ(recorded.uid, 1000u);
  EXPECT_FALSE(recorded.gid);
  EXPECT_EQ(recorded.groups, (std::vector<std::uint32_t>{5, 6}));
  // The flag requests went through on(), which does send a gid, so here it is recorded.
  EXPECT_EQ(tools_.calls(wire::cltoma::kSubtreeGetFlags).at(0).gid, 100u);

  // The snapshot comes from the metadata model, recorded with its identity.
  EXPECT_EQ(call(wire::cltoma::kMakeSnapshot, fields([&](Writer& w) {
                   // The 7 and 8 differ from the 1000 and 100 that on() sends, so the identity
                   // checked below can come from this request alone.
                   w.u32(file_).u32(directory_).u8(1).u8('g').u32(7).u32(8).u8(0);
                 }))
                .second,
            Bytes{wire::status::kOk});
  EXPECT_EQ(tools_.calls(wire::cltoma::kMakeSnapshot).at(0).uid, 7u);
  EXPECT_EQ(tools_.calls(wire::cltoma::kMakeSnapshot).at(0).gid, 8u);
}

TEST_F(FakeMasterToolsTest, EchoesOtherVersionedRequestsWithTheirPayload) {
  // A versioned type that no table of the master answers.
  constexpr std::uint32_t kUnanswered = 14571;
  // The first word, 9, stands where a message ID is expected and must turn up in echoed() beside
  // the type.
  Writer w;
  w.u32(9).u32(0xCAFE);
  const Bytes request = makeVersioned(kUnanswered, 3, w.bytes());
  client_.send(request);
  auto reply = client_.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(packetType(*reply), kUnanswered + 1);
  // Offset 4 skips the type, which differs by 1. The length, the version 3 and the payload must
  // come back unchanged.
  EXPECT_TRUE(std::equal(reply->begin() + 4, reply->end(), request.begin() + 4));
  EXPECT_EQ(tools_.echoed(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kUnanswered, 9}}));
  // Reports and unversioned types are not echoed.
  client_.send(makeVersioned(wire::cltoma::kBroadcastMetadataChange, 0,
                             fields([&](Writer& x) { x.u32(file_).u16(0); })));
  client_.send(makePacket(700, Bytes(4, 0)));
  // Neither packet may be answered, so one wait after both covers the two.
  EXPECT_FALSE(client_.receive(300));
}

}  // namespace
}  // namespace fake_master

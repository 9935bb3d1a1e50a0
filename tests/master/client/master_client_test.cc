// The master client's frame against the fake cluster: the session routines,
// the chunkserver list, the request pattern and the retryable statuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "master/client/master_client_fixture.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/master_messages_session.h"
#include "protocol/master_reply.h"
#include "support/fake_master/fake_metadata.h"

namespace master_client_test {
namespace {

using fake_master::Action;
using fake_master::Version;
using testing::HasSubstr;

// The test request's reply: the value after the message ID, or the status
// form's VyrError.
std::uint32_t decodeTestReply(std::span<const std::uint8_t> packet) {
  // A success in status form comes back as 0, so a caller cannot tell it from a reply whose value
  // is 0. The tests therefore use 9 as the value they expect.
  MasterReply reply(packet, kTestReply, "matocl::test");
  if (reply.hasStatusLength() || fake_master::packetLength(packet) == 9) {
    reply.expectOk();
    return 0;
  }
  std::uint32_t messageId = 0;
  std::uint32_t value = 0;
  reply.readVersion(0, messageId, value);
  return value;
}

// The 4407 fields after the header: version, message ID, parent, path,
// flags, uid, gid.
struct LookupRequest {
  std::uint32_t version = 0;
  std::uint32_t messageId = 0;
  std::uint32_t parent = 0;
  std::string path;
  std::uint8_t flags = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

LookupRequest readLookup(const fake_master::Received& received) {
  // The first 8 bytes are the packet header, four of type and four of body length, so the fields
  // start at offset 8. The reads below must keep the order of the wire.
  fake_master::Reader r(std::span(received.bytes).subspan(8));
  LookupRequest l;
  l.version = r.u32();
  l.messageId = r.u32();
  l.parent = r.u32();
  l.path = r.string();
  l.flags = r.u8();
  l.uid = r.u32();
  l.gid = r.u32();
  // Bytes left over after gid count as a failure, so a request that grew a field would not pass
  // unnoticed.
  r.expectEnd();
  return l;
}

TEST_F(MasterClientTest, ChunkSizeFromTheMaster) {
  // Each size is 2 to the power of bits: 26 gives 67108864, which is 64 MiB. With 19 the size is
  // 524288, below one MiB, so the log line changes to KiB. 16 is the lowest exponent the client
  // accepts.
  const struct {
    std::uint8_t bits;
    std::uint64_t size;
    const char* logged;
  } cases[] = {
      {26, 67108864, "[INFO] The chunk size is 64 MiB"},
      {20, 1048576, "[INFO] The chunk size is 1 MiB"},
      {19, 524288, "[INFO] The chunk size is 512 KiB"},
      {16, 65536, "[INFO] The chunk size is 64 KiB"},
  };
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    // One fake master serves all the cases, so its exponent has to be set before the client of the
    // case connects.
    master->setChunkSizeBits(c.bits);
    makeClient();
    // Until a session has been registered the chunk size reads as 1, not 0.
    EXPECT_EQ(client->chunkSize(), 1u);
    client->initializeSession();
    EXPECT_EQ(client->chunkSize(), c.size);
    stop();
    // Each case expects a different text, so a line logged by an earlier case cannot satisfy a
    // later one.
    EXPECT_TRUE(hasLine(log.lines(), c.logged)) << logText(log.lines());
    client.reset();
  }
}

TEST_F(MasterClientTest, ChunkSizeOutOfRangeFailsRegistration) {
  config.masterConnectTimeout = 2'000'000;
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  // The two values lie just outside the accepted range of 16 to 63. A shift by 64 would not fit
  // the 64-bit size at all.
  for (const std::uint8_t bits : {15, 64}) {
    SCOPED_TRACE(static_cast<int>(bits));
    master->setChunkSizeBits(bits);
    makeClient();
    try {
      client->initializeSession();
      ADD_FAILURE() << "registered";
    } catch (const MasterClientException& e) {
      EXPECT_THAT(e.what(), testing::StartsWith("MasterClient::initializeSession failed\n"
                                                "  caused by: "));
    }
    // A refused exponent leaves the initial value of 1 in place.
    EXPECT_EQ(client->chunkSize(), 1u);
    stop();
    client.reset();
    EXPECT_THAT(logText(log.lines()),
                HasSubstr(" while executing pre-register routines: chunk size exponent " +
                          std::to_string(bits) +
                          " received from the master server is out of range (16 to 63)"));
  }
  // The exponent is checked in the pre-register routines, so in neither case does the client get
  // as far as sending its registration.
  EXPECT_TRUE(master->received(cltoma::registerClient::kType).empty());
}

TEST_F(MasterClientTest, RootSubfolderNeedsNoLookup) {
  start();
  EXPECT_EQ(client->getRootInode(), 1u);
  EXPECT_EQ(cluster.count(cltoma::lookupPath::kType), 0u);
}

TEST_F(MasterClientTest, SubfolderIsLookedUpAfterEveryNewSession) {
  const std::uint32_t a = cluster.metadata().addDirectory(1, "a");
  const std::uint32_t b = cluster.metadata().addDirectory(a, "b");
  config.subfolder = "/a/b";
  // The thread's identity is not the mount's.
  RequestContext::current().identity = 0x0000'0007'0000'0005;
  // The identity is set before this call because the lookup runs while the session is being
  // registered, not when getRootInode() is called.
  start();
  RequestContext::current().identity = 0;
  EXPECT_EQ(client->getRootInode(), b);
  ASSERT_EQ(cluster.count(cltoma::lookupPath::kType), 1u);
  const LookupRequest lookup = readLookup(master->received(cltoma::lookupPath::kType)[0]);
  EXPECT_EQ(lookup.version, 0u);
  EXPECT_EQ(lookup.messageId, kPlaceholderMessageId);
  EXPECT_EQ(lookup.parent, 1u);
  EXPECT_EQ(lookup.path, "/a/b");
  EXPECT_EQ(lookup.flags, 0x05);
  // Both halves of the identity set above are non-zero, so if it leaked into the request, uid or
  // gid would differ from 0.
  EXPECT_EQ(lookup.uid, 0u);
  EXPECT_EQ(lookup.gid, 0u);

  // A reclaimed session keeps its root.
  master->drop();
  // Waiting for the second registration shows that the client has reconnected. Without it the
  // count below could be taken before the reclaim and would prove nothing.
  ASSERT_TRUE(master->waitFor(cltoma::registerClient::kType, 2));
  client->getRootInode();
  EXPECT_EQ(cluster.count(cltoma::lookupPath::kType), 1u);

  // A new session looks the subfolder up again.
  master->script(cltoma::registerClient::kType, 3, Action::status(VyrStatus::kBadSessionId));
  // The refusal is scripted before the connection is dropped, because the client reconnects by
  // itself and could otherwise reclaim its session first.
  master->drop();
  ASSERT_TRUE(cluster.waitFor(cltoma::lookupPath::kType, 2));
  EXPECT_EQ(client->getRootInode(), b);
}

TEST_F(MasterClientTest, EmptySubfolderIsLookedUpToo) {
  config.subfolder = "";
  start();
  EXPECT_EQ(client->getRootInode(), 1u);
  ASSERT_EQ(cluster.count(cltoma::lookupPath::kType), 1u);
  EXPECT_EQ(readLookup(master->received(cltoma::lookupPath::kType)[0]).path, "");
}

TEST_F(MasterClientTest, MissingSubfolderFailsRegistration) {
  config.subfolder = "/missing";
  config.masterConnectTimeout = 2'000'000;
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeClient();
  // The lookup of the subfolder follows the registration itself, yet its failure still makes the
  // whole call throw.
  EXPECT_THROW(client->initializeSession(), MasterClientException);
  stop();
  EXPECT_THAT(logText(log.lines()),
              HasSubstr(" while executing post-register routines: No such file or directory"));
}

TEST_F(MasterClientTest, MasterVersionChecks) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  makeClient();
  const std::string warning =
      "[WARNING] Notifications on metadata changes were requested for the mounted subtree, but "
      "the master server (version 2.10.1) does not support them; notifications will not be "
      "provided.";
  // The cases sit on both sides of three limits: 2.9.10 for any master, 2.9.24 with Kerberos and
  // 2.10.2 for notifications. Versions compare by number, since as text "2.9.10" would sort before
  // "2.9.9". Missing notification support only warns, so 2.10.1 is still accepted.
  const struct {
    VyrVersion version;
    bool kerberos;
    bool metawatch;
    const char* failure;  // null: accepted
  } cases[] = {
      {{2, 9, 9},
       false,
       false,
       "master server version 2.9.9 is not supported; the required version of the master server "
       "is >= 2.9.10"},
      {{2, 9, 10}, false, false, nullptr},
      {{2, 9, 23},
       true,
       false,
       "master server version 2.9.23 doesn't support GSSAPI authentication required by this "
       "client; the version of the master server required for GSSAPI authentication is >= "
       "2.9.24"},
      {{2, 9, 24}, true, false, nullptr},
      {{2, 10, 1}, false, true, nullptr},
      {{2, 10, 2}, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.toString());
    // The client already exists here, so the cases rely on checkMasterVersion() seeing changes
    // made to config after makeClient().
    config.kerberos = c.kerberos;
    config.metawatch = c.metawatch;
    AprSocket socket = connectTo(*master);
    // The fake master keeps the requests of earlier cases, so each case compares against the count
    // at its own start.
    const std::size_t lists = master->received(cltoma::listChunkservers::kType).size();
    if (c.failure != nullptr) {
      EXPECT_THAT([&] { peer->checkMasterVersion(socket, c.version); },
                  testing::ThrowsMessage<MasterClientException>(c.failure));
      EXPECT_EQ(master->received(cltoma::listChunkservers::kType).size(), lists);
    } else {
      peer->checkMasterVersion(socket, c.version);
      // An accepted version is followed by exactly one request for the chunkserver list on the
      // same socket; a refused one sends none.
      EXPECT_EQ(master->received(cltoma::listChunkservers::kType).size(), lists + 1);
    }
  }
  // Only 2.10.1 with metawatch warns. 2.10.2 with metawatch does not, and neither do the cases
  // without it.
  EXPECT_EQ(countLines(log.lines(), warning), 1u);
}

TEST_F(MasterClientTest, OldMasterIsRefusedBeforeRegistration) {
  config.masterConnectTimeout = 2'000'000;
  master = &cluster.addServer(Role::kMaster, "master-uuid", Version{2, 9, 9});
  makeClient();
  // Here the version is the one the fake master announces, so the check is reached through the
  // normal registration path rather than through the peer.
  EXPECT_THROW(client->initializeSession(), MasterClientException);
  stop();
  EXPECT_TRUE(master->received(cltoma::registerClient::kType).empty());
  EXPECT_THAT(logText(log.lines()),
              HasSubstr(" while executing pre-register routines: master server version 2.9.9 is "
                        "not supported; the required version of the master server is >= 2.9.10"));
}

TEST_F(MasterClientTest, NotificationWarningAtEveryNewRegistration) {
  config.metawatch = true;
  master = &cluster.addServer(Role::kMaster, "master-uuid", Version{2, 10, 1});
  start();
  // Refusing the session ID forces a new registration instead of a reclaim, and that is what
  // brings the second warning.
  master->script(cltoma::registerClient::kType, Action::status(VyrStatus::kBadSessionId));
  master->drop();
  // The reconnection waits out the connecting thread's delay first.
  ASSERT_TRUE(master->waitFor(cltoma::chunkSizeBits::kType, 2, fake_master::Duration(30000)));
  client->getRootInode();
  stop();
  EXPECT_EQ(countLines(log.lines(), "[WARNING] Notifications on metadata changes were requested"),
            2u);
}

TEST_F(MasterClientTest, ChunkserverVersionsSkipTheUnknownVersion) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  master->setChunkservers(
      {{Version{256, 0, 0}, 0x0A000001, 9422}, {Version{5, 4, 9}, 0x0A000002, 9423}});
  start();
  EXPECT_THAT(chunkserverVersions(),
              testing::ElementsAre(ChunkserverVersion{{0x0A000002, 9423}, {5, 4, 9}}));

  // The periodic list arrives unasked; a reclaim sends it at once.
  master->setChunkservers({{Version{5, 4, 10}, 0x0A000001, 9422}});
  master->drop();
  ASSERT_TRUE(cluster.waitUntil([&](const auto&) { return chunkserverVersions().size() == 2; }));
  EXPECT_EQ(chunkserverVersions()[1], (ChunkserverVersion{{0x0A000001, 9422}, {5, 4, 10}}));
}

TEST_F(MasterClientTest, PeriodicChunkserverListGoesToTheMasterOnly) {
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  FakeServer& shadow = cluster.addServer(Role::kShadow, "shadow-uuid");
  start();
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType));
  // A reclaim makes the session send every producer's packet at once.
  master->drop();
  ASSERT_TRUE(master->waitFor(cltoma::listChunkservers::kType, 2));
  // The shadow is made to reconnect as well, so that a list request tied to its connection would
  // have had its chance to show up.
  shadow.drop();
  ASSERT_TRUE(shadow.waitFor(kRegisterToShadowType, 2));
  client->getRootInode();
  stop();
  EXPECT_TRUE(shadow.received(cltoma::listChunkservers::kType).empty());
  EXPECT_TRUE(cluster.advertiser().received(cltoma::listChunkservers::kType).empty());
  for (const auto& r : master->received(cltoma::listChunkservers::kType)) {
    // The type is 0x060D, the body length is 5, and five zero bytes follow.
    EXPECT_EQ(r.bytes, (Bytes{0, 0, 0x06, 0x0D, 0, 0, 0, 5, 0, 0, 0, 0, 0}));
  }
}

TEST_F(MasterClientTest, RequestPattern) {
  start();
  const auto build = [] { return testRequest(); };

  // This reply stays in force for the whole test. A scripted action takes precedence over it and
  // is then used up, which is why a later request gets 9 again without another setReply().
  master->setReply(kTestRequest, testReply(kTestReply, 9));
  EXPECT_EQ(peer->request("testRequest", build, kTestReply, decodeTestReply), 9u);

  // A status reply reaches the caller as the master's status.
  master->script(kTestRequest, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  try {
    peer->request("testRequest", build, kTestReply, decodeTestReply);
    ADD_FAILURE() << "no failure";
  } catch (const VyrError& e) {
    EXPECT_EQ(e.status(), VyrStatus::kNoSuchFileOrDirectory);
  }

  // A reply that cannot be read closes the connection it came from.
  master->script(kTestRequest, Action::reply(testReply(kTestReply, 9)).trailingByte());
  try {
    peer->request("testRequest", build, kTestReply, decodeTestReply);
    ADD_FAILURE() << "no failure";
  } catch (const MasterClientException& e) {
    // The method name passed to request() appears in the text after "MasterClient::". The master
    // gave no status in this case, so the exception carries kIoError.
    EXPECT_STREQ(e.what(),
                 "MasterClient::testRequest failed\n  caused by: buffer longer than expected");
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
  }
  // The client reconnects on its own after closing the connection; the next request is sent once
  // the second connection is there.
  ASSERT_TRUE(master->waitForConnections(2));
  EXPECT_EQ(peer->request("testRequest", build, kTestReply, decodeTestReply), 9u);

  // A failure of the exchange itself is wrapped with its status.
  master->script(kTestRequest, Action::error(VyrStatus::kNotAShadowMaster), 10);
  try {
    peer->request("testRequest", build, kTestReply, decodeTestReply);
    ADD_FAILURE() << "no failure";
  } catch (const MasterClientException& e) {
    // The error is scripted ten times, matching the ten attempts the client makes before it gives
    // up.
    EXPECT_THAT(e.what(), testing::StartsWith("MasterClient::testRequest failed\n  caused by: "
                                              "failed to handle message (type 1234) after 10 "
                                              "attempts"));
    EXPECT_EQ(e.status(), VyrStatus::kNotAShadowMaster);
  }
  // Still two connections: the repeated error was retried without reconnecting, and only the
  // unreadable reply closed one. The single log line below agrees.
  EXPECT_EQ(master->connectionCount(), 2);
  stop();
  EXPECT_EQ(
      countLines(log.lines(),
                 "[INFO] Closing connection with the metadata server due to a protocol error"),
      1u);
}

TEST_F(MasterClientTest, RequestWithoutReply) {
  // Without a master the failure carries the method's text.
  makeClient();
  // No server has been added to the cluster yet, so the send itself has to fail.
  EXPECT_THAT([&] { peer->sendWithoutReply("testSend", [] { return testRequest(7); }); },
              testing::ThrowsMessage<MasterClientException>(
                  testing::StartsWith("MasterClient::testSend failed\n  caused by: failed to send "
                                      "message (type 1234)")));
  client.reset();
  start();
  peer->sendWithoutReply("testSend", [] { return testRequest(7); });
  // With no reply to wait for, the packet's arrival at the master is the only proof that it was
  // sent.
  ASSERT_TRUE(master->waitFor(kTestRequest));
}

}  // namespace
}  // namespace master_client_test

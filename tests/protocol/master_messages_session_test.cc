/*
 * Checks the packets that open, keep up and close a session with the master, and the replies that
 * report its version, chunkservers and cluster topology. Requests are compared with golden bytes
 * or, for the registration variants, with a computed length; replies are decoded from hand-built
 * packets. The registration requests share one type, and their packet version decides which layout
 * follows. Failure cases are rows that pair a decoder with bytes and the expected exception text,
 * run by a shared helper.
 */
#include "protocol/master_messages_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/master_reply_test_helpers.h"
#include "protocol/master_version_thresholds.h"
#include "protocol/wire_test_helpers.h"

namespace {

// The keep-alive and info packets are bare headers with no packet version, so their length is 0.
// The others carry at least the u32 version, which is why an otherwise empty request such as the
// TLS start has length 4.
TEST(SessionMessages, GoldenPackets) {
  const struct {
    const char* what;
    NetworkPacket packet;
    const char* bytes;
  } cases[] = {
      {"keep-alive", makeNopPacket(), "00 00 00 00 00 00 00 00"},
      {"info", cltoma::info::serialize(), "00 00 01 fe 00 00 00 00"},
      {"TLS start", makeTlsStartPacket(), "00 00 11 32 00 00 00 04 00 00 00 00"},
      {"TLS end", makeTlsEndPacket(), "00 00 11 33 00 00 00 04 00 00 00 00"},
      {"chunkSizeBits", cltoma::chunkSizeBits::serialize(), "00 00 0f a5 00 00 00 04 00 00 00 00"},
      {"listChunkservers", cltoma::listChunkservers::serialize(),
       "00 00 06 0d 00 00 00 05 00 00 00 00 00"},
      {"close session 12", cltoma::registerClient::serializeCloseSession(12),
       "00 00 11 30 00 00 00 08 00 00 00 02 00 00 00 0c"},
      {"refresh session 12", cltoma::registerClient::serializeRefreshSession(12, 0x6f),
       "00 00 11 30 00 00 00 10 00 00 00 07 00 00 00 0c 00 00 00 00 00 00 00 6f"},
      {"markNotMaster", cltoma::markNotMaster::serialize(), "00 00 0f ae 00 00 00 04 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.packet.bytes(), hexBytes(c.bytes));
  }
}

TEST(SessionMessages, RefreshOnlyForNewerMasters) {
  // The two checks bracket the threshold: it lies above 5.11.0 and not above 5.11.1. The extra
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_LT((VyrVersion{5, 11, 0}), kMasterWithSessionRefresh);
  EXPECT_GE((VyrVersion{5, 11, 1}), kMasterWithSessionRefresh);
}

// The decoder returns the byte as sent, 0x1a = 26, and does not turn it into a size in bytes.
TEST(SessionMessages, ChunkSize) {
  EXPECT_EQ(matocl::chunkSizeBits::deserialize(hexBytes("00 00 0f a6 00 00 00 05 00 00 00 00 1a")),
            26);
}

TEST(SessionMessages, ChunkserverList) {
  // 5.13.1 at 10.0.0.1:9422 with values 6 to 13, then an entry of the unknown
  // version 256.0.0 at 10.0.0.2:9423.
  const std::vector<ChunkserverEntry> entries = matocl::listChunkservers::deserialize(
      hexBytes("00 00 06 0e 00 00 00 7f 00 00 00 00 00 00 00 02"
               " 00 05 0d 01 0a 00 00 01 24 ce"
               " 00 00 00 00 00 00 00 06 00 00 00 00 00 00 00 07 00 00 00 08"
               " 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 0a 00 00 00 0b 00 00 00 0c"
               " 00 00 00 02 78 00"
               " 01 00 00 00 0a 00 00 02 24 cf"
               " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
               " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
               " 00 00 00 01 00"));
  // This has to be an ASSERT: the lines below index both entries, and going on with a shorter
  // vector would read past its end. The length 0x7f is 8 bytes of version and count, 60 for the
  // first entry and 59 for the second, whose label is just a NUL.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0],
            (ChunkserverEntry{{5, 13, 1}, {0x0a000001, 9422}, 6, 7, 8, 9, 10, 11, 12, "x"}));
  // A version is a u16 and two u8 values, so 01 00 00 00 reads as 256.0.0 and 00 05 0d 01 as
  // 5.13.1. The unknown version is an ordinary value, and the entry is kept in the list with its
  // address.
  EXPECT_EQ(entries[1].version, ChunkserverEntry::kUnknownVersion);
  EXPECT_EQ(entries[1].address, (NetworkAddress{0x0a000002, 9423}));

  // A count of zero is a valid reply and gives an empty vector, not an error.
  EXPECT_TRUE(matocl::listChunkservers::deserialize(
                  hexBytes("00 00 06 0e 00 00 00 08 00 00 00 00 00 00 00 00"))
                  .empty());
}

// Decoders with different result types share this table because readReply gives them one
// signature. The order of the checks shows in the rows: the type comes first, so a list of the
// wrong type is reported as such even though its one-byte payload is too short for a version. The
// count 0x0f4241 = 1,000,001 is refused by its value before an entry is read; otherwise the error
// would be the end of the buffer.
TEST(SessionMessages, DecodingFailures) {
  const FailureCase cases[] = {
      {"chunk size with a second byte", readReply<matocl::chunkSizeBits::deserialize>,
       hexBytes("00 00 0f a6 00 00 00 06 00 00 00 00 1a 00"), "buffer longer than expected"},
      {"chunk size missing", readReply<matocl::chunkSizeBits::deserialize>,
       hexBytes("00 00 0f a6 00 00 00 04 00 00 00 00"),
       "can't deserialize, unexpected end of buffer"},
      {"chunk size of version 1", readReply<matocl::chunkSizeBits::deserialize>,
       hexBytes("00 00 0f a6 00 00 00 05 00 00 00 01 1a"), "expected packet version 0, got 1"},
      {"chunk size of another type", readReply<matocl::chunkSizeBits::deserialize>,
       hexBytes("00 00 0f a7 00 00 00 05 00 00 00 00 1a"),
       "unexpected packet type #4007 while trying to deserialize matocl::chunkSizeBits (#4006)"},
      {"list of another type, checked before anything is read",
       readReply<matocl::listChunkservers::deserialize>, hexBytes("00 00 06 0f 00 00 00 01 00"),
       "unexpected packet type #1551 while trying to deserialize matocl::listChunkservers "
       "(#1550)"},
      {"list of version 1", readReply<matocl::listChunkservers::deserialize>,
       hexBytes("00 00 06 0e 00 00 00 08 00 00 00 01 00 00 00 00"),
       "expected packet version 0, got 1"},
      {"list longer than trusted", readReply<matocl::listChunkservers::deserialize>,
       hexBytes("00 00 06 0e 00 00 00 08 00 00 00 00 00 0f 42 41"),
       "can't deserialize, untrustworthy vector size"},
      {"entry cut short", readReply<matocl::listChunkservers::deserialize>,
       hexBytes("00 00 06 0e 00 00 00 12 00 00 00 00 00 00 00 01 00 05 0d 01 0a 00 00 01 24 ce"),
       "can't deserialize, unexpected end of buffer"},
  };
  // The helper matches the text, so changing the wording of an exception breaks these rows.
  expectFailures(cases);
}

// The packets of the session itself.

TEST(SessionMessages, TopologyRequestGolden) {
  // The request is a packet version of 0 followed by the client's own version, 5.13.1. Raising the
  // client version changes these bytes and the other golden packets that contain 00 05 0d 01.
  EXPECT_EQ(serializeTopologyRequestPacket().bytes(),
            hexBytes("00 00 0f a8 00 00 00 08 00 00 00 00 00 05 0d 01"));
}

TEST(SessionMessages, RegisterForV8WorkedExample) {
  // The empty second argument still takes five bytes, a length of 1 and the NUL; leaving it out
  // would shift the fields behind it. The payload is 8 bytes of versions, strings of 8, 5, 7 and 6
  // bytes, the u64 0x61 and a last string of 6, so 48 or 0x30.
  const NetworkPacket packet = serializeRegisterClientPacketV8("abc", "", "M:", "/", 0x61, "h");
  EXPECT_EQ(packet.size(), 56u);
  EXPECT_EQ(packet.bytes(), hexBytes("00 00 11 30 00 00 00 30 00 00 00 08 00 05 0d 01"
                                     " 00 00 00 04 61 62 63 00"
                                     " 00 00 00 01 00"
                                     " 00 00 00 03 4d 3a 00"
                                     " 00 00 00 02 2f 00"
                                     " 00 00 00 00 00 00 00 61"
                                     " 00 00 00 02 68 00"));
}

// The first number in each length is the fixed part: 8 for the packet and client versions, 5 for
// each string's length and NUL, 4 for a token's count, 4 for a session ID and 8 for the u64. The
// legacy password form has four strings, 8 + 4 * 5 = 28; version 5 adds the u64 for 36, and
// version 8 one more string for 41.
TEST(SessionMessages, RegisterFormsHaveTheirLengths) {
  // Every variable field non-empty; S sums their byte lengths.
  const std::vector<std::uint8_t> token{1, 2, 3, 4, 5};
  const struct {
    const char* what;
    NetworkPacket packet;
    std::uint32_t version;
    std::uint32_t length;
  } cases[] = {
      {"password, legacy", serializeRegisterClientPacketLegacy("user", "pw", "M:", "/sub"), 0,
       28 + 4 + 2 + 2 + 4},
      {"reclaim", serializeReclaimSessionPacket(17, "user", "token"), 3, 22 + 4 + 5},
      {"kerberos, legacy", serializeGssRegisterClientPacketLegacy("M:", "/sub", token), 4,
       22 + 2 + 4 + 5},
      {"password, v5", serializeRegisterClientPacketV5("user", "pw", "M:", "/sub", 0x61), 5,
       36 + 4 + 2 + 2 + 4},
      {"kerberos, v6", serializeGssRegisterClientPacketMid("M:", "/sub", 0x61, token), 6,
       30 + 2 + 4 + 5},
      {"password, v8", serializeRegisterClientPacketV8("user", "pw", "M:", "/sub", 0x61, "host"), 8,
       41 + 4 + 2 + 2 + 4 + 4},
      {"kerberos, v9", serializeGssRegisterClientPacketV9("M:", "/sub", 0x61, "host", token), 9,
       35 + 2 + 4 + 4 + 5},
      {"to shadow", serializeRegisterToShadowPacket(17, "user", "token"), 0, 22 + 4 + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PacketHeader header = deserializePacketHeader(c.packet.bytes());
    EXPECT_EQ(header.length, c.length);
    // The length field leaves out the eight header bytes, so the whole packet is longer by that
    // much.
    EXPECT_EQ(c.packet.size(), c.length + 8u);
    EXPECT_EQ(getPacketVersion(c.packet), c.version);
    // Versions 2 and 7 of this type, which close and refresh a session, hold the session ID where
    // the others hold the client version. The type check leaves out the shadow packet, whose
    // version 0 belongs to a different message. Offset 12 is 8 bytes of header plus 4 of packet
    // version.
    if (header.type == cltoma::registerClient::kType && c.version != 2 && c.version != 7) {
      // The client version right after the packet version.
      EXPECT_EQ(Bytes(c.packet.bytes().begin() + 12, c.packet.bytes().begin() + 16),
                hexBytes("00 05 0d 01"));
    }
  }
}

// The two payloads are alike after the packet version: client version, session ID 0x11, then two
// strings. What separates them is the type and the version, 3 for the reclaim and 0 for the
// shadow.
TEST(SessionMessages, ReclaimAndShadowGolden) {
  EXPECT_EQ(serializeReclaimSessionPacket(0x11, "u", "t").bytes(),
            hexBytes("00 00 11 30 00 00 00 18 00 00 00 03 00 05 0d 01 00 00 00 11"
                     " 00 00 00 02 75 00 00 00 00 02 74 00"));
  EXPECT_EQ(serializeRegisterToShadowPacket(0x11, "u", "t").bytes(),
            hexBytes("00 00 11 56 00 00 00 18 00 00 00 00 00 05 0d 01 00 00 00 11"
                     " 00 00 00 02 75 00 00 00 00 02 74 00"));
}

// Builds an info reply of a chosen size: the four bytes of version 5.13.2, then zeros. The loop
// starts at 4 to count those bytes, so a payloadLength below 4 still gives four. The payload has
// no packet version in front.
Bytes infoReply(std::size_t payloadLength) {
  std::string payload = "00 05 0d 02";
  for (std::size_t i = 4; i < payloadLength; ++i) {
    payload += " 00";
  }
  return handmadePacket(matocl::info::kType, payload);
}

TEST(SessionMessages, InfoReply) {
  // 76 is the exact payload size, as the rows for 75 and 77 below show. The version is the part
  // the decoder hands back, so the padding can stay zero.
  EXPECT_EQ(deserializeInfoReply(infoReply(76)), (VyrVersion{5, 13, 2}));
}

// One topology entry: UUID, role, version 5.13.1, three addresses.
std::string topologyEntry(const char* uuidHex, const char* role, const char* ip) {
  return std::string(uuidHex) + " " + role + " 00 05 0d 01 " + ip +
         " 24 cd 0a 00 00 09 00 01 0a 00 00 0a 00 02";
}

TEST(SessionMessages, Topology) {
  // The body starts with a u64 epoch and a u32 count, and the entries follow in the order they are
  // returned. The UUIDs and the roles differ between the two, so swapped entries would be noticed.
  const HaClusterTopology topology = deserializeHaClusterTopologyReply(
      handmadePacket(matoan::haClusterTopology::kType, 0,
                     "00 00 00 00 00 00 00 07 00 00 00 02 " +
                         topologyEntry("00 00 00 02 61 00", "00", "7f 00 00 01") + " " +
                         topologyEntry("00 00 00 02 62 00", "01", "7f 00 00 02")));
  EXPECT_EQ(topology.epoch, 7u);
  ASSERT_EQ(topology.entries.size(), 2u);
  EXPECT_EQ(topology.entries[0].uuid, "a");
  EXPECT_EQ(topology.entries[0].role, HaNodeRole::kMaster);
  EXPECT_EQ(topology.entries[0].version, (VyrVersion{5, 13, 1}));
  EXPECT_EQ(topology.entries[0].address, (NetworkAddress{0x7f000001, 9421}));
  EXPECT_EQ(topology.entries[0].address2, (NetworkAddress{0x0a000009, 1}));
  EXPECT_EQ(topology.entries[1].role, HaNodeRole::kShadow);
  EXPECT_EQ(topology.entries[1].address, (NetworkAddress{0x7f000002, 9421}));
}

TEST(SessionMessages, RegisterReplies) {
  // Each version extends the one before. Version 1 gives client version, session ID 0x2a = 42 and
  // a closing byte, so the token is left empty; version 2 appends the token string, and version 3
  // a counted byte vector.
  const RegisterClientGrant v1 = deserializeRegisterClientReply(
      handmadePacket(matocl::registerClient::kType, 1, "00 05 0d 01 00 00 00 2a 00"));
  EXPECT_EQ(v1.sessionId, 42u);
  EXPECT_EQ(v1.sessionToken, "");

  const RegisterClientGrant v2 = deserializeRegisterClientReplyV2(handmadePacket(
      matocl::registerClient::kType, 2, "00 05 0d 01 00 00 00 2a 00 00 00 00 03 74 6b 00"));
  EXPECT_EQ(v2.sessionId, 42u);
  EXPECT_EQ(v2.sessionToken, "tk");

  const RegisterClientGrant v3 = deserializeGssRegisterClientReply(
      handmadePacket(matocl::registerClient::kType, 3,
                     "00 05 0d 01 00 00 00 2a 00 00 00 00 03 74 6b 00 00 00 00 02 aa bb"));
  EXPECT_EQ(v3.sessionToken, "tk");
  EXPECT_EQ(v3.masterToken, (std::vector<std::uint8_t>{0xaa, 0xbb}));

  // Version 0 is the refusal, a status byte and a message. It has its own decoder and is returned,
  // not thrown, so the caller must look at the packet version to choose a decoder.
  const RegisterClientStatus refusal = deserializeRegisterClientStatusReply(
      handmadePacket(matocl::registerClient::kType, 0, "c8 00 00 00 02 6e 00"));
  EXPECT_EQ(refusal.status, VyrStatus::kUnknownStatus);  // 200 reads as 73
  EXPECT_EQ(refusal.message, "n");

  // The shadow's answer is a single status byte, also returned and not raised: 0x38 = 56 is
  // kNotTheMaster. A byte outside the known range becomes kUnknownStatus, so a newer status does
  // not make decoding fail.
  EXPECT_EQ(deserializeRegisterToShadowReply(
                handmadePacket(matocl::registerClientToShadow::kType, 0, "38")),
            VyrStatus::kNotTheMaster);
  EXPECT_EQ(deserializeRegisterToShadowReply(
                handmadePacket(matocl::registerClientToShadow::kType, 0, "c8")),
            VyrStatus::kUnknownStatus);

  const ErrorPacket error = deserializeErrorPacket(
      handmadePacket(matoan::error::kType, 1, "00 00 00 09 03 00 00 00 02 78 00"));
  EXPECT_EQ(error.messageId, 9u);
  EXPECT_EQ(error.status, VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_EQ(error.text, "x");
}

// The single-version decoders do not fall back to a neighbouring layout: the kerberos decoder
// rejects a well-formed version 2 reply. In the first topology row the bad role sits in the second
// entry, so one bad entry discards the whole reply, including the good entry before it.
TEST(SessionMessages, SessionDecodingFailures) {
  const FailureCase cases[] = {
      {"info of 75 bytes", readReply<deserializeInfoReply>, infoReply(75),
       "can't deserialize, unexpected end of buffer"},
      {"info of 77 bytes", readReply<deserializeInfoReply>, infoReply(77),
       "buffer longer than expected"},
      {"info of another type", readReply<deserializeInfoReply>, handmadePacket(512, "00"),
       "unexpected packet type #512 while trying to deserialize matocl::info (#511)"},
      {"topology with role 2", readReply<deserializeHaClusterTopologyReply>,
       handmadePacket(matoan::haClusterTopology::kType, 0,
                      "00 00 00 00 00 00 00 07 00 00 00 02 " +
                          topologyEntry("00 00 00 02 61 00", "00", "7f 00 00 01") + " " +
                          topologyEntry("00 00 00 02 62 00", "02", "7f 00 00 02")),
       "Bad HaNodeRole value = 2"},
      {"topology entry cut short", readReply<deserializeHaClusterTopologyReply>,
       handmadePacket(matoan::haClusterTopology::kType, 0,
                      "00 00 00 00 00 00 00 07 00 00 00 01 00 00 00 02 61 00 00 00 05"),
       "can't deserialize, unexpected end of buffer"},
      {"kerberos reply of version 2", readReply<deserializeGssRegisterClientReply>,
       handmadePacket(matocl::registerClient::kType, 2,
                      "00 05 0d 01 00 00 00 2a 00 00 00 00 03 74 6b 00"),
       "expected packet version 3, got 2"},
      {"error of version 0", readReply<deserializeErrorPacket>,
       handmadePacket(matoan::error::kType, 0, "00 00 00 09 03 00 00 00 01 00"),
       "expected packet version 1, got 0"},
      {"shadow reply of another type", readReply<deserializeRegisterToShadowReply>,
       handmadePacket(matocl::registerClient::kType, 0, "00"),
       "unexpected packet type #4401 while trying to deserialize matocl::registerClientToShadow "
       "(#4439)"},
  };
  expectFailures(cases);
  // The table compares texts, so the exception's type is checked here on its own. Callers that
  // catch HaNodeRoleOutOfRangeException depend on it.
  EXPECT_THROW(deserializeHaClusterTopologyReply(
                   handmadePacket(matoan::haClusterTopology::kType, 0,
                                  "00 00 00 00 00 00 00 07 00 00 00 01 " +
                                      topologyEntry("00 00 00 02 62 00", "02", "7f 00 00 02"))),
               HaNodeRoleOutOfRangeException);
}

}  // namespace

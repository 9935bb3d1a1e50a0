#include "protocol/master_messages_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/master_reply_test_helpers.h"
#include "protocol/master_version_thresholds.h"
#include "protocol/wire_test_helpers.h"

namespace {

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
  EXPECT_LT((VyrVersion{5, 11, 0}), kMasterWithSessionRefresh);
  EXPECT_GE((VyrVersion{5, 11, 1}), kMasterWithSessionRefresh);
}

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
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0],
            (ChunkserverEntry{{5, 13, 1}, {0x0a000001, 9422}, 6, 7, 8, 9, 10, 11, 12, "x"}));
  EXPECT_EQ(entries[1].version, ChunkserverEntry::kUnknownVersion);
  EXPECT_EQ(entries[1].address, (NetworkAddress{0x0a000002, 9423}));

  EXPECT_TRUE(matocl::listChunkservers::deserialize(
                  hexBytes("00 00 06 0e 00 00 00 08 00 00 00 00 00 00 00 00"))
                  .empty());
}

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
  expectFailures(cases);
}

}  // namespace

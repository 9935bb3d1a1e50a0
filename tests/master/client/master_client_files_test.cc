// The file, chunk and lock requests of the master client against the fake
// cluster: the requests as they reach the master, the version gates, and
// what each reply form gives the caller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/request_context.h"
#include "master/client/master_client_fixture.h"
#include "protocol/master_messages_chunks.h"
#include "protocol/master_messages_files.h"
#include "protocol/wire_test_helpers.h"
#include "support/fake_master/fake_metadata.h"

namespace master_client_test {
namespace {

using fake_master::Action;
using fake_master::Version;
using fake_master::Writer;

// Both values are written out byte by byte in the expected packets below, so changing either one
// means editing those hex strings too.
constexpr std::uint32_t kUid = 1000;  // 00 00 03 e8
constexpr std::uint32_t kGid = 100;   // 00 00 00 64

// A reply as the fake's reply table holds it: the message ID (written in by
// the fake) first, then `fields`.
Bytes versionedReply(std::uint32_t type, std::uint32_t version, const Writer& fields = {}) {
  // The leading zero keeps four bytes free for the message ID; without them the ID would land on
  // the first field. `fields` is appended as it stands, so its calls have to follow the wire order
  // of the reply. With the default argument the body is the ID alone.
  Writer w;
  w.u32(0).raw(fields.bytes());
  return fake_master::makeVersioned(type, version, w.bytes());
}

// The tests recognise decoded attributes by length 12345 and mode 0640; what is not set here keeps
// the defaults of `Node`.
Bytes sampleAttributes() {
  fake_master::Node node;
  node.inode = 5;
  node.length = 12345;
  node.mode = 0640;
  return fake_master::encodeAttributes(node);
}

// The start is left to each test, since the version of the master decides which requests the
// client sends. A test that needs a master calls startWith() before it touches `master`, which is
// null until then.
class MasterClientFiles : public MasterClientTest {
 protected:
  // The uid sits in the low 32 bits and the gid in the high 32: 1000 and 100 give
  // 0x00000064000003E8. The gid is widened before the shift, because shifting a 32-bit value by 32
  // is undefined.
  MasterClientFiles() { RequestContext::current().identity = kUid | std::uint64_t{kGid} << 32; }
  // The context outlives the fixture object, so it is put back to its defaults for the next test.
  // This body runs before the base destructor, so the client is shut down after the identity is
  // gone.
  ~MasterClientFiles() override { RequestContext::current() = RequestContext{}; }

  // A client registered with a master of `version` (a fresh session each time).
  void startWith(Version version) {
    // The running session is shut down while its client still exists; only then is the client
    // destroyed and the next one built. On the first call there is no client and both steps do
    // nothing.
    stop();
    client.reset();
    // The fake is added once and then reused with another version; a second addServer() would put
    // one more master into the cluster.
    if (master == nullptr) {
      master = &cluster.addServer(Role::kMaster, "master-uuid", version);
    }
    // The advertiser stays at its own version: the session goes by the master's.
    master->setVersion(version);
    // The version has to be set by now, because start() opens the session at once. It also clears
    // `stopped`, so the next stop() shuts down this new client too.
    start();
  }

  // The last request of `type` that the master received, its message ID set
  // back to the placeholder; empty when there is none.
  Bytes lastRequest(std::uint32_t type) const {
    const std::vector<fake_master::Received> received = master->received(type);
    // A request that never arrived gives an empty value, which fails the comparison with a whole
    // packet. A caller that takes back() of the result needs a recorded request.
    if (received.empty()) {
      return {};
    }
    Bytes bytes = received.back().bytes;
    // Message IDs are chosen at run time, so the fixed placeholder, de ad 70 ad in the expected
    // bytes, is what makes whole packets comparable. Types without an ID are left alone: in the
    // acknowledgement the word after the version is already the inode.
    if (fake_master::carriesMessageId(type)) {
      fake_master::setMessageIdOf(bytes, kPlaceholderMessageId);
    }
    return bytes;
  }

  // Waits until the connection that brought an unreadable reply was made
  // again (the fake accepted `count` connections in all).
  void expectReconnection(int count) { EXPECT_TRUE(master->waitForConnections(count)); }
};

// Each row calls one method and compares the complete packet: type, length, version, message ID,
// then the fields. The length counts what follows the first eight bytes. For the open with sharing
// information that is 4 + 4 + 4 + 4 + 4 + 1 + 4 + 4 = 29, or 0x1d. The plain open has no version
// word and counts 4 + 4 + 4 + 4 + 1 = 17, or 0x11.
TEST_F(MasterClientFiles, RequestsAsTheMasterReceivesThem) {
  startWith(fake_master::kDefaultVersion);
  // Arguments and wire fields do not share one order: writeChunkEnd() takes inode 5 before lock 9
  // but sends the 9 first. Different numbers within a row make a swap visible.
  const struct {
    const char* what;
    std::uint32_t type;
    std::function<void(MasterClient&)> call;
    const char* bytes;
  } cases[] = {
      {"open with sharing information: the whole mode byte", cltoma::sharingOpen::kType,
       [](MasterClient& c) {
         // The third argument picks the request type; leaving it out, as the next row does, sends
         // the plain open even to a master that knows the sharing form. The 3 and the 1 follow the
         // mode byte as 32-bit words.
         c.open(5, 0xFF, SharingInfo{3, 1});
       },
       "00 00 11 4e 00 00 00 1d 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 03 e8 00 00 00 64 ff"
       " 00 00 00 03 00 00 00 01"},
      {"plain open: mode bits 0x87 only", cltoma::open::kType,
       [](MasterClient& c) { c.open(5, 0xFF); },
       "00 00 01 ae 00 00 00 11 de ad 70 ad 00 00 00 05 00 00 03 e8 00 00 00 64 87"},
      {"close", cltoma::release::kType, [](MasterClient& c) { c.close(5); },
       "00 00 11 f8 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 05"},
      {"updateInodeAccess", cltoma::updateAccess::kType,
       [](MasterClient& c) {
         // The pair travels in the order given, one 32-bit word each, so the length is 4 + 4 + 4 +
         // 8 = 20, the 0x14 in the packet.
         c.updateInodeAccess(5, {1, 6});
       },
       "00 00 11 fa 00 00 00 14 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 00 01 00 00 00 06"},
      {"readChunk", cltoma::readChunk::kType, [](MasterClient& c) { c.readChunk(5, 2); },
       "00 00 05 98 00 00 00 10 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 00 02"},
      {"writeChunk", cltoma::writeChunk::kType,
       [](MasterClient& c) { c.writeChunk(5, 2, 9, true); },
       "00 00 05 9a 00 00 00 15 00 00 00 01 de ad 70 ad 00 00 00 05 00 00 00 02 00 00 00 09 01"},
      {"writeChunkEnd: lock ID before inode", cltoma::writeChunkEnd::kType,
       [](MasterClient& c) { c.writeChunkEnd(0x0102030405060708, 5, 9, 0x1000, false); },
       "00 00 05 9c 00 00 00 21 00 00 00 01 de ad 70 ad 01 02 03 04 05 06 07 08 00 00 00 09"
       " 00 00 00 05 00 00 00 00 00 00 10 00 00"},
      {"truncate", cltoma::truncate::kType, [](MasterClient& c) { c.truncate(5, true, 0x2000); },
       "00 00 05 b8 00 00 00 1d 00 00 00 00 de ad 70 ad 00 00 00 05 01 00 00 03 e8 00 00 00 64"
       " 00 00 00 00 00 00 20 00"},
      {"truncateEnd", cltoma::truncateEnd::kType,
       [](MasterClient& c) { c.truncateEnd(5, 0x2000, 9); },
       "00 00 05 d9 00 00 00 20 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 03 e8 00 00 00 64"
       " 00 00 00 00 00 00 20 00 00 00 00 09"},
      {"exchangeData", cltoma::exchangeData::kType, [](MasterClient& c) { c.exchangeData(5, 6); },
       "00 00 11 84 00 00 00 18 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 00 06 00 00 03 e8"
       " 00 00 00 64"},
      {"listLocks", cltoma::listLocks::kType, [](MasterClient& c) { c.listLocks(5); },
       "00 00 11 e0 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 05"},
      {"listOpenFiles", cltoma::listOpenFiles::kType, [](MasterClient& c) { c.listOpenFiles(5); },
       "00 00 11 e2 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 05"},
      {"unlockFile", cltoma::unlockFile::kType, [](MasterClient& c) { c.unlockFile(5); },
       "00 00 11 dc 00 00 00 0c 00 00 00 00 de ad 70 ad 00 00 00 05"},
      {"updateRangeLocks without ranges", cltoma::updateRangeLocks::kType,
       [](MasterClient& c) { c.updateRangeLocks(5, false, {}); },
       "00 00 11 ee 00 00 00 14 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 00 00 00 00 00 00"},
      {"updateRangeLocks, non-blocking: flags, start, end", cltoma::updateRangeLocks::kType,
       [](MasterClient& c) {
         // The range is given as start, end, flags, while the packet puts the flags first. It
         // takes 4 + 8 + 8 = 20 bytes, so the length grows from 20 in the row without ranges to
         // 40, or 0x28.
         c.updateRangeLocks(5, true, {{0x10, 0x20, 1}});
       },
       "00 00 11 ee 00 00 00 28 00 00 00 00 de ad 70 ad 00 00 00 05 00 00 00 01 00 00 00 01"
       " 00 00 00 01 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 20"},
      {"iolimit", cltoma::iolimit::kType, [](MasterClient& c) { c.iolimit("ab", 0x1000); },
       "00 00 05 f9 00 00 00 27 00 00 00 01 de ad 70 ad 00 00 03 e8 00 00 00 64"
       " 00 00 00 00 00 00 00 00 00 00 00 03 61 62 00 00 00 00 00 00 00 10 00"},
  };
  // Every request is answered by its simplest success.
  master->setReply(cltoma::sharingOpen::kType,
                   versionedReply(matocl::sharingOpen::kType, 1, Writer().raw(sampleAttributes())));
  // This reply has no version word, so makePacket() builds it and the zero for the message ID is
  // written by hand.
  master->setReply(cltoma::open::kType,
                   fake_master::makePacket(matocl::open::kType,
                                           Writer().u32(0).raw(sampleAttributes()).bytes()));
  for (const std::uint32_t type :
       {cltoma::release::kType, cltoma::updateAccess::kType, cltoma::writeChunkEnd::kType,
        cltoma::exchangeData::kType, cltoma::unlockFile::kType, cltoma::updateRangeLocks::kType}) {
    master->setReply(type, fake_master::statusReply(type, 0, 0));
  }
  // The fields are file length, chunk ID, chunk version and number of locations. With 0 locations
  // nothing has to follow.
  master->setReply(cltoma::readChunk::kType, versionedReply(matocl::readChunk::kType, 1,
                                                            Writer().u64(0).u64(7).u32(1).u32(0)));
  // The write answer has the lock ID, here 9, between the chunk version and the number of
  // locations; the read answer has no such word.
  master->setReply(
      cltoma::writeChunk::kType,
      versionedReply(matocl::writeChunk::kType, 1, Writer().u64(0).u64(7).u32(1).u32(9).u32(0)));
  // Version 2 is the form with a 64-bit and a 32-bit value; a version 1 reply would have to carry
  // attributes instead.
  master->setReply(cltoma::truncate::kType,
                   versionedReply(matocl::truncate::kType, 2, Writer().u64(0).u32(0)));
  master->setReply(cltoma::truncateEnd::kType,
                   versionedReply(matocl::truncateEnd::kType, 1, Writer().raw(sampleAttributes())));
  master->setReply(cltoma::listLocks::kType,
                   versionedReply(matocl::listLocks::kType, 1, Writer().u32(0)));
  master->setReply(cltoma::listOpenFiles::kType,
                   versionedReply(matocl::listOpenFiles::kType, 1, Writer().u32(0)));
  // Five 64-bit values are the whole answer. In the matching request the name "ab" is counted as
  // 3, because the zero byte at its end belongs to the string.
  master->setReply(
      cltoma::iolimit::kType,
      versionedReply(matocl::iolimit::kType, 1, Writer().u64(0).u64(0).u64(0).u64(0).u64(0)));
  // These calls return only after their reply has come, so the request is already recorded when
  // lastRequest() looks. updateRangeLocks has two rows of one type, and each is compared before
  // the next is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.call(*client);
    EXPECT_EQ(lastRequest(c.type), hexBytes(c.bytes));
  }

  // The acknowledgement has no message ID and waits for nothing.
  client->acknowledgeRemoteMandatoryLocks(5, 0x77);
  // Without a reply to wait for, the call can return while the packet is still on its way, and
  // lastRequest() could find nothing.
  ASSERT_TRUE(master->waitFor(cltoma::acknowledgeRemoteMandatoryLocks::kType));
  EXPECT_EQ(lastRequest(cltoma::acknowledgeRemoteMandatoryLocks::kType),
            hexBytes("00 00 11 fe 00 00 00 10 00 00 00 00 00 00 00 05"
                     " 00 00 00 00 00 00 00 77"));
}

// Gates are tried from both sides, with the last version below and the first one that passes:
// 2.11.3 for close, 2.12.1 for updateInodeAccess, 5.4.9 for the longer writeChunk and
// writeChunkEnd. The open has only its passing side here; the test of a master without sharing has
// the other.
TEST_F(MasterClientFiles, VersionGates) {
  const struct {
    Version master;
    const char* what;
    std::function<void(MasterClient&)> call;
    std::uint32_t type;
    // 0: nothing is sent.
    std::uint32_t length;
    // The longer forms add one byte at the end and announce it by packet version 1: writeChunk is
    // 20 bytes at version 0 and 21 at version 1. Where nothing is sent, this value is not
    // compared.
    std::uint32_t version;
  } cases[] = {
      {{2, 11, 2}, "close", [](MasterClient& c) { c.close(5); }, cltoma::release::kType, 0, 0},
      {{2, 11, 3}, "close", [](MasterClient& c) { c.close(5); }, cltoma::release::kType, 12, 0},
      {{2, 12, 0},
       "updateInodeAccess",
       [](MasterClient& c) {
         c.updateInodeAccess(5, {1, 6});
       },
       cltoma::updateAccess::kType,
       0,
       0},
      {{2, 12, 1},
       "updateInodeAccess",
       [](MasterClient& c) {
         c.updateInodeAccess(5, {1, 6});
       },
       cltoma::updateAccess::kType,
       20,
       0},
      {{2, 12, 1},
       "open",
       [](MasterClient& c) { c.open(5, 0xFF, {}); },
       wire::cltoma::kSharingOpen,
       29,
       0},
      {{5, 4, 8},
       "writeChunk",
       [](MasterClient& c) { c.writeChunk(5, 0, 0, true); },
       cltoma::writeChunk::kType,
       20,
       0},
      {{5, 4, 9},
       "writeChunk",
       [](MasterClient& c) { c.writeChunk(5, 0, 0, true); },
       cltoma::writeChunk::kType,
       21,
       1},
      {{5, 4, 8},
       "writeChunkEnd",
       [](MasterClient& c) { c.writeChunkEnd(7, 5, 9, 10, true); },
       cltoma::writeChunkEnd::kType,
       32,
       0},
      {{5, 4, 9},
       "writeChunkEnd",
       [](MasterClient& c) { c.writeChunkEnd(7, 5, 9, 10, true); },
       cltoma::writeChunkEnd::kType,
       33,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " to " + std::to_string(c.master.major) + "." +
                 std::to_string(c.master.minor) + "." + std::to_string(c.master.micro));
    startWith(c.master);
    master->setReply(cltoma::sharingOpen::kType, versionedReply(matocl::sharingOpen::kType, 1,
                                                                Writer().raw(sampleAttributes())));
    master->setReply(
        cltoma::writeChunk::kType,
        versionedReply(matocl::writeChunk::kType, 1, Writer().u64(0).u64(7).u32(1).u32(9).u32(0)));
    for (const std::uint32_t type :
         {cltoma::release::kType, cltoma::updateAccess::kType, cltoma::writeChunkEnd::kType}) {
      master->setReply(type, fake_master::statusReply(type, 0, 0));
    }
    // Rows share one fake master, so the check counts from here and not from zero: the writeChunk
    // row for 5.4.9 comes after another writeChunk.
    const std::size_t before = master->received(c.type).size();
    c.call(*client);
    const std::vector<fake_master::Received> received = master->received(c.type);
    // A call below its gate returns quietly, since an exception would already have failed the
    // test. The unchanged count is what shows that nothing was sent.
    if (c.length == 0) {
      EXPECT_EQ(received.size(), before);
      continue;
    }
    // This has to end the test on a mismatch, because back() of an empty vector is undefined.
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(fake_master::packetLength(received.back().bytes), c.length);
    EXPECT_EQ(received.back().version, c.version);
  }
}

TEST_F(MasterClientFiles, OpenOnAMasterWithoutSharing) {
  // 2.12.0 is one step below the first version that gets the sharing form, so the open falls back
  // to the plain one and the sharing information is not sent.
  startWith({2, 12, 0});
  master->setReply(cltoma::open::kType,
                   fake_master::makePacket(matocl::open::kType,
                                           Writer().u32(0).raw(sampleAttributes()).bytes()));
  const OpenedFile opened = client->open(5, 0xFF, SharingInfo{3, 1});
  EXPECT_EQ(opened.attributes.length, 12345u);
  EXPECT_EQ(opened.attributes.mode, 0640);
  EXPECT_EQ(opened.nodeGroup, "");
  // The mode is the last byte of a plain open. This path clears the bits 0x78: 0xFF & 0x87 = 0x87.
  EXPECT_EQ(lastRequest(cltoma::open::kType).back(), 0x87);
  EXPECT_TRUE(master->received(cltoma::sharingOpen::kType).empty());

  // Its failures carry the plain open's text only.
  master->script(
      cltoma::open::kType,
      Action::reply(fake_master::makePacket(matocl::open::kType,
                                            Writer().u32(0).raw(sampleAttributes()).bytes()))
          .trailingByte());
  // A surplus byte after the attributes is enough to make the reply unreadable. That surfaces as a
  // MasterClientException with the I/O error status, which failureOf() checks by default.
  EXPECT_EQ(failureOf([&] { client->open(5, 1, SharingInfo{}); }),
            "MasterClient::open failed\n  caused by: buffer longer than expected");
  // The reply that could not be read closes the connection; an open sent
  // while it goes is sent again on the next one, so every answer is 3.
  master->script(cltoma::open::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory), 1000);
  EXPECT_EQ(vyrStatusOf([&] { client->open(5, 1, SharingInfo{}); }),
            VyrStatus::kNoSuchFileOrDirectory);
}

// The version of the reply picks its form: 1 is attributes, 2 is attributes and a node group, 0 is
// a bare status. The version that cannot be read comes last, because it costs the connection.
TEST_F(MasterClientFiles, OpenReplies) {
  startWith(fake_master::kDefaultVersion);
  master->script(cltoma::sharingOpen::kType,
                 Action::reply(versionedReply(matocl::sharingOpen::kType, 1,
                                              Writer().raw(sampleAttributes()))));
  OpenedFile opened = client->open(5, 1, SharingInfo{});
  EXPECT_EQ(opened.attributes.length, 12345u);
  EXPECT_EQ(opened.nodeGroup, "");

  master->script(
      cltoma::sharingOpen::kType,
      Action::reply(versionedReply(matocl::sharingOpen::kType, 2,
                                   Writer().raw(sampleAttributes()).string("fast-group"))));
  opened = client->open(5, 1, SharingInfo{});
  EXPECT_EQ(opened.attributes.length, 12345u);
  EXPECT_EQ(opened.nodeGroup, "fast-group");

  master->script(cltoma::sharingOpen::kType, Action::status(VyrStatus::kOk));
  // Even status 0 is raised: open() has to return attributes, and a bare status has none to give.
  EXPECT_EQ(vyrStatusOf([&] { client->open(5, 1, SharingInfo{}); }), VyrStatus::kOk);

  master->script(cltoma::sharingOpen::kType,
                 Action::reply(versionedReply(matocl::sharingOpen::kType, 3,
                                              Writer().raw(sampleAttributes()))));
  // The text asks for version 0, the status form, although versions 1 and 2 are readable as well.
  EXPECT_EQ(failureOf([&] { client->open(5, 1, SharingInfo{}); }),
            "MasterClient::open (with sharing info) failed\n"
            "  caused by: expected packet version 0, got 3");
  // The count covers the whole test: one connection from startWith() and one made after the bad
  // reply.
  expectReconnection(2);
}

TEST_F(MasterClientFiles, ChunkReplies) {
  startWith(fake_master::kDefaultVersion);
  // 1435: file length 10, chunk 7 of version 3, lock 42, a standard part at
  // 10.0.0.1:9422 and data part 0 of a stripe of 3 at 10.0.0.2:9423.
  master->script(cltoma::writeChunk::kType,
                 Action::reply(versionedReply(matocl::writeChunk::kType, 1,
                                              Writer()
                                                  .u64(10)
                                                  .u64(7)
                                                  .u32(3)
                                                  .u32(42)
                                                  .u32(2)
                                                  .u32(0x0A000001)
                                                  .u16(9422)
                                                  .u8(0)
                                                  .u32(0x0A000002)
                                                  .u16(9423)
                                                  .u8(0x22))));
  const WriteChunkAnswer locked = client->writeChunk(5, 0, 0, false);
  EXPECT_EQ(locked.fileLength, 10u);
  EXPECT_EQ(locked.lockId, 42u);
  // A location is 7 bytes: 32-bit address, 16-bit port, one byte for the part. Part byte 0 becomes
  // the standard part and 0x22 becomes makeData(3, 0). The list is compared in the order of the
  // reply.
  EXPECT_EQ(locked.chunk, (ChunkLocationInfo{7,
                                             3,
                                             {{{0x0A000001, 9422}, ChunkPart::standard()},
                                              {{0x0A000002, 9423}, ChunkPart::makeData(3, 0)}}}));

  master->script(cltoma::readChunk::kType,
                 Action::reply(versionedReply(matocl::readChunk::kType, 1,
                                              Writer().u64(10).u64(7).u32(3).u32(0))));
  const ReadChunkAnswer located = client->readChunk(5, 0);
  EXPECT_EQ(located.fileLength, 10u);
  // A chunk without locations is an answer with an empty list, not a failure.
  EXPECT_EQ(located.chunk, (ChunkLocationInfo{7, 3, {}}));

  master->script(cltoma::readChunk::kType, Action::status(VyrStatus::kOk));
  EXPECT_EQ(vyrStatusOf([&] { client->readChunk(5, 0); }), VyrStatus::kOk);
  master->script(cltoma::writeChunk::kType, Action::status(VyrStatus::kChunkLocked));
  EXPECT_EQ(vyrStatusOf([&] { client->writeChunk(5, 0, 0, false); }), VyrStatus::kChunkLocked);
  master->script(cltoma::writeChunkEnd::kType, Action::status(VyrStatus::kOk));
  // Status 0 is plain success here, since writeChunkEnd() has nothing to return; the busy status
  // after it is raised.
  client->writeChunkEnd(7, 5, 42, 10, false);
  master->script(cltoma::writeChunkEnd::kType, Action::status(VyrStatus::kChunkBusy));
  EXPECT_EQ(vyrStatusOf([&] { client->writeChunkEnd(7, 5, 42, 10, false); }),
            VyrStatus::kChunkBusy);

  // No location follows the count, yet the failure names the size and not the end of the buffer:
  // the count is refused before an entry is read.
  master->script(cltoma::readChunk::kType,
                 Action::reply(versionedReply(matocl::readChunk::kType, 1,
                                              Writer().u64(10).u64(7).u32(3).u32(1'000'001))));
  EXPECT_EQ(failureOf([&] { client->readChunk(5, 0); }),
            "MasterClient::readChunk failed\n"
            "  caused by: can't deserialize, untrustworthy vector size");
  expectReconnection(2);
}

TEST_F(MasterClientFiles, StatusReplies) {
  startWith(fake_master::kDefaultVersion);
  const struct {
    const char* what;
    std::uint32_t type;
    std::function<void(MasterClient&)> call;
  } cases[] = {
      {"close", cltoma::release::kType, [](MasterClient& c) { c.close(5); }},
      {"updateInodeAccess", cltoma::updateAccess::kType,
       [](MasterClient& c) { c.updateInodeAccess(5, {}); }},
      {"exchangeData", cltoma::exchangeData::kType, [](MasterClient& c) { c.exchangeData(5, 6); }},
      {"unlockFile", cltoma::unlockFile::kType, [](MasterClient& c) { c.unlockFile(5); }},
  };
  // The bare call is the check for success, because an exception would fail the test. The same
  // call is then repeated under a failing status and has to raise exactly that one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    master->script(c.type, Action::status(VyrStatus::kOk));
    c.call(*client);
    master->script(c.type, Action::status(VyrStatus::kNoSuchFileOrDirectory));
    EXPECT_EQ(vyrStatusOf([&] { c.call(*client); }), VyrStatus::kNoSuchFileOrDirectory);
  }

  // Range locks: 0 and 60 are answers, the rest raise.
  master->script(cltoma::updateRangeLocks::kType, Action::status(VyrStatus::kOk));
  EXPECT_EQ(client->updateRangeLocks(5, false, {}), VyrStatus::kOk);
  master->script(cltoma::updateRangeLocks::kType, Action::status(VyrStatus::kAlreadyLocked));
  // The refusal is returned, not raised, so callers have to look at the result: a call without an
  // exception does not mean that the lock was granted.
  EXPECT_EQ(client->updateRangeLocks(5, false, {{0, 10, 0}}), VyrStatus::kAlreadyLocked);
  master->script(cltoma::updateRangeLocks::kType, Action::status(VyrStatus::kWouldBlock));
  EXPECT_EQ(vyrStatusOf([&] {
              client->updateRangeLocks(5, true, {{0, 10, 0}});
            }),
            VyrStatus::kWouldBlock);
}

TEST_F(MasterClientFiles, TruncationReplies) {
  startWith(fake_master::kDefaultVersion);
  master->script(
      cltoma::truncate::kType,
      Action::reply(versionedReply(matocl::truncate::kType, 1, Writer().raw(sampleAttributes()))));
  // The attributes of a version 1 reply are not handed on; the caller gets a pair of zeros.
  EXPECT_EQ(client->truncate(5, true, 100), (TruncateResult{0, 0}));
  master->script(
      cltoma::truncate::kType,
      Action::reply(versionedReply(matocl::truncate::kType, 2, Writer().u64(5'000'000).u32(9))));
  // Both values of a version 2 reply are passed through unchanged. The truncateEnd() calls below
  // take a 9 as their last argument too.
  EXPECT_EQ(client->truncate(5, true, 100), (TruncateResult{5'000'000, 9}));
  master->script(cltoma::truncate::kType, Action::status(VyrStatus::kOk));
  EXPECT_EQ(vyrStatusOf([&] { client->truncate(5, true, 100); }), VyrStatus::kOk);

  master->script(cltoma::truncateEnd::kType,
                 Action::reply(versionedReply(matocl::truncateEnd::kType, 1,
                                              Writer().raw(sampleAttributes()))));
  // The attributes make the reply readable as success, but the check is just that nothing is
  // raised.
  client->truncateEnd(5, 100, 9);
  master->script(cltoma::truncateEnd::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  EXPECT_EQ(vyrStatusOf([&] { client->truncateEnd(5, 100, 9); }),
            VyrStatus::kNoSuchFileOrDirectory);
  // A form this client cannot read is no finished truncation.
  master->script(cltoma::truncateEnd::kType,
                 Action::reply(versionedReply(matocl::truncateEnd::kType, 5,
                                              Writer().raw(sampleAttributes()))));
  EXPECT_EQ(failureOf([&] { client->truncateEnd(5, 100, 9); }),
            "MasterClient::truncateEnd failed\n  caused by: expected packet version 1, got 5");
  expectReconnection(2);
}

TEST_F(MasterClientFiles, Listings) {
  startWith(fake_master::kDefaultVersion);
  // The first number counts the entries. Each entry is a 32-bit value, a path, two 32-bit values
  // and two 64-bit ones. The first entry uses different numbers, so exchanged fields would show.
  master->script(cltoma::listLocks::kType, Action::reply(versionedReply(matocl::listLocks::kType, 1,
                                                                        Writer()
                                                                            .u32(2)
                                                                            .u32(5)
                                                                            .string("/a")
                                                                            .u32(3)
                                                                            .u32(1)
                                                                            .u64(0)
                                                                            .u64(100)
                                                                            .u32(6)
                                                                            .string("/b")
                                                                            .u32(4)
                                                                            .u32(0)
                                                                            .u64(0)
                                                                            .u64(0))));
  // The call asks for 0 and gets entries for 5 and 6; the client returns what the master lists
  // without comparing it with the argument.
  EXPECT_EQ(client->listLocks(0),
            (std::vector<LockEntry>{{5, "/a", 3, 1, 0, 100}, {6, "/b", 4, 0, 0, 0}}));

  // An entry of this list ends in three 32-bit values and has no 64-bit ones, unlike a lock entry.
  master->script(
      cltoma::listOpenFiles::kType,
      Action::reply(versionedReply(matocl::listOpenFiles::kType, 1,
                                   Writer().u32(1).u32(5).string("/a").u32(3).u32(1).u32(7))));
  EXPECT_EQ(client->listOpenFiles(5), (std::vector<OpenFileListEntry>{{5, "/a", 3, 1, 7}}));

  // An empty listing would be a count of 0, so a bare status is raised here even when it is 0.
  master->script(cltoma::listLocks::kType, Action::status(VyrStatus::kOk));
  EXPECT_EQ(vyrStatusOf([&] { client->listLocks(5); }), VyrStatus::kOk);
  master->script(cltoma::listOpenFiles::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  EXPECT_EQ(vyrStatusOf([&] { client->listOpenFiles(5); }), VyrStatus::kNoSuchFileOrDirectory);
}

TEST_F(MasterClientFiles, IoLimit) {
  startWith(fake_master::kDefaultVersion);
  master->script(cltoma::iolimit::kType,
                 Action::reply(versionedReply(matocl::iolimit::kType, 1,
                                              Writer().u64(1).u64(2).u64(3).u64(4).u64(5))));
  EXPECT_EQ(client->iolimit("group", 1000), (IoLimitGrant{1, 2, 3, 4, 5}));

  // Only version 1 is read; even the status form is a decoding failure.
  master->script(cltoma::iolimit::kType, Action::status(VyrStatus::kOk));
  // The caller sees a MasterClientException with the I/O error status, not the 0 that the master
  // sent.
  EXPECT_EQ(failureOf([&] { client->iolimit("group", 1000); }),
            "MasterClient::iolimit failed\n  caused by: expected packet version 1, got 0");
  // Once the new connection exists the old one has been given up, so the log can be searched for
  // the line about closing it.
  expectReconnection(2);
  EXPECT_TRUE(hasLine(
      log.lines(), "[INFO] Closing connection with the metadata server due to a protocol error"));
}

TEST_F(MasterClientFiles, AcknowledgementWithoutAMaster) {
  // The client is built without initializeSession(), so it has no connection to send on.
  makeClient();
  // Since no reply is awaited, a failed send is what tells the caller that the acknowledgement did
  // not go out. 4606 is 0x11fe, the type in the expected bytes of the first test. Only the start
  // is matched, which leaves the rest of the text open.
  EXPECT_THAT(failureOf([&] { client->acknowledgeRemoteMandatoryLocks(5, 1); }),
              testing::StartsWith("MasterClient::acknowledgeRemoteMandatoryLocks failed\n"
                                  "  caused by: failed to send message (type 4606)"));
}

}  // namespace
}  // namespace master_client_test

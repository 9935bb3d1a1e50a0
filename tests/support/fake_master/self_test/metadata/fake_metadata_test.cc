/*
 * Checks the fake's file system model from two sides: requests that a logged-in raw client sends
 * to the master, and virtual calls that act on the model as another session. The fixture logs in
 * and numbers the requests; a test then compares replies, pushed packets and the state of the
 * model. Replies and pushes share one connection and are read in order of arrival, so a test must
 * take an expected push off the socket before it sends its next request. Message IDs start at 101,
 * which the expected replies rely on.
 */
#include "support/fake_master/fake_metadata.h"

#include <gtest/gtest.h>

#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/self_test/raw_client.h"

namespace fake_master {
namespace {

constexpr std::uint32_t kOther = 1000;  // a virtual session

// A raw client logged in on the master, with requests built by hand.
class FakeMetadataTest : public ::testing::Test {
 protected:
  // The login happens here so that a test starts with a live session. ASSERT macros return from
  // the function and cannot be used in a constructor; if the login left no session, at(0) throws.
  FakeMetadataTest() : master(cluster.addServer(Role::kMaster)), client(master.port()) {
    cluster.setNopInterval(Duration(0));
    Writer w;
    w.version(kDefaultVersion).string("u").string("").string("M:").string("/").u64(0).string("h");
    client.send(makeVersioned(wire::cltoma::kRegisterClient, 8, w.bytes()));
    auto reply = client.receive();
    EXPECT_TRUE(reply && packetVersion(*reply) == 2);
    session = cluster.sessions().at(0).id;
  }

  // Puts the next message ID in front of the fields and returns the very next packet other than a
  // NOP, without checking that it belongs to this request. The type decides whether the header
  // carries a version. After a timeout the failure is noted and the result is empty. The fields
  // are taken by value, so a caller can send the same Writer again.
  Bytes request(std::uint32_t type, Writer fields) {
    Writer w;
    w.u32(++messageId).raw(fields.bytes());
    client.send(type > kLastUnversionedType ? makeVersioned(type, 0, w.bytes())
                                            : makePacket(type, w.bytes()));
    auto reply = client.receive();
    EXPECT_TRUE(reply);
    return reply.value_or(Bytes{});
  }

  MetadataModel& model() { return cluster.metadata(); }

  // The order of declaration matters: master is a reference into cluster, and client connects to
  // master's port. Destruction runs the other way, so the client's socket closes before the
  // cluster goes.
  FakeCluster cluster;
  FakeServer& master;
  RawClient client;
  std::uint32_t session = 0;
  // Raised before use, so the first request of a test has ID 101.
  std::uint32_t messageId = 100;
};

TEST_F(FakeMetadataTest, LookupAndListing) {
  const std::uint32_t dir = model().addDirectory(1, "Docs");
  const std::uint32_t file = model().addFile(dir, "a.txt", 5, 0x2);
  model().addSymlink(1, "link", "/Docs");

  Writer lookup;
  // With both flags set, "link" is followed to /Docs and "A.TXT" matches "a.txt"; the reply gives
  // the name as stored, not as asked for.
  lookup.u32(1).string("link/A.TXT").u8(0x01 | 0x02).u32(0).u32(0);
  Writer expected;
  expected.u32(101).u32(file).raw(encodeAttributes(*model().node(file))).string("a.txt");
  EXPECT_EQ(request(wire::cltoma::kLookupPath, lookup),
            makeVersioned(wire::matocl::kLookupPath, 2, expected.bytes()));
  // A file's attributes take 47 bytes and a directory's 35, so a reader of a listing cannot step
  // over them by a fixed size.
  EXPECT_EQ(encodeAttributes(*model().node(file)).size(), 47u);

  Writer missing;
  missing.u32(1).string("link/A.TXT").u8(0).u32(0).u32(0);  // case and links count
  EXPECT_EQ(request(wire::cltoma::kLookupPath, missing),
            statusReply(wire::cltoma::kLookupPath, 102, wire::status::kNoSuchFileOrDirectory));

  Writer listing;
  listing.u32(dir).u32(0).u32(0).u8(1);
  const Bytes reply = request(wire::cltoma::kGetDir, listing);
  Reader r(packetPayload(reply));
  EXPECT_EQ(r.u32(), 103u);
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  // The listing has no count of entries: they run to the end of the payload. Each is a one-byte
  // name length, the name, the inode and attributes whose size depends on the node.
  while (r.remaining() > 0) {
    const std::uint8_t size = r.u8();
    Bytes name = r.raw(size);
    const std::uint32_t inode = r.u32();
    r.raw(encodeAttributes(*model().node(inode)).size());
    entries.emplace_back(std::string(name.begin(), name.end()), inode);
  }
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::uint32_t>>{
                         {".", dir}, {"..", 1}, {"a.txt", file}}));
  EXPECT_EQ(encodeAttributes(*model().node(dir)).size(), 35u);
}

TEST_F(FakeMetadataTest, RangeLockConflictThenPushWhenTheOtherUnlocks) {
  const std::uint32_t file = model().addFile(1, "f");
  ASSERT_EQ(model().virtualOpen(kOther, file), 0);
  // A range is type, start and end. The held 0 to 100 covers the 50 to 60 asked for below, so the
  // two conflict.
  ASSERT_EQ(model().virtualLock(kOther, file, {{0, 0, 100}}), 0);

  Writer lock;
  lock.u32(file).u32(0).u32(1).u32(1).u64(50).u64(60);  // shared, may wait
  EXPECT_EQ(request(wire::cltoma::kUpdateRangeLocks, lock),
            statusReply(wire::cltoma::kUpdateRangeLocks, 101, wire::status::kAlreadyLocked));
  // The refused request is remembered: the session now waits for this file.
  EXPECT_EQ(model().waiters(file), std::set<std::uint32_t>{session});

  model().virtualUnlock(kOther, file);
  Writer inode;
  inode.u32(file);
  // The push names the file but grants nothing, so the client has to ask again. It carries no
  // message ID, which is why the second request is number 102.
  EXPECT_EQ(client.receive(), makeVersioned(wire::matocl::kRangeLocksChanged, 0, inode.bytes()));
  EXPECT_EQ(request(wire::cltoma::kUpdateRangeLocks, lock),
            statusReply(wire::cltoma::kUpdateRangeLocks, 102, wire::status::kOk));
  // The type 1 of the request is kept with the range.
  EXPECT_EQ(model().locks(session, file), (std::vector<LockRange>{{1, 50, 60}}));
}

TEST_F(FakeMetadataTest, MandatoryLocksPushedToHolders) {
  const std::uint32_t file = model().addFile(1, "f");
  Writer open;
  open.u32(file).u32(0).u32(0).u8(1).u32(1).u32(7);
  EXPECT_EQ(packetVersion(request(wire::cltoma::kSharingOpen, open)), 1u);
  model().setConfirmationMode(1);
  // The range given as 0, 10, 20 goes out in the push as 4, 10, 20, after the session that holds
  // it.
  model().virtualSetMandatory(kOther, file, {{0, 10, 20}});

  Writer expected;
  expected.u32(file).u64(1).u8(1).u32(1).u32(kOther).u32(1).u32(4).u64(10).u64(20);
  // The session gets this push without having asked for a lock; it has the file open.
  EXPECT_EQ(client.receive(),
            makeVersioned(wire::matocl::kMandatoryLocksChanged, 0, expected.bytes()));
  // A conflicting share mode of another session is refused.
  EXPECT_EQ(model().virtualOpen(kOther, file, 1, 0), 63);
}

TEST_F(FakeMetadataTest, SubscriberHearsOfVirtualDelete) {
  const std::uint32_t dir = model().addDirectory(1, "d");
  const std::uint32_t file = model().addFile(dir, "gone");
  Writer subscribe;
  // The subscription is on the root, inode 1, yet it covers a file two levels down in /d.
  subscribe.u32(1).u16(0x7F).u16(3);
  EXPECT_EQ(request(wire::cltoma::kMetadataChangeSubscribe, subscribe),
            statusReply(wire::cltoma::kMetadataChangeSubscribe, 101, wire::status::kOk));

  EXPECT_EQ(model().virtualDelete(kOther, dir, "gone"), 0);
  // Read before the next request, which would otherwise take this push for its reply.
  EXPECT_EQ(client.receive(), metadataChangedPacket(3, file, "/d/gone", "/d", 0x02));
  EXPECT_FALSE(model().find("/d/gone"));

  Writer rmdir;
  rmdir.u32(1).string("d").u32(0).u32(0);
  // /d is empty by now. As request returns the very next packet, this check and the lookup after
  // it would also fail if the session were told of its own removal first.
  EXPECT_EQ(packetVersion(request(wire::cltoma::kRmdir, rmdir)), 1u);
  Writer stillThere;
  stillThere.u32(1).string("d").u8(0).u32(0).u32(0);
  EXPECT_EQ(request(wire::cltoma::kLookupPath, stillThere),
            statusReply(wire::cltoma::kLookupPath, 103, wire::status::kNoSuchFileOrDirectory));
}

TEST_F(FakeMetadataTest, AFileRemovedWhileOpenStaysUntilItsLastClose) {
  const std::uint32_t file = model().addFile(1, "open", 5);
  const std::uint32_t closed = model().addFile(1, "closed", 5);
  // This open is the one difference between the two files: both are deleted below, and "closed"
  // loses its node at once.
  ASSERT_EQ(model().virtualOpen(kOther, file), 0);
  ASSERT_EQ(model().virtualDelete(kOther, 1, "open"), 0);
  ASSERT_EQ(model().virtualDelete(kOther, 1, "closed"), 0);
  // The name goes at once; the node can still be reached by its inode, with its length kept, until
  // the close.
  EXPECT_FALSE(model().find("/open"));
  ASSERT_TRUE(model().node(file));
  EXPECT_EQ(model().node(file)->length, 5u);
  EXPECT_FALSE(model().node(closed));
  model().virtualClose(kOther, file);
  EXPECT_FALSE(model().node(file));
}

TEST_F(FakeMetadataTest, ADirectoryNeverMovesIntoItselfOrBelowItself) {
  const std::uint32_t dir = model().addDirectory(1, "q");
  const std::uint32_t sub = model().addDirectory(dir, "sub");
  // The target is the directory itself here and its child in the next line. Comparing the moved
  // inode with the target alone would miss the second case; the target's parents count too.
  EXPECT_EQ(model().virtualRename(kOther, 1, "q", dir, "q"), 6);
  EXPECT_EQ(model().virtualRename(kOther, 1, "q", sub, "q"), 6);
  // A refused move leaves both entries where they were.
  EXPECT_EQ(model().find("/q"), dir);
  EXPECT_EQ(model().find("/q/sub"), sub);
  // Out of it, its subdirectory moves as ever.
  EXPECT_EQ(model().virtualRename(kOther, dir, "sub", 1, "sub"), 0);
  EXPECT_EQ(model().find("/sub"), sub);
}

// As a master: a name that names no new entry (empty, "." or "..", or with a
// "/") is refused as an invalid argument, and the directory stays as it was.
TEST_F(FakeMetadataTest, NamesThatNameNoEntryAreRefused) {
  const std::uint32_t file = model().addFile(1, "f");
  // Four names with two request types make eight requests, IDs 101 to 108; every name is also
  // tried as a rename target directly on the model.
  for (const std::string name : {"", ".", "..", "a/b"}) {
    for (const std::uint32_t type : {wire::cltoma::kMknod, wire::cltoma::kMkdir}) {
      Writer create;
      // These two requests carry the name with a one-byte length, unlike the fields written with
      // string().
      create.u32(1).u8(static_cast<std::uint8_t>(name.size()));
      create.raw(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
      // mknod has one byte more than mkdir, the node type between the name and the mode.
      if (type == wire::cltoma::kMknod) create.u8('f');
      create.u16(0644).u16(0).u32(0).u32(0).u32(0);
      // The reply first: it is what moves messageId on.
      const Bytes reply = request(type, create);
      EXPECT_EQ(reply, statusReply(type, messageId, wire::status::kInvalidArgument))
          << type << " '" << name << "'";
    }
    EXPECT_EQ(model().virtualRename(kOther, 1, "f", 1, name), 6) << name;
  }
  // The root holds "f" alone: "." and ".." appear in listings but are not stored as children.
  EXPECT_EQ(model().node(1)->children.size(), 1u);
  EXPECT_EQ(model().find("/f"), file);
}

// As a master: a session registered or refreshed read-only is refused every
// change with 33 ("Read-only file system") and nothing changes, while its
// reads, opens for reading and locks are served; a refresh without the flag
// lets it change the namespace again.
TEST_F(FakeMetadataTest, AReadOnlySessionIsRefusedEveryChange) {
  const std::uint32_t dir = model().addDirectory(1, "d");
  const std::uint32_t file = model().addFile(1, "f", 5);
  // Registration version 7 changes the flags of a session that exists. No reply is read, since
  // none comes: the next packet answers the next request. Both travel on one connection, so the
  // new flags are in force by then.
  auto refresh = [&](std::uint64_t flags) {
    Writer w;
    w.u32(session).u64(flags);
    client.send(makeVersioned(wire::cltoma::kRegisterClient, 7, w.bytes()));
  };
  // 0x7F and the 0x6F used at the end differ in one bit, 0x10, which makes the session read-only.
  refresh(0x7F);

  auto named = [](Writer& w, const std::string& name) {
    w.u8(static_cast<std::uint8_t>(name.size()));
    w.raw(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  };
  // Every request names nodes that exist or a free name, so that the refusal comes from the flag
  // and not from a bad argument.
  Writer mkdir, mknod, unlink, rmdir, rename, setattr, truncate, openForWriting, writeChunk;
  named(mkdir.u32(1), "new");
  mkdir.u16(0755).u16(0).u32(0).u32(0).u32(0);
  named(mknod.u32(1), "new");
  mknod.u8('f').u16(0644).u16(0).u32(0).u32(0).u32(0);
  unlink.u32(1).string("f").u32(0).u32(0);
  rmdir.u32(1).string("d").u32(0).u32(0);
  rename.u32(1).string("f").u32(dir).string("g").u32(0).u32(0);
  setattr.u32(file).u32(0).u32(0).u8(0).u16(0444).u32(0).u32(0).u32(0).u32(0).u8(0);
  truncate.u32(file).u8(1).u32(0).u32(0).u64(1);
  openForWriting.u32(file).u32(0).u32(0).u8(0x02).u32(2).u32(7);
  writeChunk.u32(file).u32(0).u32(0).u8(0);
  const std::pair<std::uint32_t, Writer*> changes[] = {
      {wire::cltoma::kMkdir, &mkdir},        {wire::cltoma::kMknod, &mknod},
      {wire::cltoma::kUnlink, &unlink},      {wire::cltoma::kRmdir, &rmdir},
      {wire::cltoma::kRename, &rename},      {wire::cltoma::kSetattr, &setattr},
      {wire::cltoma::kTruncate, &truncate},  {wire::cltoma::kSharingOpen, &openForWriting},
      {wire::cltoma::kWriteChunk, &writeChunk},
  };
  for (const auto& [type, fields] : changes) {
    // The reply first: it is what moves messageId on.
    const Bytes reply = request(type, *fields);
    EXPECT_EQ(reply, statusReply(type, messageId, wire::status::kReadOnlyFileSystem)) << type;
  }
  // Still "d" and "f": nothing was created, removed or moved into "d". The length and mode below
  // would be 1 and 0444 had truncate or setattr got through.
  EXPECT_EQ(model().node(1)->children.size(), 2u);
  EXPECT_EQ(model().find("/f"), file);
  EXPECT_EQ(model().find("/d"), dir);
  EXPECT_EQ(model().node(file)->length, 5u);
  EXPECT_EQ(model().node(file)->mode, 0644);

  Writer openForReading;
  openForReading.u32(file).u32(0).u32(0).u8(0x01).u32(1).u32(7);
  EXPECT_EQ(packetVersion(request(wire::cltoma::kSharingOpen, openForReading)), 1u);
  Writer listing;
  listing.u32(1).u32(0).u32(0).u8(1);
  EXPECT_EQ(packetType(request(wire::cltoma::kGetDir, listing)), wire::matocl::kGetDir);
  Writer lock;
  lock.u32(file).u32(1).u32(1).u32(1).u64(0).u64(10);  // shared
  const Bytes locked = request(wire::cltoma::kUpdateRangeLocks, lock);
  EXPECT_EQ(locked, statusReply(wire::cltoma::kUpdateRangeLocks, messageId, wire::status::kOk));

  refresh(0x6F);
  // The same fields that were refused above now succeed, so the flag was the cause. Version 1 is
  // the form of success.
  EXPECT_EQ(packetVersion(request(wire::cltoma::kMkdir, mkdir)), 1u);
  EXPECT_TRUE(model().find("/new"));
}

}  // namespace
}  // namespace fake_master

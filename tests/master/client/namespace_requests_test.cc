// The namespace requests of the master client against the fake cluster's
// metadata model: the bytes of every request, the checks before sending, the
// version gates and the failure forms.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/request_context.h"
#include "master/client/master_client_fixture.h"
#include "protocol/master_messages_files.h"
#include "protocol/master_messages_namespace.h"
#include "support/fake_master/fake_metadata.h"

namespace master_client_test {
namespace {

using fake_master::Action;
using fake_master::Version;
using fake_master::Writer;
using testing::HasSubstr;

// The two numbers differ, so a request that swapped user and group would not compare equal to the
// expected bytes.
constexpr std::uint32_t kUid = 1000;
constexpr std::uint32_t kGid = 100;

// Every request of a test carries the identity of its thread's context.
class NamespaceRequests : public MasterClientTest {
 protected:
  // The group goes into the upper 32 bits and the user into the lower 32, so here 100 sits above
  // 1000. The group is widened to 64 bits before the shift, as a 32-bit value cannot be shifted by
  // 32.
  NamespaceRequests() { RequestContext::current().identity = std::uint64_t{kGid} << 32 | kUid; }
  // The context outlives the fixture, so the identity is cleared lest a later test inherit it.
  ~NamespaceRequests() override { RequestContext::current().identity = 0; }

  // A client whose session is with a master of `version`; the topology
  // advertiser stays at its own version.
  void startWith(Version version) {
    // The server is added once and then only changes its version. Its log of received requests
    // therefore runs on across several calls in one test, which is what the counts in seen_ rely
    // on.
    if (master == nullptr) {
      master = &cluster.addServer(Role::kMaster, "master-uuid", version);
    }
    master->setVersion(version);
    // The version is set before the old client goes, and the new client starts last, so its
    // session begins with a master that already has the new version.
    if (client) {
      stop();
      client.reset();
    }
    start();
  }

  // The one request of `type` sent since the last call (fails the test
  // otherwise).
  Bytes lastRequest(std::uint32_t type) {
    // The fake returns the whole history of the type, so exactly one new request means one more
    // than the count already seen. A type asked for the first time starts from zero, as operator[]
    // inserts it.
    const auto received = master->received(type);
    EXPECT_EQ(received.size(), seen_[type] + 1) << type;
    // The count is stored even when the expectation fails, so one surplus request is not reported
    // again by the next call.
    seen_[type] = received.size();
    // Calling back() on an empty log would be undefined, so an empty packet is returned for the
    // caller's comparison to reject.
    return received.empty() ? Bytes{} : received.back().bytes;
  }
  // Compares with the count that lastRequest stored and changes nothing. Requests that were meant
  // to be sent must first be consumed by lastRequest, which is why some tests call it and ignore
  // its result.
  bool nothingSent(std::uint32_t type) { return master->received(type).size() == seen_[type]; }

  std::map<std::uint32_t, std::size_t> seen_;
};

std::string name(std::size_t length) { return std::string(length, 'n'); }

// The status of the VyrError that `call` raises; nullopt when none.
std::optional<VyrStatus> vyrErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const VyrError& e) {
    return e.status();
  }
  return std::nullopt;
}

// Builds the packet with version 0. The getQuota row below needs version 2 and so calls
// makeVersioned itself.
Bytes versioned(std::uint32_t type, const Writer& fields) {
  return fake_master::makeVersioned(type, 0, fields.bytes());
}
Bytes unversioned(std::uint32_t type, const Writer& fields) {
  return fake_master::makePacket(type, fields.bytes());
}

TEST_F(NamespaceRequests, RequestBytes) {
  startWith(fake_master::kDefaultVersion);
  fake_master::MetadataModel& model = cluster.metadata();
  const std::uint32_t dir = model.addDirectory(1, "dir");
  // This is the last inode handed out before the table runs, so the mkdir and mknod rows recognise
  // a new inode by its being greater.
  const std::uint32_t file = model.addFile(dir, "file", 10);
  const std::uint32_t id = kPlaceholderMessageId;  // the fake compares without it
  Attributes parentA;
  Attributes parentB;
  bool updated = false;

  // The rows share one model and must run in this order. The mkdir and mknod rows add "sub" and
  // "node", which readDir counts; rename moves "file" to the root as "moved", where unlink removes
  // it; rmdir then removes the "sub" that mkdir made. Moving or dropping a row changes the answers
  // to later ones.
  const struct {
    const char* what;
    std::uint32_t type;
    std::function<void()> call;
    Bytes expected;  // message ID as the placeholder
  } cases[] = {
      {"access", cltoma::access::kType, [&] { client->access(file, 4); },
       unversioned(cltoma::access::kType, Writer().u32(id).u32(file).u32(kUid).u32(kGid).u8(4))},
      {"canUnlink", cltoma::canUnlink::kType,
       [&] { EXPECT_EQ(client->canUnlink(dir, "file"), VyrStatus::kOk); },
       versioned(cltoma::canUnlink::kType,
                 Writer().u32(id).u32(dir).string("file").u32(kUid).u32(kGid))},
      {"canRmdir of a non-empty directory", cltoma::canRmdir::kType,
       [&] { EXPECT_EQ(client->canRmdir(1, "dir"), VyrStatus::kDirectoryNotEmpty); },
       versioned(cltoma::canRmdir::kType,
                 Writer().u32(id).u32(1).string("dir").u32(kUid).u32(kGid))},
      {"getStatistics", cltoma::fsStats::kType,
       [&] { EXPECT_EQ(client->getStatistics().totalSpace, std::uint64_t{1} << 40); },
       unversioned(cltoma::fsStats::kType, Writer().u32(id))},
      {"getQuota", cltoma::getQuota::kType,
       [&] { EXPECT_EQ(client->getQuota(file, QuotaOwnerType::kGroup).owner, 0u); },
       fake_master::makeVersioned(cltoma::getQuota::kType, 2,
                                  Writer().u32(id).u32(kUid).u32(kGid).u32(file).u8(1).bytes())},
      {"lookupRelativePath", cltoma::lookupPath::kType,
       [&] { EXPECT_EQ(client->lookupRelativePath(1, "dir/file", 1, true).inode, file); },
       versioned(cltoma::lookupPath::kType,
                 Writer().u32(id).u32(1).string("dir/file").u8(0x04).u32(kUid).u32(kGid))},
      {"lookupPath", cltoma::lookupPath::kType,
       [&] { EXPECT_EQ(client->lookupPath("dir").inode, dir); },
       versioned(cltoma::lookupPath::kType,
                 Writer().u32(id).u32(1).string("dir").u8(0).u32(kUid).u32(kGid))},
      {"lookupPath with a mode", cltoma::lookupPath::kType,
       [&] { EXPECT_EQ(client->lookupPath("dir", 2).inode, dir); },
       versioned(cltoma::lookupPath::kType,
                 Writer().u32(id).u32(1).string("dir").u8(0x05).u32(kUid).u32(kGid))},
      {"mkdir", cltoma::mkdir::kType,
       [&] { EXPECT_GT(client->mkdir(dir, "sub", 0755, 022, true).inode, file); },
       versioned(cltoma::mkdir::kType, Writer()
                                           .u32(id)
                                           .u32(dir)
                                           .u8(3)
                                           .raw(Bytes{'s', 'u', 'b'})
                                           .u16(0755)
                                           .u16(022)
                                           .u32(kUid)
                                           .u32(kGid)
                                           .u8(1))},
      {"mknod", cltoma::mknod::kType,
       [&] { EXPECT_GT(client->mknod(dir, "node", 0640, 027, 'f', 9).inode, file); },
       versioned(cltoma::mknod::kType, Writer()
                                           .u32(id)
                                           .u32(dir)
                                           .u8(4)
                                           .raw(Bytes{'n', 'o', 'd', 'e'})
                                           .u8('f')
                                           .u16(0640)
                                           .u16(027)
                                           .u32(kUid)
                                           .u32(kGid)
                                           .u32(9))},
      {"readDir", cltoma::getDir::kType,
       [&] {
         const auto entries = client->readDir(dir);
         // Three of the five are "file", "sub" and "node", the last two from earlier rows; two
         // entries come before "file". The assertion leaves this lambda only, so a shorter listing
         // is never indexed and the request bytes are still compared afterwards.
         ASSERT_EQ(entries.size(), 5u);
         EXPECT_EQ(entries[2].name, "file");
       },
       unversioned(cltoma::getDir::kType, Writer().u32(id).u32(dir).u32(kUid).u32(kGid).u8(1))},
      {"rename", cltoma::rename::kType,
       [&] {
         // The inode must stay that of the file, as a rename moves the entry and creates nothing.
         // The destination parent is the root, hence the directory type checked below.
         EXPECT_EQ(client->rename(dir, "file", 1, "moved", parentA, parentB, updated).inode, file);
         EXPECT_TRUE(updated);
         EXPECT_EQ(parentB.type, 'd');
       },
       versioned(
           cltoma::rename::kType,
           Writer().u32(id).u32(dir).string("file").u32(1).string("moved").u32(kUid).u32(kGid))},
      {"unlink", cltoma::unlink::kType,
       [&] {
         client->unlink(1, "moved", parentA, updated);
         EXPECT_TRUE(updated);
       },
       versioned(cltoma::unlink::kType,
                 Writer().u32(id).u32(1).string("moved").u32(kUid).u32(kGid))},
      {"rmdir", cltoma::rmdir::kType,
       [&] {
         client->rmdir(dir, "sub", parentA, updated);
         EXPECT_TRUE(updated);
       },
       versioned(cltoma::rmdir::kType,
                 Writer().u32(id).u32(dir).string("sub").u32(kUid).u32(kGid))},
      {"setattr", cltoma::setattr::kType,
       [&] {
         // The mask keeps the permission bits and drops whatever else the returned mode carries.
         // The values 5 to 8 all differ, so two swapped fields would show in the bytes.
         EXPECT_EQ(client->setattr(dir, 0x01, 0700, 5, 6, 7, 8, SugidClearMode{2}).mode & 07777,
                   0700);
       },
       unversioned(cltoma::setattr::kType, Writer()
                                               .u32(id)
                                               .u32(dir)
                                               .u32(kUid)
                                               .u32(kGid)
                                               .u8(0x01)
                                               .u16(0700)
                                               .u32(5)
                                               .u32(6)
                                               .u32(7)
                                               .u32(8)
                                               .u8(2))},
      {"subscribeForChanges", cltoma::metadataChangeSubscribe::kType,
       [&] {
         // Sent without waiting for the answer.
         EXPECT_TRUE(client->subscribeForChanges(dir, 0x40, 3, {}));
         // The call returns before the master need have the packet. Without this wait, lastRequest
         // could count the log too early and find nothing new.
         EXPECT_TRUE(master->waitFor(cltoma::metadataChangeSubscribe::kType));
       },
       versioned(cltoma::metadataChangeSubscribe::kType,
                 Writer().u32(id).u32(dir).u16(0x40).u16(3))},
      {"unsubscribeFromChanges", cltoma::metadataChangeUnsubscribe::kType,
       [&] { client->unsubscribeFromChanges(dir); },
       versioned(cltoma::metadataChangeUnsubscribe::kType, Writer().u32(id).u32(dir))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    Bytes sent = lastRequest(c.type);
    // When nothing was received, lastRequest returns an empty packet. It has no ID to overwrite,
    // so it goes to the comparison as it is and fails there.
    if (sent.size() >= 12) {
      // The client picks a new ID for each request, so it is overwritten with the placeholder that
      // the expected bytes hold.
      fake_master::setMessageIdOf(sent, kPlaceholderMessageId);
    }
    EXPECT_EQ(sent, c.expected);
  }

  // The broadcast has no message ID and no reply: 18 bytes in all.
  client->broadcastMetadataChange(dir, 0x40);
  // With no reply to wait for, the arrival has to be awaited here. The 18 bytes are 8 of header, 4
  // of version, 4 of inode and 2 for the 16-bit value.
  ASSERT_TRUE(master->waitFor(cltoma::broadcastMetadataChange::kType));
  EXPECT_EQ(lastRequest(cltoma::broadcastMetadataChange::kType),
            versioned(cltoma::broadcastMetadataChange::kType, Writer().u32(dir).u16(0x40)));
}

TEST_F(NamespaceRequests, NamesTooLongAreRefusedBeforeSending) {
  startWith(fake_master::kDefaultVersion);
  // These requests carry the name's length in one byte, as the u8(3) before "sub" in RequestBytes
  // shows. So 255 is the longest name that fits and 256 the first to be refused.
  client->mkdir(1, name(255), 0755, 0, false);
  // Consumes the accepted request, so that the nothingSent check at the end speaks of the refused
  // one alone.
  lastRequest(cltoma::mkdir::kType);
  EXPECT_EQ(vyrErrorOf([&] { client->mkdir(1, name(256), 0755, 0, false); }),
            VyrStatus::kNameTooLong);
  EXPECT_EQ(vyrErrorOf([&] { client->mknod(1, name(256), 0644, 0, 'f', 0); }),
            VyrStatus::kNameTooLong);
  // A new-form removal sends any name; the legacy forms below are checked.
  Attributes attributes;
  bool updated = false;
  // The status tells who refused: kNoSuchFileOrDirectory is the master's answer about a name it
  // looked for, whereas a check before sending would raise kNameTooLong.
  EXPECT_EQ(vyrErrorOf([&] { client->unlink(1, name(300), attributes, updated); }),
            VyrStatus::kNoSuchFileOrDirectory);
  lastRequest(cltoma::unlink::kType);
  EXPECT_TRUE(nothingSent(cltoma::mkdir::kType));
  EXPECT_TRUE(nothingSent(cltoma::mknod::kType));
}

// Covers both sides of the gate: 5.4.5 gets the legacy request and 5.4.6 the new one, whose reply
// also fills in the parents' attributes.
TEST_F(NamespaceRequests, RenameForms) {
  const std::uint32_t file = cluster.metadata().addFile(1, "file");
  Attributes sourceParent;
  Attributes destinationParent;
  sourceParent.type = 'x';  // untouched by the legacy form
  // Starts as true so that the legacy call must clear it; a call that left it alone would fail the
  // check below.
  bool updated = true;

  startWith(Version{5, 4, 5});
  EXPECT_EQ(client->rename(1, "file", 1, "renamed", sourceParent, destinationParent, updated).inode,
            file);
  EXPECT_FALSE(updated);
  EXPECT_EQ(sourceParent.type, 'x');
  // The expected packet takes its message ID from the logged request itself. It is read through
  // received(), which leaves seen_ alone, so it does not matter which argument is evaluated first.
  EXPECT_EQ(lastRequest(cltoma::renameLegacy::kType), unversioned(cltoma::renameLegacy::kType, [&] {
              Bytes sent = master->received(cltoma::renameLegacy::kType).back().bytes;
              Writer w;
              w.u32(fake_master::messageIdOf(sent).value())
                  .u32(1)
                  .u8(4)
                  .raw(Bytes{'f', 'i', 'l', 'e'})
                  .u32(1)
                  .u8(7)
                  .raw(Bytes{'r', 'e', 'n', 'a', 'm', 'e', 'd'})
                  .u32(kUid)
                  .u32(kGid);
              return w;
            }()));
  // Both legacy names have a one-byte length, so 300 cannot be expressed and the call fails before
  // sending.
  EXPECT_EQ(vyrErrorOf([&] {
              client->rename(1, name(300), 1, "x", sourceParent, destinationParent, updated);
            }),
            VyrStatus::kNameTooLong);
  EXPECT_TRUE(nothingSent(cltoma::renameLegacy::kType));

  // The master and its model stay the same across the restart, so the file is still there under
  // the name "renamed".
  startWith(Version{5, 4, 6});
  // A long source name travels in the new form; the master does not know it.
  EXPECT_EQ(vyrErrorOf([&] {
              client->rename(1, name(300), 1, "x", sourceParent, destinationParent, updated);
            }),
            VyrStatus::kNoSuchFileOrDirectory);
  EXPECT_FALSE(updated);
  // The length leaves out the 8-byte header. The fixed 34 bytes are version 4, message ID 4, two
  // parents 8, user and group 8, and 5 for each of the two strings; the names add 300 and 1.
  EXPECT_EQ(fake_master::packetLength(lastRequest(cltoma::rename::kType)), 34u + 300 + 1);
  // In the new form the destination name is still checked before sending, unlike the source name
  // above. Nothing reaches the master, so "renamed" still exists for the next call.
  EXPECT_EQ(vyrErrorOf([&] {
              client->rename(1, "renamed", 1, name(300), sourceParent, destinationParent, updated);
            }),
            VyrStatus::kNameTooLong);
  EXPECT_TRUE(nothingSent(cltoma::rename::kType));
  client->rename(1, "renamed", 1, "again", sourceParent, destinationParent, updated);
  EXPECT_TRUE(updated);
  EXPECT_EQ(sourceParent.type, 'd');
  lastRequest(cltoma::rename::kType);
}

// The master at 5.0.0 gets the legacy requests and at 5.0.1 the new ones. The calls below empty
// the directory step by step, "a" and "sub" by the old form and "b" by the new, so that the final
// rmdir of "dir" can succeed.
TEST_F(NamespaceRequests, RemovalForms) {
  const std::uint32_t dir = cluster.metadata().addDirectory(1, "dir");
  cluster.metadata().addFile(dir, "a");
  cluster.metadata().addFile(dir, "b");
  cluster.metadata().addDirectory(dir, "sub");
  Attributes parent;
  bool updated = true;

  startWith(Version{5, 0, 0});
  client->unlink(dir, "a", parent, updated);
  EXPECT_FALSE(updated);
  // Without a version the fixed part is message ID 4, parent 4, length byte 1, user 4 and group 4,
  // which makes 17; the name "a" adds one.
  EXPECT_EQ(fake_master::packetLength(lastRequest(cltoma::unlinkLegacy::kType)), 17u + 1);
  // The second removal does reach the master, which no longer has the entry, so lastRequest must
  // consume this request too.
  EXPECT_EQ(vyrErrorOf([&] { client->unlink(dir, "a", parent, updated); }),
            VyrStatus::kNoSuchFileOrDirectory);
  lastRequest(cltoma::unlinkLegacy::kType);
  EXPECT_EQ(vyrErrorOf([&] { client->unlink(dir, name(256), parent, updated); }),
            VyrStatus::kNameTooLong);
  EXPECT_TRUE(nothingSent(cltoma::unlinkLegacy::kType));
  client->rmdir(dir, "sub", parent, updated);
  EXPECT_FALSE(updated);
  lastRequest(cltoma::rmdirLegacy::kType);

  startWith(Version{5, 0, 1});
  client->unlink(dir, "b", parent, updated);
  EXPECT_TRUE(updated);
  EXPECT_EQ(parent.type, 'd');
  // The new form adds 4 bytes of version and spends 5 instead of 1 on the string beside its
  // characters: 17 + 4 + 4 = 25.
  EXPECT_EQ(fake_master::packetLength(lastRequest(cltoma::unlink::kType)), 25u + 1);
  EXPECT_EQ(vyrErrorOf([&] { client->rmdir(1, "dir", parent, updated); }), std::nullopt);
  lastRequest(cltoma::rmdir::kType);
}

TEST_F(NamespaceRequests, ProjectQuotaOfOldMastersIsZero) {
  cluster.metadata().setQuota(500, 200);
  startWith(Version{5, 0, 9});
  // The client answers by itself with an empty quota, although the model holds 500 and 200. The
  // user quota below is still requested from the same master, so the gate concerns the project
  // type alone.
  EXPECT_EQ(client->getQuota(1, QuotaOwnerType::kProject), QuotaInformation{});
  EXPECT_TRUE(nothingSent(cltoma::getQuota::kType));
  EXPECT_EQ(client->getQuota(1, QuotaOwnerType::kUser).sizeLimit, 500u);
  lastRequest(cltoma::getQuota::kType);

  // At 5.1.0 the project quota is asked for, and the same model values come back.
  startWith(Version{5, 1, 0});
  const QuotaInformation quota = client->getQuota(1, QuotaOwnerType::kProject);
  EXPECT_EQ(quota.sizeLimit, 500u);
  EXPECT_EQ(quota.usedSize, 200u);
  lastRequest(cltoma::getQuota::kType);
}

// Bit 0x02 marks a case-insensitive lookup and is sent from 2.14.5 on: 2.14.4 gets 0x05 where
// 2.14.5 gets 0x07. With the configured mode 2, lookupPath sends 0x05 up to 5.10.9 but no mode
// bits from 5.11.0, while an explicit mode 1 gives 0x04 on both sides.
TEST_F(NamespaceRequests, LookupFlags) {
  config.lookupMode = 2;
  const struct {
    Version version;
    bool caseInsensitive;
    std::uint8_t pathOnly;  // lookupPath(path)
    std::uint8_t modeOne;   // lookupRelativePath(..., mode 1, ...)
  } cases[] = {
      {{5, 10, 9}, false, 0x05, 0x04}, {{5, 10, 9}, true, 0x07, 0x06},
      {{5, 11, 0}, false, 0x00, 0x04}, {{5, 11, 0}, true, 0x02, 0x06},
      {{2, 14, 5}, true, 0x07, 0x06},  {{2, 14, 4}, true, 0x05, 0x04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version.major << "." << int{c.version.minor} << "."
                                    << int{c.version.micro} << " " << c.caseInsensitive);
    // Must be set before startWith, which replaces the client of the previous row.
    config.caseInsensitiveLookup = c.caseInsensitive;
    startWith(c.version);
    client->lookupPath("");
    // The flags byte is at offset 25: header 8, version 4, message ID 4, parent inode 4 and 5 for
    // the empty string. The empty path keeps this offset fixed, and at() throws if the packet is
    // shorter.
    EXPECT_EQ(lastRequest(cltoma::lookupPath::kType).at(8 + 4 + 4 + 4 + 5), c.pathOnly);
    // The last argument means case-sensitive, the opposite of the configuration's setting, hence
    // the negation.
    client->lookupRelativePath(1, "", 1, !c.caseInsensitive);
    EXPECT_EQ(lastRequest(cltoma::lookupPath::kType).at(8 + 4 + 4 + 4 + 5), c.modeOne);
  }
}

TEST_F(NamespaceRequests, BroadcastNeedsAMasterThatPassesItOn) {
  startWith(Version{2, 14, 3});
  // The second attempt must be refused just like the first, so a failed check leaves nothing
  // behind that would let a later broadcast through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT([&] { client->broadcastMetadataChange(1, 0x40); },
                testing::ThrowsMessage<MasterClientException>(
                    "MasterClient::broadcastMetadataChange failed\n  caused by: master server "
                    "(version 2.14.3) does not support broadcasting metadata changes; required "
                    "master version is 2.14.4"));
  }
  startWith(Version{2, 14, 4});
  client->broadcastMetadataChange(1, 0x40);
  ASSERT_TRUE(master->waitFor(cltoma::broadcastMetadataChange::kType));
  EXPECT_EQ(lastRequest(cltoma::broadcastMetadataChange::kType).size(), 18u);
}

TEST_F(NamespaceRequests, ReplyFailures) {
  startWith(fake_master::kDefaultVersion);

  // A lookup answered in a version it does not know closes the connection.
  master->script(cltoma::lookupPath::kType,
                 Action::reply(fake_master::makeVersioned(matocl::lookupPath::kType, 3,
                                                          Writer().u32(0).u8(0).bytes())));
  EXPECT_THAT([&] { client->lookupRelativePath(1, "x", 0, true); },
              testing::ThrowsMessage<MasterClientException>(
                  "MasterClient::lookupRelativePath failed\n  caused by: expected packet version "
                  "0, got 3"));
  // The first session used one connection, so a second one shows that the client dropped it and
  // connected again.
  ASSERT_TRUE(master->waitForConnections(2));

  // Two quota entries are a wrong answer, not an unreadable one.
  cluster.metadata().setQuotaEntryCount(2);
  EXPECT_THAT([&] { client->getQuota(1, QuotaOwnerType::kUser); },
              testing::ThrowsMessage<MasterClientException>(
                  "MasterClient::getQuota failed\n  caused by: Expected exactly one "
                  "QuotaInformation entry, but got 2"));

  // A refusal of the master is its status, not a failure of the client.
  EXPECT_EQ(vyrErrorOf([&] { client->access(999, 4); }), VyrStatus::kNoSuchFileOrDirectory);

  // A status form where data is expected raises its status, 0 included.
  master->script(cltoma::mkdir::kType, Action::status(VyrStatus::kOk));
  // mkdir needs an inode and attributes, so even a success status cannot serve as its result and
  // is raised. The optional then holds kOk, not nullopt.
  EXPECT_EQ(vyrErrorOf([&] { client->mkdir(1, "d", 0755, 0, false); }), VyrStatus::kOk);

  // A listing of the message ID alone is empty; the status form raises.
  master->script(cltoma::getDir::kType, Action::reply(fake_master::makePacket(
                                            matocl::getDir::kType, Writer().u32(0).bytes())));
  EXPECT_TRUE(client->readDir(1).empty());
  master->script(cltoma::getDir::kType, Action::status(VyrStatus::kNoSuchFileOrDirectory));
  EXPECT_EQ(vyrErrorOf([&] { client->readDir(1); }), VyrStatus::kNoSuchFileOrDirectory);
  // Still two connections: neither the wrong quota count, nor the refusals, nor the empty listing
  // made the client give up its connection.
  EXPECT_EQ(master->connectionCount(), 2);

  // Statistics have no status form: a refusal cannot be read.
  master->script(cltoma::fsStats::kType, Action::status(VyrStatus::kPermissionDenied));
  EXPECT_THAT([&] { client->getStatistics(); },
              testing::ThrowsMessage<MasterClientException>(
                  "MasterClient::getStatistics failed\n  caused by: can't deserialize, unexpected "
                  "end of buffer"));
  // Running out of bytes while reading a reply costs the connection, so the client comes back on a
  // third one.
  ASSERT_TRUE(master->waitForConnections(3));
}

// The routine must be registered before the session starts, so this test builds each client itself
// and does not use startWith.
TEST_F(NamespaceRequests, SubscriptionOfTheMountedDirectoryAtRegistration) {
  const std::uint32_t a = cluster.metadata().addDirectory(1, "a");
  master = &cluster.addServer(Role::kMaster, "master-uuid");
  for (const std::string subfolder : {"/", "/a"}) {
    SCOPED_TRACE(subfolder);
    config.subfolder = subfolder;
    makeClient();
    client
        ->addRegistrationRoutine(RegistrationStage::kPostRegister,
                                 [this](Socket& socket, VyrVersion) {
                                   client->subscribeForChangesInRoot(socket, 0x1F, 3);
                                 })
        .commit();
    // The master's log carries over from one round to the next, so the lookups are counted from
    // here.
    const std::size_t lookups = master->received(cltoma::lookupPath::kType).size();
    client->initializeSession();
    // Subscriptions are asked for by session, so the second round does not pick up those of the
    // first.
    const auto subscriptions = cluster.metadata().subscriptions(client->getSessionId());
    EXPECT_THAT(subscriptions,
                testing::ElementsAre(std::pair{subfolder == "/" ? 1u : a, std::uint16_t{0x1F}}));
    // Unlike in RequestBytes, no ID is overwritten before comparing: the request sent on the
    // registration socket carries the placeholder itself.
    Bytes sent = master->received(cltoma::metadataChangeSubscribe::kType).back().bytes;
    EXPECT_EQ(
        sent,
        versioned(
            cltoma::metadataChangeSubscribe::kType,
            Writer().u32(kPlaceholderMessageId).u32(subfolder == "/" ? 1 : a).u16(0x1F).u16(3)));
    // Two lookups for "/a": the subscription's and the root's own.
    EXPECT_EQ(master->received(cltoma::lookupPath::kType).size(),
              lookups + (subfolder == "/" ? 0 : 2));
    stop();
    client.reset();
  }
}

}  // namespace
}  // namespace master_client_test

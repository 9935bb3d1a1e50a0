// The object-storage, subtree and tool requests of the master client against
// the fake cluster: the requests as they reach the master, the reply forms,
// the pass-through of tool packets, and that credentials never reach a log
// line or an exception text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/request_context.h"
#include "master/client/master_client_fixture.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/master_messages_storage.h"
#include "protocol/wire_test_helpers.h"

namespace master_client_test {
namespace {

using fake_master::Action;
using fake_master::Writer;

// The two numbers differ, so a request with uid and gid exchanged fails the comparisons below.
constexpr std::uint32_t kUid = 1000;
constexpr std::uint32_t kGid = 100;

Bytes versionedReply(std::uint32_t type, std::uint32_t version, const Writer& fields = {}) {
  Writer w;
  w.u32(0).raw(fields.bytes());
  return fake_master::makeVersioned(type, version, w.bytes());
}

// A link record: text, the link (key, provider, five metadata strings), two
// values.
Writer& linkRecord(Writer& w, const std::string& text, std::uint8_t provider = 1) {
  // Appends one record and returns the writer, so that calls can be nested. The key is made from
  // the text, "t" giving "key-t", which tells records apart. Provider 1 is the value that the
  // client reads; the test of unreadable replies passes 0 and 2.
  w.string(text).string("key-" + text).u8(provider);
  for (int i = 0; i < 5; ++i) {
    w.string(std::string("m").append(std::to_string(i)));
  }
  return w.u64(11).u64(12);
}

// The session is made in the constructor, so `client` and `master` are ready when a test body
// begins and the fake has accepted one connection. The identity is set before that and cleared
// before the base class shuts the client down.
class MasterClientObjects : public MasterClientTest {
 protected:
  MasterClientObjects() {
    RequestContext::current().identity = kUid | std::uint64_t{kGid} << 32;
    start();
  }
  ~MasterClientObjects() override { RequestContext::current() = RequestContext{}; }

  // The message ID stays as it was sent. Callers look at the length, skip the ID, or overwrite it
  // before they compare whole packets.
  Bytes lastRequest(std::uint32_t type) const {
    const std::vector<fake_master::Received> received = master->received(type);
    return received.empty() ? Bytes{} : received.back().bytes;
  }
};

// Lengths add up from the fields. Version, message ID, the 7, uid and gid make 20 bytes; a 64-bit
// value adds 8, and a string adds its characters plus 5 for the count and the zero byte.
// createObjectStorageLink is 28 + 6 + 7 + 5 + 5 + 6 = 57, so empty strings take room too.
TEST_F(MasterClientObjects, RequestLengths) {
  const std::string name255(255, 'n');
  PermissionBody change;
  // One entry in each list: the first adds 17 bytes to the request and the short one 13. With two
  // groups of 4 bytes the total is 49 + 8 + 17 + 13 = 87.
  change.entries = {{1, PermissionType{2}, 3, 4}};
  change.shortEntries = {{5, PermissionType{6}, 7}};
  const struct {
    const char* what;
    std::uint32_t type;
    std::function<void(MasterClient&)> call;
    std::uint32_t length;
  } cases[] = {
      {"createObjectStorageLink", cltoma::createObjectStorageLink::kType,
       [](MasterClient& c) {
         c.createObjectStorageLink(7, 1, {"a", "bb", "", "", "c"});
       },
       57},
      {"getObjectStorageLink", cltoma::getObjectStorageLink::kType,
       [](MasterClient& c) { c.getObjectStorageLink(7); }, 20},
      {"deleteObjectStorageLink", cltoma::deleteObjectStorageLink::kType,
       [](MasterClient& c) { c.deleteObjectStorageLink(7, 1); }, 28},
      {"findObjectStorageLinks without criteria", cltoma::findObjectStorageLinks::kType,
       [](MasterClient& c) { c.findObjectStorageLinks(7, 1, {}); }, 32},
      {"findObjectStorageLinks", cltoma::findObjectStorageLinks::kType,
       [](MasterClient& c) {
         // To the 32 bytes without criteria come a key and a value for each: (6 + 6) + (6 + 7) =
         // 25, which gives 57.
         c.findObjectStorageLinks(7, 1, {{"b", "x"}, {"a", "yy"}});
       },
       57},
      {"getObjectStorageLinkAccess", cltoma::getObjectStorageLinkAccess::kType,
       [](MasterClient& c) { c.getObjectStorageLinkAccess("abc"); }, 16},
      {"readObject", cltoma::readObject::kType, [](MasterClient& c) { c.readObject(7); }, 12},
      {"subtreeGetFlags", cltoma::subtreeGetFlags::kType,
       [](MasterClient& c) { c.subtreeGetFlags(7); }, 20},
      {"subtreeSetFlags", cltoma::subtreeSetFlags::kType,
       [](MasterClient& c) { c.subtreeSetFlags(7, 1, 2); }, 36},
      {"subtreeGetSpecialIds", cltoma::subtreeGetSpecialIds::kType,
       [](MasterClient& c) { c.subtreeGetSpecialIds(7, 1, SpecialIdRole{}); }, 25},
      {"subtreeSetSpecialIds with three IDs", cltoma::subtreeSetSpecialIds::kType,
       [](MasterClient& c) {
         // The count and three IDs add 4 + 12 to the 25 bytes of the matching getter.
         c.subtreeSetSpecialIds(7, 1, SpecialIdRole{}, {1, 2, 3});
       },
       41},
      {"setPermissions with nothing", cltoma::setPermissions::kType,
       [](MasterClient& c) { c.setPermissions(7, {}, PermissionBody{}); }, 49},
      {"setPermissions with two groups and an entry of each list", cltoma::setPermissions::kType,
       [&](MasterClient& c) {
         c.setPermissions(7, {1, 2}, change);
       },
       49 + 8 + 17 + 13},
      {"makeSnapshot with a 255-byte name", cltoma::makeSnapshot::kType,
       [&](MasterClient& c) { c.makeSnapshot(1, name255, 7, 0); }, 277},
  };
  // Every request gets a reply that its method takes, or a status that it
  // raises; only what was sent matters here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Link requests are answered by a status with two texts, the others by a status alone. The
    // choice goes by a range of type numbers, so a type numbered between these two ends gets the
    // form with texts.
    const bool withTexts = c.type >= cltoma::createObjectStorageLink::kType &&
                           c.type <= cltoma::getObjectStorageLinkAccess::kType;
    master->script(c.type, withTexts
                               ? Action::statusTexts(VyrStatus::kOperationNotPermitted, "", "")
                               : Action::status(VyrStatus::kOperationNotPermitted));
    // Which of the two errors comes up does not matter, since the request is on record before its
    // reply can cause one.
    try {
      c.call(*client);
    } catch (const VyrError&) {
    } catch (const VyrDetailedError&) {
    }
    EXPECT_EQ(fake_master::packetLength(lastRequest(c.type)), c.length);
  }

  // The criteria go in ascending key order; uid and gid from the context.
  master->script(cltoma::findObjectStorageLinks::kType,
                 Action::statusTexts(VyrStatus::kOperationNotPermitted, "", ""));
  // The criteria are passed as b, a and have to arrive as a, b, each key followed by its own
  // value.
  EXPECT_THROW(client->findObjectStorageLinks(7, 1, {{"b", "x"}, {"a", "y"}}), VyrDetailedError);
  const Bytes findRequest = lastRequest(cltoma::findObjectStorageLinks::kType);
  fake_master::Reader find(fake_master::packetPayload(findRequest));
  // The message ID differs from request to request, so it is skipped and not compared.
  find.u32();
  EXPECT_EQ(find.u32(), 7u);
  EXPECT_EQ(find.u32(), kUid);
  EXPECT_EQ(find.u32(), kGid);
  // The second argument, 64 bits wide, stands between the gid and the number of criteria.
  find.u64();
  EXPECT_EQ(find.u32(), 2u);
  EXPECT_EQ(find.string(), "a");
  EXPECT_EQ(find.string(), "y");
  EXPECT_EQ(find.string(), "b");
  EXPECT_EQ(find.string(), "x");

  // setPermissions: the user but no group, the groups first.
  master->script(cltoma::setPermissions::kType, Action::status(VyrStatus::kOperationNotPermitted));
  // After the uid comes the number of groups, 1, where the link requests have the gid. The group 9
  // follows its count.
  EXPECT_THROW(client->setPermissions(7, {9}, PermissionBody{}), VyrError);
  const Bytes permissionsRequest = lastRequest(cltoma::setPermissions::kType);
  fake_master::Reader permissions(fake_master::packetPayload(permissionsRequest));
  permissions.u32();
  EXPECT_EQ(permissions.u32(), 7u);
  EXPECT_EQ(permissions.u32(), kUid);
  EXPECT_EQ(permissions.u32(), 1u);
  EXPECT_EQ(permissions.u32(), 9u);

  // makeSnapshot: source, parent, name, uid, gid, flag.
  master->script(cltoma::makeSnapshot::kType, Action::status(VyrStatus::kOk));
  // The arguments are parent, name, source and flag, so the 7 passed third is the first field
  // after the message ID.
  client->makeSnapshot(1, "snap", 7, 3);
  Bytes snapshot = lastRequest(cltoma::makeSnapshot::kType);
  fake_master::setMessageIdOf(snapshot, kPlaceholderMessageId);
  // This packet has no version word, and the name has a one-byte count and no zero byte at its
  // end. The length is 4 + 4 + 4 + 5 + 4 + 4 + 1 = 26, or 0x1a.
  EXPECT_EQ(snapshot, hexBytes("00 00 01 d4 00 00 00 1a de ad 70 ad 00 00 00 07 00 00 00 01"
                               " 04 73 6e 61 70 00 00 03 e8 00 00 00 64 03"));

  // A name too long for a short string is refused before anything is sent.
  const std::size_t sent = master->received(cltoma::makeSnapshot::kType).size();
  // A one-byte count reaches 255. The name of that size in the table just fits, with 4 + 4 + 4 +
  // 256 + 4 + 4 + 1 = 277 bytes, while 256 cannot be written. The unchanged count of requests
  // shows that the refusal happens in the client.
  EXPECT_EQ(vyrStatusOf([&] { client->makeSnapshot(1, std::string(256, 'n'), 7, 0); }),
            VyrStatus::kNameTooLong);
  EXPECT_EQ(master->received(cltoma::makeSnapshot::kType).size(), sent);
}

// The status forms with texts: raised whatever their status where the answer
// carries data, success at 0 where it does not.
TEST_F(MasterClientObjects, LinkReplies) {
  Writer one;
  linkRecord(one, "t");
  master->script(cltoma::getObjectStorageLink::kType,
                 Action::reply(versionedReply(matocl::getObjectStorageLink::kType, 1, one)));
  const ObjectStorageLinkRecord record = client->getObjectStorageLink(7);
  EXPECT_EQ(record.text, "t");
  EXPECT_EQ(record.link.key, "key-t");
  // The writer numbers the strings from 0 and the struct from 1, so the fifth one is m4.
  EXPECT_EQ(record.link.amazonS3Metadata().metadataString5, "m4");
  EXPECT_EQ(record.value1, 11u);
  EXPECT_EQ(record.value2, 12u);

  Writer two;
  // The inner call runs first, so the reply holds the count 2, then y, then x. That is not
  // alphabetical order, and the checks on `found` show that the client keeps it.
  linkRecord(linkRecord(two.u32(2), "y"), "x");
  master->script(cltoma::findObjectStorageLinks::kType,
                 Action::reply(versionedReply(matocl::findObjectStorageLinks::kType, 1, two)));
  const std::vector<ObjectStorageLinkRecord> found = client->findObjectStorageLinks(7, 0, {});
  // Has to end the test on a mismatch, because the next lines index both elements.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "y");
  EXPECT_EQ(found[1].text, "x");

  // Status 0 is tried too, because getObjectStorageLink() has to return a record: a reply without
  // one is raised whatever its number, and both texts come with the error.
  for (const VyrStatus status : {VyrStatus::kNoSuchFileOrDirectory, VyrStatus::kOk}) {
    SCOPED_TRACE(testing::PrintToString(status));
    master->script(cltoma::getObjectStorageLink::kType, Action::statusTexts(status, "a", "b"));
    try {
      client->getObjectStorageLink(7);
      // Reached when nothing was raised; without this line a quiet return would pass unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const VyrDetailedError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.text(), "a");
      EXPECT_EQ(e.detail(), "b");
    }
  }
  master->script(cltoma::createObjectStorageLink::kType,
                 Action::statusTexts(VyrStatus::kOk, "", ""));
  // A created link is answered by a record as well, so status 0 without one is raised.
  EXPECT_THROW(client->createObjectStorageLink(7, 0, {}), VyrDetailedError);

  master->script(cltoma::deleteObjectStorageLink::kType,
                 Action::statusTexts(VyrStatus::kOk, "", ""));
  // Deleting has no data to return, so here status 0 ends the call normally.
  client->deleteObjectStorageLink(7, 0);
  master->script(cltoma::deleteObjectStorageLink::kType,
                 Action::statusTexts(VyrStatus::kNotADirectory, "no", "link"));
  try {
    client->deleteObjectStorageLink(7, 0);
    ADD_FAILURE() << "no failure";
  } catch (const VyrDetailedError& e) {
    EXPECT_EQ(e.status(), VyrStatus::kNotADirectory);
    EXPECT_EQ(e.text(), "no");
  }
  // Still the first connection: a status that ends in an exception was read correctly and leaves
  // the session alone.
  EXPECT_EQ(master->connectionCount(), 1);
}

TEST_F(MasterClientObjects, UnreadableRepliesCloseTheConnection) {
  // The two records differ from a readable one in the provider byte alone. 0 and 2 are refused
  // with different texts, as the table shows.
  Writer zero;
  linkRecord(zero, "t", 0);
  Writer two;
  linkRecord(two, "t", 2);
  // In the last row the packet is complete in itself, but its body has two of the three words that
  // setPermissions() reads.
  const struct {
    const char* what;
    std::uint32_t type;
    Bytes reply;
    std::function<void(MasterClient&)> call;
    const char* text;
  } cases[] = {
      {"link of version 2", cltoma::getObjectStorageLink::kType,
       versionedReply(matocl::getObjectStorageLink::kType, 2, Writer().u32(0)),
       [](MasterClient& c) { c.getObjectStorageLink(7); },
       "MasterClient::getObjectStorageLink failed\n"
       "  caused by: expected packet version 1, got 2"},
      {"provider 0", cltoma::getObjectStorageLink::kType,
       versionedReply(matocl::getObjectStorageLink::kType, 1, zero),
       [](MasterClient& c) { c.getObjectStorageLink(7); },
       "MasterClient::getObjectStorageLink failed\n"
       "  caused by: Unknown object storage provider 0"},
      {"provider 2", cltoma::createObjectStorageLink::kType,
       versionedReply(matocl::createObjectStorageLink::kType, 1, two),
       [](MasterClient& c) { c.createObjectStorageLink(7, 0, {}); },
       "MasterClient::createObjectStorageLink failed\n"
       "  caused by: Bad ObjectStorageProvider value = 2"},
      {"object description of version 2", cltoma::readObject::kType,
       versionedReply(matocl::readObject::kType, 2, Writer().u64(1)),
       [](MasterClient& c) { c.readObject(7); },
       "MasterClient::readObject failed\n  caused by: expected packet version 1, got 2"},
      {"permission result cut short", cltoma::setPermissions::kType,
       versionedReply(matocl::setPermissions::kType, 1, Writer().u32(1).u32(2)),
       [](MasterClient& c) { c.setPermissions(7, {}, {}); },
       "MasterClient::setPermissions failed\n  caused by: can't deserialize, unexpected end of "
       "buffer"},
  };
  // The constructor made the first connection, and each row costs one more.
  int connections = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    master->script(c.type, Action::reply(c.reply));
    EXPECT_EQ(failureOf([&] { c.call(*client); }), c.text);
    // The wait keeps rows apart: the next request goes out on the new connection and is not caught
    // in the closing of the old one.
    EXPECT_TRUE(master->waitForConnections(++connections));
  }
}

TEST_F(MasterClientObjects, AnswerForms) {
  master->script(cltoma::readObject::kType,
                 Action::reply(versionedReply(matocl::readObject::kType, 1,
                                              Writer().u64(4096).string("obj").string("acc"))));
  EXPECT_EQ(client->readObject(7), (ObjectLocation{4096, "obj", "acc"}));
  master->script(
      cltoma::subtreeGetFlags::kType,
      Action::reply(versionedReply(matocl::subtreeGetFlags::kType, 1, Writer().u64(0x55))));
  EXPECT_EQ(client->subtreeGetFlags(7), 0x55u);
  master->script(cltoma::subtreeGetSpecialIds::kType,
                 Action::reply(versionedReply(matocl::subtreeGetSpecialIds::kType, 1,
                                              Writer().u32(2).u32(9).u32(4))));
  // The 2 is the count and is not returned. 9 stays before 4, so the IDs are not sorted.
  EXPECT_EQ(client->subtreeGetSpecialIds(7, 0, SpecialIdRole{}),
            (std::vector<std::uint32_t>{9, 4}));
  master->script(cltoma::setPermissions::kType,
                 Action::reply(versionedReply(matocl::setPermissions::kType, 1,
                                              Writer().u32(3).u32(2).u32(1))));
  // Three words without a count in front; their different values show that the order is kept.
  EXPECT_EQ(client->setPermissions(7, {}, {}), (std::array<std::uint32_t, 3>{3, 2, 1}));

  // Status forms: always raised where the answer carries data...
  const struct {
    std::uint32_t type;
    std::function<void(MasterClient&)> call;
  } withData[] = {
      {cltoma::readObject::kType, [](MasterClient& c) { c.readObject(7); }},
      {cltoma::subtreeGetFlags::kType, [](MasterClient& c) { c.subtreeGetFlags(7); }},
      {cltoma::subtreeGetSpecialIds::kType,
       [](MasterClient& c) { c.subtreeGetSpecialIds(7, 0, SpecialIdRole{}); }},
      {cltoma::setPermissions::kType, [](MasterClient& c) { c.setPermissions(7, {}, {}); }},
  };
  // These methods owe the caller a value, so status 0 arrives as an exception whose own status is
  // kOk.
  for (const auto& c : withData) {
    SCOPED_TRACE(c.type);
    master->script(c.type, Action::status(VyrStatus::kOk));
    EXPECT_EQ(vyrStatusOf([&] { c.call(*client); }), VyrStatus::kOk);
  }
  // ... success at 0 where it does not.
  const struct {
    std::uint32_t type;
    std::function<void(MasterClient&)> call;
  } statusOnly[] = {
      {cltoma::subtreeSetFlags::kType, [](MasterClient& c) { c.subtreeSetFlags(7, 1, 2); }},
      {cltoma::subtreeSetSpecialIds::kType,
       [](MasterClient& c) { c.subtreeSetSpecialIds(7, 0, SpecialIdRole{}, {}); }},
      {cltoma::makeSnapshot::kType, [](MasterClient& c) { c.makeSnapshot(1, "s", 7, 0); }},
  };
  // The same call is made under both outcomes: it has to return for kOk and raise kFileExists
  // unchanged.
  for (const auto& c : statusOnly) {
    SCOPED_TRACE(c.type);
    master->script(c.type, Action::status(VyrStatus::kOk));
    c.call(*client);
    master->script(c.type, Action::status(VyrStatus::kFileExists));
    EXPECT_EQ(vyrStatusOf([&] { c.call(*client); }), VyrStatus::kFileExists);
  }
  EXPECT_EQ(master->connectionCount(), 1);
}

TEST_F(MasterClientObjects, AccessInformationKeepsItsSecrets) {
  // This value and the token both end in MARKER, so a single search at the end finds either of
  // them.
  const std::string secret = "SECRET-ACCESS-KEY-MARKER";
  const std::string token = "SESSION-TOKEN-MARKER";
  // Only the version word changes between the replies built here, so a different outcome for
  // version 2 comes from the version and not from the fields.
  const auto access = [&](std::uint32_t version) {
    return versionedReply(matocl::getObjectStorageLinkAccess::kType, version,
                          Writer()
                              .string("bucket")
                              .string("eu-west-1")
                              .string("AK")
                              .string(secret)
                              .string(token)
                              .u64(1'700'000'000'000));
  };
  master->script(cltoma::getObjectStorageLinkAccess::kType, Action::reply(access(1)));
  const AwsS3AccessInfo info = client->getObjectStorageLinkAccess("acc");
  EXPECT_EQ(info.bucket, "bucket");
  EXPECT_EQ(info.region, "eu-west-1");
  EXPECT_EQ(info.accessKeyId, "AK");
  EXPECT_EQ(info.secretAccessKey, secret);
  EXPECT_EQ(info.sessionToken, token);
  EXPECT_EQ(info.expiry, 1'700'000'000'000u);

  // A newer form: not supported, and the connection stays.
  master->script(cltoma::getObjectStorageLinkAccess::kType, Action::reply(access(2)));
  // The reply ends in a VyrError and not in a decoding failure, unlike version 2 of
  // getObjectStorageLink(), which closes the connection.
  EXPECT_EQ(vyrStatusOf([&] { client->getObjectStorageLinkAccess("acc"); }),
            VyrStatus::kOperationNotSupported);
  EXPECT_EQ(master->connectionCount(), 1);

  master->script(cltoma::getObjectStorageLinkAccess::kType,
                 Action::statusTexts(VyrStatus::kNoSuchChunk, "denied", "no such access"));
  EXPECT_THROW(client->getObjectStorageLinkAccess("acc"), VyrDetailedError);

  // Unreadable replies that carry the secrets: the failure names no value.
  std::vector<std::string> texts;
  master->script(cltoma::getObjectStorageLinkAccess::kType,
                 Action::reply(access(1)).trailingByte());
  texts.push_back(failureOf([&] { client->getObjectStorageLinkAccess("acc"); }));
  // The unreadable reply closes the connection, so the next request waits until there is a new
  // one.
  ASSERT_TRUE(master->waitForConnections(2));
  Bytes cut = access(1);
  // Cuts into the expiry at the end, leaving 5 of its 8 bytes. The secret and the token stand
  // before it, so they are intact in a reply that fails to decode.
  cut.resize(cut.size() - 3);
  // Bytes 4 to 7 hold the length, most significant byte first, so byte 7 is its low end. With the
  // old length the client would wait for three more bytes and not fail. The length is above 3 and
  // below 256, so no borrow from byte 6 is needed.
  cut[7] = static_cast<std::uint8_t>(cut[7] - 3);
  master->script(cltoma::getObjectStorageLinkAccess::kType, Action::reply(cut));
  texts.push_back(failureOf([&] { client->getObjectStorageLinkAccess("acc"); }));
  ASSERT_TRUE(master->waitForConnections(3));
  EXPECT_EQ(texts[0],
            "MasterClient::getObjectStorageLinkAccess failed\n"
            "  caused by: buffer longer than expected");
  EXPECT_EQ(texts[1],
            "MasterClient::getObjectStorageLinkAccess failed\n"
            "  caused by: can't deserialize, unexpected end of buffer");
  // Shutting down first means that lines logged during the shutdown are searched as well.
  stop();
  std::vector<std::string> lines = log.lines();
  // The exception texts go through the same search as the log, since a caller may print them.
  lines.insert(lines.end(), texts.begin(), texts.end());
  for (const std::string& line : lines) {
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("MARKER")));
  }
}

TEST_F(MasterClientObjects, ForwardedToolPackets) {
  // A tool's packet carries message ID 0.
  const auto toolPacket = [](std::uint32_t messageId) {
    return NetworkPacket(kTestRequest, 0, messageId, 5);
  };
  const std::size_t before = master->received(kTestRequest).size();
  try {
    // An ID of 7 is refused before anything is sent, as the count below confirms. The field has to
    // come in as 0 because forward() puts an ID of its own there.
    client->forward(toolPacket(7));
    ADD_FAILURE() << "no failure";
  } catch (const MasterClientException& e) {
    EXPECT_STREQ(e.what(), "trying to forward a packet with a non-zero message ID");
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
  }
  EXPECT_EQ(master->received(kTestRequest).size(), before);

  // The reply, of whatever type, comes back with message ID 0.
  for (const std::uint32_t type : {kTestReply, 4242u}) {
    // The second type is not the usual reply to this request; forward() accepts it and leaves
    // judging the type to the caller.
    master->script(kTestRequest, Action::reply(testReply(type, 9)));
    const NetworkPacket reply = client->forward(toolPacket(0));
    EXPECT_EQ(fake_master::packetType(reply.bytes()), type);
    EXPECT_EQ(reply.messageId(), 0u);
    EXPECT_EQ(replyValue(reply), 9u);
    const std::vector<fake_master::Received> sent = master->received(kTestRequest);
    // On the wire the packet had an ID other than 0, while the reply handed back has 0 again, so
    // the tool never sees the one used for the exchange.
    EXPECT_NE(sent.back().messageId, 0u);
  }

  // The master's error packet reaches the caller as it is.
  master->script(kTestRequest, Action::error(VyrStatus::kNoSuchFileOrDirectory));
  // An error packet is raised as a VyrError with the master's status and is not returned as a
  // reply, so callers of forward() need to handle both ways out.
  EXPECT_EQ(vyrStatusOf([&] { client->forward(toolPacket(0)); }),
            VyrStatus::kNoSuchFileOrDirectory);
}

}  // namespace
}  // namespace master_client_test

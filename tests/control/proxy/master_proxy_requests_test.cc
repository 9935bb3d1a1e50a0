// The master proxy's dispatcher, called in process: the replies of the
// locally served requests, what the master sees of them, the error replies,
// the packets that end a connection, forwarding and the callers' identity.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/exception.h"
#include "master_proxy_fixture.h"
#include "protocol/master_messages_namespace.h"
#include "protocol/master_messages_storage.h"

namespace master_proxy_test {
namespace {

using fake_master::Reader;

// The text of the failure that `call` throws, or "" when it throws none.
std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return describeException(std::current_exception());
  }
  return {};
}

// Sends one request of each kind as root and compares the frame of the reply: type, length and
// version. Afterwards it looks at the fake master's records to see under which user the requests
// arrived, and at what stays open in the data service.
TEST_F(MasterProxyTest, EveryLocallyServedTypeGetsItsReply) {
  startProxy();
  fake_tool::PermissionChange change;
  // The list leaves out the tool's own gid, 100. The proxy has to add it, so the master gets {5,
  // 100} and the reply below counts 2 groups.
  change.groups = {5};
  change.values = {7, 8, 9};
  change.entries = {{10, 3, 11, 12}};
  const std::array<std::string, 5> s3{"a", "b", "c", "d", "e"};
  // A link record of "/d/f" with one-letter strings: the path (9), the link
  // (key "/d/f": 4 + 5 + 31) and two u64.
  const std::uint32_t record = 9 + 40 + 16;
  // The length leaves out the 8 bytes of the packet header. A reply with just a status has version
  // 0 and 5 bytes, four for the version and one for the status; a reply with data has version 1.
  // The nop has no body and so no version.
  struct Case {
    const char* name;
    Bytes request;
    std::uint32_t replyType;
    std::uint32_t length;
    std::optional<std::uint32_t> version;
  };
  // In this order: the getters read what the setters before them kept.
  const std::vector<Case> cases{
      {"nop", FakeToolClient::nop(), wire::kNopPacketType, 0, std::nullopt},
      {"snapshot", FakeToolClient::snapshot("/d", "/e", kTool, true), wire::cltotl::kSnapshot, 5,
       0},
      {"exchangeData", FakeToolClient::exchangeData("/d/f", "/d/g", kTool),
       wire::cltotl::kExchangeData, 5, 0},
      {"listLocks", FakeToolClient::listLocks(kTool, "/d/f"), wire::cltotl::kListLocks, 8, 1},
      {"listOpenFiles", FakeToolClient::listOpenFiles(kTool, "/d/f"), wire::cltotl::kListOpenFiles,
       12, 1},
      {"openFile", FakeToolClient::openFile(kTool, "/d/f", 0x01, 1, 7), wire::cltotl::kOpenFile, 5,
       0},
      {"subtreeSetSpecialIds", FakeToolClient::subtreeSetSpecialIds(kTool, "/d", 5, 0, {1, 2}),
       wire::cltotl::kSubtreeSetSpecialIds, 5, 0},
      {"subtreeGetSpecialIds", FakeToolClient::subtreeGetSpecialIds(kTool, "/d", 5, 0),
       wire::cltotl::kSubtreeGetSpecialIds, 8 + 4 * 2, 1},
      {"setPermissions", FakeToolClient::setPermissions("/d", kTool, change),
       wire::cltotl::kSetPermissions, 16, 1},
      {"createObjectStorageLink", FakeToolClient::createObjectStorageLink(kTool, "/d/f", 9, s3),
       wire::cltotl::kCreateObjectStorageLink, 4 + record, 1},
      {"getObjectStorageLink", FakeToolClient::getObjectStorageLink(kTool, "/d/f"),
       wire::cltotl::kGetObjectStorageLink, 4 + record, 1},
      {"findObjectStorageLinks", FakeToolClient::findObjectStorageLinks(kTool, "/d", 0, {}),
       wire::cltotl::kFindObjectStorageLinks, 8 + record, 1},
      {"deleteObjectStorageLink", FakeToolClient::deleteObjectStorageLink(kTool, "/d/f", 9),
       wire::cltotl::kDeleteObjectStorageLink, 15, 0},
      {"subtreeSetFlags", FakeToolClient::subtreeSetFlags(kTool, "/d", 0x1234, 4),
       wire::cltotl::kSubtreeSetFlags, 5, 0},
      {"subtreeGetFlags", FakeToolClient::subtreeGetFlags(kTool, "/d"),
       wire::cltotl::kSubtreeGetFlags, 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeToolReply reply = dispatch(c.request);
    EXPECT_EQ(reply.type, c.replyType);
    EXPECT_EQ(reply.length, c.length);
    EXPECT_EQ(reply.bytes.size(), 8u + c.length);
    EXPECT_EQ(reply.version, c.version);
    // Replies with data carry no status. Where there is one, it must be OK, and the first text, if
    // any, explains a failure.
    if (reply.status) {
      EXPECT_EQ(*reply.status, wire::status::kOk) << (reply.texts.empty() ? "" : reply.texts[0]);
    }
    // Even a successful delete carries its two texts, both empty: 5 bytes of version and status
    // plus two strings of 5 bytes make the 15 of the table.
    if (c.replyType == wire::cltotl::kDeleteObjectStorageLink) {
      EXPECT_EQ(reply.texts, (std::vector<std::string>{"", ""}));
    }
    if (c.replyType == wire::cltotl::kListOpenFiles) {
      // The version was already taken off, so the reader starts at the session id. With the zero
      // after it the body has 3 * 4 = 12 bytes.
      Reader r = reply.reader();
      EXPECT_EQ(r.u32(), metadata->sessionId());
      EXPECT_EQ(r.u32(), 0u);
    }
    if (c.replyType == wire::cltotl::kSubtreeGetFlags) {
      // The value that subtreeSetFlags stored one case earlier, so the pair is checked as a round
      // trip through the master.
      EXPECT_EQ(reply.reader().u64(), 0x1234u);
    }
    if (c.replyType == wire::cltotl::kSetPermissions) {
      // The fake master counts the groups it got: the tool's and its gid.
      EXPECT_EQ(reply.reader().u32(), 2u);
    }
  }

  // The master ran them as the tool's user, with the gid among the groups.
  for (std::uint32_t type :
       {cltoma::subtreeGetFlags::kType, cltoma::subtreeSetFlags::kType,
        cltoma::subtreeSetSpecialIds::kType, cltoma::subtreeGetSpecialIds::kType,
        cltoma::createObjectStorageLink::kType, cltoma::getObjectStorageLink::kType,
        cltoma::deleteObjectStorageLink::kType, cltoma::findObjectStorageLinks::kType,
        cltoma::makeSnapshot::kType}) {
    const auto calls = tools.calls(type);
    // Must stop the test here, since the next lines index the first call.
    ASSERT_EQ(calls.size(), 1u) << type;
    EXPECT_EQ(calls[0].uid, 1000u) << type;
    EXPECT_EQ(calls[0].gid, 100u) << type;
  }
  // Checked apart from the loop, because this message carries a list of groups instead of a single
  // gid.
  const auto permissions = tools.calls(cltoma::setPermissions::kType);
  ASSERT_EQ(permissions.size(), 1u);
  EXPECT_EQ(permissions[0].uid, 1000u);
  EXPECT_EQ(permissions[0].groups, (std::vector<std::uint32_t>{5, 100}));
  // The dispatcher ran on this thread, so the context of the last request served, subtreeGetFlags,
  // is still in place and shows uid, gid and pid of kTool.
  EXPECT_EQ(RequestContext::current().uid(), 1000u);
  EXPECT_EQ(RequestContext::current().gid(), 100u);
  EXPECT_EQ(RequestContext::current().originator, 4242u);
  // The open stays until the connection ends.
  EXPECT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(dataService->describeOpenFiles().size(), 1u);
}

// Failures that have a status must come back as a normal reply of the requested type, not as an
// exception. The statuses come from three places: scripted answers of the master, a path lookup
// that finds nothing, and the proxy's own refusal of role 1.
TEST_F(MasterProxyTest, StatusesOfTheMasterAndOfTheLookupBecomeStatusReplies) {
  startProxy();
  // The scripted answers are tied to a message type and a path, so they leave the rows with other
  // paths alone.
  tools.script(cltoma::subtreeGetFlags::kType, "/d",
               ToolAnswer::statusOnly(wire::status::kChunkLost));
  tools.script(
      cltoma::getObjectStorageLink::kType, "/d/f",
      ToolAnswer::statusTexts(wire::status::kNoSuchFileOrDirectory, "no link", "for /d/f"));
  tools.script(cltoma::deleteObjectStorageLink::kType, "/d/f",
               ToolAnswer::statusTexts(wire::status::kNotADirectory, "a", "b"));
  tools.script(cltoma::findObjectStorageLinks::kType, "/d",
               ToolAnswer::statusTexts(wire::status::kFileExists, "", ""));
  struct Case {
    const char* name;
    Bytes request;
    std::uint32_t replyType;
    std::uint8_t status;
    std::vector<std::string> texts;
  };
  // The object storage link requests have a reply format with two texts. It is used even when the
  // lookup fails before there is a text to report, hence the two empty strings for "/none".
  const std::vector<Case> cases{
      {"master status",
       FakeToolClient::subtreeGetFlags(kTool, "/d"),
       wire::cltotl::kSubtreeGetFlags,
       wire::status::kChunkLost,
       {}},
      {"lookup status",
       FakeToolClient::openFile(kTool, "/d/none", 1, 1, 7),
       wire::cltotl::kOpenFile,
       wire::status::kNoSuchFileOrDirectory,
       {}},
      {"lookup status of a link request",
       FakeToolClient::getObjectStorageLink(kTool, "/none"),
       wire::cltotl::kGetObjectStorageLink,
       wire::status::kNoSuchFileOrDirectory,
       {"", ""}},
      {"detailed status",
       FakeToolClient::getObjectStorageLink(kTool, "/d/f"),
       wire::cltotl::kGetObjectStorageLink,
       wire::status::kNoSuchFileOrDirectory,
       {"no link", "for /d/f"}},
      {"detailed status of a delete",
       FakeToolClient::deleteObjectStorageLink(kTool, "/d/f", 1),
       wire::cltotl::kDeleteObjectStorageLink,
       wire::status::kNotADirectory,
       {"a", "b"}},
      {"detailed status of a find",
       FakeToolClient::findObjectStorageLinks(kTool, "/d", 0, {}),
       wire::cltotl::kFindObjectStorageLinks,
       wire::status::kFileExists,
       {"", ""}},
      {"role 1 of a set",
       FakeToolClient::subtreeSetSpecialIds(kTool, "/d", 0, 1, {1}),
       wire::cltotl::kSubtreeSetSpecialIds,
       wire::status::kOperationNotSupported,
       {}},
      {"role 1 of a get",
       FakeToolClient::subtreeGetSpecialIds(kTool, "/d", 0, 1),
       wire::cltotl::kSubtreeGetSpecialIds,
       wire::status::kOperationNotSupported,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeToolReply reply = dispatch(c.request);
    EXPECT_EQ(reply.type, c.replyType);
    EXPECT_EQ(reply.version, 0u);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.texts, c.texts);
    // Version and status take 5 bytes, and each of the two texts adds 4 for its length and 1 for
    // its end: 15 when both are empty. "no link" and "for /d/f" give 15 + 7 + 8 = 30.
    std::uint32_t length = c.texts.empty() ? 5 : 15;
    for (const std::string& text : c.texts) length += text.size();
    EXPECT_EQ(reply.length, length);
  }
  // Role 1 is refused by the proxy itself, so the master must not have seen these requests.
  EXPECT_TRUE(tools.calls(cltoma::subtreeGetSpecialIds::kType).empty());
  EXPECT_TRUE(tools.calls(cltoma::subtreeSetSpecialIds::kType).empty());
  // The open of "/d/none" failed, so it must not leave a cleanup that would later close a file
  // that was not opened.
  EXPECT_TRUE(cleanups.empty());
}

// A packet that cannot be read makes handlePacket() throw instead of giving a reply. The texts are
// compared in full, as they tell which check stopped the packet.
TEST_F(MasterProxyTest, MalformedPacketsFailWithTheirTexts) {
  startProxy();
  fake_tool::PermissionChange badMode;
  badMode.sugidClearMode = 7;
  fake_tool::PermissionChange badType;
  // The second number is the type of the entry; 9 is not a known one.
  badType.shortEntries = {{1, 9, 2}};
  // A well-formed packet, from which three of the cases are made by one change each, so that the
  // change alone explains the failure.
  const Bytes locks = FakeToolClient::listLocks(kTool, "/d");
  struct Case {
    const char* name;
    Bytes request;
    std::string text;
  };
  // The case with a million and one ids only claims that many: the count itself must be refused,
  // before space is set aside for it. In the forwarded cases the message ID has to be present and
  // zero, because the proxy puts in one of its own.
  const std::vector<Case> cases{
      {"version 1", FakeToolClient::withVersion(locks, 1), "expected packet version 0, got 1"},
      {"SugidClearMode 7", FakeToolClient::setPermissions("/d", kTool, badMode),
       "Bad SugidClearMode value = 7"},
      {"PermissionType 9", FakeToolClient::setPermissions("/d", kTool, badType),
       "Bad PermissionType value = 9"},
      {"trailing byte", FakeToolClient::withTrailingByte(locks), "buffer longer than expected"},
      {"cut short", FakeToolClient::truncated(locks, 1),
       "can't deserialize, unexpected end of buffer"},
      {"a million and one ids", FakeToolClient::subtreeSetSpecialIdsClaiming(kTool, "/d", 1000001),
       "can't deserialize, untrustworthy vector size"},
      {"forwarded with message id 7",
       FakeToolClient::forwarded(cltoma::subtreeGetFlags::kType, 0, 7, {}),
       "trying to forward a packet with a non-zero message ID"},
      {"forwarded without message id",
       FakeToolClient::forwardedWithoutMessageId(cltoma::subtreeGetFlags::kType, 0),
       "can't deserialize, unexpected end of buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureText([&] { dispatch(c.request); }), c.text);
  }
  // The checks come before the sending, so neither a request nor a forwarded packet may have
  // reached the master.
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(tools.echoed().empty());
}

TEST_F(MasterProxyTest, OtherTypesGoToTheMasterAsTheyCame) {
  startProxy();
  // A type of no message that the proxy serves: it passes it on unread.
  constexpr std::uint32_t kForwarded = 14571;
  const FakeToolReply reply = dispatch(FakeToolClient::forwarded(kForwarded, 0, 0, {1, 2, 3}));
  // The fake master echoes as type + 1; the message ID is 0 again.
  EXPECT_EQ(reply.type, kForwarded + 1);
  // The fields begin with the four bytes of the message ID, followed by the payload unchanged.
  EXPECT_EQ(reply.fields, (Bytes{0, 0, 0, 0, 1, 2, 3}));
  const auto echoed = tools.echoed();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].first, kForwarded);
  // On the way to the master the packet had an ID chosen on the client's side, which lets the
  // answer be matched to it. The tool gets back the zero that it sent.
  EXPECT_NE(echoed[0].second, 0u);
  // The context is the tool's only for locally served requests.
  RequestContext::current() = RequestContext{7, 8, 9};
  dispatch(FakeToolClient::forwarded(4700, 0, 0, {}));
  EXPECT_EQ(RequestContext::current().identity, 7u);
}

// Changes made through the proxy go past the client's attribute cache, so the proxy has to drop
// the entries concerned. The test watches which paths have to be fetched again after each request.
TEST_F(MasterProxyTest, ExchangeAndPermissionsDropWhatTheClientCached) {
  startProxy();
  // True when getattr is answered without a packet to the master. Asking has a side effect: a miss
  // fetches the attributes and caches them again. That is why the same path can be checked after
  // the next request without another warm-up.
  auto cached = [this](const std::string& path) {
    const std::size_t before = master->received().size();
    metadata->getattr(path);
    return master->received().size() == before;
  };
  metadata->getattr("/d");
  metadata->getattr("/d/f");
  metadata->getattr("/d/g");
  ASSERT_TRUE(cached("/d/f"));
  // With the default flags the change applies to "/d" alone, so the entry of "/d/f" must survive.
  fake_tool::PermissionChange node;
  EXPECT_EQ(dispatch(FakeToolClient::setPermissions("/d", kTool, node)).type,
            wire::cltotl::kSetPermissions);
  EXPECT_FALSE(cached("/d"));
  EXPECT_TRUE(cached("/d/f"));
  fake_tool::PermissionChange subtree;
  // This flag extends the change to the subtree, so the files below "/d" must be dropped as well.
  subtree.flags = 1;
  dispatch(FakeToolClient::setPermissions("/d", kTool, subtree));
  EXPECT_FALSE(cached("/d/f"));
  EXPECT_FALSE(cached("/d/g"));
  // The two checks above cached both files again, so there is something for the exchange to drop.
  // It concerns both sides, since each file now has the other's data.
  dispatch(FakeToolClient::exchangeData("/d/f", "/d/g", kTool));
  EXPECT_FALSE(cached("/d/f"));
  EXPECT_FALSE(cached("/d/g"));
  metadata->getattr("/d/f");
  // The default answer is replaced because "/d" has no link of its own in this test. The delete is
  // addressed to the directory but must drop the file below it too.
  tools.script(cltoma::deleteObjectStorageLink::kType, "/d",
               ToolAnswer::statusTexts(wire::status::kOk, "", ""));
  EXPECT_EQ(dispatch(FakeToolClient::deleteObjectStorageLink(kTool, "/d", 0)).status,
            wire::status::kOk);
  EXPECT_FALSE(cached("/d/f"));
}

// Each open adds one cleanup at the end of the list, and the owner of the connection runs the list
// from the front when the connection ends.
TEST_F(MasterProxyTest, OpenedFilesAreClosedAndReleasedFirstOpenedFirst) {
  startProxy();
  dispatch(FakeToolClient::openFile(kTool, "/d/f", 0x01, 1, 7));
  dispatch(FakeToolClient::openFile(kTool, "/d/g", 0x01, 1, 7));
  ASSERT_EQ(cleanups.size(), 2u);
  const auto open = dataService->describeOpenFiles();
  ASSERT_EQ(open.size(), 2u);
  // Run by hand, one at a time, to show that a cleanup closes its own file and no other.
  cleanups[0]();
  const auto left = dataService->describeOpenFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "/d/g");
  cleanups[1]();
  EXPECT_TRUE(dataService->describeOpenFiles().empty());
  // The fixture's destructor runs whatever is left in the list. Without this line both files would
  // be closed a second time.
  cleanups.clear();
}

// Root may claim any user, but another caller must name its own uid, a gid among its groups, and
// in a group list just groups it has. Here the caller is uid 1000 with the groups 100 and 5.
TEST_F(MasterProxyTest, AToolActsOnlyAsTheUserThatOwnsItsConnection) {
  startProxy();
  const ToolIdentity user{1000, {100, 5}};
  fake_tool::PermissionChange foreignGroup;
  // One group of the user and one that is not: a single foreign entry is enough to refuse the
  // request.
  foreignGroup.groups = {5, 6};
  struct Case {
    const char* name;
    Bytes request;
    std::optional<std::uint8_t> status;  // none: served
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases{
      {"own uid and gid", FakeToolClient::subtreeGetFlags({1000, 100, 1}, "/d"), std::nullopt, {}},
      {"another group of the user",
       FakeToolClient::subtreeGetFlags({1000, 5, 1}, "/d"),
       std::nullopt,
       {}},
      {"uid 0",
       FakeToolClient::subtreeGetFlags({0, 100, 1}, "/d"),
       wire::status::kPermissionDenied,
       {}},
      {"a foreign gid",
       FakeToolClient::subtreeGetFlags({1000, 0, 1}, "/d"),
       wire::status::kPermissionDenied,
       {}},
      {"a foreign group in the list",
       FakeToolClient::setPermissions("/d", {1000, 100, 1}, foreignGroup),
       wire::status::kPermissionDenied,
       {}},
      {"a link request",
       FakeToolClient::getObjectStorageLink({0, 0, 1}, "/d/f"),
       wire::status::kPermissionDenied,
       {"", ""}},
      {"a snapshot",
       FakeToolClient::snapshot("/d", "/e", {0, 100, 1}, false),
       wire::status::kPermissionDenied,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the recorded calls add up over the loop.
    const std::size_t before = tools.calls().size();
    const FakeToolReply reply = dispatch(c.request, user);
    if (c.status) {
      EXPECT_EQ(reply.version, 0u);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.texts, c.texts);
      // A refused request must not reach the master, as the reply alone would not show a change
      // already made there.
      EXPECT_EQ(tools.calls().size(), before);
    } else {
      // The served cases are getters, whose data replies have version 1, and each must cost
      // exactly one call.
      EXPECT_EQ(reply.version, 1u);
      EXPECT_EQ(tools.calls().size(), before + 1);
    }
  }
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[WARNING] Master proxy refused a request of type 14592 from user 1000"),
            lines.end());
  // A packet the proxy cannot read passes only for root or the client's
  // own user.
  EXPECT_EQ(failureText([&] {
              dispatch(FakeToolClient::forwarded(cltoma::subtreeGetFlags::kType, 0, 0, {}), user);
            }),
            "Master proxy refused a request of type 4640 from user 1000");
  EXPECT_TRUE(tools.echoed().empty());
  // The effective uid of this process is the client's own user, which is let through even without
  // groups. The single echo shows that this packet arrived and the refused one did not.
  dispatch(FakeToolClient::forwarded(4700, 0, 0, {}), ToolIdentity{::geteuid(), {}});
  EXPECT_EQ(tools.echoed().size(), 1u);
}

}  // namespace
}  // namespace master_proxy_test

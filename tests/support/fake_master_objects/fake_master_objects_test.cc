// Self-tests of the fake master's object-storage answers, read back with the
// client's own decoders so that both sides agree on the layout.

#include "support/fake_master_objects/fake_master_objects.h"

#include <gtest/gtest.h>

#include "core/exception.h"
#include "protocol/master_messages_storage.h"

namespace {

// Overwrites the message ID of a serialized request in place. The header and version take bytes 0
// to 11, so the ID lies in bytes 12 to 15, high byte first: 7 becomes 00 00 00 07. The indexing is
// unchecked, so the packet must already have room for an ID.
std::vector<std::uint8_t> withMessageId(NetworkPacket packet, std::uint32_t messageId) {
  std::vector<std::uint8_t> bytes = packet.bytes();
  // type, length, version, then the message ID
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(messageId >> (24 - 8 * i));
  return bytes;
}

// Goes straight to the fake's answer function, with no cluster or socket, so an empty optional
// here means silence and not a lost connection.
std::optional<std::vector<std::uint8_t>> askAccess(FakeMasterObjects& objects,
                                                   const std::string& key) {
  return objects.answer(withMessageId(cltoma::getObjectStorageLinkAccess::serialize(key), 7));
}

TEST(FakeMasterObjectsTest, GrantsRefusalsAndSilencePerKey) {
  FakeMasterObjects objects;
  // A fixed clock makes the expiry exact: 1,000,000 ms plus the grant's 90 s (90,000 ms) gives the
  // 1,090,000 expected below.
  objects.setWallClock([] { return std::uint64_t{1'000'000}; });
  objects.setAccess("link", FakeAccessAnswer::grant("bucket", "eu-west-1", "AK", "SK", "TOKEN",
                                                    std::chrono::seconds(90)));
  // The two scripted answers go in front of the standing grant, so three requests in a row see the
  // refusal, the silence and then the grant.
  objects.scriptAccess("link", FakeAccessAnswer::refuse(wire::status::kWriteNotStarted, "denied",
                                                        "no such credentials"));
  objects.scriptAccess("link", FakeAccessAnswer::silence());

  try {
    matocl::getObjectStorageLinkAccess::deserialize(*askAccess(objects, "link"));
    FAIL() << "a refusal decoded as credentials";
  } catch (const VyrDetailedError& error) {
    EXPECT_EQ(error.status(), VyrStatus::kWriteNotStarted);
    EXPECT_EQ(error.text(), "denied");
    EXPECT_EQ(error.detail(), "no such credentials");
  }
  EXPECT_FALSE(askAccess(objects, "link").has_value());

  const auto reply = askAccess(objects, "link");
  ASSERT_TRUE(reply.has_value());
  // Byte 11 is the low byte of the big-endian version word in bytes 8 to 11.
  EXPECT_EQ(reply->at(11), 1);  // version 1
  EXPECT_EQ(matocl::getObjectStorageLinkAccess::deserialize(*reply),
            (AwsS3AccessInfo{"bucket", "eu-west-1", "AK", "SK", "TOKEN", 1'090'000}));
  // The refused and the silent request count as well as the granted one.
  EXPECT_EQ(objects.accessRequests("link"), 3);
  EXPECT_EQ(objects.accessRequests("other"), 0);

  // An unknown access name is refused with texts and still counted.
  EXPECT_THROW(matocl::getObjectStorageLinkAccess::deserialize(*askAccess(objects, "other")),
               VyrDetailedError);
  EXPECT_EQ(objects.accessRequests("other"), 1);
}

TEST(FakeMasterObjectsTest, DelayedAnswerWaits) {
  FakeMasterObjects objects;
  objects.setAccess("slow", FakeAccessAnswer::grant("b", "", "AK", "SK", "", std::chrono::hours(1))
                                .after(std::chrono::milliseconds(200)));
  // Only a lower bound is checked, since a busy machine may take longer. The steady clock keeps
  // wall-clock jumps out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(askAccess(objects, "slow").has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(FakeMasterObjectsTest, ReadObjectAnswersLocationOrStatus) {
  FakeMasterObjects objects;
  // The size does not fit in 32 bits (the limit is 4,294,967,295), so a truncated size field would
  // show.
  objects.setObject(5, {123456789012ull, "dir/object key", "link", 0});
  objects.setObject(6, {0, "", "", wire::status::kIoError});
  EXPECT_EQ(matocl::readObject::deserialize(
                *objects.answer(withMessageId(cltoma::readObject::serialize(5), 3))),
            (ObjectLocation{123456789012ull, "dir/object key", "link"}));
  // Inode 6 has a stored status, while 9 was never set and must be answered as a missing file.
  for (std::uint32_t inode : {6u, 9u}) {
    try {
      matocl::readObject::deserialize(
          *objects.answer(withMessageId(cltoma::readObject::serialize(inode), 3)));
      FAIL() << "inode " << inode;
    } catch (const VyrError& error) {
      EXPECT_EQ(error.status(),
                inode == 6 ? VyrStatus::kIoError : VyrStatus::kNoSuchFileOrDirectory);
    }
  }
  EXPECT_EQ(objects.objectRequests(5), 1);
  EXPECT_EQ(objects.objectRequests(9), 1);
}

}  // namespace

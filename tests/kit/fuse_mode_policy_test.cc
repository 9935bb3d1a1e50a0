// The modes and owners that the FUSE backend shows, and what chmod and chown
// ask of the volume (which the mount tests see kept).

#include "kit/fuse_mode_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/kit_constants.h"
#include "kit/fuse_requests.h"

namespace {

constexpr uid_t kOwner = 1000;
constexpr gid_t kGroup = 100;
// An id of -1 is how chown says that the owner or the group stays as it is.
constexpr uid_t kUnchangedOwner = static_cast<uid_t>(-1);
constexpr gid_t kUnchangedGroup = static_cast<gid_t>(-1);

TEST(FuseModePolicy, ShowsExecutableFilesWithoutWriteBitsWhenReadOnlyAndDirectoriesWithOneLink) {
  struct Case {
    std::uint32_t attributes;
    std::uint32_t links;
    mode_t mode;
    nlink_t shownLinks;
  };
  // A file never shows fewer than one link, so 0 becomes 1, and a directory shows 1 even when 7
  // are passed in. Read-only takes the write bits from a file (0755 becomes 0555) but not from a
  // directory.
  const Case cases[] = {
      {kAttributeNormal, 1, S_IFREG | 0755, 1},
      {kAttributeNormal, 3, S_IFREG | 0755, 3},
      {kAttributeNormal, 0, S_IFREG | 0755, 1},
      {kAttributeReadOnly, 2, S_IFREG | 0555, 2},
      {kAttributeOffline | kAttributeNormal, 1, S_IFREG | 0755, 1},
      {kAttributeDirectory, 1, S_IFDIR | 0755, 1},
      {kAttributeDirectory, 7, S_IFDIR | 0755, 1},
      {kAttributeDirectory | kAttributeReadOnly, 7, S_IFDIR | 0755, 1},
  };
  FuseRequests requests;
  const FuseModePolicy policy(requests, kOwner, kGroup);
  for (const Case& c : cases) {
    struct stat st {};
    policy.describe(c.attributes, c.links, st);
    EXPECT_EQ(st.st_mode, c.mode) << std::hex << c.attributes << " " << std::oct << st.st_mode;
    EXPECT_EQ(st.st_nlink, c.shownLinks) << std::hex << c.attributes;
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kGroup);
    // The static function must agree with describe, since both derive the mode from the same
    // attributes.
    EXPECT_EQ(FuseModePolicy::modeOf(c.attributes), c.mode);
  }
}

// chmod sets the read-only attribute exactly when every write bit goes.
TEST(FuseModePolicy, ChmodAsksForTheReadOnlyAttributeWhenNoWriteBitIsLeft) {
  // Only the bits in 0222 count. 0200, 0020 and 0002 each keep the file writable on their own,
  // while 07555 has none of them and becomes read-only despite its special bits.
  const std::pair<mode_t, std::uint32_t> table[] = {
      {0644, kAttributeNormal},    {0755, kAttributeNormal},   {0200, kAttributeNormal},
      {0020, kAttributeNormal},    {0002, kAttributeNormal},   {04755, kAttributeNormal},
      {0444, kAttributeReadOnly},  {0555, kAttributeReadOnly}, {0, kAttributeReadOnly},
      {07555, kAttributeReadOnly},
  };
  for (auto [mode, attributes] : table) {
    EXPECT_EQ(FuseModePolicy::attributesOf(mode), attributes) << std::oct << mode;
  }
}

TEST(FuseModePolicy, ChownSucceedsOnlyForTheOwnerAndGroupTheMountShows) {
  struct Case {
    uid_t uid;
    gid_t gid;
    int result;
  };
  // Owner and group are judged separately, and each must be the shown id or -1. One mismatch is
  // enough for -EPERM, as with 1000:0, and uid 0 gets no exception. Errors come back as negative
  // errno values rather than exceptions.
  const Case cases[] = {
      {kOwner, kGroup, 0},
      {kUnchangedOwner, kUnchangedGroup, 0},
      {kOwner, kUnchangedGroup, 0},
      {kUnchangedOwner, kGroup, 0},
      {0, kGroup, -EPERM},
      {kOwner, 0, -EPERM},
      {kUnchangedOwner, kGroup + 1, -EPERM},
      {kOwner + 1, kUnchangedGroup, -EPERM},
  };
  FuseRequests requests;
  const FuseModePolicy policy(requests, kOwner, kGroup);
  for (const Case& c : cases) {
    EXPECT_EQ(policy.chown(c.uid, c.gid), c.result) << c.uid << ":" << c.gid;
  }
}

}  // namespace

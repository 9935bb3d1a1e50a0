/*
 * Translates between the volume's attributes and times and those of Linux, in both directions.
 * `statOf` builds a whole answer from `describe` and `timeOf`; `chmod` goes the other way and
 * raises an event that carries only attributes, with the four times left empty. `chown` asks the
 * volume nothing and only compares ids.
 */
#include "kit/fuse_mode_policy.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/kit_constants.h"
#include "kit/fuse_requests.h"

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

}  // namespace

FuseModePolicy::FuseModePolicy(FuseRequests& requests, uid_t owner, gid_t group)
    : requests_(requests), owner_(owner), group_(group) {}

mode_t FuseModePolicy::modeOf(std::uint32_t attributes) {
  if ((attributes & kAttributeDirectory) != 0) {
    return S_IFDIR | 0755;
  }
  return (attributes & kAttributeReadOnly) != 0 ? (S_IFREG | 0555) : (S_IFREG | 0755);
}

std::uint32_t FuseModePolicy::attributesOf(mode_t mode) {
  // One write bit of any class is enough: 0200 gives the normal attribute, 0444 the read-only one.
  return (mode & kWriteBits) != 0 ? kAttributeNormal : kAttributeReadOnly;
}

struct stat FuseModePolicy::statOf(const KitFileInformation& information) const {
  struct stat st {};
  st.st_ino = static_cast<ino_t>(information.fileId);
  describe(information.attributes, information.numberOfLinks, st);
  st.st_size = std::max<std::int64_t>(information.endOfFile, 0);
  st.st_blksize = 4096;
  // Rounded up to blocks of 512 bytes: 4097 bytes give (4097 + 511) / 512 = 9 blocks.
  st.st_blocks = (std::max<std::int64_t>(information.allocationSize, 0) + 511) / 512;
  st.st_atim = timeOf(information.lastAccessTime);
  st.st_mtim = timeOf(information.lastWriteTime);
  st.st_ctim =
      timeOf(information.changeTime != 0 ? information.changeTime : information.lastWriteTime);
  return st;
}

timespec FuseModePolicy::timeOf(FileTime fileTime) {
  if (fileTime <= kUnixEpochFileTime) {
    return timespec{0, 0};
  }
  std::int64_t units = fileTime - kUnixEpochFileTime;
  // The remainder below a second becomes nanoseconds: 15,000,000 units after 1970 are 1 s and
  // 500,000,000 ns.
  return timespec{static_cast<time_t>(units / kFileTimeUnitsPerSecond),
                  static_cast<long>(units % kFileTimeUnitsPerSecond * 100)};
}

FileTime FuseModePolicy::fileTimeOf(const timespec& time) {
  constexpr std::int64_t kLastSecond = std::numeric_limits<std::uint32_t>::max();
  std::int64_t seconds = std::clamp<std::int64_t>(time.tv_sec, 0, kLastSecond);
  std::int64_t hundredNs = 0;
  // A time outside the range loses its fraction as well; otherwise -1 s with 900,000,000 ns would
  // turn into 0.9 s after 1970.
  if (time.tv_sec >= 0 && time.tv_sec <= kLastSecond) {
    hundredNs = std::clamp<long>(time.tv_nsec, 0, 999999999) / 100;
  }
  return kUnixEpochFileTime + seconds * kFileTimeUnitsPerSecond + hundredNs;
}

void FuseModePolicy::describe(std::uint32_t attributes, std::uint32_t numberOfLinks,
                              struct stat& st) const {
  st.st_mode = modeOf(attributes);
  st.st_nlink =
      (attributes & kAttributeDirectory) != 0 ? 1 : std::max<std::uint32_t>(numberOfLinks, 1);
  st.st_uid = owner_;
  st.st_gid = group_;
}

int FuseModePolicy::chmod(CBFileInfo* file, CBHandleInfo* handle, mode_t mode) const {
  // The volume keeps the attribute of files only, and asks the cluster only
  // when it changes.
  return requests_.raise(handle, &CBFSConnectEvents::OnSetFileAttributes, file, handle,
                         std::optional<FileTime>{}, std::optional<FileTime>{},
                         std::optional<FileTime>{}, std::optional<FileTime>{}, attributesOf(mode));
}

int FuseModePolicy::chown(uid_t uid, gid_t gid) const {
  // The id types are unsigned, so "unchanged" has to be compared as -1 cast to the type.
  const bool ownerKept = uid == static_cast<uid_t>(-1) || uid == owner_;
  const bool groupKept = gid == static_cast<gid_t>(-1) || gid == group_;
  return ownerKept && groupKept ? 0 : -EPERM;
}

// The operations the file services record in the replay log, with their
// argument names and types, in one place: tools that replay a log parse these
// lines, so a name or a number's width must not drift between call sites.
//
// Each function begins the entry of one operation; the caller records the
// outcome (`finishOk`, `finishWithError`, or `setResult("descriptor", ...)` for
// the opens) and lets the entry go at the end of the operation.

#pragma once

#include <cstdint>
#include <string>

#include "fileservices/replay_log.h"

namespace replay {

// Data service.
inline ReplayLogEntry open(ReplayLog& log, const std::string& path, std::uint8_t mode,
                           std::uint32_t accessMask, std::uint32_t shareMode) {
  return log.log("open", "path", path, "mode", mode, "accessMask", accessMask, "shareMode",
                 shareMode);
}
// The line the data service's start listener writes for a descriptor already
// open when logging starts.
inline ReplayLogEntry open(ReplayLog& log, const std::string& path, std::uint8_t mode) {
  return log.log("open", "path", path, "mode", mode);
}
inline ReplayLogEntry pread(ReplayLog& log, std::uint64_t descriptor, std::uint64_t offset,
                            std::uint64_t size) {
  return log.log("pread", "descriptor", descriptor, "offset", offset, "size", size);
}
inline ReplayLogEntry pwrite(ReplayLog& log, std::uint64_t descriptor, std::uint64_t offset,
                             std::uint64_t size) {
  return log.log("pwrite", "descriptor", descriptor, "offset", offset, "size", size);
}
inline ReplayLogEntry ftruncate(ReplayLog& log, std::uint64_t descriptor, std::uint64_t length) {
  return log.log("ftruncate", "descriptor", descriptor, "length", length);
}
inline ReplayLogEntry fdatasync(ReplayLog& log, std::uint64_t descriptor, std::uint8_t syncMode) {
  return log.log("fdatasync", "descriptor", descriptor, "syncMode", syncMode);
}
inline ReplayLogEntry close(ReplayLog& log, std::uint64_t descriptor) {
  return log.log("close", "descriptor", descriptor);
}
inline ReplayLogEntry release(ReplayLog& log, std::uint64_t descriptor) {
  return log.log("release", "descriptor", descriptor);
}
inline ReplayLogEntry lockFileRange(ReplayLog& log, std::uint64_t descriptor, std::uint64_t owner,
                                    std::uint8_t mode, std::uint32_t blockingMode,
                                    std::uint64_t start, std::uint64_t end) {
  return log.log("lockFileRange", "descriptor", descriptor, "owner", owner, "mode", mode,
                 "blockingMode", blockingMode, "start", start, "end", end);
}
inline ReplayLogEntry unlockFileRange(ReplayLog& log, std::uint64_t descriptor, std::uint64_t owner,
                                      std::uint64_t start, std::uint64_t end) {
  return log.log("unlockFileRange", "descriptor", descriptor, "owner", owner, "start", start, "end",
                 end);
}
inline ReplayLogEntry exchangeData(ReplayLog& log, const std::string& lhsPath,
                                   const std::string& rhsPath) {
  return log.log("exchangeData", "lhsPath", lhsPath, "rhsPath", rhsPath);
}

// Metadata service.
inline ReplayLogEntry access(ReplayLog& log, const std::string& path, std::uint8_t mask) {
  return log.log("access", "path", path, "mask", mask);
}
inline ReplayLogEntry getattr(ReplayLog& log, const std::string& path) {
  return log.log("getattr", "path", path);
}
inline ReplayLogEntry readDir(ReplayLog& log, const std::string& path) {
  return log.log("readDir", "path", path);
}
inline ReplayLogEntry getStatistics(ReplayLog& log, const std::string& path) {
  return log.log("getStatistics", "path", path);
}
inline ReplayLogEntry canRemoveNode(ReplayLog& log, const std::string& path) {
  return log.log("canRemoveNode", "path", path);
}
inline ReplayLogEntry removeNode(ReplayLog& log, const std::string& path) {
  return log.log("removeNode", "path", path);
}
inline ReplayLogEntry mkdir(ReplayLog& log, const std::string& path, std::uint16_t mode,
                            std::uint16_t umask, bool copySetGid) {
  return log.log("mkdir", "path", path, "mode", mode, "umask", umask, "copySetGid", copySetGid);
}
inline ReplayLogEntry mknod(ReplayLog& log, const std::string& path, std::uint16_t mode,
                            std::uint16_t umask, std::uint8_t type, std::uint32_t rdev) {
  return log.log("mknod", "path", path, "mode", mode, "umask", umask, "type", type, "rdev", rdev);
}
inline ReplayLogEntry setattr(ReplayLog& log, const std::string& path, std::uint8_t setMask,
                              std::uint16_t newMode, std::uint32_t newUid, std::uint32_t newGid,
                              std::uint32_t newAtime, std::uint32_t newMtime,
                              std::uint8_t sugidClearMode) {
  return log.log("setattr", "path", path, "setMask", setMask, "newMode", newMode, "newUid", newUid,
                 "newGid", newGid, "newAtime", newAtime, "newMtime", newMtime, "sugidClearMode",
                 sugidClearMode);
}
inline ReplayLogEntry rename(ReplayLog& log, const std::string& source, const std::string& target) {
  return log.log("rename", "source", source, "target", target);
}

}  // namespace replay

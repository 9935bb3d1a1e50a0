/*
 * Answers the driver operations by probing the system's FUSE runtime. `install` and `moduleStatus`
 * share two probes, `checkDevice` and `findHelper`, but treat a failure differently: `install`
 * logs and throws, while `moduleStatus` reports the runtime as not installed. The probes run
 * afresh on each call, so a result reflects the system at that moment.
 */
#include "kit/fuse_driver_kit.h"

// Has to precede the include of `fuse_lowlevel.h`, which selects its API by this value.
#define FUSE_USE_VERSION 314

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/logger.h"
#include "kit/ecbfs_connect_error.h"

namespace {

// "3.14.0" gives the words 0x0003000E and 0x00000000.
void parseVersion(const char* text, ModuleStatus& status) {
  // The zeros stand for parts that the text lacks: "3.14" leaves `micro` at 0.
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
  std::sscanf(text, "%u.%u.%u", &major, &minor, &micro);
  // Each part is masked to 16 bits so that a larger one cannot spill into its neighbour.
  status.versionHigh = (major & 0xFFFFu) << 16 | (minor & 0xFFFFu);
  status.versionLow = (micro & 0xFFFFu) << 16;
}

[[noreturn]] void fail(int code, const std::string& message) {
  getLogger().log(kError) << message;
  throw ECBFSConnectError(code, message);
}

}  // namespace

std::vector<std::string> FuseRuntimeLocation::defaultHelperDirectories() {
  std::vector<std::string> directories{"/usr/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    // Splits at the colons and skips empty entries: "/a::/b" yields "/a" and "/b". The last entry
    // sets `end` to the size, so `begin` passes it and the loop ends.
    for (std::size_t begin = 0; begin <= list.size();) {
      std::size_t end = list.find(':', begin);
      if (end == std::string::npos) {
        end = list.size();
      }
      if (end > begin) {
        directories.push_back(list.substr(begin, end - begin));
      }
      begin = end + 1;
    }
  }
  return directories;
}

std::string FuseDriverKit::findHelper() const {
  for (const std::string& directory : location_.helperDirectories) {
    std::string candidate = directory + "/" + location_.helperName;
    struct stat info {};
    // The regular-file test matters because a directory can also pass `X_OK`, which there means
    // permission to search it.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

int FuseDriverKit::checkDevice() const {
  struct stat info {};
  if (::stat(location_.device.c_str(), &info) != 0) {
    return errno;
  }
  return S_ISCHR(info.st_mode) ? 0 : ENODEV;
}

std::uint32_t FuseDriverKit::install(const std::string&, const std::string&, std::uint32_t) {
  if (int error = checkDevice()) {
    fail(error, "FUSE device " + location_.device + ": " + systemErrorText(error));
  }
  if (findHelper().empty()) {
    fail(ENOENT, "FUSE mount helper " + location_.helperName + " not found");
  }
  return 0;
}

std::uint32_t FuseDriverKit::uninstall(const std::string&, const std::string&) { return 0; }

ModuleStatus FuseDriverKit::moduleStatus(const std::string&, std::uint32_t) {
  ModuleStatus status;
  status.installed = checkDevice() == 0 && !findHelper().empty();
  if (!status.installed) {
    return status;
  }
  parseVersion(fuse_pkgversion(), status);
  // Existence does not prove access, so the device is really opened; a refusal gives
  // `kServiceStopped` with `installed` still true.
  int fd = ::open(location_.device.c_str(), O_RDWR | O_CLOEXEC);
  status.serviceState = fd >= 0 ? kServiceRunning : kServiceStopped;
  if (fd >= 0) {
    ::close(fd);
  }
  return status;
}

// The driver operations over the FUSE runtime, which stands where a kernel
// driver package would: the kernel's FUSE device, the mount helper that
// mounts and unmounts for the volume, and the FUSE library linked in.
//
// The runtime comes with the system, so there is nothing to copy or register:
// installing checks that both pieces are present and never needs a reboot;
// removing has nothing to remove. The package path is not used. Stateless;
// one call at a time on the main thread.

#pragma once

#include <string>
#include <vector>

#include "kit/driver_kit.h"

struct FuseRuntimeLocation {
  std::string device = "/dev/fuse";
  std::string helperName = "fusermount3";
  // Searched in order for the helper; the FUSE library's own place first,
  // then the directories of PATH.
  std::vector<std::string> helperDirectories = defaultHelperDirectories();

  static std::vector<std::string> defaultHelperDirectories();
};

class FuseDriverKit : public DriverKit {
 public:
  explicit FuseDriverKit(FuseRuntimeLocation location = {}) : location_(std::move(location)) {}

  // Throws ECBFSConnectError when the device or the helper is missing.
  std::uint32_t install(const std::string& packagePath, const std::string& productName,
                        std::uint32_t modules) override;
  std::uint32_t uninstall(const std::string& packagePath, const std::string& productName) override;
  // Installed when the device and the helper are present; the version is the
  // FUSE library's; running when the device can be opened for reading and
  // writing.
  ModuleStatus moduleStatus(const std::string& productName, std::uint32_t module) override;

 private:
  // The helper's full path, or empty when no directory holds an executable one.
  std::string findHelper() const;
  // 0 when the device is a character device, else the error number.
  int checkDevice() const;

  FuseRuntimeLocation location_;
};

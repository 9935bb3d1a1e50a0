/*
 * Checks how the FUSE kit judges whether its runtime is present, and how its errors carry their
 * codes. The fixture builds a runtime location from a device path and helper directories in a
 * temporary directory, and each test changes one of these before it constructs a FuseDriverKit.
 * Installation reports a problem as an errno code and a log line, while moduleStatus reports the
 * same condition as a flag.
 */
#include "kit/fuse_driver_kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "core/captured_log.h"
#include "core/exception.h"
#include "kit/ecbfs_connect_error.h"
#include "support/temp_dir.h"

namespace {

TEST(SystemErrorText, KnownAndUnknownCodes) {
  EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(systemErrorText(EACCES), "Permission denied");
  EXPECT_EQ(systemErrorText(99999), "Unknown error");
  EXPECT_EQ(systemErrorText(-1), "Unknown error");
  EXPECT_EQ(ECBFSConnectError(ENOENT).message(), "No such file or directory");
}

TEST(ECBFSConnectErrorTest, IsASystemFailureThatKeepsItsErrnoAndStatus) {
  // With a status (a volume's request) and without (the kit's own).
  for (const std::optional<VyrStatus>& status :
       {std::optional<VyrStatus>(VyrStatus::kNoSuchFileOrDirectory), std::optional<VyrStatus>()}) {
    // Both branches hold the concrete type, so the casts below show what a handler that catches
    // only std::exception can recover.
    const std::exception_ptr thrown =
        status ? std::make_exception_ptr(ECBFSConnectError(ENOENT, "File not found", *status))
               : std::make_exception_ptr(ECBFSConnectError(ENOENT));
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      const auto* failure = dynamic_cast<const VyrFailure*>(&e);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->clusterStatus(), status);
      EXPECT_EQ(dynamic_cast<const ECBFSConnectError&>(e).code(), ENOENT);
      EXPECT_EQ(dynamic_cast<const Exception*>(&e), nullptr) << "no component wraps it";
    }
    // Without a status the errno is not translated: ENOENT alone yields kIoError, not
    // kNoSuchFileOrDirectory.
    EXPECT_EQ(statusOfException(thrown), status.value_or(VyrStatus::kIoError));
  }
}

// A runtime location made of a device and a helper directory under test
// control; /dev/null stands for a device that opens.
class FuseDriverKitTest : public testing::Test {
 protected:
  // "empty" is never created, so the helper search has to pass over an absent directory and go on
  // to "bin".
  FuseDriverKitTest() { location_.helperDirectories = {dir_.path("empty"), dir_.path("bin")}; }

  void installHelper(mode_t mode = 0755) {
    // chmod sets the exact mode whatever the umask, which the case with a helper that is not
    // executable depends on.
    std::filesystem::create_directory(dir_.path("bin"));
    ::chmod(dir_.write("bin/fusermount3", "#!/bin/sh\n").c_str(), mode);
  }

  // Builds a new kit on each call so that it sees the current location_. Gives the errno code, or
  // 0 when install does not throw.
  std::int32_t installError() {
    try {
      FuseDriverKit(location_).install("/ignored.cab", kProductName, 0x30000);
    } catch (const ECBFSConnectError& e) {
      return e.code();
    }
    return 0;
  }

  TempDir dir_;
  FuseRuntimeLocation location_{"/dev/null"};
  vyr_test::CapturedLog log_;
};

TEST_F(FuseDriverKitTest, PresentRuntimeInstallsWithoutRebootAndReportsItsVersion) {
  installHelper();
  FuseDriverKit kit(location_);
  EXPECT_EQ(kit.install("/ignored.cab", kProductName, 0x30000), 0u);
  EXPECT_EQ(kit.uninstall("/ignored.cab", kProductName), 0u);
  ModuleStatus status = kit.moduleStatus(kProductName, DriverKit::kModuleDriver);
  EXPECT_TRUE(status.installed);
  // The major version sits in the upper 16 bits of versionHigh.
  EXPECT_EQ(status.versionHigh >> 16, 3u);
  EXPECT_EQ(status.serviceState, DriverKit::kServiceRunning);
}

TEST_F(FuseDriverKitTest, MissingPiecesFailInstallationAndShowAsNotInstalled) {
  struct Case {
    const char* name;
    std::string device;
    bool helper;
    mode_t helperMode;
    std::int32_t error;
    std::string logged;  // the ERROR line, when checked
  };
  // Each row spoils one piece and keeps the other in order, so the code can be traced to it. A
  // path that does not exist gives ENOENT, and an ordinary file in the device's place gives
  // ENODEV. A helper with mode 0644 counts as not found.
  const Case cases[] = {
      {"no device", dir_.path("fuse"), true, 0755, ENOENT,
       "FUSE device " + dir_.path("fuse") + ": No such file or directory"},
      {"device not a character device", dir_.write("plain", ""), true, 0755, ENODEV, ""},
      {"no helper", "/dev/null", false, 0, ENOENT, "FUSE mount helper fusermount3 not found"},
      {"helper not executable", "/dev/null", true, 0644, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the helper of the previous row, which would otherwise satisfy the rows that expect
    // none.
    std::filesystem::remove_all(dir_.path("bin"));
    if (c.helper) {
      installHelper(c.helperMode);
    }
    location_.device = c.device;
    EXPECT_EQ(installError(), c.error);
    if (!c.logged.empty()) {
      // The log is shared by all rows, so only its last line belongs to this installation.
      EXPECT_EQ(log_.lines().back(), "[ERROR] " + c.logged);
    }
    EXPECT_FALSE(FuseDriverKit(location_).moduleStatus(kProductName, 2).installed);
  }
}

TEST_F(FuseDriverKitTest, DeviceThatCannotBeOpenedIsNotRunning) {
  installHelper();
  // Root opens anything; a character device without a driver behind it
  // refuses everyone.
  location_.device = dir_.path("dead");
  if (::mknod(location_.device.c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0) {
    // Creating a device node usually needs privileges, so an ordinary user skips the test instead
    // of failing it.
    GTEST_SKIP() << "cannot create a device node here";
  }
  ModuleStatus status = FuseDriverKit(location_).moduleStatus(kProductName, 2);
  // Installed needs only a character device and the helper; the running state also needs the
  // device to open.
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.serviceState, DriverKit::kServiceStopped);
}

}  // namespace

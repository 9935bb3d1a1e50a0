/*
 * Tests the driver commands against a fake kit, so that no real driver is touched. Each command
 * calls the kit and then reports twice: as log lines and as JSON on the stream the commands were
 * given. The fake records its calls and answers from fields that hold until the test changes them,
 * so a test sets `error`, `rebootNeeded` or `status` first, runs the command, and compares log,
 * JSON and `calls` last.
 */
#include "app/driver_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "core/captured_log.h"
#include "core/exception.h"
#include "kit/ecbfs_connect_error.h"

namespace {

// Answers every operation with what the test set, or fails with `error`.
class FakeDriverKit : public DriverKit {
 public:
  std::uint32_t install(const std::string& path, const std::string& product,
                        std::uint32_t modules) override {
    calls.push_back("install " + path + " " + product + " " + std::to_string(modules));
    return answer();
  }
  std::uint32_t uninstall(const std::string& path, const std::string& product) override {
    calls.push_back("uninstall " + path + " " + product);
    return answer();
  }
  ModuleStatus moduleStatus(const std::string& product, std::uint32_t module) override {
    calls.push_back("status " + product + " " + std::to_string(module));
    if (error) throw ECBFSConnectError(*error);
    return status;
  }

  std::uint32_t answer() {
    if (error) throw ECBFSConnectError(*error);
    return rebootNeeded;
  }

  std::optional<std::int32_t> error;
  std::uint32_t rebootNeeded = 0;
  ModuleStatus status;
  std::vector<std::string> calls;
};

class DriverCommandsTest : public testing::Test {
 protected:
  vyr_test::CapturedLog log_;
  FakeDriverKit kit_;
  std::ostringstream out_;
  // Declared after `kit_` and `out_` because members are initialised in declaration order and the
  // commands are built from both.
  DriverCommands commands_{kit_, out_};
};

TEST_F(DriverCommandsTest, InstallAndUninstallReportWhetherARebootIsNeeded) {
  struct Case {
    bool install;
    std::uint32_t rebootNeeded;
    std::vector<std::string> log;
    const char* json;
  };
  // 7 and 1 both have to give reboot_required true: what counts is that the kit's number is not
  // zero.
  const Case cases[] = {
      {true,
       0,
       {"[INFO] Installing CBFS Connect driver C:\\kit\\drivers.cab",
        "[INFO] CBFS Connect drivers successfully installed."},
       "{\n    \"reboot_required\": false\n}\n"},
      {true,
       7,
       {"[INFO] Installing CBFS Connect driver C:\\kit\\drivers.cab",
        "[INFO] CBFS Connect drivers successfully installed.",
        "[INFO] The driver reports that a reboot is required."},
       "{\n    \"reboot_required\": true\n}\n"},
      {false,
       0,
       {"[INFO] Uninstalling CBFS Connect driver C:\\kit\\drivers.cab",
        "[INFO] CBFS Connect drivers successfully uninstalled."},
       "{\n    \"reboot_required\": false\n}\n"},
      {false,
       1,
       {"[INFO] Uninstalling CBFS Connect driver C:\\kit\\drivers.cab",
        "[INFO] CBFS Connect drivers successfully uninstalled.",
        "[INFO] The driver reports that a reboot is required."},
       "{\n    \"reboot_required\": true\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh log, stream and command object per case keep one case's output out of the next; the
    // kit is shared, so its calls add up.
    vyr_test::CapturedLog log;
    std::ostringstream out;
    DriverCommands commands(kit_, out);
    kit_.rebootNeeded = c.rebootNeeded;
    if (c.install) {
      commands.installDriver("C:\\kit\\drivers.cab");
    } else {
      commands.uninstallDriver("C:\\kit\\drivers.cab");
    }
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(out.str(), c.json);
  }
  // The four cases run install, install, uninstall, uninstall with one kit call each, so index 0
  // is the first install and index 2 the first uninstall.
  EXPECT_EQ(kit_.calls[0], "install C:\\kit\\drivers.cab Vyr Client 196608");
  EXPECT_EQ(kit_.calls[2], "uninstall C:\\kit\\drivers.cab Vyr Client");
}

TEST_F(DriverCommandsTest, AccessDeniedAsksForAdministratorRightsAndOtherFailuresPass) {
  // This kit code is turned into an Exception whose text names the command that ran, while ENOENT
  // further down has to come out as the kit's own error type.
  kit_.error = DriverKit::kAccessDenied;
  try {
    commands_.installDriver("/x.cab");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Administrator rights are required to install the driver.");
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
  }
  try {
    commands_.uninstallDriver("/x.cab");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Administrator rights are required to uninstall the driver.");
  }
  kit_.error = ENOENT;
  EXPECT_THROW(commands_.installDriver("/x.cab"), ECBFSConnectError);
  EXPECT_THROW(commands_.uninstallDriver("/x.cab"), ECBFSConnectError);
  EXPECT_THROW(commands_.printDriverStatus(), ECBFSConnectError);
  EXPECT_EQ(out_.str(), "");
  // The starting line is logged before the kit is called, so all four failed commands leave one.
  // The failed status query logs nothing.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "[INFO] Installing CBFS Connect driver /x.cab",
                              "[INFO] Uninstalling CBFS Connect driver /x.cab",
                              "[INFO] Installing CBFS Connect driver /x.cab",
                              "[INFO] Uninstalling CBFS Connect driver /x.cab",
                          }));
}

TEST_F(DriverCommandsTest, StatusReportsVersionAndService) {
  struct Case {
    ModuleStatus status;
    const char* line;
    const char* json;
  };
  // The version is two 32-bit numbers of two 16-bit halves each, high half first: 0x00160001 gives
  // 0x16 = 22 and 1, 0x0002FFFF gives 2 and 65535, together 22.1.2.65535. The last case sets a
  // version and a running service as well, but neither is reported for a driver that is not
  // installed.
  const Case cases[] = {
      {{true, 0x00160001, 0x0002FFFF, DriverKit::kServiceRunning},
       "[INFO] Driver status: installed; version 22.1.2.65535; service running",
       "{\n    \"driver_installed\": true,\n    \"driver_version\": \"22.1.2.65535\",\n"
       "    \"service_running\": true\n}\n"},
      {{true, 0x0003000E, 0, DriverKit::kServiceStopped},
       "[INFO] Driver status: installed; version 3.14.0.0; service not running",
       "{\n    \"driver_installed\": true,\n    \"driver_version\": \"3.14.0.0\",\n"
       "    \"service_running\": false\n}\n"},
      {{false, 0x0003000E, 0, DriverKit::kServiceRunning},
       "[INFO] Driver status: not installed",
       "{\n    \"driver_installed\": false\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    vyr_test::CapturedLog log;
    std::ostringstream out;
    kit_.status = c.status;
    DriverCommands(kit_, out).printDriverStatus();
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(out.str(), c.json);
  }
  EXPECT_EQ(kit_.calls[0], "status Vyr Client 2");
}

}  // namespace

// Feeds arbitrary writes to the control files that take commands: the
// parameters, the gauge and usage statistics, the log and the program log's
// control file. Each write goes through the whole path a write to the volume
// takes (trailing blanks, then the narrow reading, then the UTF-16 one). A
// command a file refuses must fail with `Exception` or `VyrError`; any other
// exception, crash or sanitizer report is a finding. After each write the file
// must still render its content.
//
// Input: the first byte picks the file, the rest is the written text. The log
// control file is not given "start" commands, which open the named file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "control/log_control_file.h"
#include "control/log_file.h"
#include "control/params_file.h"
#include "control/usage_stats_file.h"
#include "control/watch_stats_file.h"
#include "core/exception.h"
#include "core/gauge_registry.h"
#include "core/logger.h"
#include "core/stats_registry.h"

namespace {

// Drops every byte; the files log their refusals.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

struct Files {
  Files() {
    static NullBuffer nothing;
    static std::ostream discard(&nothing);
    loggerSlot() = std::make_unique<LevelAwareLogger>(discard, kDebug, false);
    gauges.getGauge("fuzz");
    gauges.setEnabled(true);
  }

  Configuration configuration;
  GaugeRegistry gauges{[] { return std::int64_t{0}; }};
  StatsRegistry stats;
  LoggerProvider loggerProvider;
  ParamsSpecialFile params{nullptr, configuration};
  WatchStatsFile watch{gauges};
  UsageStatsFile usage{stats};
  LogSpecialFile log;
  LevelAwareLogControlSpecialFile<LoggerProvider> logControl{&loggerProvider, "log"};
};

bool startsALog(std::string_view text) {
  using namespace std::string_view_literals;
  return text.find("start"sv) != std::string_view::npos ||
         text.find("s\0t\0a\0r\0t\0"sv) != std::string_view::npos;
}

void write(WritableSpecialFile& file, std::string_view text) {
  try {
    file.write(text.data(), 0, text.size());
  } catch (const Exception&) {
  } catch (const VyrError&) {
  }
}

void writeAndRender(RwSpecialFile& file, std::string_view text) {
  write(file, text);
  file.generateContent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Files files;
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      // Its read-only rows come from the master client, which is not here.
      write(files.params, text);
      break;
    case 1:
      writeAndRender(files.watch, text);
      break;
    case 2:
      writeAndRender(files.usage, text);
      break;
    case 3:
      write(files.log, text);
      break;
    default:
      if (!startsALog(text)) {
        writeAndRender(files.logControl, text);
      }
      break;
  }
  return 0;
}

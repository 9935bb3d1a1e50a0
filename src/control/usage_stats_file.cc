/*
 * Renders a snapshot of the registry as text and passes its single command on to that same
 * registry.
 */
#include "control/usage_stats_file.h"

#include <cinttypes>
#include <cstdio>

#include "core/stats_registry.h"

UsageStatsFile::UsageStatsFile() : UsageStatsFile(StatsRegistry::instance()) {}

UsageStatsFile::UsageStatsFile(StatsRegistry& registry) : registry_(registry) {}

std::string UsageStatsFile::generateContent() {
  std::string text;
  // The longest 64-bit value, -9223372036854775808, takes exactly 20 characters; with two blanks
  // and the terminator that is 23 bytes.
  char value[32];
  for (const auto& [name, count] : registry_.snapshot()) {
    std::snprintf(value, sizeof(value), "%20" PRId64 "  ", count);
    text += value;
    text += name;
    text += '\n';
  }
  return text;
}

bool UsageStatsFile::handleCommand(const std::string& command) {
  if (command != "reset") {
    return false;
  }
  registry_.reset();
  return true;
}

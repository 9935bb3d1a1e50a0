#include "core/stats_registry.h"

#include <string_view>

StatsRegistry& StatsRegistry::instance() {
  // Leaked on purpose: counters are touched by destructors of other statics
  // and by threads that may still run while the process exits.
  static StatsRegistry& registry = *new StatsRegistry;
  return registry;
}

Counter& StatsRegistry::getCounter(const std::string& name) {
  MutexLock lock(mutex_);
  return counters_.try_emplace(name).first->second;
}

std::map<std::string, std::int64_t> StatsRegistry::snapshot() const {
  std::map<std::string, std::int64_t> values;
  MutexLock lock(mutex_);
  for (const auto& [name, counter] : counters_) {
    values.emplace(name, counter.value());
  }
  return values;
}

void StatsRegistry::reset() {
  constexpr std::string_view kObjectCounterPrefix = "objects.";
  MutexLock lock(mutex_);
  for (auto& [name, counter] : counters_) {
    if (!name.starts_with(kObjectCounterPrefix)) {
      counter.store(0);
    }
  }
}

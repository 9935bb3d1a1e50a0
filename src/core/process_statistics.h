// The statistics that exist in every process from start-up: one live-object
// counter per counted class and the counters and gauges of each component,
// whether or not the program ever builds the class or the component. Listing
// them in one place keeps the statistics output of every client the same, so
// that tools reading it can rely on every name being present.
//
// `registerProcessStatistics` runs from a static initialiser before main;
// the tables are constant and may be read from any thread.

#pragma once

#include <span>
#include <string_view>

enum class StatisticKind { kCounter, kGauge };

struct StatisticName {
  std::string_view name;
  StatisticKind kind;
};

// The type names whose live instances are counted in "objects." + type name.
std::span<const std::string_view> countedTypeNames();

// The counters and gauges of the components, grouped by component, each group
// in the order its component fills its record.
std::span<const StatisticName> componentStatistics();

// Creates every counter and gauge above (at 0) in the process-wide
// registries. Runs once; later calls do nothing.
void registerProcessStatistics();

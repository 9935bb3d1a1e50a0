// Registers the process-wide statistics before main. This file is the only
// static initialiser that does so, and the build forces it into every program
// through the anchor below (the linker would otherwise drop an object file
// that nothing refers to).

#include "core/process_statistics.h"

extern "C" void vyrProcessStatisticsAnchor() {}

namespace {

const bool registeredAtStart = (registerProcessStatistics(), true);

}  // namespace

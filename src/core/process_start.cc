// What every process holds before main: the process-wide statistics and the
// zero block. This file is the only static initialiser that builds them, and
// the build forces it into every program through the anchor below (the linker
// would otherwise drop an object file that nothing refers to).

#include "core/process_statistics.h"
#include "core/zero_block_buffer.h"

extern "C" void vyrProcessStartAnchor() {}

namespace {

const bool registeredAtStart = (registerProcessStatistics(), true);

}  // namespace

// Counts itself in "objects.BlockBuffer", whose counter is made on first use
// whatever the order of static initialisers.
const BlockBuffer kZeroBlockBuffer;

// One block of zeros for the whole process, built before main and never
// written: the content of an erasure-coded data part that holds no data. Any
// thread may read it without a lock.

#pragma once

#include "core/block_buffer.h"

extern const BlockBuffer kZeroBlockBuffer;

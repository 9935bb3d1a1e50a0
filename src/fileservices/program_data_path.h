// The data path of the program: the data service's seams filled with the
// services that exist in this build. Chunk I/O, the readers and QoS are the
// cluster's own; the write-back cache and the chunk prefetch service are not
// built yet and stand as named gaps: writing file data fails with a clear
// Exception, and nothing is prefetched or held back unwritten (so the
// housekeeping calls have nothing to do).

#pragma once

#include "fileservices/data_path.h"

// Reads stripe-prefetch-threads and cs-hard-read-timeout from the process
// configuration when the data path is built.
DataPathFactory makeProgramDataPathFactory();

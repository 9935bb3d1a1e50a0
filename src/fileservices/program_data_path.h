// The data path of the program: the data service's seams filled with the
// services that exist in this build. Chunk I/O, the readers, the write-back
// cache and QoS are the cluster's own; the chunk prefetch service is not
// built yet and stands as a named gap that never prepares a reader, so every
// open builds its own.

#pragma once

#include "fileservices/data_path.h"

// Reads stripe-prefetch-threads and cs-hard-read-timeout from the process
// configuration when the data path is built.
DataPathFactory makeProgramDataPathFactory();

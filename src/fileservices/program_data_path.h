// The data path of the program: the data service's seams filled with the
// cluster's own services: chunk I/O, the readers, the write-back cache, QoS
// and the chunk prefetch service.

#pragma once

#include "fileservices/data_path.h"

// Reads the services' settings (stripe-prefetch-threads, cs-hard-read-timeout,
// the object-storage and chunk prefetch options) from the process
// configuration when the data path is built.
DataPathFactory makeProgramDataPathFactory();

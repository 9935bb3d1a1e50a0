// One place where a part of a chunk is stored, as the master lists it: the
// chunkserver's address and the part. The same record as the wire protocol's
// `ChunkPartWithAddress`; chunk I/O calls it by its own name.
//
// Parts come from the wire as they were sent, and a two-byte part may name
// any stripe width and index. `isUsableChunkPart` tells the parts this client
// can read and write: a standard copy, a data part of width 2..21 with its
// index below the width, or a parity part 0..3 of such a width. Every user of
// a location list leaves the other parts out, as if they were absent.

#pragma once

#include "protocol/chunk_part.h"
#include "protocol/serialization_records.h"

using ChunkPartLocation = ChunkPartWithAddress;

bool isUsableChunkPart(const ChunkPart& part);

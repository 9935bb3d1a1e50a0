// Reed-Solomon coding of erasure-coded stripes: parity of k data blocks, and
// missing data blocks rebuilt from any k blocks of the stripe.
//
// One coder serves one operation: the caller names the blocks it has
// (`addSource`, `addZeroDataPart`) and the blocks it wants (`addDestination`),
// then calls `recoverData` or `computeParity` once. Slot i holds data part i,
// slot k + j parity part j (up to 4). Buffers are whole 64 KiB blocks owned
// by the caller; the coder only points at them. Used by one thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/chunk_part.h"

class ErasureCoder {
 public:
  explicit ErasureCoder(std::uint64_t dataParts);

  void addSource(ChunkPart part, const std::uint8_t* buffer);
  void addDestination(ChunkPart part, std::uint8_t* buffer);
  // A data part without data reads as zeros.
  void addZeroDataPart(ChunkPart part);

  // Fills the wanted data parts from the first k sources (data before
  // parity, lower indices first); at least k sources are needed.
  void recoverData();
  // Fills the wanted parity parts; every data part must be a source.
  void computeParity();

 private:
  std::size_t slotOf(ChunkPart part) const;

  std::uint64_t dataParts_;
  std::vector<const std::uint8_t*> sourceBuffers_;
  std::vector<std::uint8_t*> destinationBuffers_;
};

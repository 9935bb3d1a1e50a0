// The memory of the process's 64 KiB block buffers.
//
// `BlockMemory` hands out page-aligned 64 KiB pieces carved from 2 MiB
// regions that it maps itself, with every page of a new region faulted in at
// once: a buffer's first receive then takes no trap per page, and threads
// that fill fresh buffers side by side do not queue for the address space's
// lock page by page. A piece given back waits for reuse, the most recently
// given back first (its pages are likely still in the caches); pieces are
// never cleared. `returnFree` gives the pages of every free piece back to the
// system and unmaps the regions of which no piece is in use; a piece whose
// pages went back is faulted in again, at once, when it is next taken.
//
// In builds with AddressSanitizer a free piece is poisoned, so that a use
// after it was given back is caught as it would be with the heap.
//
// Instance: one for the process (`instance`), made on first use, never
// destroyed (buffers may be freed by threads that outlive static objects).
//
// Threads: any thread may take, give back and return. `mutex_` guards the
// lists and the regions' counts; the system is asked for memory, and pages
// go back, with it released. `returnMutex_` lets one return run at a time;
// it is taken before `mutex_`.

#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

class BlockMemory {
 public:
  static constexpr std::size_t kPieceBytes = 65536;
  static constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
  static constexpr std::size_t kPiecesPerRegion = kRegionBytes / kPieceBytes;

  static BlockMemory& instance();

  BlockMemory() = default;
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;

  // A piece of `kPieceBytes`, aligned to a page; its bytes are whatever its
  // last user left. Throws std::bad_alloc when the system gives no memory.
  std::uint8_t* take() EXCLUDES(mutex_);
  // Takes back a piece that `take` gave.
  void giveBack(std::uint8_t* piece) noexcept EXCLUDES(mutex_);
  // Gives the memory of the free pieces back to the system; the bytes given
  // back.
  std::size_t returnFree() EXCLUDES(returnMutex_, mutex_);

 private:
  // A new region mapped and faulted in, or null.
  static std::uint8_t* mapRegion();
  static std::uintptr_t regionOf(const std::uint8_t* piece) {
    return reinterpret_cast<std::uintptr_t>(piece) & ~(std::uintptr_t{kRegionBytes} - 1);
  }

  Mutex returnMutex_ ACQUIRED_BEFORE(mutex_);
  Mutex mutex_;
  // Free pieces whose pages are in memory, and those whose pages went back.
  std::vector<std::uint8_t*> resident_ GUARDED_BY(mutex_);
  std::vector<std::uint8_t*> returned_ GUARDED_BY(mutex_);
  // Pieces in use of each mapped region, by the region's address.
  std::unordered_map<std::uintptr_t, std::uint32_t> inUse_ GUARDED_BY(mutex_);
};

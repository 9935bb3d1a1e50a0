#include "core/block_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VYR_BLOCK_MEMORY_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYR_BLOCK_MEMORY_POISONS 1
#endif
#endif

#ifdef VYR_BLOCK_MEMORY_POISONS
#include <sanitizer/asan_interface.h>
#define VYR_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define VYR_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define VYR_POISON(address, size) ((void)(address), (void)(size))
#define VYR_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

// Faults every page of the range in with one call; on kernels without it the
// pages fault in at their first use, as with any memory.
void faultIn(std::uint8_t* address, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  ::madvise(address, size, MADV_POPULATE_WRITE);
#else
  (void)address;
  (void)size;
#endif
}

}  // namespace

BlockMemory& BlockMemory::instance() {
  static BlockMemory* const memory = new BlockMemory;
  return *memory;
}

std::uint8_t* BlockMemory::mapRegion() {
  // Twice the size, cut to a region-aligned one: a piece finds its region by
  // its address alone.
  const std::size_t mapped = 2 * kRegionBytes;
  void* address =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    return nullptr;
  }
  auto* begin = static_cast<std::uint8_t*>(address);
  auto* region = reinterpret_cast<std::uint8_t*>(regionOf(begin + kRegionBytes - 1));
  if (region != begin) {
    ::munmap(begin, static_cast<std::size_t>(region - begin));
  }
  const std::size_t tail = static_cast<std::size_t>(begin + mapped - (region + kRegionBytes));
  if (tail > 0) {
    ::munmap(region + kRegionBytes, tail);
  }
  faultIn(region, kRegionBytes);
  return region;
}

std::uint8_t* BlockMemory::take() {
  std::uint8_t* piece = nullptr;
  bool resident = true;
  {
    MutexLock lock(mutex_);
    resident = !resident_.empty();
    std::vector<std::uint8_t*>& list = resident ? resident_ : returned_;
    if (!list.empty()) {
      piece = list.back();
      list.pop_back();
      ++inUse_[regionOf(piece)];
    }
  }
  if (piece != nullptr) {
    VYR_UNPOISON(piece, kPieceBytes);
    if (!resident) {
      faultIn(piece, kPieceBytes);
    }
    return piece;
  }
  std::uint8_t* region = mapRegion();
  if (region == nullptr) {
    throw std::bad_alloc();
  }
  VYR_POISON(region + kPieceBytes, kRegionBytes - kPieceBytes);
  MutexLock lock(mutex_);
  try {
    // Room for every piece in either list, so that giving back never
    // allocates.
    const std::size_t pieces = (inUse_.size() + 1) * kPiecesPerRegion;
    resident_.reserve(pieces);
    returned_.reserve(pieces);
    inUse_[regionOf(region)] = 1;
  } catch (...) {
    VYR_UNPOISON(region, kRegionBytes);
    ::munmap(region, kRegionBytes);
    throw;
  }
  // The region's other pieces, so that its first is handed out last.
  for (std::size_t i = kPiecesPerRegion - 1; i > 0; --i) {
    resident_.push_back(region + i * kPieceBytes);
  }
  return region;
}

void BlockMemory::giveBack(std::uint8_t* piece) noexcept {
  VYR_POISON(piece, kPieceBytes);
  MutexLock lock(mutex_);
  resident_.push_back(piece);
  --inUse_[regionOf(piece)];
}

std::size_t BlockMemory::returnFree() {
  // One at a time: pieces out of the lists while their pages go back belong
  // to regions that must stay mapped meanwhile.
  MutexLock returning(returnMutex_);
  std::vector<std::uintptr_t> unused;
  std::vector<std::uint8_t*> pieces;
  {
    MutexLock lock(mutex_);
    for (auto it = inUse_.begin(); it != inUse_.end();) {
      if (it->second == 0) {
        unused.push_back(it->first);
        it = inUse_.erase(it);
      } else {
        ++it;
      }
    }
    const auto inUnusedRegion = [&](std::uint8_t* piece) {
      return std::find(unused.begin(), unused.end(), regionOf(piece)) != unused.end();
    };
    std::erase_if(returned_, inUnusedRegion);
    std::erase_if(resident_, inUnusedRegion);
    // Out of the lists while their pages go back: nobody takes them
    // meanwhile (a take maps a new region instead).
    pieces.assign(resident_.begin(), resident_.end());
    resident_.clear();
  }
  for (std::uint8_t* piece : pieces) {
    ::madvise(piece, kPieceBytes, MADV_DONTNEED);
  }
  for (const std::uintptr_t region : unused) {
    // The addresses may serve the heap next: nothing of them stays poisoned.
    VYR_UNPOISON(reinterpret_cast<std::uint8_t*>(region), kRegionBytes);
    ::munmap(reinterpret_cast<void*>(region), kRegionBytes);
  }
  {
    MutexLock lock(mutex_);
    returned_.insert(returned_.end(), pieces.begin(), pieces.end());
  }
  return (pieces.size() * kPieceBytes) + (unused.size() * kRegionBytes);
}

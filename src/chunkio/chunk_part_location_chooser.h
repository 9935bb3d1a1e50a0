// Picks one location for each part a stripe read needs, from a readable
// plan's locations, steering around servers that failed recently: data parts
// (or standard copies) on healthy servers first, then parity parts on healthy
// servers, then servers whose last failure is over 3 s old, then anything.
// The locations not chosen stay available as spares, by part. Used by one
// thread; it reads the registry's records under their own mutexes.

#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "chunkio/chunk_part_location.h"
#include "chunkio/chunkserver_registry.h"

class ChunkPartLocationChooser {
 public:
  // A server whose last failure is older than this is worth another try.
  static constexpr std::int64_t kFailureForgivenNs = 3'000'000'000;

  struct Choice {
    // One location per needed part, in the order chosen.
    std::vector<ChunkPartLocation> chosenLocations;
    // Every part present, with its locations not chosen (possibly none).
    std::map<ChunkPart, std::vector<ChunkPartLocation>> remainingLocations;
  };

  ChunkPartLocationChooser(std::vector<ChunkPartLocation> availableLocations,
                           ChunkserverRegistry& registry);

  Choice choose() const;

 private:
  std::vector<ChunkPartLocation> availableLocations_;
  ChunkserverRegistry& registry_;
};

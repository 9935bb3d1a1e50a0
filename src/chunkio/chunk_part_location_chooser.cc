/*
 * Groups the locations by part and fills the choice in four passes, from the strictest test of a
 * server to one that accepts anything. A part is chosen at most once, and its location leaves the
 * spares as it is chosen. The locations passed in must be of one width and cover at least that
 * many different parts.
 */
#include "chunkio/chunk_part_location_chooser.h"

#include <functional>
#include <set>
#include <utility>

#include "core/logger.h"

ChunkPartLocationChooser::ChunkPartLocationChooser(
    std::vector<ChunkPartLocation> availableLocations, ChunkserverRegistry& registry)
    : availableLocations_(std::move(availableLocations)), registry_(registry) {}

ChunkPartLocationChooser::Choice ChunkPartLocationChooser::choose() const {
  VYR_ASSERT(!availableLocations_.empty());
  Choice choice;
  for (const ChunkPartLocation& location : availableLocations_) {
    choice.remainingLocations[location.chunkPart].push_back(location);
  }
  const std::uint8_t blocksInStripe = availableLocations_.front().chunkPart.blocksInStripe();

  using Predicate = std::function<bool(const ChunkPart&, const ChunkserverRecord::Health&)>;
  const Predicate passes[] = {
      [](const ChunkPart& part, const ChunkserverRecord::Health& health) {
        return !health.failed && (part.isStandard() || part.isErasureData());
      },
      [](const ChunkPart& part, const ChunkserverRecord::Health& health) {
        return !health.failed && part.isErasureParity();
      },
      [](const ChunkPart&, const ChunkserverRecord::Health& health) {
        return health.failureStampAgeNs > kFailureForgivenNs;
      },
      [](const ChunkPart&, const ChunkserverRecord::Health&) { return true; },
  };

  std::set<ChunkPart> chosenParts;
  auto& chosenLocations = choice.chosenLocations;
  for (const Predicate& accepts : passes) {
    for (auto& [part, locations] : choice.remainingLocations) {
      // Width 3 with data parts 0 and 1 on healthy servers, part 2 on one marked failed and parity
      // 0 on a healthy one: the first pass takes 0 and 1, the second the parity, and the later
      // passes stop here at once.
      if (chosenLocations.size() == blocksInStripe) {
        break;
      }
      if (chosenParts.contains(part)) {
        continue;
      }
      for (auto location = locations.begin(); location != locations.end(); ++location) {
        if (accepts(part, registry_.get(location->address).health())) {
          chosenLocations.push_back(*location);
          locations.erase(location);
          chosenParts.insert(part);
          break;
        }
      }
    }
  }
  VYR_ASSERT(chosenLocations.size() == static_cast<size_t>(blocksInStripe));
  return choice;
}

// Fake chunkservers that a test adds as it needs them, all with one chunk
// size, owned together and stopped with the set.
//
// Owned by the test fixture; only the test's thread calls it (the servers
// themselves are thread-safe).

#pragma once

#include <memory>
#include <vector>

#include "support/fake_chunkserver/fake_chunkserver.h"

class FakeChunkserverSet {
 public:
  explicit FakeChunkserverSet(unsigned chunkSizeBits) : chunkSizeBits_(chunkSizeBits) {}

  // `count` new servers, listening, in the order they were made.
  std::vector<FakeChunkserver*> add(unsigned count);

  // Every server added so far, oldest first.
  auto begin() const { return servers_.begin(); }
  auto end() const { return servers_.end(); }

 private:
  unsigned chunkSizeBits_;
  std::vector<std::unique_ptr<FakeChunkserver>> servers_;
};

/*
 * Makes servers one by one with the set's chunk size and returns pointers to them, which the set
 * owns.
 */
#include "support/fake_chunkserver/fake_chunkserver_set.h"

std::vector<FakeChunkserver*> FakeChunkserverSet::add(unsigned count) {
  std::vector<FakeChunkserver*> added;
  for (unsigned i = 0; i < count; ++i) {
    servers_.push_back(std::make_unique<FakeChunkserver>());
    servers_.back()->setChunkSizeBits(chunkSizeBits_);
    added.push_back(servers_.back().get());
  }
  return added;
}

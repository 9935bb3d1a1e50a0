// Shared pieces of the block-writer and send-worker tests: blocks with a
// recognisable content, a recorder of completions and failures that a test
// can wait on, and locations of fake chunkservers.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chunkio/chunk_part_location.h"
#include "chunkio/data_cache_block.h"
#include "config/configuration.h"
#include "core/exception.h"
#include "protocol/chunk_part.h"
#include "support/fake_chunkserver/fake_chunkserver.h"

// Sockets read the process configuration.
class ConfiguredEnvironment : public ::testing::Environment {
 public:
  // The configuration must be in place before a test opens a socket; gtest runs SetUp of a
  // registered environment ahead of the first test.
  void SetUp() override { setProcessConfiguration(std::make_unique<Configuration>()); }
};

inline ChunkPartLocation locationOf(const FakeChunkserver& server, ChunkPart part) {
  return ChunkPartLocation{NetworkAddress{server.ip(), server.port()}, part};
}

// Gives loopback as the host in every case, while locationOf takes the address from the server
// itself.
inline std::string addressText(const FakeChunkserver& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// A block whose span [offset, offset + size) holds bytes derived from `seed`.
inline std::shared_ptr<DataCacheBlock> makeBlock(std::uint32_t blockIndex, std::uint32_t offset,
                                                 std::uint32_t size, std::uint8_t seed) {
  auto block = std::make_shared<DataCacheBlock>(0, blockIndex, nullptr);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint32_t i = 0; i < size; ++i) {
    // The sum is cut to eight bits, so seed 250 gives 250, then 257 - 256 = 1, then 8. As 7 is
    // odd, the pattern repeats only after 256 bytes, which makes shifted data visible.
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  }
  block->expand(offset, size, bytes.data());
  return block;
}

inline std::vector<std::uint8_t> spanOf(const DataCacheBlock& block) {
  return std::vector<std::uint8_t>(block.data(), block.data() + block.size());
}

// What the worker threads report, in order.
class Recorder {
 public:
  // Called on worker threads while the test may be waiting. The list changes under the mutex that
  // the wait predicate also holds, so no wake-up is lost.
  void event(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(id);
    changed_.notify_all();
  }
  void failure(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(failure);
    changed_.notify_all();
  }
  // The callback holds a bare pointer to the recorder, so the recorder must outlive every worker
  // that can still call it. The same goes for errorHandler().
  auto completion(int id) {
    return [this, id] { event(id); };
  }
  auto errorHandler() {
    // The parameter hides the method of the same name, hence the explicit this->.
    return [this](std::exception_ptr failure) { this->failure(failure); };
  }

  bool waitForEvents(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if enough events are already there, and false if the timeout passes first.
    // More events than asked for also count as success, so a test that needs an exact number must
    // compare events() afterwards.
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  bool waitForFailures(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return failures_.size() >= count; });
  }
  // Returns a copy, so the caller can compare it while workers go on appending.
  std::vector<int> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> failureTexts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& failure : failures_) {
      texts.push_back(describeException(failure));
    }
    return texts;
  }
  std::exception_ptr firstFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null pointer means that nothing has failed so far; check it before rethrowing.
    return failures_.empty() ? nullptr : failures_.front();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> events_;
  std::vector<std::exception_ptr> failures_;
};

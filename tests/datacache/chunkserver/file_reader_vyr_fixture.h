// A real master client against the fake master, whose chunk table places the
// chunks of test files on fake chunkservers on loopback, for the tests of the
// chunkserver-held reader and of what builds it. Chunks are small (1 MiB, 16
// blocks) so that files of several chunks stay cheap.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "core/stats_registry.h"
#include "datacache/file_reader_vyr.h"
#include "master/client/master_client_fixture.h"
#include "support/fake_chunkserver/fake_chunkserver.h"
#include "support/fake_chunkserver/fake_master_chunks.h"

namespace file_reader_vyr_test {

using namespace std::chrono_literals;

inline constexpr unsigned kChunkSizeBits = 20;
inline constexpr std::uint64_t kChunkSize = std::uint64_t{1} << kChunkSizeBits;
inline constexpr std::uint64_t kBlock = 65536;
inline constexpr std::uint64_t kMiB = 1 << 20;
inline constexpr std::uint32_t kVersion = 3;

inline std::int64_t counter(const std::string& name) {
  return StatsRegistry::instance().getCounter("FileReaderVyr." + name).value();
}

// The file's content: every byte depends on its whole offset, so that data
// read from a wrong place shows.
inline std::uint8_t patternByte(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + (offset >> 16) * 13 + (offset >> 20) * 31 + 1);
}

// Declared before the cluster of the master client fixture, so that the
// chunk answers outlive the master's threads.
struct ChunkTable {
  FakeMasterChunks chunks;
};

class FileReaderVyrTest : protected ChunkTable, public master_client_test::MasterClientTest {
 protected:
  FileReaderVyrTest() {
    Configuration& c = processConfiguration();
    c.requestTimeout = 5'000'000;
    c.csReadTimeout = 5'000'000;
    c.csHardReadTimeout = 5'000'000;
    c.csTcpRto = 1'000'000;
    c.csConnectTimeout = 1'000'000;
    c.checkReadCrc = true;
    c.readWindowMin = 4;
    c.readWindowMax = 16;
    c.readWindowFactor = 0.75;
    c.readWindowExponent = 0.631;
    c.maxStreamsPerDescriptor = 5;
    c.readRequestsToRemember = 15;
    c.prefetchMinRequestSize = kMiB;
    c.prefetchMaxRequestSize = 100 * kMiB;
    chunks.attach(cluster);
    master = &cluster.addServer(fake_master::Role::kMaster, "master-uuid");
    master->setChunkSizeBits(kChunkSizeBits);
    start();
  }

  // A file of `length` bytes of the pattern; the chunks listed in `holes`
  // do not exist. Each chunk is a standard copy on every server of
  // `servers` (one new server when empty).
  void addFile(std::uint32_t inode, std::uint64_t length,
               const std::vector<std::uint32_t>& holes = {},
               std::vector<FakeChunkserver*> servers = {}) {
    if (servers.empty()) {
      servers.push_back(&chunkserver());
    }
    chunks.setFileLength(inode, length);
    for (std::uint32_t index = 0; index * kChunkSize < length; ++index) {
      if (std::find(holes.begin(), holes.end(), index) != holes.end()) {
        continue;
      }
      const std::uint64_t begin = index * kChunkSize;
      std::vector<std::uint8_t> data(std::min(kChunkSize, length - begin));
      for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = patternByte(begin + i);
      }
      const std::uint64_t chunkId = 1000 * std::uint64_t{inode} + index + 1;
      fakePreloadCopies(servers, chunkId, kVersion, data);
      chunks.setChunk(inode, index, FakeChunk{chunkId, kVersion, fakeCopyLocations(servers)});
    }
  }

  // The first server, made on first use.
  FakeChunkserver& chunkserver() {
    if (servers_.empty()) {
      servers_.push_back(std::make_unique<FakeChunkserver>());
    }
    return *servers_.front();
  }

  std::shared_ptr<FileReaderVyr> makeReader(std::uint32_t inode, std::uint8_t mode = 1,
                                            StripePrefetchService* service = nullptr) {
    return std::make_shared<FileReaderVyr>("/file" + std::to_string(inode), inode, mode,
                                           client.get(), service, [this] { return nowNs_.load(); });
  }

  // Reads and checks the bytes against the pattern (zeros in `holes`).
  FileReadResult readChecked(FileReader& reader, std::uint64_t offset, std::uint64_t size,
                             std::uint64_t readAhead = 0,
                             const std::vector<std::uint32_t>& holes = {}) {
    std::vector<std::uint8_t> buffer(size, 0xEE);
    const FileReadResult result =
        reader.read(offset, size, readAhead, buffer.data(), Timeout(std::chrono::seconds(5)));
    for (std::uint64_t i = 0; i < result.bytesRead; ++i) {
      const std::uint64_t at = offset + i;
      const bool hole = std::find(holes.begin(), holes.end(), at / kChunkSize) != holes.end();
      const std::uint8_t expected = hole ? 0 : patternByte(at);
      if (buffer[i] != expected) {
        ADD_FAILURE() << "byte at offset " << at << " is " << int{buffer[i]} << ", expected "
                      << int{expected};
        break;
      }
    }
    return result;
  }

  std::size_t masterRequests() { return chunks.readChunkRequests().size(); }

  void advanceClock(std::chrono::nanoseconds by) { nowNs_ += by.count(); }

  std::vector<std::unique_ptr<FakeChunkserver>> servers_;

 private:
  std::atomic<std::int64_t> nowNs_{1'000'000'000'000};
};

}  // namespace file_reader_vyr_test

// Reads that the client answers out of its splice pipe, with the reader's
// whole blocks handed to the kernel by reference: every byte is the file's,
// whole blocks or not, after a write or a truncation between two reads, and
// with many readers on the client's threads at once.
//
// Reads go with O_DIRECT, so that each one reaches the client with the
// offset and size asked for, not through the kernel's page cache.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_contents.h"
#include "support/mounted_client/commands.h"
#include "support/mounted_client/mount_fixture.h"
#include "support/random_bytes.h"

namespace {

constexpr std::size_t kBlock = 65536;

// The bytes of [offset, offset + size) of the file, as far as it reaches.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& file, std::size_t offset,
                                std::size_t size) {
  if (offset >= file.size()) {
    return {};
  }
  return {file.begin() + static_cast<std::ptrdiff_t>(offset),
          file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), offset + size))};
}

class SplicedRead : public MountFixture {
 protected:
  // A file stored on the chunkservers (all-zero chunks as holes); its path
  // on the mount.
  std::string addFile(const std::string& name, const std::vector<std::uint8_t>& data) {
    client_->cluster().addFile(1, name, data);
    return client_->path(name);
  }

  // pread through O_DIRECT into a page-aligned buffer.
  static std::vector<std::uint8_t> readDirect(int fd, std::size_t offset, std::size_t size) {
    void* memory = nullptr;
    EXPECT_EQ(::posix_memalign(&memory, 4096, std::max<std::size_t>(size, 1)), 0);
    std::unique_ptr<void, decltype(&std::free)> buffer(memory, &std::free);
    std::vector<std::uint8_t> got;
    while (got.size() < size) {
      const ssize_t n =
          ::pread(fd, buffer.get(), size - got.size(), static_cast<off_t>(offset + got.size()));
      EXPECT_GE(n, 0) << std::strerror(errno);
      if (n <= 0) {
        break;
      }
      const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
      got.insert(got.end(), bytes, bytes + n);
    }
    return got;
  }

  static int openDirect(const std::string& path, int flags = O_RDONLY) {
    const int fd = ::open(path.c_str(), flags | O_DIRECT);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    return fd;
  }

  // A counter of the client's statistics.
  long long statistic(const std::string& name) {
    std::istringstream stats(readAll(client_->path(".-stats")));
    for (std::string line; std::getline(stats, line);) {
      if (line.size() > 20 && line.substr(20) == "  " + name) {
        return std::stoll(line.substr(0, 20));
      }
    }
    return -1;
  }
};

TEST_F(SplicedRead, WholeBlocksGoByReferenceAndEveryByteIsRight) {
  const std::size_t chunk = client_->cluster().chunkSize();
  // Three chunks and a piece; the second chunk is a hole.
  std::vector<std::uint8_t> data = randomBytes(3 * chunk + 12345, 85);
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(chunk),
            data.begin() + static_cast<std::ptrdiff_t>(2 * chunk), 0);
  const std::string path = addFile("spliced.bin", data);
  const long long blocksBefore = statistic("FuseKit.read-blocks.by-reference");
  const long long repliesBefore = statistic("FuseKit.read-replies.spliced");

  struct Case {
    std::size_t offset;
    std::size_t size;
  };
  const Case cases[] = {
      {0, chunk},                           // whole blocks only
      {0, 2 * kBlock},                      // the same blocks again, fetched anew
      {4096, 2 * kBlock},                   // head and tail around one whole block
      {100, 3 * kBlock + 7},                // nothing on a page boundary
      {chunk - kBlock, 3 * kBlock},         // into the hole
      {2 * chunk - 4096, 2 * kBlock},       // out of the hole
      {3 * chunk - kBlock, chunk},          // across the end of the file
      {3 * chunk + 12345 - 10, 2 * kBlock}  // the last bytes
  };
  const int fd = openDirect(path);
  for (const Case& c : cases) {
    EXPECT_EQ(readDirect(fd, c.offset, c.size), slice(data, c.offset, c.size))
        << "offset " << c.offset << ", size " << c.size;
  }
  ::close(fd);
  EXPECT_EQ(readAll(path), std::string(data.begin(), data.end()));

  EXPECT_GT(statistic("FuseKit.read-blocks.by-reference"), blocksBefore);
  EXPECT_GT(statistic("FuseKit.read-replies.spliced"), repliesBefore);
}

TEST_F(SplicedRead, AWriteBetweenTwoReadsShowsInTheSecond) {
  std::vector<std::uint8_t> data = randomBytes(8 * kBlock, 86);
  const std::string path = addFile("written.bin", data);
  const int fd = openDirect(path, O_RDWR);
  ASSERT_EQ(readDirect(fd, 0, 4 * kBlock), slice(data, 0, 4 * kBlock));

  // Inside a block, and one whole block, both in a range read before.
  const std::vector<std::uint8_t> small = randomBytes(1000, 87);
  ASSERT_EQ(::pwrite(fd, small.data(), small.size(), 70000), static_cast<ssize_t>(small.size()));
  std::copy(small.begin(), small.end(), data.begin() + 70000);
  void* memory = nullptr;
  ASSERT_EQ(::posix_memalign(&memory, 4096, kBlock), 0);
  std::unique_ptr<void, decltype(&std::free)> block(memory, &std::free);
  const std::vector<std::uint8_t> whole = randomBytes(kBlock, 88);
  std::memcpy(block.get(), whole.data(), kBlock);
  ASSERT_EQ(::pwrite(fd, block.get(), kBlock, 2 * kBlock), static_cast<ssize_t>(kBlock));
  std::copy(whole.begin(), whole.end(), data.begin() + 2 * kBlock);

  EXPECT_EQ(readDirect(fd, 0, 8 * kBlock), data);
  ::close(fd);
  EXPECT_EQ(readAll(path), std::string(data.begin(), data.end()));
}

TEST_F(SplicedRead, AFileShortenedBetweenReadsReadsShort) {
  std::vector<std::uint8_t> data = randomBytes(16 * kBlock, 89);
  const std::string path = addFile("shortened.bin", data);
  const int fd = openDirect(path, O_RDWR);
  ASSERT_EQ(readDirect(fd, 0, 8 * kBlock), slice(data, 0, 8 * kBlock));

  ASSERT_EQ(::ftruncate(fd, 3 * kBlock + 500), 0) << std::strerror(errno);
  data.resize(3 * kBlock + 500);
  EXPECT_EQ(readDirect(fd, 0, 16 * kBlock), data);
  EXPECT_EQ(readDirect(fd, 2 * kBlock, 4 * kBlock), slice(data, 2 * kBlock, 4 * kBlock));
  // Longer again: what was cut reads as zeros.
  ASSERT_EQ(::ftruncate(fd, 6 * kBlock), 0) << std::strerror(errno);
  data.resize(6 * kBlock, 0);
  EXPECT_EQ(readDirect(fd, 0, 8 * kBlock), data);
  ::close(fd);
}

TEST_F(SplicedRead, ManyReadersAtOnceEachGetTheirBytes) {
  const std::size_t chunk = client_->cluster().chunkSize();
  std::vector<std::vector<std::uint8_t>> files;
  std::vector<std::string> paths;
  for (std::uint64_t i = 0; i < 4; ++i) {
    files.push_back(randomBytes(2 * chunk + 4096 * i, 90 + i));
    paths.push_back(addFile("many-" + std::to_string(i) + ".bin", files.back()));
  }

  constexpr int kReaders = 8;
  std::vector<std::string> failures(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 random(static_cast<std::uint64_t>(r));
      // Two readers on each file, each with its own descriptor.
      const std::vector<std::uint8_t>& data = files[static_cast<std::size_t>(r) % files.size()];
      const int fd =
          ::open(paths[static_cast<std::size_t>(r) % files.size()].c_str(), O_RDONLY | O_DIRECT);
      if (fd < 0) {
        failures[static_cast<std::size_t>(r)] = std::strerror(errno);
        return;
      }
      for (int i = 0; i < 40 && failures[static_cast<std::size_t>(r)].empty(); ++i) {
        // Whole blocks, or any offset and size.
        const bool aligned = (i % 2) == 0;
        std::size_t offset = random() % data.size();
        std::size_t size = 1 + random() % (4 * kBlock);
        if (aligned) {
          offset -= offset % kBlock;
          size = kBlock * (1 + random() % 8);
        }
        if (readDirect(fd, offset, size) != slice(data, offset, size)) {
          failures[static_cast<std::size_t>(r)] =
              "offset " + std::to_string(offset) + ", size " + std::to_string(size);
        }
      }
      ::close(fd);
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(failures[static_cast<std::size_t>(r)], "") << "reader " << r;
  }
}

}  // namespace

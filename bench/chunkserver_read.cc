// Sequential 1 MiB reads of a chunkserver-held file through the reader that
// the data service uses (check-read-crc on, default read windows, 64 MiB
// chunks), from fake chunkservers on loopback. The reference, measured in
// the same run, is a raw reader of the same peer: one socket, one read
// request for the same blocks, and the answer drained into a buffer without
// parsing. The reader should reach at least 0.8 of the reference. An EC(4)+2
// file over six servers is measured beside it, and the copy again with the
// stripe prefetch workers reading ahead.
//
// Counters: bytes_per_second (MiB/s) of each benchmark; compare
// FileReaderVyrCopy with RawChunkserverRead.

#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "datacache/file_reader_vyr.h"
#include "datacache/stripe_prefetch_service.h"
#include "master/master_client.h"
#include "support/fake_chunkserver/fake_chunkserver.h"
#include "support/fake_chunkserver/fake_master_chunks.h"
#include "support/fake_master/fake_cluster.h"

namespace {

constexpr unsigned kChunkSizeBits = 26;
constexpr std::uint64_t kChunkSize = std::uint64_t{1} << kChunkSizeBits;
constexpr std::uint64_t kReadSize = 1 << 20;
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kCopyInode = 10;
constexpr std::uint32_t kStripedInode = 11;
constexpr std::uint64_t kCopyChunkId = 100;
constexpr std::uint64_t kStripedChunkId = 200;
// One 1202 answer: the 8-byte header and its 65564 bytes.
constexpr std::size_t kDataPacketSize = 8 + 65564;
// The 1201 that ends a request: header, version, chunk id, status.
constexpr std::size_t kStatusPacketSize = 8 + 4 + 8 + 1;

// The configuration the program has by default, as far as reading goes.
void configureDefaults(Configuration& c) {
  c.requestTimeout = 30'000'000;
  c.csReadTimeout = 2'000'000;
  c.csHardReadTimeout = 10'000'000;
  c.csTcpRto = 200'000;
  c.csConnectTimeout = 2'000'000;
  c.checkReadCrc = true;
  c.readWindowMin = 4;
  c.readWindowMax = 16;
  c.readWindowFactor = 0.75;
  c.readWindowExponent = 0.631;
  c.maxStreamsPerDescriptor = 5;
  c.readRequestsToRemember = 15;
  c.prefetchMinRequestSize = 1 << 20;
  c.prefetchMaxRequestSize = 100 << 20;
}

// A master client against a fake master whose chunk table places one 64 MiB
// copy on one server and one EC(4)+2 chunk on six.
class Cluster {
 public:
  Cluster() {
    std::signal(SIGPIPE, SIG_IGN);
    apr_initialize();
    auto configuration = std::make_unique<Configuration>();
    configureDefaults(*configuration);
    setProcessConfiguration(std::move(configuration));

    std::vector<std::uint8_t> data(kChunkSize);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
    }
    for (int i = 0; i < 7; ++i) {
      servers_.push_back(std::make_unique<FakeChunkserver>());
      servers_.back()->setRecording(false);
    }
    std::vector<FakeChunkserver*> copy{servers_[0].get()};
    std::vector<FakeChunkserver*> striped;
    for (int i = 1; i < 7; ++i) {
      striped.push_back(servers_[i].get());
    }
    fakePreloadCopies(copy, kCopyChunkId, kVersion, data);
    fakePreloadStripes(striped, kStripedChunkId, kVersion, 4, data);
    chunks_.setFileLength(kCopyInode, kChunkSize);
    chunks_.setChunk(kCopyInode, 0, FakeChunk{kCopyChunkId, kVersion, fakeCopyLocations(copy)});
    chunks_.setFileLength(kStripedInode, kChunkSize);
    chunks_.setChunk(kStripedInode, 0,
                     FakeChunk{kStripedChunkId, kVersion, fakeStripeLocations(striped, 4)});

    chunks_.attach(cluster_);
    cluster_.setNopInterval(fake_master::Duration(0));
    fake_master::FakeServer& master = cluster_.addServer(fake_master::Role::kMaster, "master");
    master.setChunkSizeBits(kChunkSizeBits);
    config_.host = "127.0.0.1";
    config_.port = cluster_.advertiser().port();
    config_.user = "user";
    config_.password = "password";
    config_.mountPoint = "M:";
    config_.subfolder.assign(1, '/');
    config_.localHostname = "host";
    config_.requestTimeout = 10'000'000;
    config_.masterConnectTimeout = 2'000'000;
    client_ = std::make_unique<MasterClient>(
        config_, [] {}, [](const NetworkAddress&, VyrVersion) {});
    client_->initializeSession();
  }
  ~Cluster() { client_->shutdown(); }

  MasterClient& client() { return *client_; }
  FakeChunkserver& copyServer() { return *servers_[0]; }

 private:
  std::vector<std::unique_ptr<FakeChunkserver>> servers_;
  FakeMasterChunks chunks_;
  fake_master::FakeCluster cluster_;
  Configuration config_;
  std::unique_ptr<MasterClient> client_;
};

Cluster& cluster() {
  static Cluster instance;
  return instance;
}

// Reads the file from the start to its end again and again, 1 MiB at a time,
// with a fresh reader for every pass, as a descriptor would.
void readFile(benchmark::State& state, std::uint32_t inode,
              StripePrefetchService* service = nullptr) {
  MasterClient& client = cluster().client();
  std::vector<std::uint8_t> buffer(kReadSize);
  std::shared_ptr<FileReaderVyr> reader;
  std::uint64_t offset = kChunkSize;
  for (auto _ : state) {
    if (offset == kChunkSize) {
      reader = std::make_shared<FileReaderVyr>("/bench", inode, 1, &client, service);
      offset = 0;
    }
    // The data service's read-ahead for a run of equal sequential reads.
    const FileReadResult result = reader->read(offset, kReadSize, kReadSize, buffer.data(),
                                               Timeout(std::chrono::seconds(30)));
    if (result.bytesRead != kReadSize) {
      state.SkipWithError("short read");
      return;
    }
    offset += kReadSize;
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}

void FileReaderVyrCopy(benchmark::State& state) { readFile(state, kCopyInode); }
void FileReaderVyrEc4Plus2(benchmark::State& state) { readFile(state, kStripedInode); }
// With the default five stripe prefetch workers reading ahead in the background.
void FileReaderVyrCopyPrefetched(benchmark::State& state) {
  StripePrefetchService service(5, 10'000'000);
  readFile(state, kCopyInode, &service);
}

std::vector<std::uint8_t> readRequest(std::uint64_t chunkId) {
  // Version 1: chunk id, version, the standard part, offset, size, and the
  // CRC polynomials the client takes (CRC-32C).
  return FakePacketWriter(wire::cltocs::kRead, 1)
      .u64(chunkId)
      .u32(kVersion)
      .part(FakeChunkPart::standard())
      .u32(0)
      .u32(static_cast<std::uint32_t>(kChunkSize))
      .u32(2)
      .finish();
}

void RawChunkserverRead(benchmark::State& state) {
  FakeChunkserver& server = cluster().copyServer();
  const int fd = fakeConnect(server.ip(), server.port());
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const std::vector<std::uint8_t> request = readRequest(kCopyChunkId);
  constexpr std::uint64_t kBlocksPerRead = kReadSize / 65536;
  std::vector<std::uint8_t> buffer(kBlocksPerRead * kDataPacketSize);
  std::uint64_t offset = kChunkSize;
  bool requested = false;
  for (auto _ : state) {
    if (offset == kChunkSize) {
      // The status that ends the previous request, then the next request.
      std::vector<std::uint8_t> status(kStatusPacketSize);
      if ((requested && !fakeReadFully(fd, status.data(), status.size())) ||
          !fakeWriteFully(fd, request.data(), request.size())) {
        state.SkipWithError("connection lost");
        break;
      }
      requested = true;
      offset = 0;
    }
    if (!fakeReadFully(fd, buffer.data(), buffer.size())) {
      state.SkipWithError("connection lost");
      break;
    }
    offset += kReadSize;
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}

BENCHMARK(RawChunkserverRead)->UseRealTime();
BENCHMARK(FileReaderVyrCopy)->UseRealTime();
BENCHMARK(FileReaderVyrEc4Plus2)->UseRealTime();
BENCHMARK(FileReaderVyrCopyPrefetched)->UseRealTime();

}  // namespace

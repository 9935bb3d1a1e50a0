// The write path: `WriteCache::write` of 1 MiB pieces of a new file and a
// final synchronous flush, through the writeback workers, chunk writers and
// send workers to a fake chunkserver on loopback (standard copies, 64 MiB
// chunks, its CRC check off). The reference, measured in the same run, is a
// raw writer of the same peer: one socket, prebuilt write-data packets with
// precomputed CRCs, acknowledgements drained by a second thread. The write
// path should reach at least 0.7 of the reference's throughput.

#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chunkio/connection_event_worker.h"
#include "chunkio/connection_pool.h"
#include "config/configuration.h"
#include "datacache/write_cache.h"
#include "master/master_client.h"
#include "support/fake_chunkserver/fake_chunkserver.h"
#include "support/fake_chunkserver/fake_master_chunks.h"
#include "support/fake_chunkserver/fake_wire.h"
#include "support/fake_master/fake_cluster.h"

namespace {

// A file is 64 pieces or 1024 blocks, and a piece is 16 blocks. RawWriter relies on both divisions
// being exact.
constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kFileSize = 64 << 20;  // one chunk
constexpr std::size_t kBlock = 65536;

bool initialize() {
  // The static runs the setup once and keeps its outcome, so a failure is reported again on later
  // calls. With SIGPIPE ignored, writing to a closed socket returns an error instead of ending the
  // process.
  static const bool initialized = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return apr_initialize() == APR_SUCCESS;
  }();
  return initialized;
}

std::vector<std::uint8_t> content() {
  // The fixed seed gives both benchmarks the same bytes on every run.
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(kPiece);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Replaces the process-wide configuration as a whole; fields not named here keep their defaults.
void configure() {
  auto configuration = std::make_unique<Configuration>();
  configuration->writeWindow = 15;
  configuration->maxChunkLockTime = 2'000'000;
  configuration->writeRetryTimeout = 10'000'000;
  configuration->writebackThreads = 5;
  configuration->writeBuffersMaxSize = 256 << 20;
  configuration->writeBuffersInodeSizeSoftLimit = 4 << 20;
  configuration->writeBuffersMaxFlushedInodes = 15;
  configuration->csWriteStallThreshold = 500'000;
  configuration->requestTimeout = 30'000'000;
  configuration->maxConnPerSendThread = 10;
  configuration->minSendThreadsPerWritebackThread = 2;
  configuration->csConnectTimeout = 1'000'000;
  configuration->csWriteTimeout = 10'000'000;
  configuration->csReadTimeout = 1'000'000;
  configuration->csHardReadTimeout = 5'000'000;
  configuration->csTcpRto = 1'000'000;
  setProcessConfiguration(std::move(configuration));
}

void WriteCachePath(benchmark::State& state) {
  if (!initialize()) {
    state.SkipWithError("APR could not be initialised");
    return;
  }
  configure();
  FakeChunkserver server;
  // RawWriter sets the same two switches, so the peer does equal work in both benchmarks.
  server.setCheckWriteCrc(false);
  server.setRecording(false);
  FakeMasterChunks chunks;
  fake_master::FakeCluster cluster;
  cluster.setNopInterval(fake_master::Duration(0));
  chunks.attach(cluster);
  fake_master::FakeServer& master = cluster.addServer(fake_master::Role::kMaster, "master-uuid");
  // 1 << 26 is 67108864, exactly kFileSize, so a file has chunk 0 and no other; the removal in the
  // loop depends on that.
  master.setChunkSizeBits(26);
  chunks.setNewChunkLayout({FakeChunkLocation::on(server, FakeChunkPart::standard())});

  // The client's settings are separate from the process-wide ones: requestTimeout, for example, is
  // 10'000'000 here and 30'000'000 there.
  Configuration session;
  session.host = "127.0.0.1";
  session.port = cluster.advertiser().port();
  session.user = "user";
  session.password = "secret-password";
  session.mountPoint = "M:";
  session.subfolder.assign(1, '/');
  session.localHostname = "host";
  session.requestTimeout = 10'000'000;
  session.masterConnectTimeout = 2'000'000;
  {
    MasterClient client(
        session, [] {}, [](const NetworkAddress&, VyrVersion) {});
    client.initializeSession();
    {
      // Built once, outside the timed loop, and destroyed by the inner scope before the client it
      // refers to is shut down.
      WriteCache cache(client);
      const std::vector<std::uint8_t> piece = content();
      std::uint32_t inode = 100;
      for (auto _ : state) {
        // A fresh inode, 101 at first, makes every iteration write a new file.
        ++inode;
        InodeWriteState* handle = cache.createWriteHandle(inode, "/bench");
        for (std::size_t offset = 0; offset < kFileSize; offset += kPiece) {
          cache.write(handle, offset, kPiece, piece.data(), Timeout(std::chrono::seconds(30)));
        }
        // Part of the timed work: without it an iteration could end with data still waiting in the
        // cache.
        cache.flush(inode, WriteCache::kFlushSynchronous);
        cache.releaseWriteHandle(handle);
        state.PauseTiming();
        // Drops the finished chunk off the clock, so that the fake server does not gather another
        // 64 MiB per iteration.
        server.removeChunk(chunks.chunk(inode, 0)->chunkId);
        state.ResumeTiming();
      }
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    }
    client.shutdown();
  }
  // Clears these handlers once the client is gone, while `chunks` and `cluster` both still exist.
  for (std::uint32_t type : {wire::cltoma::kReadChunk, wire::cltoma::kWriteChunk,
                             wire::cltoma::kWriteChunkEnd, wire::cltoma::kIolimit}) {
    cluster.setHandler(type, {});
  }
  // The pool outlives this function but `server` does not, so it is emptied while the server is
  // still up.
  ConnectionPool::instance().cleanup();
}

void RawWriter(benchmark::State& state) {
  FakeChunkserver server;
  server.setCheckWriteCrc(false);
  server.setRecording(false);
  const std::vector<std::uint8_t> piece = content();
  // One CRC for each of the 16 blocks of the piece; the packets of the whole chunk share them.
  std::vector<std::uint32_t> crcs;
  for (std::size_t offset = 0; offset < kPiece; offset += kBlock) {
    crcs.push_back(fakeCrc32c(piece.data() + offset, kBlock));
  }
  std::uint64_t chunkId = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    ++chunkId;
    // The chunk is created directly, since no master takes part here; id and part kind must match
    // those in the init packet.
    server.createPart(chunkId, 1, FakeChunkPart::standard());
    // Prebuilt packets of the whole chunk.
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::uint32_t block = 0; block < kFileSize / kBlock; ++block) {
      // The chunk repeats the piece: block 17 starts at 1114112, which is 65536 within the piece,
      // so it takes the second CRC.
      const std::size_t inPiece = (block * kBlock) % kPiece;
      FakePacketWriter data(wire::cltocs::kWriteData, 1);
      // The first number after the chunk id runs from 1 to 1024, while the block index runs from 0
      // to 1023 and so fits 16 bits.
      data.u64(chunkId).u32(block + 1).u16(static_cast<std::uint16_t>(block)).u32(0);
      data.u32(kBlock).u32(2).u32(crcs[inPiece / kBlock]).bytes(piece.data() + inPiece, kBlock);
      packets.push_back(data.finish());
    }
    state.ResumeTiming();

    // Connecting is timed, as are the init and end packets; building the data packets is not.
    const int fd = fakeConnect(server.ip(), server.port());
    if (fd < 0) throw std::runtime_error("connect failed");
    const auto init = FakePacketWriter(wire::cltocs::kWriteInit, 0)
                          .u64(chunkId)
                          .u32(1)
                          .part(FakeChunkPart::standard())
                          .u32(0)
                          .finish();
    // Reads alongside the writer, because unread acknowledgements could fill the socket buffers
    // and stall both sides.
    std::thread drain([fd] {
      FakePacket ack;
      // The <= makes this 1025 packets: 1024 for the data and one for the init packet, whose
      // answer the writer does not await before sending data. A failed read ends the thread early,
      // so the join cannot wait for the missing ones.
      for (std::size_t received = 0; received <= kFileSize / kBlock; ++received) {
        if (!fakeReadPacket(fd, ack)) return;
      }
    });
    fakeWriteFully(fd, init.data(), init.size());
    for (const std::vector<std::uint8_t>& packet : packets) {
      fakeWriteFully(fd, packet.data(), packet.size());
    }
    // All acknowledgements are awaited inside the timing, and the thread must be done with `fd`
    // before it is closed.
    drain.join();
    const auto end = FakePacketWriter(wire::cltocs::kWriteEnd, 0).u64(chunkId).finish();
    fakeWriteFully(fd, end.data(), end.size());
    ::close(fd);
    state.PauseTiming();
    server.removeChunk(chunkId);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Wall-clock time is used because much of the work happens on other threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(RawWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteCachePath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

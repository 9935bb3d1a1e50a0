// A whole cluster on loopback, made of the test peers: one fake master (the
// topology advertiser of support/fake_master, which is also the cluster's
// only master, on one 127.0.0.1 port) with its metadata model, the chunk
// answers of support/fake_chunkserver/fake_master_chunks.h, and a few
// `FakeChunkserver`s that hold the data. It is what vyr-minicluster runs and
// what the end-to-end tests, the mount benchmarks and the README's first
// command mount.
//
// The pieces are wired so that they tell one story: file lengths live in the
// metadata model (a lookup after a write shows what 1436 reported), a chunk is
// made on the first write lock of a hole and placed on the goal's servers
// (the first `copies` chunkservers, or the first k + p for an EC(k)+p goal),
// a completed truncation drops the chunks past the new end and zeroes the
// tail of the last one, a file's chunks go when its last name and its last
// open are gone, exchangeData swaps the files' chunks with their lengths,
// nodes carry their times as a master sets them (MetadataModel::setClock),
// and 402 reports the total space less the files' lengths. The
// master proxy's requests get the answers of fake_master_tools.h. Nothing is
// persisted. Each end of a master connection is written to standard error
// with its reason ("minicluster: ... connection <n> ended: <why>").
//
//   Minicluster cluster(MiniclusterOptions{.seed = true});
//   ... point the client at 127.0.0.1:cluster.port() ...
//
// Threads: the peers' own threads serve; the owner's thread constructs, reads
// and destroys. The truncation and removal hooks run on the master's
// connection threads and take only the chunk table's and the chunkservers'
// locks; the blocks of the chunks they drop are let go on the chunkservers'
// own threads.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_chunkserver/fake_chunkserver.h"
#include "support/fake_chunkserver/fake_master_chunks.h"
#include "support/fake_master/fake_cluster.h"
#include "support/fake_master/fake_master_tools.h"

struct MiniclusterOptions {
  std::uint16_t port = 0;  // 0: a port the system picks
  unsigned chunkservers = 3;
  unsigned chunkSizeBits = 20;  // 1 MiB chunks
  // The goal: `copies` standard copies, or EC(ecData)+ecParity when ecData > 0.
  unsigned copies = 2;
  unsigned ecData = 0;
  unsigned ecParity = 0;
  std::uint64_t totalSpace = 1ull << 40;
  // The login a password registration must carry; with both empty any login
  // is granted (the fake master's default, for tests that do not care).
  std::string user;
  std::string password;
  bool seed = false;
  // Whether the peers keep what they receive (for tests); a long-running
  // cluster turns it off so that its memory stays flat.
  bool record = true;
  // The metadata's clock, in seconds since 1970; empty: the system's.
  std::function<std::uint32_t()> clock;
};

// Throws std::invalid_argument naming the first option that cannot work.
void validateMiniclusterOptions(const MiniclusterOptions& options);

// What `Minicluster::seed` creates.
inline constexpr const char* kMiniclusterWelcomePath = "/welcome.txt";
inline constexpr const char* kMiniclusterWelcomeText =
    "Welcome to the Vyr minicluster: a test cluster on this machine that keeps nothing.\n";
inline constexpr const char* kMiniclusterDataDirectory = "/data";
inline constexpr const char* kMiniclusterTwoChunkPath = "/data/two-chunks.bin";
// The content of the two-chunk file (one and a half chunks long): a byte that
// depends on its whole offset, so that data read from a wrong place shows.
std::vector<std::uint8_t> miniclusterPattern(std::size_t length);

class Minicluster {
 public:
  // Starts every peer; throws std::invalid_argument for bad options and
  // std::runtime_error when a port cannot be had.
  explicit Minicluster(MiniclusterOptions options);
  ~Minicluster();
  Minicluster(const Minicluster&) = delete;
  Minicluster& operator=(const Minicluster&) = delete;

  // The master's (and advertiser's) port on 127.0.0.1.
  std::uint16_t port() const;
  std::uint64_t chunkSize() const { return std::uint64_t{1} << options_.chunkSizeBits; }
  const MiniclusterOptions& options() const { return options_; }

  fake_master::FakeCluster& cluster() { return *cluster_; }
  fake_master::MetadataModel& metadata() { return cluster_->metadata(); }
  FakeMasterChunks& chunks() { return *chunks_; }
  fake_master::FakeMasterTools& tools() { return *tools_; }
  FakeChunkserver& chunkserver(std::size_t index) { return *chunkservers_.at(index); }
  std::size_t chunkserverCount() const { return chunkservers_.size(); }
  // The servers of the goal, in part-slot order.
  std::vector<FakeChunkserver*> goalServers() const;

  // Creates the welcome text, the data directory and the two-chunk file.
  void seed();
  // A file of the namespace with `data` as its content, stored on the goal's
  // servers (chunk by chunk; all-zero chunks stay holes). Returns the inode.
  std::uint32_t addFile(std::uint32_t parent, const std::string& name,
                        std::span<const std::uint8_t> data);
  // What another client's write-back leaves of a file: `data` as its whole
  // content in new chunks, its length, and its times stamped by the clock.
  void rewriteFile(std::uint32_t inode, std::span<const std::uint8_t> data);
  // The content of a file as the chunkservers hold it, up to its length in
  // the metadata model (holes read as zeros).
  std::vector<std::uint8_t> fileData(std::uint32_t inode) const;

 private:
  // `data` chunk by chunk in new chunks on the goal's servers.
  void storeChunks(std::uint32_t inode, std::span<const std::uint8_t> data, bool zeroChunksAsHoles);
  void storeChunk(std::uint32_t inode, std::uint32_t index, std::span<const std::uint8_t> data,
                  std::uint64_t chunkId, std::uint32_t version);
  std::vector<std::uint8_t> chunkData(const FakeChunk& chunk) const;
  void truncated(std::uint32_t inode, std::uint64_t length);
  void removed(std::uint32_t inode);
  // The chunks leave the goal's servers.
  void drop(const std::vector<FakeChunk>& chunks);

  const MiniclusterOptions options_;
  // Declared before the cluster: the master's threads reach them until the
  // cluster is gone.
  std::vector<std::unique_ptr<FakeChunkserver>> chunkservers_;
  std::unique_ptr<FakeMasterChunks> chunks_;
  std::unique_ptr<fake_master::FakeMasterTools> tools_;
  std::unique_ptr<fake_master::FakeCluster> cluster_;
  std::uint64_t nextSeedChunkId_ = 0x400000;
};

/*
 * Assembles an in-process cluster from fake chunkservers, a fake master and a chunk table, and
 * keeps file content consistent across them. Metadata holds names and lengths, the chunk table
 * maps an inode and chunk index to a chunk id with its locations, and the chunkservers hold the
 * bytes. Files stored here are written to all three; truncations and removals in the metadata come
 * back through listeners, which trim or drop the chunks. Placement follows one fixed goal, either
 * copies or an EC stripe, over the first chunkservers.
 */
#include "support/minicluster/minicluster.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>

#include "support/fake_chunkserver/fake_erasure_code.h"

namespace {

constexpr const char* kMasterUuid = "minicluster-master";
// The chunks that a truncation or a removal drops leave the chunkservers at
// once; their blocks go back to the pools on the chunkservers' own threads,
// not on the master's thread, where every request of the session waits
// behind the answer.
constexpr auto kRelease = FakeChunkserver::Release::kInBackground;

}  // namespace

// Throws std::invalid_argument for the first rule broken. ecData of 0 selects a goal of plain
// copies; with any other value copies is not looked at.
void validateMiniclusterOptions(const MiniclusterOptions& o) {
  auto fail = [](const std::string& text) { throw std::invalid_argument(text); };
  if (o.chunkservers < 1 || o.chunkservers > 64) fail("chunkservers must be 1 to 64");
  // One 64 KiB block at the least; parts of a stripe hold whole blocks.
  if (o.chunkSizeBits < 16 || o.chunkSizeBits > 26) fail("chunk-size-bits must be 16 to 26");
  if (o.ecData == 0) {
    if (o.ecParity != 0) fail("a goal with parity parts needs data parts");
    if (o.copies < 1 || o.copies > o.chunkservers) {
      fail("the goal's copies must be 1 to the number of chunkservers");
    }
  } else {
    if (o.ecData < 2 || o.ecData > 21) fail("an EC goal needs 2 to 21 data parts");
    if (o.ecParity < 1 || o.ecParity > 4) fail("an EC goal needs 1 to 4 parity parts");
    // goalServers takes this many servers from the front of the list without a check of its own,
    // so this bound and the one on copies keep it in range. A goal of 3 data and 2 parity parts
    // needs at least 5 servers.
    if (o.ecData + o.ecParity > o.chunkservers) {
      fail("an EC goal needs as many chunkservers as data and parity parts");
    }
  }
  if (o.totalSpace == 0) fail("total-space must not be 0");
}

// Each byte depends only on its position, so a test can compute the expected content again, and a
// shorter pattern is a prefix of a longer one. The first byte is 0x78. The multiplication wraps
// modulo 2^64, which is well defined for unsigned values.
std::vector<std::uint8_t> miniclusterPattern(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    bytes[i] = static_cast<std::uint8_t>(x >> 17);
  }
  return bytes;
}

// The options are checked before any server exists. The chunkservers come before the master
// because it is told their ports, and seeding comes last because it needs the metadata, the chunk
// table and the goal.
Minicluster::Minicluster(MiniclusterOptions options) : options_(std::move(options)) {
  validateMiniclusterOptions(options_);
  for (unsigned i = 0; i < options_.chunkservers; ++i) {
    auto server = std::make_unique<FakeChunkserver>();
    server->setChunkSizeBits(options_.chunkSizeBits);
    server->setRecording(options_.record);
    chunkservers_.push_back(std::move(server));
  }
  chunks_ = std::make_unique<FakeMasterChunks>();
  chunks_->setRecording(options_.record);
  tools_ = std::make_unique<fake_master::FakeMasterTools>();
  cluster_ = std::make_unique<fake_master::FakeCluster>(options_.port);
  cluster_->setRecording(options_.record);
  // Why the master ended a connection is the first thing to ask when a
  // client loses its session.
  cluster_->setConnectionLog(
      [](const std::string& line) { std::cerr << "minicluster: " + line + "\n" << std::flush; });

  fake_master::FakeServer& master = cluster_->advertiser();
  master.setChunkSizeBits(static_cast<std::uint8_t>(options_.chunkSizeBits));
  std::vector<fake_master::ChunkserverEntry> entries;
  for (const auto& server : chunkservers_) {
    fake_master::ChunkserverEntry entry;
    entry.port = server->port();
    entries.push_back(entry);
  }
  master.setChunkservers(std::move(entries));
  // The advertiser names itself as the master, so that a client that asks it
  // for the topology registers on the same port.
  fake_master::TopologyEntry self;
  self.uuid = kMasterUuid;
  self.role = static_cast<std::uint8_t>(fake_master::Role::kMaster);
  self.port = master.port();
  cluster_->setTopology({self});
  // One non-empty value is enough to set credentials; with both empty the cluster keeps its
  // default.
  if (!options_.user.empty() || !options_.password.empty()) {
    cluster_->setCredentials(options_.user, options_.password);
  }

  fake_master::MetadataModel& model = cluster_->metadata();
  model.setTotalSpace(options_.totalSpace);
  model.setTruncateListener(
      [this](std::uint32_t inode, std::uint64_t length) { truncated(inode, length); });
  model.setExchangeListener([this](std::uint32_t first, std::uint32_t second) {
    chunks_->exchangeChunks(first, second);
  });
  model.setRemoveListener([this](std::uint32_t inode) { removed(inode); });
  model.setClock(options_.clock ? options_.clock
                                : [] { return static_cast<std::uint32_t>(std::time(nullptr)); });
  chunks_->useMetadataLengths(model);
  chunks_->attach(*cluster_);
  tools_->attach(*cluster_);
  // Chunks that a client creates get the same servers as those stored by storeChunk. chunkData and
  // drop look only at these servers, so the two placements must agree.
  const std::vector<FakeChunkserver*> goal = goalServers();
  chunks_->setNewChunkLayout(options_.ecData == 0 ? fakeCopyLocations(goal)
                                                  : fakeStripeLocations(goal, options_.ecData));
  if (options_.seed) seed();
}

Minicluster::~Minicluster() {
  // The master first: its threads call into the chunk table and the servers.
  cluster_.reset();
  tools_.reset();
  chunks_.reset();
  chunkservers_.clear();
}

std::uint16_t Minicluster::port() const { return cluster_->advertiser().port(); }

std::vector<FakeChunkserver*> Minicluster::goalServers() const {
  const unsigned count =
      options_.ecData == 0 ? options_.copies : options_.ecData + options_.ecParity;
  std::vector<FakeChunkserver*> servers;
  for (unsigned i = 0; i < count; ++i) servers.push_back(chunkservers_[i].get());
  return servers;
}

void Minicluster::seed() {
  fake_master::MetadataModel& model = metadata();
  const std::string welcome = kMiniclusterWelcomeText;
  // Inode 1 is the parent for the top-level entries, and substr(1) drops the leading slash to turn
  // the path into a bare name.
  addFile(1, std::string(kMiniclusterWelcomePath).substr(1),
          std::span(reinterpret_cast<const std::uint8_t*>(welcome.data()), welcome.size()));
  const std::uint32_t data =
      model.addDirectory(1, std::string(kMiniclusterDataDirectory).substr(1));
  const std::string path = kMiniclusterTwoChunkPath;
  // One and a half chunks: with chunks of 64 KiB that is 98304 bytes, a full first chunk and 32768
  // bytes in the second.
  addFile(data, path.substr(path.rfind('/') + 1), miniclusterPattern(chunkSize() * 3 / 2));
}

std::uint32_t Minicluster::addFile(std::uint32_t parent, const std::string& name,
                                   std::span<const std::uint8_t> data) {
  const std::uint32_t inode = metadata().addFile(parent, name, data.size());
  storeChunks(inode, data, true);
  return inode;
}

void Minicluster::rewriteFile(std::uint32_t inode, std::span<const std::uint8_t> data) {
  // Zero chunks are stored too: a hole would show the chunk it replaces.
  storeChunks(inode, data, false);
  metadata().setFileLength(inode, 0);
  metadata().growFileLength(inode, data.size());
}

// Cuts the data into chunks and gives each stored one a fresh id and version 1. A skipped zero
// chunk leaves a gap in the indexes: if the middle one of three is zero, indexes 0 and 2 are
// stored. Empty data stores nothing.
void Minicluster::storeChunks(std::uint32_t inode, std::span<const std::uint8_t> data,
                              bool zeroChunksAsHoles) {
  for (std::uint64_t offset = 0; offset < data.size(); offset += chunkSize()) {
    auto piece = data.subspan(offset, std::min<std::uint64_t>(chunkSize(), data.size() - offset));
    if (zeroChunksAsHoles &&
        std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    storeChunk(inode, static_cast<std::uint32_t>(offset / chunkSize()), piece, nextSeedChunkId_++,
               1);
  }
}

// Puts the bytes on the goal's servers first and enters the chunk in the table last, so the table
// does not name parts that are yet to be made. The id and version come from the caller because
// truncated stores a shortened chunk under its old ones.
void Minicluster::storeChunk(std::uint32_t inode, std::uint32_t index,
                             std::span<const std::uint8_t> data, std::uint64_t chunkId,
                             std::uint32_t version) {
  const std::vector<FakeChunkserver*> goal = goalServers();
  FakeChunk chunk;
  chunk.chunkId = chunkId;
  chunk.version = version;
  if (options_.ecData == 0) {
    fakePreloadCopies(goal, chunkId, version, data);
    // A chunk of no data still has its parts.
    for (FakeChunkserver* server : goal)
      server->createPart(chunkId, version, FakeChunkPart::standard());
    chunk.locations = fakeCopyLocations(goal);
  } else {
    fakePreloadStripes(goal, chunkId, version, options_.ecData, data);
    chunk.locations = fakeStripeLocations(goal, options_.ecData);
    // Every location entered in the table needs its part on the server, even one that the data is
    // too short to reach.
    for (const FakeChunkLocation& location : chunk.locations) {
      location.server->createPart(chunkId, version, location.part);
    }
  }
  chunks_->setChunk(inode, index, chunk);
}

std::vector<std::uint8_t> Minicluster::chunkData(const FakeChunk& chunk) const {
  const std::vector<FakeChunkserver*> goal = goalServers();
  // A goal of copies is read as a stripe with a single data part. Callers rely on getting at least
  // as many bytes as they cut out of the chunk.
  return fakeReadChunk(goal, chunk.chunkId, options_.ecData == 0 ? 1 : options_.ecData,
                       chunkSize());
}

std::vector<std::uint8_t> Minicluster::fileData(std::uint32_t inode) const {
  auto node = cluster_->metadata().node(inode);
  if (!node) return {};
  // The buffer starts as zeros, so holes need no work of their own. An unknown inode gives an
  // empty result, just as an empty file does.
  std::vector<std::uint8_t> bytes(node->length, 0);
  for (std::uint32_t index : chunks_->chunkIndexes(inode)) {
    const std::uint64_t start = index * chunkSize();
    // Stopping here, not just skipping, relies on the indexes coming in ascending order.
    if (start >= bytes.size()) break;
    auto chunk = chunks_->chunk(inode, index);
    // The master's threads use the table as well, so a chunk can be gone between the listing and
    // this lookup.
    if (!chunk) continue;
    const std::vector<std::uint8_t> data = chunkData(*chunk);
    const std::size_t count = std::min<std::uint64_t>(chunkSize(), bytes.size() - start);
    std::copy_n(data.begin(), count, bytes.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return bytes;
}

// Called by the metadata when a length is set. With chunks of 65536 bytes and a new length of
// 100000, two chunks are kept, the one at index 1 is cut to 34464 bytes and those from index 2 on
// are dropped. A length of 65536 keeps one chunk and cuts none; 0 drops them all.
void Minicluster::truncated(std::uint32_t inode, std::uint64_t length) {
  const std::uint64_t keptChunks = (length + chunkSize() - 1) / chunkSize();
  // Chunk indexes have 32 bits, so no chunk can lie past such an end, and the casts below would
  // lose the upper bits.
  if (keptChunks > std::numeric_limits<std::uint32_t>::max()) return;
  // The chunk that the new end cuts: the same chunk, now holding only the
  // bytes before the end, so that a later extension reads zeros there, as
  // on a real cluster.
  if (length % chunkSize() != 0) {
    const auto index = static_cast<std::uint32_t>(length / chunkSize());
    if (auto chunk = chunks_->chunk(inode, index)) {
      std::vector<std::uint8_t> kept = chunkData(*chunk);
      kept.resize(length - index * chunkSize());
      // The old parts must go before the store, since the new ones carry the same id and a later
      // removal would take them too.
      for (FakeChunkserver* server : goalServers()) server->removeChunk(chunk->chunkId, kRelease);
      storeChunk(inode, index, kept, chunk->chunkId, chunk->version);
    }
  }
  drop(chunks_->takeChunks(inode, static_cast<std::uint32_t>(keptChunks)));
}

void Minicluster::removed(std::uint32_t inode) { drop(chunks_->takeChunks(inode, 0)); }

// Expects chunks already taken out of the table, so that no lookup there finds them while their
// parts disappear. Each goal server gets the whole list of ids in one call.
void Minicluster::drop(const std::vector<FakeChunk>& chunks) {
  std::vector<std::uint64_t> ids;
  ids.reserve(chunks.size());
  for (const FakeChunk& chunk : chunks) ids.push_back(chunk.chunkId);
  for (FakeChunkserver* server : goalServers()) server->removeChunks(ids, kRelease);
}

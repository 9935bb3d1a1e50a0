/*
 * Sends blocks to a chunkserver and matches its acknowledgements to them by write id. The
 * constructor prepares the write init but keeps it back; the first `writeBlock` queues it ahead of
 * the block. `pendingWrites_` has an entry for each id still unacknowledged, and
 * `processWriteStatus` removes it and runs its completion, or parks it in `heldWrites_` while id 0
 * is open. `finish` may be called only when no entry is left.
 */
#include "chunkio/block_writer.h"

#include <utility>

#include "core/exceptions.h"
#include "core/logger.h"
#include "core/stats_registry.h"
#include "protocol/chunkserver_messages_write.h"

namespace {

Gauge& pendingGauge() {
  static Gauge& gauge = GaugeRegistry::instance().getGauge("BlockWriter.requests.pending");
  return gauge;
}

Counter& closedSocketsCounter = StatsRegistry::instance().getCounter("BlockWriter.closed-sockets");

}  // namespace

MultiplexableBlockWriter::MultiplexableBlockWriter(std::uint64_t chunkId,
                                                   std::uint32_t chunkVersion,
                                                   const std::vector<ChunkPartLocation>& locations,
                                                   ConnectionPool& pool,
                                                   std::int64_t reuseActivityLimitUs)
    : chunkId_(chunkId), pool_(pool), reuseActivityLimitUs_(reuseActivityLimitUs) {
  VYR_ASSERT(!locations.empty());
  const ChunkPartLocation& target = locations.back();
  chunkPart_ = target.chunkPart;
  address_ = target.address;
  connection_ = std::make_unique<VyrAsyncConnection>(pool_.get(address_));

  // For locations A, B, C the socket goes to C and the chain is A, B. A single location gives an
  // empty chain.
  std::vector<NetworkAddress> chain;
  chain.reserve(locations.size() - 1);
  for (std::size_t i = 0; i + 1 < locations.size(); ++i) {
    const ChunkPartLocation& chunkPartLocation = locations[i];
    VYR_ASSERT(chunkPartLocation.chunkPart == chunkPart_);
    chain.push_back(chunkPartLocation.address);
  }
  pendingWriteInit_ = cltocs::writeInit::serialize(chunkId_, chunkVersion, chunkPart_, chain);
}

// After `finish` has given the socket back, the connection holds the default-constructed one
// swapped in there.
MultiplexableBlockWriter::~MultiplexableBlockWriter() {
  if (connection_->socket().isConnected()) {
    closedSocketsCounter.increment();
  }
}

void MultiplexableBlockWriter::writeBlock(std::shared_ptr<DataCacheBlock> block, std::uint32_t crc,
                                          Completion completion) {
  VYR_ASSERT(block != nullptr);
  VYR_ASSERT(block->sizeInBlock > 0);
  const std::uint32_t writeId = nextWriteId_++;
  // The head is built first because it reads fields of `block`, which is moved away below. The
  // chunk block index becomes one within the part: index 7 with 3 blocks in a stripe gives 2.
  NetworkPacket head = cltocs::writeData::serializeHead(
      chunkId_, writeId,
      static_cast<std::uint16_t>(block->blockIndex / chunkPart_.blocksInStripe()),
      block->offsetInBlock, block->sizeInBlock, crc);
  if (pendingWriteInit_) {
    connection_->sendPacket(std::move(*pendingWriteInit_));
    pendingWriteInit_.reset();
    // The init takes id 0 with an empty completion. Its entry makes `processWriteStatus` hold back
    // blocks acknowledged earlier.
    pendingWrites_.emplace(0, PendingWrite{Completion(), pendingGauge().track()});
  }
  // Head and data must be queued back to back, as the data follows its head in the stream.
  connection_->sendPacket(std::move(head));
  connection_->sendWritable(std::move(block));
  pendingWrites_.emplace(writeId, PendingWrite{std::move(completion), pendingGauge().track()});
}

void MultiplexableBlockWriter::processWriteStatus(const NetworkPacket& packet) {
  cstocl::writeStatus::Status status;
  try {
    status = cstocl::writeStatus::deserialize(packet.bytes());
  } catch (const Exception&) {
    throw BlockWriterException("received malformed cstocl::writeStatus", std::current_exception());
  }
  if (status.chunkId != chunkId_) {
    throw BlockWriterException("invalid chunk ID in cstocl::writeStatus");
  }
  // Comes before the id lookup, so an error status fails the writer whichever id it carries.
  if (status.status != VyrStatus::kOk) {
    throw BlockWriterException("chunkserver reported an error", status.status);
  }
  // An id acknowledged twice ends here too, because its entry was erased the first time.
  auto entry = pendingWrites_.find(status.writeId);
  if (entry == pendingWrites_.end()) {
    throw BlockWriterException("unexpected write ID in cstocl::writeStatus");
  }
  // Holding a write cannot stop the reading: id 0 is still in the map, so `wantsToRead` stays
  // true.
  if (status.writeId != 0 && pendingWrites_.contains(0)) {
    // The chain may still fail to come up; the block counts as written only
    // once the init is acknowledged.
    heldWrites_.push_back(std::move(entry->second));
    pendingWrites_.erase(entry);
    return;
  }
  if (entry->second.completion) {
    // The completion may call `writeBlock`: inserting into a `std::map` leaves `entry` valid.
    entry->second.completion();
  }
  pendingWrites_.erase(entry);
  if (status.writeId == 0) {
    // The held writes are swapped out before their completions run, so the loop does not depend on
    // the member. For acknowledgements 2, 1, 0 the completions run for 2, then 1.
    std::vector<PendingWrite> held;
    held.swap(heldWrites_);
    for (PendingWrite& write : held) {
      if (write.completion) {
        write.completion();
      }
    }
  }
}

void MultiplexableBlockWriter::receiveData() {
  try {
    connection_->receiveData();
    // One receive may complete a packet or none. Failures of `processWriteStatus` are wrapped as
    // well and become the cause of the exception that names the part and server.
    while (connection_->isPacketComplete()) {
      processWriteStatus(connection_->getPacket());
    }
  } catch (const Exception&) {
    throw BlockWriterException(failureText(), std::current_exception());
  }
}

void MultiplexableBlockWriter::onWritable() {
  try {
    connection_->onWritable();
  } catch (const Exception&) {
    throw BlockWriterException(failureText(), std::current_exception());
  }
}

void MultiplexableBlockWriter::finish() {
  // This covers `heldWrites_` too, which is filled only while id 0 is pending.
  VYR_ASSERT(pendingWrites_.empty());
  if (!connection_->socket().isConnected()) {
    return;
  }
  // An init still kept back means no block was ever queued, so there is no write to end.
  if (!pendingWriteInit_) {
    connection_->sendPacketSynchronously(cltocs::writeEnd::serialize(chunkId_), kWriteEndTimeoutUs);
  }
  if (timeSinceLastActivity() <= reuseActivityLimitUs_) {
    AprSocket socket;
    socket.swap(connection_->socket());
    pool_.put(std::move(socket));
  }
}

std::string MultiplexableBlockWriter::failureText() const {
  return "error encountered when writing " + chunkPart_.toString() + " part of chunk " +
         std::to_string(chunkId_) + " to " + formatAddress(address_);
}

/*
 * Fetches a chunk stripe by stripe with block readers for its parts, all driven from the loop in
 * readStripe. Each pass polls the readers, moves finished blocks into the per-stripe state and,
 * while blocks are missing, escalates: swiftRead opens the spare locations, then
 * duplicateSlowReaders opens further connections for parts still being fetched. Once enough parts
 * are there, keepDeliveringReaders trims the reader list and assemble rebuilds absent data parts.
 * The requested range, the readers and the spares live on between stripes; timers and block states
 * last for one.
 */
#include "chunkio/stripe_reader.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/chunk_part_location_chooser.h"
#include "chunkio/chunk_read_plan.h"
#include "chunkio/chunkserver_registry.h"
#include "chunkio/erasure_coder.h"
#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/histogram.h"
#include "core/logger.h"
#include "core/stats_registry.h"
#include "core/units.h"

namespace {

// The counters of stripe reads of one kind: those of a chunk's first stripe,
// or of the stripes after it.
struct Group {
  explicit Group(const std::string& kind)
      : total(counter(kind, "total")),
        fromParity(counter(kind, "from-parity")),
        swiftReadAttempt(counter(kind, "swift-read.attempt")),
        swiftReadDone(counter(kind, "swift-read.done")),
        immediate(counter(kind, "immediate")),
        reconnectAttempt(counter(kind, "reconnect.attempt")),
        reconnectDone(counter(kind, "reconnect.done")),
        connectRecoveryAttempt(counter(kind, "connect-timeout-recovery.attempt")),
        connectRecoveryDone(counter(kind, "connect-timeout-recovery.done")) {}

  static Counter& counter(const std::string& kind, const std::string& name) {
    return StatsRegistry::instance().getCounter("StripeReader." + kind + "." + name);
  }

  Counter& total;
  Counter& fromParity;
  Counter& swiftReadAttempt;
  Counter& swiftReadDone;
  Counter& immediate;
  Counter& reconnectAttempt;
  Counter& reconnectDone;
  Counter& connectRecoveryAttempt;
  Counter& connectRecoveryDone;
};

struct Statistics {
  Group first{"first"};
  Group next{"next"};

  Group& forStripe(std::uint32_t stripeIndex) { return stripeIndex == 0 ? first : next; }
};

Statistics& stats() {
  static Statistics statistics;
  return statistics;
}

// Registered when the program starts, so they show before the first read.
[[maybe_unused]] Statistics& registeredAtStart = stats();

// A timer that starts now and runs for a (possibly fractional) number of
// microseconds.
Timeout timerUs(double durationUs) {
  return Timeout(steadyClockNowNs(), std::llround(durationUs * 1000.0));
}

}  // namespace

// The state of one `readStripe`.
struct StripeReader::StripeRead {
  explicit StripeRead(Group& g) : group(g) {}

  Group& group;
  std::map<ChunkPart, BlockInfo> blocks;
  Timeout soft{0, 0};
  Timeout hard{0, 0};
  Timeout reconnect{0, 0};
  // The reconnect interval R in microseconds.
  double reconnectIntervalUs = 0;
  // Also set when there was no spare to open: it means that the loop may go on to the reconnect
  // stage.
  bool swiftReadDone = false;
  bool swiftReadAttempted = false;
  bool reconnectAttempted = false;
  // Blocks still needed.
  std::uint32_t needed = 0;
};

// Splits the known locations in two: the chosen ones get a reader each, the others become the
// spares that swiftRead draws on. The number of chosen locations is also the number of blocks each
// stripe must collect.
StripeReader::StripeReader(std::uint64_t chunkId, std::uint32_t chunkVersion,
                           std::vector<ChunkPartLocation> locations, ConnectionLimiter& limiter)
    : chunkId_(chunkId),
      chunkVersion_(chunkVersion),
      locations_(std::move(locations)),
      limiter_(limiter),
      readTimeoutUs_(processConfiguration().csReadTimeout),
      hardReadTimeoutUs_(processConfiguration().csHardReadTimeout),
      tcpRtoUs_(processConfiguration().csTcpRto),
      connectTimeoutUs_(processConfiguration().csConnectTimeout) {
  const ChunkReadPlan plan(locations_);
  if (!plan.isReadable()) {
    throw StripeReaderException("cannot read chunk - not enough parts available");
  }
  ChunkPartLocationChooser::Choice choice =
      ChunkPartLocationChooser(plan.locations(), ChunkserverRegistry::instance()).choose();
  for (auto& [part, remaining] : choice.remainingLocations) {
    spareLocations_[part].assign(remaining.begin(), remaining.end());
  }
  for (const ChunkPartLocation& location : choice.chosenLocations) {
    auto reader = std::make_unique<BlockReader>(chunkId_, chunkVersion_, location.chunkPart,
                                                location.address);
    multiplexer_.add(reader.get());
    blockReaders_.push_back(ReaderEntry{location, std::move(reader)});
  }
  blocksInStripe_ = static_cast<std::uint32_t>(choice.chosenLocations.size());
}

StripeReader::~StripeReader() = default;

// Extends the range at its end or, when nothing is outstanding, starts a new one anywhere. With
// [4, 6) outstanding, a call for 6 and 3 gives [4, 9), and the existing readers are asked only for
// 6 to 8, as they have the earlier requests already.
void StripeReader::requestStripes(std::uint32_t firstStripeIndex, std::uint32_t count) {
  if (requestedStripeIndexBegin_ == requestedStripeIndexEnd_) {
    requestedStripeIndexBegin_ = firstStripeIndex;
    requestedStripeIndexEnd_ = firstStripeIndex + count;
  } else {
    VYR_ASSERT(firstStripeIndex == requestedStripeIndexEnd_);
    requestedStripeIndexEnd_ += count;
  }
  for (ReaderEntry& entry : blockReaders_) {
    entry.reader->requestBlocks(firstStripeIndex, count);
  }
}

// For a reader that joins late or has reconnected, and so needs the whole outstanding range: [5,
// 9) asks for 4 blocks from index 5. A reader supplies one block per stripe, so stripe indices
// serve as its block indices.
void StripeReader::requestRange(BlockReader& reader) const {
  reader.requestBlocks(requestedStripeIndexBegin_,
                       requestedStripeIndexEnd_ - requestedStripeIndexBegin_);
}

StripeReader::ReaderEntry& StripeReader::addRunningReader(const ChunkPartLocation& location) {
  auto reader =
      std::make_unique<BlockReader>(chunkId_, chunkVersion_, location.chunkPart, location.address);
  // A reader the poll set cannot take is not kept.
  multiplexer_.add(reader.get());
  requestRange(*reader);
  reader->startReceiving();
  blockReaders_.push_back(ReaderEntry{location, std::move(reader)});
  return blockReaders_.back();
}

StripeReader::ReaderEntry& StripeReader::entryOf(const Multiplexable* object) {
  auto entry = std::find_if(blockReaders_.begin(), blockReaders_.end(),
                            [object](const ReaderEntry& e) { return e.reader.get() == object; });
  VYR_ASSERT(entry != blockReaders_.end());
  return *entry;
}

Stripe StripeReader::readStripe(const Timeout& deadline) {
  VYR_ASSERT(requestedStripeIndexEnd_ > requestedStripeIndexBegin_);
  const Stopwatch elapsed;
  StripeRead read(stats().forStripe(requestedStripeIndexBegin_));
  read.group.total.increment();

  for (ReaderEntry& entry : blockReaders_) {
    VYR_ASSERT(entry.reader->hasPendingBlock());
    VYR_ASSERT(entry.reader->nextPendingBlockIndex() == requestedStripeIndexBegin_);
    entry.reader->startReceiving();
    BlockInfo& info = read.blocks[entry.location.chunkPart];
    info.state = BlockState::kFetching;
    ++info.readers;
  }
  // Parts with only spare locations enter as kAvailable; try_emplace leaves the parts already
  // being fetched alone.
  for (const auto& spare : spareLocations_) {
    read.blocks.try_emplace(spare.first);
  }

  read.soft = timerUs(static_cast<double>(readTimeoutUs_));
  read.hard = timerUs(static_cast<double>(hardReadTimeoutUs_));
  // The interval is at least 1.2 times tcpRtoUs_: settings of 200 ms and 250 ms give 300 ms, while
  // 400 ms and 250 ms give 400 ms.
  read.reconnectIntervalUs =
      std::max(static_cast<double>(readTimeoutUs_), 1.2 * static_cast<double>(tcpRtoUs_));
  read.reconnect = timerUs(read.reconnectIntervalUs);
  read.needed = blocksInStripe_;

  int pass = 0;
  while (read.needed > 0) {
    ++pass;
    if (read.hard.expired()) {
      throw ChunkserversUnresponsiveException(
          "reading aborted because the following servers did not respond within the hard read "
          "timeout of " +
          formatDuration(hardReadTimeoutUs_) + ": " + unresponsiveServers(read));
    }
    if (deadline.expired()) {
      throw TimeoutException(
          "timeout while reading stripe; the following servers did not respond: " +
          unresponsiveServers(read));
    }

    // Waits no longer than the nearest event: before the swift read that is the soft timer, after
    // it the reconnect timer, and in both cases the two timers that end the read.
    std::int64_t waitUs =
        std::min({deadline.remainingUs(), read.hard.remainingUs(),
                  read.swiftReadDone ? read.reconnect.remainingUs() : read.soft.remainingUs()});
    for (const ReaderEntry& entry : blockReaders_) {
      // Only readers that connect recovery may still act on wake the loop for
      // it; waking for any other unconnected reader would spin.
      if (!entry.failed && !entry.reader->socket().isConnected() &&
          entry.connectRecovery != kGivenUp &&
          read.blocks[entry.location.chunkPart].state != BlockState::kFetched) {
        waitUs = std::min(
            waitUs,
            std::max<std::int64_t>(0, connectTimeoutUs_ - entry.reader->timeSinceLastActivity()));
      }
    }
    try {
      // The first pass goes over the readers without a wait time, and a stripe completed in it
      // counts as immediate.
      if (pass == 1) {
        multiplexer_.serviceAll();
      } else {
        multiplexer_.poll(waitUs);
      }
    } catch (const MultiplexableException& e) {
      onReaderFailure(read, entryOf(e.multiplexable()), std::current_exception());
    }

    // recoverConnect can append readers to this list while the loop runs. std::list keeps the
    // iterators valid, and the new readers are visited in the same pass.
    for (ReaderEntry& entry : blockReaders_) {
      if (entry.failed) {
        continue;
      }
      BlockInfo& info = read.blocks[entry.location.chunkPart];
      // The state check lets only the first copy of a part count. A second reader with the same
      // block stays undelivered and is dropped at the end of the stripe.
      if (entry.reader->hasCompleteBlock() && info.state == BlockState::kFetching) {
        info.state = BlockState::kFetched;
        info.block.emplace(entry.reader->takeCompleteBlock());
        entry.delivered = true;
        // Each block taken restarts the hard timer, so it limits the silence between blocks, while
        // the deadline limits the whole read.
        read.hard = timerUs(static_cast<double>(hardReadTimeoutUs_));
        if (--read.needed == 0) {
          break;
        }
      } else if (!entry.reader->socket().isConnected() && info.state != BlockState::kFetched &&
                 entry.reader->timeSinceLastActivity() > connectTimeoutUs_) {
        recoverConnect(read, entry);
      }
    }

    if (read.needed == 0) {
      break;
    }
    if (!read.swiftReadDone) {
      if (read.soft.expired()) {
        swiftRead(read);
      }
      // Not due yet or refused by the limiter: duplicates have to wait until the spares have been
      // used.
      if (!read.swiftReadDone) {
        continue;
      }
    }
    if (read.reconnect.expired()) {
      if (!read.reconnectAttempted) {
        read.reconnectAttempted = true;
        read.group.reconnectAttempt.increment();
      }
      // Keyed by address and part like the set in duplicateSlowReaders, so the limiter is asked
      // for exactly as many connections as that method opens.
      std::set<std::pair<NetworkAddress, ChunkPart>> slow;
      for (const ReaderEntry& entry : blockReaders_) {
        if (!entry.failed && read.blocks[entry.location.chunkPart].state == BlockState::kFetching) {
          slow.emplace(entry.location.address, entry.location.chunkPart);
        }
      }
      if (limiter_.attempt(slow.size())) {
        // Granted rounds come at doubling distances: after a first interval of 300 ms the next
        // ones are 600 and 1200 ms. A refusal keeps the interval and asks again after a tenth of
        // it.
        read.reconnectIntervalUs *= 2;
        read.reconnect = timerUs(read.reconnectIntervalUs);
        duplicateSlowReaders(read);
        read.group.reconnectDone.increment();
      } else {
        read.reconnect = timerUs(read.reconnectIntervalUs / 10);
      }
    }
  }
  if (pass == 1) {
    read.group.immediate.increment();
  }

  keepDeliveringReaders();
  const std::uint32_t stripeIndex = requestedStripeIndexBegin_++;
  Stripe stripe = assemble(read, stripeIndex);
  Histograms::instance().readStripe().add(elapsed.elapsedUs());
  return stripe;
}

// A part with two readers goes from 2 to 1 and stays kFetching; only the loss of its last reader
// makes it kFailed, and a part already fetched keeps its block. The spares are tried right away
// instead of after the soft timer, and the usable parts are counted only then, so a spare just
// started can save the stripe.
void StripeReader::onReaderFailure(StripeRead& read, ReaderEntry& entry,
                                   const std::exception_ptr& failure) {
  multiplexer_.remove(entry.reader.get());
  entry.failed = true;
  BlockInfo& info = read.blocks[entry.location.chunkPart];
  if (info.state == BlockState::kFetching && --info.readers == 0) {
    info.state = BlockState::kFailed;
  }
  swiftRead(read);
  std::uint32_t usable = 0;
  for (const auto& [part, block] : read.blocks) {
    if (block.state == BlockState::kFetching || block.state == BlockState::kFetched) {
      ++usable;
    }
  }
  if (usable >= blocksInStripe_) {
    getLogger().log(kWarning) << "Exception while reading stripe: " << describeException(failure);
  } else {
    throw StripeReaderException("cannot read stripe - too many errors to complete", failure);
  }
}

// All or nothing: the limiter is asked once for the spares of all parts not yet fetched, so 2
// spares of one part and 1 of another need 3 connections. A refusal sets the soft timer to a tenth
// of the read timeout, and readStripe tries again when that runs out.
void StripeReader::swiftRead(StripeRead& read) {
  if (read.swiftReadDone) {
    return;
  }
  std::uint64_t candidates = 0;
  for (const auto& [part, spares] : spareLocations_) {
    if (read.blocks[part].state != BlockState::kFetched) {
      candidates += spares.size();
    }
  }
  if (candidates == 0) {
    // Nothing to open, yet marked done, or the loop would never reach the reconnect stage.
    read.swiftReadDone = true;
    return;
  }
  if (!read.swiftReadAttempted) {
    read.swiftReadAttempted = true;
    read.group.swiftReadAttempt.increment();
  }
  if (!limiter_.attempt(candidates)) {
    read.soft = timerUs(static_cast<double>(readTimeoutUs_) / 10);
    return;
  }
  for (auto& [part, spares] : spareLocations_) {
    BlockInfo& info = read.blocks[part];
    if (info.state == BlockState::kFetched) {
      continue;
    }
    while (!spares.empty()) {
      const ChunkPartLocation location = spares.front();
      spares.pop_front();
      addRunningReader(location);
      info.state = BlockState::kFetching;
      ++info.readers;
    }
  }
  read.swiftReadDone = true;
  read.group.swiftReadDone.increment();
  // The new readers get a full interval before they are duplicated as slow.
  read.reconnect = timerUs(read.reconnectIntervalUs);
}

// The locations are gathered first because addRunningReader appends to the list being walked. A
// server and part that already have two running readers get one more, not two.
void StripeReader::duplicateSlowReaders(StripeRead& read) {
  std::set<std::pair<NetworkAddress, ChunkPart>> duplicated;
  std::vector<ChunkPartLocation> slow;
  for (const ReaderEntry& entry : blockReaders_) {
    if (entry.failed || read.blocks[entry.location.chunkPart].state != BlockState::kFetching) {
      continue;
    }
    if (duplicated.emplace(entry.location.address, entry.location.chunkPart).second) {
      slow.push_back(entry.location);
    }
  }
  for (const ChunkPartLocation& location : slow) {
    BlockInfo& info = read.blocks[location.chunkPart];
    VYR_ASSERT(info.state == BlockState::kFetching);
    addRunningReader(location);
    ++info.readers;
  }
}

// A connect that hangs past the limit gets one new try per stripe, if the limiter grants it. When
// that hangs too, the server is marked as failed in the registry and the reader is left to the
// other timers. The first hang also tries the spares, whether or not the new connection was
// granted.
void StripeReader::recoverConnect(StripeRead& read, ReaderEntry& entry) {
  switch (entry.connectRecovery) {
    case kNotRecovered:
      read.group.connectRecoveryAttempt.increment();
      if (limiter_.attempt(1)) {
        BlockReader& reader = *entry.reader;
        multiplexer_.remove(&reader);
        try {
          reader.reconnect();
        } catch (const Exception&) {
          // No connection to be had: a failure of this reader like any other.
          onReaderFailure(read, entry, std::current_exception());
          // The entry is marked failed by now, so the steps below must not put it back into the
          // poll set.
          return;
        }
        multiplexer_.add(&reader);
        requestRange(reader);
        reader.startReceiving();
        entry.connectRecovery = kReconnectedOnce;
        read.group.connectRecoveryDone.increment();
      } else {
        entry.connectRecovery = kGivenUp;
      }
      swiftRead(read);
      break;
    case kReconnectedOnce:
      ChunkserverRegistry::instance().get(entry.location.address).markFailed();
      entry.connectRecovery = kGivenUp;
      break;
    default:
      break;
  }
}

// Relies on each part being taken from one reader only: the delivered entries then number
// blocksInStripe_, which the closing assertion checks. The locations of dropped readers can serve
// the next stripe as spares.
void StripeReader::keepDeliveringReaders() {
  for (auto it = blockReaders_.begin(); it != blockReaders_.end();) {
    if (it->delivered) {
      it->delivered = false;
      it->connectRecovery = kNotRecovered;
      if (it->failed) {
        // It failed after delivering: back into the poll set, where the next
        // stripe meets its failure again.
        it->failed = false;
        multiplexer_.add(it->reader.get());
      }
      ++it;
      continue;
    }
    multiplexer_.remove(it->reader.get());
    std::list<ChunkPartLocation>& spares = spareLocations_[it->location.chunkPart];
    // Two dropped readers may share a location; listed twice, it would later cost two connections.
    if (std::find(spares.begin(), spares.end(), it->location) == spares.end()) {
      spares.push_back(it->location);
    }
    it = blockReaders_.erase(it);
  }
  VYR_ASSERT(blockReaders_.size() == blocksInStripe_);
}

// Missing data parts get a fresh block as destination but keep their state, so the source loop,
// which takes kFetched parts only, does not feed them to the coder. With width 3, stripe 4 and
// data part 1 absent, the rebuilt block has chunk index 4 * 3 + 1 = 13.
Stripe StripeReader::assemble(StripeRead& read, std::uint32_t stripeIndex) {
  Stripe stripe;
  stripe.reserve(goal_limits::kMaxDataParts);
  if (blocksInStripe_ == 1) {
    BlockInfo& info = read.blocks[ChunkPart::standard()];
    VYR_ASSERT(info.block.has_value());
    stripe.addBlock(std::move(*info.block));
    return stripe;
  }
  const std::uint32_t k = blocksInStripe_;
  ErasureCoder coder(k);
  bool rebuilding = false;
  for (std::uint32_t i = 0; i < k; ++i) {
    const ChunkPart part =
        ChunkPart::makeData(static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(i));
    BlockInfo& info = read.blocks[part];
    if (info.state == BlockState::kFetched) {
      continue;
    }
    info.block.emplace(0, stripeIndex * k + i, &blockReaderBlockBufferPool(),
                       DataCacheBlock::Fill::kWhole);
    VYR_ASSERT(info.block->buffer.isAllocated());
    coder.addDestination(part, info.block->buffer.data());
    rebuilding = true;
  }
  if (rebuilding) {
    stats().forStripe(stripeIndex).fromParity.increment();
    for (const auto& [part, info] : read.blocks) {
      if (info.state == BlockState::kFetched) {
        coder.addSource(part, info.block->buffer.data());
      }
    }
    coder.recoverData();
  }
  // Rising i keeps the block indices consecutive, as Stripe::addBlock demands.
  for (std::uint32_t i = 0; i < k; ++i) {
    BlockInfo& info = read.blocks[ChunkPart::makeData(static_cast<std::uint8_t>(k),
                                                      static_cast<std::uint8_t>(i))];
    stripe.addBlock(std::move(*info.block));
  }
  return stripe;
}

std::string StripeReader::unresponsiveServers(const StripeRead& read) const {
  std::set<NetworkAddress> servers;
  for (const ReaderEntry& entry : blockReaders_) {
    auto info = read.blocks.find(entry.location.chunkPart);
    if (info != read.blocks.end() && info->second.state == BlockState::kFetching) {
      servers.insert(entry.location.address);
    }
  }
  std::string text;
  for (const NetworkAddress& server : servers) {
    if (!text.empty()) {
      text += ", ";
    }
    text += formatAddress(server);
  }
  return text;
}

void StripeReader::prefetch(const Timeout& deadline) {
  auto settled = [this] {
    for (const ReaderEntry& entry : blockReaders_) {
      if (!entry.reader->socket().isConnected() || entry.reader->wantsToWrite()) {
        return false;
      }
    }
    return true;
  };
  const std::string failure = "failed to prefetch data for chunk #" + std::to_string(chunkId_);
  try {
    multiplexer_.serviceAll();
    while (!deadline.expired()) {
      if (settled()) {
        return;
      }
      multiplexer_.poll(deadline.remainingUs());
    }
  } catch (const Exception&) {
    throw Exception(failure, std::current_exception());
  }
  // The last poll may have finished the work just as the deadline passed, so the state of the
  // readers decides, not the clock.
  if (!settled()) {
    throw Exception(failure);
  }
}

void StripeReader::cancel() {
  for (ReaderEntry& entry : blockReaders_) {
    entry.reader->release();
    multiplexer_.remove(entry.reader.get());
  }
  // With the list empty, hasReaderIdleOver answers false from here on.
  blockReaders_.clear();
}

bool StripeReader::hasReaderIdleOver(std::int64_t us) const {
  for (const ReaderEntry& entry : blockReaders_) {
    if (entry.reader->timeSinceLastActivity() > us) {
      return true;
    }
  }
  return false;
}

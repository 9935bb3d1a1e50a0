/*
 * Receives the blocks of a chunk part through a small state machine that holds one expectation at
 * a time: `writePosition_` says where the next bytes go and `bytesLeft_` how many are due.
 * `requestBlocks` appends to `pendingRequests_`, whose front entry is the one being answered.
 * `startReceiving` then leads from the readData head to the block's data and, after a request's
 * last block, to the readStatus. `receiveData` moves bytes and calls the handler of the finished
 * step, which checks it and picks the next state through `setState`. Finished blocks wait in
 * `completeBlocks_` for `takeCompleteBlock`. After a failure, `reconnect` clears all of this, so
 * blocks must be requested again.
 */
#include "chunkio/block_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "chunkio/block_buffer_pool.h"
#include "chunkio/chunkserver_registry.h"
#include "chunkio/connection_pool.h"
#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/stats_registry.h"
#include "core/vyr_status.h"
#include "protocol/chunkserver_messages_read.h"
#include "protocol/packet_header.h"

namespace {

// The references are bound once, so counting needs no lookup by name. A block counted in `fetched`
// later adds to `used` when it is taken, or to `dropped` when the reader discards it.
struct Statistics {
  Counter& requested = StatsRegistry::instance().getCounter("BlockReader.blocks.requested");
  Counter& fetched = StatsRegistry::instance().getCounter("BlockReader.blocks.fetched");
  Counter& used = StatsRegistry::instance().getCounter("BlockReader.blocks.used");
  Counter& notFetched = StatsRegistry::instance().getCounter("BlockReader.blocks.not-fetched");
  Counter& dropped = StatsRegistry::instance().getCounter("BlockReader.blocks.dropped");
  Counter& closedSockets = StatsRegistry::instance().getCounter("BlockReader.closed-sockets");
  Gauge& pendingRequests = GaugeRegistry::instance().getGauge("BlockReader.requests.pending");
};

Statistics& stats() {
  static Statistics statistics;
  return statistics;
}

// Registered when the program starts, so they show before the first read.
[[maybe_unused]] Statistics& registeredAtStart = stats();

constexpr std::uint32_t kReadDataHeadSize = cstocl::readData::kHeadSize;
constexpr std::uint32_t kReadStatusSize = cstocl::readStatus::kSize;

}  // namespace

// Used by the constructor and by `reconnect`. The bare `throw` passes on the original exception
// after the registry has been told.
AprSocket BlockReader::connect(const NetworkAddress& address) {
  try {
    return ConnectionPool::instance().get(address);
  } catch (const Exception&) {
    ChunkserverRegistry::instance().get(address).markFailed();
    throw;
  }
}

// `socket_` is declared before `packetWriter_` in the class and so is ready when the writer is
// built on it; keep that order. If `connect` throws, no reader exists and the destructor does not
// run.
BlockReader::BlockReader(std::uint64_t chunkId, std::uint32_t chunkVersion, ChunkPart part,
                         const NetworkAddress& address)
    : chunkId_(chunkId),
      chunkVersion_(chunkVersion),
      part_(part),
      address_(address),
      socket_(connect(address)),
      packetWriter_(std::make_unique<PacketWriter>(socket_)) {}

BlockReader::~BlockReader() {
  dropEverything();
  if (socket_.isConnected()) {
    stats().closedSockets.increment();
  }
}

// Shared by the destructor and `reconnect`. A request counts only the blocks it still waits for:
// one of 4 blocks with 1 already received adds 3 to `notFetched`. Clearing the list also destroys
// the gauge guards of the requests.
void BlockReader::dropEverything() {
  std::int64_t notFetched = 0;
  for (const PendingRequest& request : pendingRequests_) {
    notFetched += request.blocksRemaining;
  }
  stats().notFetched.add(notFetched);
  pendingRequests_.clear();
  stats().dropped.add(static_cast<std::int64_t>(completeBlocks_.size()));
  completeBlocks_.clear();
  currentBlock_.reset();
}

void BlockReader::onConnected() {
  socket_.markConnected();
  ChunkserverRegistry::instance().get(address_).clearFailed();
}

// A connection may still be under way when the reader is built, so reading has to wait for
// `onConnected` as well as for `startReceiving`.
bool BlockReader::wantsToRead() const { return socket_.isConnected() && state_ != kFinished; }

void BlockReader::onWritable() {
  packetWriter_->write();
  lastWrite_.start();
}

// Block numbers become byte positions in 32 bits: `firstBlock` 3 and `blockCount` 2 ask for offset
// 196608 and size 131072. Both products must fit, so the arguments have to stay below 65536.
// Several requests may be queued; their answers are expected in the same order.
void BlockReader::requestBlocks(std::uint32_t firstBlock, std::uint32_t blockCount) {
  VYR_ASSERT(state_ == kFinished);
  VYR_ASSERT(blockCount > 0);
  packetWriter_->enqueue(cltocs::read::serialize(
      chunkId_, chunkVersion_, part_, firstBlock * static_cast<std::uint32_t>(kVyrBlockSize),
      blockCount * static_cast<std::uint32_t>(kVyrBlockSize), kCrcPolynomialMask));
  pendingRequests_.push_back({firstBlock, blockCount, stats().pendingRequests.track()});
  stats().requested.add(blockCount);
}

// Call it once per block. While a message or block is partly received, `bytesLeft_` is not 0 and
// the assertion in `setState` fails.
void BlockReader::startReceiving() {
  VYR_ASSERT(hasPendingBlock());
  setState(kReceivingReadDataMessage);
}

std::uint32_t BlockReader::nextPendingBlockIndex() const {
  VYR_ASSERT(!pendingRequests_.empty());
  VYR_ASSERT(pendingRequests_.front().blocksRemaining > 0);
  return pendingRequests_.front().nextBlock;
}

DataCacheBlock BlockReader::takeCompleteBlock() {
  VYR_ASSERT(!completeBlocks_.empty());
  DataCacheBlock block(std::move(completeBlocks_.front()));
  completeBlocks_.pop_front();
  stats().used.increment();
  return block;
}

void BlockReader::reconnect() {
  // Connecting comes first: if it throws, the reader's socket, requests and blocks are still as
  // they were.
  AprSocket fresh = connect(address_);
  // The old connection goes with `fresh` at the end of this function.
  socket_.swap(fresh);
  // A new writer also discards packets queued for the old connection.
  packetWriter_ = std::make_unique<PacketWriter>(socket_);
  dropEverything();
  bytesLeft_ = 0;
  // Both timers restart so that idle time on the old connection is not charged to the new one.
  lastRead_.start();
  lastWrite_.start();
  state_ = kFinished;
}

// A request leaves the list only after its status was read, so with nothing pending no answer is
// left in the stream for the connection's next user.
void BlockReader::release() {
  if (socket_.isConnected() && pendingRequests_.empty() &&
      timeSinceLastActivity() <= kReleaseIdleLimitUs) {
    ConnectionPool::instance().put(std::move(socket_));
  }
}

// With 3 blocks in a stripe, block 2 of the data part with index 1 is chunk block 2 * 3 + 1 = 7. A
// part that is neither standard nor erasure data gets the first index of the stripe, here 6.
std::uint32_t BlockReader::blockIndexOf(std::uint32_t partBlock) const {
  if (part_.isStandard()) {
    return partBlock;
  }
  std::uint32_t width = part_.blocksInStripe();
  return part_.isErasureData() ? partBlock * width + part_.dataPartIndex() : partBlock * width;
}

// Enters a state and sets up its expectation. The previous one must be used up, otherwise bytes
// still due would be taken for the start of the next message.
void BlockReader::setState(State state) {
  VYR_ASSERT(bytesLeft_ == 0);
  switch (state) {
    case kReceivingReadStatusMessage:
      VYR_ASSERT(!pendingRequests_.empty());
      VYR_ASSERT(pendingRequests_.front().blocksRemaining == 0);
      messageSize_ = kReadStatusSize;
      writePosition_ = message_.data();
      bytesLeft_ = kReadStatusSize;
      break;
    case kReceivingReadDataMessage:
      VYR_ASSERT(!pendingRequests_.empty());
      VYR_ASSERT(pendingRequests_.front().blocksRemaining > 0);
      messageSize_ = kReadDataHeadSize;
      writePosition_ = message_.data();
      bytesLeft_ = kReadDataHeadSize;
      break;
    case kReceivingDataBlock: {
      VYR_ASSERT(state_ == kReceivingReadDataMessage);
      // The chunkserver sends the whole block; nothing is left to zero.
      currentBlock_.emplace(0, blockIndexOf(pendingRequests_.front().nextBlock),
                            &blockReaderBlockBufferPool(), DataCacheBlock::Fill::kWhole);
      VYR_ASSERT(currentBlock_->buffer.isAllocated());
      // The block is marked as wholly filled before its data arrives; until then it is reachable
      // only through `currentBlock_`.
      currentBlock_->offsetInBlock = 0;
      currentBlock_->sizeInBlock = static_cast<std::uint32_t>(kVyrBlockSize);
      writePosition_ = currentBlock_->buffer.data();
      bytesLeft_ = static_cast<std::uint32_t>(kVyrBlockSize);
      break;
    }
    case kFinished:
      break;
    default:
      getLogger().log(kCritical) << "Unknown state in BlockReader::setState";
      std::abort();
  }
  state_ = state;
}

// Meaningful only in the two message states. During a data block `writePosition_` points into the
// block's buffer, not into `message_`.
std::uint32_t BlockReader::messageBytesIn() const {
  return static_cast<std::uint32_t>(writePosition_ - message_.data());
}

void BlockReader::receiveData() {
  VYR_ASSERT(state_ != kFinished);
  for (;;) {
    // Remembered because the handlers below set `bytesLeft_` anew for the next step.
    std::uint32_t asked = bytesLeft_;
    std::uint32_t got = socket_.read(writePosition_, asked);
    writePosition_ += got;
    bytesLeft_ -= got;
    lastRead_.start();
    // The header is examined before the message is complete because a 21-byte status may come in
    // place of the 36-byte head. Waiting for all 36 bytes would then stall.
    if ((state_ == kReceivingReadStatusMessage || state_ == kReceivingReadDataMessage) &&
        messageBytesIn() >= PacketHeader::kSize) {
      checkHeader();
    }
    // `checkHeader` may have changed both `state_` and `bytesLeft_`. If exactly 21 bytes of a
    // status came, nothing is left and it is handled in this same pass.
    if (bytesLeft_ == 0) {
      switch (state_) {
        case kReceivingReadStatusMessage:
          processReadStatus();
          break;
        case kReceivingReadDataMessage:
          processReadDataHead();
          break;
        case kReceivingDataBlock:
          processDataBlock();
          break;
        default:
          getLogger().log(kCritical) << "Unknown state in BlockReader::receiveData";
          std::abort();
      }
    }
    // A short read means the socket has no more for now. A full read goes on with the next step,
    // except in `kFinished`, where the following bytes belong to the next `startReceiving`.
    if (got < asked || state_ == kFinished) {
      return;
    }
  }
}

// Compares the message type with what the state expects. Both messages have a fixed length, so any
// other length is refused before the body is interpreted. It may run several times for one message
// that arrives in pieces.
void BlockReader::checkHeader() {
  VYR_ASSERT(!pendingRequests_.empty());
  const PacketHeader header = deserializePacketHeader(message_);
  if (header.type == cstocl::readData::kType) {
    if (header.length != cstocl::readData::kLength) {
      std::ostringstream text;
      text << "wrong length of cstocl::readData message from chunkserver, "
           << "(length: " << header.length << ", "
           << "expected: " << cstocl::readData::kLength << ")";
      throw ConnectionException(text.str());
    }
    if (state_ == kReceivingReadStatusMessage) {
      throw ConnectionException(
          "Unexpected cstocl::readData message received from chunkserver while waiting for "
          "cstocl::readStatus");
    }
  } else if (header.type == cstocl::readStatus::kType) {
    if (header.length != cstocl::readStatus::kLength) {
      std::ostringstream text;
      text << "wrong length of cstocl::readStatus message from chunkserver, "
           << "(length: " << header.length << ", "
           << "expected: " << cstocl::readStatus::kLength << ")";
      throw ConnectionException(text.str());
    }
    if (state_ == kReceivingReadDataMessage) {
      switchToReadStatus();
    }
  } else {
    std::ostringstream text;
    text << "unknown message 0x" << std::hex << header.type << std::dec << " "
         << "sent by chunkserver";
    throw ConnectionException(text.str());
  }
}

// An error status came where a block was expected: the bytes received so far
// are the start of the status.
void BlockReader::switchToReadStatus() {
  // Up to 36 bytes may be in already: with 20, one more is awaited; with 30, 21 are kept and none
  // is awaited.
  std::uint32_t kept = std::min(messageBytesIn(), kReadStatusSize);
  messageSize_ = kReadStatusSize;
  writePosition_ = message_.data() + kept;
  bytesLeft_ = kReadStatusSize - kept;
  // Set directly, since `setState` would demand that no blocks remain and would move
  // `writePosition_` back to the start.
  state_ = kReceivingReadStatusMessage;
}

void BlockReader::processReadDataHead() {
  VYR_ASSERT(state_ == kReceivingReadDataMessage);
  VYR_ASSERT(bytesLeft_ == 0);
  VYR_ASSERT(!pendingRequests_.empty() && pendingRequests_.front().blocksRemaining > 0);
  const cstocl::readData::Head head = cstocl::readData::deserializeHead(message_);
  // Kept until the data is in, when `processDataBlock` compares the CRC.
  crcPolynomial_ = head.crcPolynomial;
  crc_ = head.crc;
  auto malformed = [](const char* what, auto received, auto expected) {
    std::ostringstream text;
    text << "Malformed cstocl::readData message from chunkserver, incorrect " << what << " "
         << "(got: " << received << ", "
         << "expected: " << expected << ")";
    return ConnectionException(text.str());
  };
  if (head.chunkId != chunkId_) {
    throw malformed("chunk ID", head.chunkId, chunkId_);
  }
  if (head.readSize != kVyrBlockSize) {
    throw malformed("size", head.readSize, kVyrBlockSize);
  }
  // Widened before multiplying; block 5 must come at offset 327680. This ties each answer to the
  // front request's next block, so skipped or repeated blocks are refused.
  std::uint64_t expectedOffset = std::uint64_t{pendingRequests_.front().nextBlock} * kVyrBlockSize;
  if (head.readOffset != expectedOffset) {
    throw malformed("readOffset", head.readOffset, expectedOffset);
  }
  // Only bits outside the mask are refused: with mask 2, ids 0 and 2 pass while 1 and 3 fail.
  if ((head.crcPolynomial & ~kCrcPolynomialMask) != 0) {
    std::ostringstream text;
    text << "Malformed cstocl::readData message from chunkserver, incorrect "
         << "CRC polynomial "
         << "(got: 0x" << std::hex << head.crcPolynomial << ", "
         << "expected to match: 0x" << kCrcPolynomialMask << ")";
    throw ConnectionException(text.str());
  }
  setState(kReceivingDataBlock);
}

// For a request of 2 blocks from block 5, the first leaves `nextBlock` 6 with 1 remaining and is
// handed over at once. The second leaves 0 remaining and stays in `currentBlock_` until
// `processReadStatus`.
void BlockReader::processDataBlock() {
  VYR_ASSERT(state_ == kReceivingDataBlock);
  VYR_ASSERT(bytesLeft_ == 0);
  VYR_ASSERT(!pendingRequests_.empty());
  VYR_ASSERT(pendingRequests_.front().blocksRemaining > 0);
  // The setting is read for each block, so a change applies from the next block on.
  if (processConfiguration().checkReadCrc.load() &&
      computeCrc(currentBlock_->buffer.data(), kVyrBlockSize, crcPolynomial_) != crc_) {
    failOnCrcMismatch();
  }
  PendingRequest& request = pendingRequests_.front();
  ++request.nextBlock;
  --request.blocksRemaining;
  if (request.blocksRemaining == 0) {
    // The last block of a request waits for the status that confirms it.
    setState(kReceivingReadStatusMessage);
    return;
  }
  completeBlocks_.push_back(std::move(*currentBlock_));
  // Moving the value out leaves the optional engaged, so it is emptied explicitly.
  currentBlock_.reset();
  stats().fetched.increment();
  setState(kFinished);
}

void BlockReader::processReadStatus() {
  VYR_ASSERT(state_ == kReceivingReadStatusMessage);
  VYR_ASSERT(bytesLeft_ == 0);
  VYR_ASSERT(!pendingRequests_.empty());
  const cstocl::readStatus::Status answer =
      cstocl::readStatus::deserialize(std::span(message_).first(kReadStatusSize));
  if (answer.chunkId != chunkId_) {
    std::ostringstream text;
    text << "Malformed cstocl::readStatus message from chunkserver, incorrect chunk ID "
         << "(got: " << answer.chunkId << ", "
         << "expected: " << chunkId_ << ")";
    throw ConnectionException(text.str());
  }
  // Tested before the check for an early status, so that a server error in the middle of a request
  // is reported by its own text.
  if (answer.status != VyrStatus::kOk) {
    throw ConnectionException("Status '" + statusText(answer.status) + "' sent by chunkserver");
  }
  if (pendingRequests_.front().blocksRemaining > 0) {
    throw ConnectionException("cstocl::readStatus from chunkserver received too early");
  }
  // This is the request's last block, kept since `processDataBlock`; only now may the caller see
  // it.
  completeBlocks_.push_back(std::move(*currentBlock_));
  currentBlock_.reset();
  stats().fetched.increment();
  pendingRequests_.pop_front();
  setState(kFinished);
}

// The notice goes out first. Its own failures of type `Exception` are caught there, so the
// mismatch is still what the caller gets.
void BlockReader::failOnCrcMismatch() {
  notifyCrcMismatch();
  std::ostringstream text;
  text << "CRC mismatch when reading block of chunk #" << chunkId_ << " version " << chunkVersion_
       << " part " << part_.toString();
  throw ConnectionException(text.str());
}

// Runs on the reader's thread and may hold it for both timeouts, about 1 s together.
void BlockReader::notifyCrcMismatch() {
  const NetworkAddress address = socket_.remoteAddress();
  std::optional<AprSocket> notifier;
  try {
    notifier.emplace(ConnectionPool::instance().get(address));
    if (!notifier->isConnected()) {
      if (!notifier->pollForWrite(kCrcNoticeTimeoutUs)) {
        throw ConnectionException("cannot connect with " + formatAddress(address));
      }
      notifier->markConnected();
    }
    PacketWriter(*notifier).sendPacket(
        cltocs::crcMismatch::serialize(chunkId_, chunkVersion_, part_), kCrcNoticeTimeoutUs);
    // Reached only after the notice was sent in full, so a connection with a half-sent packet does
    // not enter the pool.
    ConnectionPool::instance().put(std::move(*notifier));
  } catch (const Exception& e) {
    logWarning() << "Failed to notify chunkserver " << formatAddress(address) << " about "
                 << "CRC mismatch in chunk #" << chunkId_ << ": " << e.what();
    // The notifier's socket closes as it goes.
  }
}

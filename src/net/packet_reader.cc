/*
 * Collects socket bytes in one buffer and turns them into a queue of whole packets. A read step
 * fits the buffer, reads once behind the bytes already held, then cuts out what is complete and
 * moves the rest to the front. After a successful step fewer bytes are held than `bytesNeeded_`,
 * which the sizing and the next read rely on. `receivePacket` repeats such steps until a packet is
 * queued or time runs out.
 */
#include "net/packet_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "core/clock.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "protocol/packet_header.h"
#include "protocol/serialization_primitives.h"

namespace {
const char kReadFailure[] = "failed to read data into packet";
}  // namespace

PacketReader::PacketReader(Socket& socket, bool greedy, std::pmr::memory_resource* memory)
    : socket_(socket), memory_(memory), bytesNeeded_(PacketHeader::kSize), greedy_(greedy) {
  resizeBuffer(kInitialBufferSize);
}

PacketReader::~PacketReader() { memory_->deallocate(buffer_.data(), buffer_.size()); }

void PacketReader::readFromSocket() {
  VYR_ASSERT(bufferDataLength_ <= buffer_.size());
  try {
    fitBuffer();
    const auto room = static_cast<std::uint32_t>(buffer_.size()) - bufferDataLength_;
    // Not greedy, a packet of 100 bytes is read as at most 8 bytes and then at most the 92 left,
    // never touching the next packet.
    const std::uint32_t wanted = greedy_ ? room : std::min(bytesNeeded_ - bufferDataLength_, room);
    std::uint32_t received = socket_.read(buffer_.data() + bufferDataLength_, wanted);
    VYR_ASSERT(received <= wanted);
    bufferDataLength_ += received;
    cutPackets();
  } catch (const Exception&) {
    throw PacketReaderException(kReadFailure, std::current_exception());
  } catch (const std::bad_alloc&) {
    // A peer may announce up to 512 MiB; not getting that much memory fails
    // this connection, not the thread that serves it.
    throw PacketReaderException(kReadFailure, std::current_exception());
  }
}

void PacketReader::fitBuffer() {
  // A full buffer holds part of a packet larger than it (whole packets were
  // cut): it doubles, so memory follows the bytes that came, not the size a
  // peer announced.
  if (bufferDataLength_ == buffer_.size() && buffer_.size() < bytesNeeded_) {
    // For a packet of 20000 bytes the buffer goes from 8192 to 16384 and then to 20000, not 32768.
    resizeBuffer(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bytesNeeded_, std::uint64_t{buffer_.size()} * 2)));
  } else if (buffer_.size() > kShrinkThreshold && bytesNeeded_ < kShrinkThreshold) {
    // The held bytes fit, being fewer than `bytesNeeded_`, which is below the threshold.
    resizeBuffer(kShrinkThreshold);
  }
}

void PacketReader::resizeBuffer(std::uint32_t size) {
  // Allocated before the old block is freed, so a failed allocation leaves the buffer and its
  // bytes as they were.
  auto* buffer = static_cast<std::uint8_t*>(memory_->allocate(size));
  if (!buffer_.empty()) {
    std::memcpy(buffer, buffer_.data(), bufferDataLength_);
    memory_->deallocate(buffer_.data(), buffer_.size());
  }
  buffer_ = {buffer, size};
}

void PacketReader::cutPackets() {
  std::uint32_t position = 0;
  bool oversized = false;
  while (bufferDataLength_ - position >= PacketHeader::kSize) {
    const std::uint8_t* start = buffer_.data() + position;
    // The header size means that the header is still to be decoded; a larger value was kept from
    // an earlier step. A packet of exactly 8 bytes leaves the value unchanged and is cut at once.
    if (bytesNeeded_ == PacketHeader::kSize) {
      std::uint64_t packetSize = deserializePacketHeader({start, PacketHeader::kSize}).packetSize();
      // Refused before the buffer grows: no reader decodes such a packet.
      if (packetSize > packetLimit_) {
        oversized = true;
        break;
      }
      bytesNeeded_ = static_cast<std::uint32_t>(packetSize);
    }
    if (bufferDataLength_ - position < bytesNeeded_) {
      break;
    }
    packets_.emplace_back(std::vector<std::uint8_t>(start, start + bytesNeeded_));
    position += bytesNeeded_;
    bytesNeeded_ = PacketHeader::kSize;
  }
  if (position != 0) {
    // Done once after the loop: with packets of 8 and 20 bytes in 30 held, `position` is 28 and
    // the last 2 bytes move to the front. The ranges may overlap, hence `memmove`.
    std::memmove(buffer_.data(), buffer_.data() + position, bufferDataLength_ - position);
    bufferDataLength_ -= position;
  }
  // Thrown only now, so that the packets before the refused one are queued and their bytes gone
  // from the buffer.
  if (oversized) {
    throw IncorrectDeserializationException("can't deserialize, too much data");
  }
}

NetworkPacket PacketReader::getPacket() {
  VYR_ASSERT(isPacketComplete());
  NetworkPacket packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

NetworkPacket PacketReader::receivePacket(std::int64_t timeoutUs) {
  const Timeout timeout{std::chrono::microseconds(timeoutUs)};
  while (!isPacketComplete()) {
    // Taken anew in each round, so a peer sending byte by byte cannot stretch the total time.
    std::int64_t remainingUs = timeout.remainingUs();
    if (remainingUs == 0) {
      throw TimeoutException("timeout when receiving packet");
    }
    if (socket_.pollForRead(remainingUs)) {
      readFromSocket();
    }
  }
  return getPacket();
}

/*
 * Moves queued bytes to a socket in order, keeping in `offset_` how far the front object has gone
 * when the socket takes less than it was offered. Packets are wrapped as `Writable` objects so
 * that they share one deque with objects others own. New objects join at the back; `write`
 * collects pointers under the mutex, sends without it, then takes it again to drop what went out.
 * `pending_` follows the deque's emptiness and changes only under the mutex.
 */
#include "net/packet_writer.h"

#include <array>
#include <chrono>
#include <utility>

#include "core/clock.h"
#include "core/exceptions.h"
#include "core/logger.h"

namespace {

class WritableNetworkPacket : public Writable {
 public:
  explicit WritableNetworkPacket(NetworkPacket packet) : packet_(std::move(packet)) {
    // The header's length field is 32 bits wide, so no packet gets near this.
    VYR_ASSERT(packet_.size() <= UINT32_MAX);
  }

  const std::uint8_t* data() const override { return packet_.data(); }
  std::uint32_t size() const override { return static_cast<std::uint32_t>(packet_.size()); }

 private:
  NetworkPacket packet_;
};

}  // namespace

PacketWriter::PacketWriter(Socket& socket) : socket_(socket) {}

void PacketWriter::enqueue(NetworkPacket packet) {
  enqueue(std::make_shared<WritableNetworkPacket>(std::move(packet)));
}

void PacketWriter::enqueue(std::shared_ptr<Writable> writable) {
  MutexLock lock(mutex_);
  outgoing_.push_back(std::move(writable));
  pending_.store(true, std::memory_order_release);
}

bool PacketWriter::sendOrEnqueue(NetworkPacket packet) {
  auto writable = std::make_shared<WritableNetworkPacket>(std::move(packet));
  MutexLock lock(mutex_);
  if (outgoing_.empty()) {
    // Runs before the queue is touched, so an exception leaves it as it was.
    const std::uint32_t sent = socket_.write(writable->data(), writable->size());
    if (sent == writable->size()) {
      return false;
    }
    // The packet is about to become the front object. If 300 of 1000 bytes went out, the next
    // write step starts at byte 300.
    offset_ = sent;
  }
  outgoing_.push_back(std::move(writable));
  pending_.store(true, std::memory_order_release);
  return true;
}

bool PacketWriter::hasPendingData() const { return pending_.load(std::memory_order_acquire); }

void PacketWriter::write() {
  std::array<IoBuffer, kMaxObjectsPerWrite> buffers;
  std::size_t count = 0;
  {
    MutexLock lock(mutex_);
    VYR_ASSERT(outgoing_.size() > 0);
    // Finished objects are dropped at once, so the front one has bytes left; an empty object
    // reaching the front would fail here.
    VYR_ASSERT(offset_ < outgoing_.front()->size());
    // Other threads only append while the lock is free, so the objects taken
    // here stay at the front until this step drops them.
    for (const auto& writable : outgoing_) {
      buffers[count++] = IoBuffer{writable->data(), writable->size()};
      if (count == buffers.size()) {
        break;
      }
    }
    // Only the front object can be partly sent, so only its range is shortened.
    buffers[0].data = static_cast<const std::uint8_t*>(buffers[0].data) + offset_;
    buffers[0].length -= offset_;
  }

  std::uint32_t sent = count == 1 ? socket_.write(buffers[0].data, buffers[0].length)
                                  : socket_.writev(std::span(buffers.data(), count));

  MutexLock lock(mutex_);
  // 64 bits: the front object's offset plus a gather-send's total can pass
  // 2^32 bytes.
  std::uint64_t offset = std::uint64_t{offset_} + sent;
  // With objects of 100 and 200 bytes, 40 already sent and 160 sent now, the sum is 200: the first
  // object is dropped and 100 remains as the offset into the second.
  while (!outgoing_.empty() && offset >= outgoing_.front()->size()) {
    offset -= outgoing_.front()->size();
    outgoing_.pop_front();
  }
  offset_ = static_cast<std::uint32_t>(offset);
  if (outgoing_.empty()) {
    VYR_ASSERT(offset_ == 0);
    pending_.store(false, std::memory_order_release);
  }
}

void PacketWriter::sendPacket(NetworkPacket packet, std::int64_t timeoutUs) {
  const Timeout timeout{std::chrono::microseconds(timeoutUs)};
  enqueue(std::move(packet));
  write();
  while (hasPendingData()) {
    std::int64_t remainingUs = timeout.remainingUs();
    if (remainingUs == 0) {
      throw TimeoutException("timeout when sending packet");
    }
    if (socket_.pollForWrite(remainingUs)) {
      write();
    }
  }
}

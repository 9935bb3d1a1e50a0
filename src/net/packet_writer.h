// `PacketWriter`: the outgoing queue of one connection. Packets and shared
// `Writable`s are queued by any thread and pushed out in non-blocking write
// steps, up to 32 objects per system call, straight from where they lie.
//
// The socket is referenced and outlives the writer. The mutex guards
// `outgoing_` and `offset_`; it is released around the socket call of a write
// step, so queueing never waits for the network. Write steps themselves must
// come from one thread at a time (the multiplexer's thread, or the thread of a
// synchronous send while no multiplexer serves the connection).
//
// `sendOrEnqueue` lets any thread send a packet itself while the queue is
// empty: it makes its one non-blocking socket call under the mutex, which
// keeps out write steps (they only start on a non-empty queue) and other
// direct sends, so bytes never interleave.

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "core/mutex.h"
#include "net/socket.h"
#include "net/writable.h"
#include "protocol/network_packet.h"

class PacketWriter {
 public:
  // The most objects that one write step hands to the socket.
  static constexpr std::size_t kMaxObjectsPerWrite = 32;

  explicit PacketWriter(Socket& socket);
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  void enqueue(NetworkPacket packet);
  void enqueue(std::shared_ptr<Writable> writable);
  bool hasPendingData() const;

  // With nothing queued, sends what the socket takes of `packet` now, in one
  // non-blocking call from the calling thread, and queues the rest; otherwise
  // queues it behind the others. True when the queue is left non-empty, so
  // that the thread of the write steps must see to it. A socket failure
  // passes unchanged, with nothing of the packet sent or queued.
  bool sendOrEnqueue(NetworkPacket packet);

  // One non-blocking write step; the queue must not be empty. Sends what the
  // socket takes now (possibly nothing) and drops the objects sent in full.
  // A socket failure leaves the queue as it was and passes unchanged.
  void write();

  // Queues `packet` and writes until the queue is empty, polling for room
  // between steps. The first step runs before any poll, so a timeout of 0
  // still sends what the socket takes at once. Fails with `TimeoutException`
  // "timeout when sending packet" when data is left at the deadline.
  void sendPacket(NetworkPacket packet, std::int64_t timeoutUs);

 private:
  Socket& socket_;
  mutable Mutex mutex_;
  std::deque<std::shared_ptr<Writable>> outgoing_ GUARDED_BY(mutex_);
  // Whether `outgoing_` holds anything, for the multiplexer's question before
  // every poll, which must not wait for a direct send that holds the mutex.
  // Set under the mutex; only write steps clear it.
  std::atomic<bool> pending_{false};
  // Bytes of the front object already sent.
  std::uint32_t offset_ GUARDED_BY(mutex_) = 0;
};

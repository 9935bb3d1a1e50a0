// `VyrAsyncConnection`: the ready-made `Multiplexable` of the packet
// protocols, an `AprSocket` with a greedy `PacketReader` and a `PacketWriter`.
//
// It owns its socket; reader and writer refer to it, so the connection
// neither copies nor moves. Any thread may queue packets (`sendPacket`,
// `sendWritable`, under the writer's mutex) and then interrupt the
// multiplexer's poll, or send one itself while the connection is idle
// (`sendPacketNow`); everything else, the reader included, belongs to the
// thread that polls, or to the thread of a synchronous send while no
// multiplexer serves the connection.
//
// Another thread may take the reading over for a while (`tryTakeReading`),
// so that a thread waiting for a reply reads it itself instead of being
// handed it: the polling thread then neither asks to read nor reads, and the
// taker alone uses the reader (`awaitData`, `isPacketComplete`, `getPacket`)
// until it gives the reading back. Taking and giving back happen under the
// owner's lock, which the polling thread also holds while it takes packets
// out. The taker refreshes the connection's wishes in the multiplexer after
// each, so that a wait under way neither wakes for what the taker reads nor
// misses what comes after (`Multiplexer::refreshWishes`).

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "core/mutex.h"
#include "net/apr_socket.h"
#include "net/multiplexable.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"
#include "net/writable.h"
#include "protocol/network_packet.h"

class VyrAsyncConnection : public Multiplexable {
 public:
  // `socket` is connected or has a connect in progress.
  explicit VyrAsyncConnection(AprSocket socket);
  VyrAsyncConnection(const VyrAsyncConnection&) = delete;
  VyrAsyncConnection& operator=(const VyrAsyncConnection&) = delete;

  // Queue without waiting; the multiplexer sends.
  void sendPacket(NetworkPacket packet);
  void sendWritable(std::shared_ptr<Writable> writable);
  // Sends from the calling thread what the socket takes at once while
  // nothing is queued, and queues the rest. True when the multiplexer has
  // something left to send (and so must be interrupted). A socket failure
  // passes unchanged, with nothing sent or queued.
  bool sendPacketNow(NetworkPacket packet);
  // Queues `packet` and sends until the queue is empty, waiting for room
  // before each step. Fails with `TimeoutException` "timeout when
  // synchronously sending packet".
  void sendPacketSynchronously(NetworkPacket packet, std::int64_t timeoutUs);

  bool isPacketComplete() const { return reader_.isPacketComplete(); }
  NetworkPacket getPacket() { return reader_.getPacket(); }

  // False while another thread reads, else true: the polling thread reads
  // whatever comes, nothing or the whole of a packet.
  bool tryTakeReading() EXCLUDES(readMutex_);
  void giveBackReading() EXCLUDES(readMutex_);
  bool readingTaken() const { return readingTaken_.load(std::memory_order_acquire); }
  // For the thread that took the reading: waits at most `timeoutUs` for data
  // and reads what came. False when nothing came in time. A socket failure
  // passes unchanged; the polling thread meets it again once it reads.
  bool awaitData(std::int64_t timeoutUs) EXCLUDES(readMutex_);

  bool wantsToRead() const override EXCLUDES(readMutex_);
  // Reads nothing while another thread has taken the reading.
  void receiveData() override EXCLUDES(readMutex_);
  std::int64_t timeSinceLastRead() const override {
    return (steadyClockNowNs() - lastReadNs_.load(std::memory_order_relaxed)) / 1000;
  }
  bool wantsToWrite() const override { return writer_.hasPendingData(); }
  void onWritable() override;
  std::int64_t timeSinceLastWrite() const override { return lastWrite_.elapsedUs(); }
  AprSocket& socket() override { return socket_; }

 private:
  AprSocket socket_;
  PacketReader reader_;
  PacketWriter writer_;
  // Orders the reads of the polling thread and of a thread that took the
  // reading over.
  mutable Mutex readMutex_;
  std::atomic<bool> readingTaken_{false};
  std::atomic<std::int64_t> lastReadNs_{steadyClockNowNs()};
  Stopwatch lastWrite_;
};

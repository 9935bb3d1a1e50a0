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

#pragma once

#include <cstdint>
#include <memory>

#include "core/clock.h"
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

  bool wantsToRead() const override { return true; }
  void receiveData() override;
  std::int64_t timeSinceLastRead() const override { return lastRead_.elapsedUs(); }
  bool wantsToWrite() const override { return writer_.hasPendingData(); }
  void onWritable() override;
  std::int64_t timeSinceLastWrite() const override { return lastWrite_.elapsedUs(); }
  AprSocket& socket() override { return socket_; }

 private:
  AprSocket socket_;
  PacketReader reader_;
  PacketWriter writer_;
  Stopwatch lastRead_;
  Stopwatch lastWrite_;
};

// `PacketReader`: cuts the byte stream of a socket into whole packets by the
// length in each header.
//
// Greedy, a read step takes whatever fits into the buffer, several packets per
// system call; the multiplexed connections read this way. Not greedy, it
// never asks the socket for a byte past the end of the current packet, so the
// socket can be handed to another layer after a blocking exchange (connection
// set-up, TLS start and end).
//
// The buffer grows as the bytes of a packet larger than it arrive, doubling
// up to exactly the packet's size, so a header that announces a large packet
// reserves nothing before its bytes come; a buffer left above 16 MiB by such a
// packet is cut back at the next step, so idle connections hold no large
// blocks. The socket is referenced and
// outlives the reader. No lock: one thread at a time reads.

#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory_resource>
#include <span>

#include "net/socket.h"
#include "protocol/network_packet.h"
#include "protocol/serialization_primitives.h"

class PacketReader {
 public:
  static constexpr std::uint32_t kInitialBufferSize = 8192;
  static constexpr std::uint32_t kShrinkThreshold = 16 * 1024 * 1024;

  // The buffer comes from `memory`.
  PacketReader(Socket& socket, bool greedy,
               std::pmr::memory_resource* memory = std::pmr::new_delete_resource());
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;
  ~PacketReader();

  // Packets larger than `bytes` (header included) are refused as those above
  // 0x20000000 bytes are, before anything is allocated for them; a peer
  // trusted less than the protocol's bound gets a smaller one.
  void setPacketLimit(std::uint64_t bytes) {
    packetLimit_ = std::min(bytes, kMaxDeserializedPayloadSize);
  }

  // One read step: takes what the socket has now (possibly nothing) and
  // queues the packets it completes. Any failure (the socket's, a header
  // announcing more than 0x20000000 bytes or the packet limit, a buffer that
  // cannot grow) is a
  // `PacketReaderException` "failed to read data into packet" with the cause;
  // packets completed before it stay queued, and the stream position is lost.
  void readFromSocket();

  bool isPacketComplete() const { return !packets_.empty(); }
  // The oldest complete packet; one must be complete.
  NetworkPacket getPacket();

  // Waits for a whole packet, polling between read steps. A packet already
  // complete is returned without touching the socket. Fails with
  // `TimeoutException` "timeout when receiving packet".
  NetworkPacket receivePacket(std::int64_t timeoutUs);

 private:
  // Sizes the buffer for the bytes needed, as the class comment says.
  void fitBuffer();
  void resizeBuffer(std::uint32_t size);
  // Moves every whole packet of the held bytes to the queue.
  void cutPackets();

  Socket& socket_;
  std::pmr::memory_resource* memory_;
  std::deque<NetworkPacket> packets_;
  // Its size is the capacity; allocated from `memory_`.
  std::span<std::uint8_t> buffer_;
  // Received bytes not yet cut, from the start of the buffer.
  std::uint32_t bufferDataLength_ = 0;
  // The size of the current packet: the header's 8 bytes until it has come,
  // then the whole packet's.
  std::uint32_t bytesNeeded_;
  const bool greedy_;
  // Never above kMaxDeserializedPayloadSize.
  std::uint64_t packetLimit_ = kMaxDeserializedPayloadSize;
};

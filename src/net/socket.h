// The byte-stream interface under every connection of the client: the plain
// TCP socket and the TLS socket implement it, the packet reader and writer
// and the multiplexer use it.
//
// Once connected a socket never blocks in `read` or `write`: both return 0
// when the operation would block, and callers wait explicitly with the two
// polls. Time limits are signed microseconds. A socket is used by one thread
// at a time; its owner serialises access.

#pragma once

#include <cstdint>
#include <span>

// One buffer of a gather-send.
struct IoBuffer {
  const void* data;
  std::uint32_t length;
};

class Socket {
 public:
  virtual ~Socket() = default;

  // Up to `length` bytes into `buffer`; the count received, 0 when nothing is
  // available now.
  virtual std::uint32_t read(void* buffer, std::uint32_t length) = 0;
  // Up to `length` bytes; the count sent, 0 when the send would block.
  virtual std::uint32_t write(const void* data, std::uint32_t length) = 0;
  // Sends the buffers in order, as far as they go now; the total count sent.
  virtual std::uint32_t writev(std::span<const IoBuffer> buffers) = 0;
  // True when data can be read, false when `timeoutUs` ran out first.
  virtual bool pollForRead(std::int64_t timeoutUs) = 0;
  // True when data can be written, false when `timeoutUs` ran out first.
  virtual bool pollForWrite(std::int64_t timeoutUs) = 0;
};

// One outgoing object of a packet writer: a whole packet, or a block of chunk
// data that the write cache shares with the writer. The writer sends the
// bytes from where they lie and holds the object by shared ownership until
// the last byte is out, so an implementation must keep `data` and `size`
// unchanged while it is queued.

#pragma once

#include <cstdint>

class Writable {
 public:
  virtual ~Writable() = default;

  // The first byte to send.
  virtual const std::uint8_t* data() const = 0;
  virtual std::uint32_t size() const = 0;
};

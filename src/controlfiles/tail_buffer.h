// The newest bytes of an endless stream: a ring of fixed length that keeps
// the last `length` bytes appended while counting every byte ever appended,
// so that positions in the whole stream stay meaningful after the ring has
// wrapped. Positions whose bytes the ring no longer holds read as zeros.
//
// Not thread-safe: its owner (an `Oplog`) touches it only under its mutex.

#pragma once

#include <cstdint>
#include <vector>

class TailBuffer {
 public:
  // A run of the stream held in one piece of storage; `data` is null for a
  // run that is no longer held.
  struct Segment {
    const std::uint8_t* data;
    std::uint64_t length;
  };

  // A ring of `length` zero bytes; nothing written yet.
  explicit TailBuffer(std::uint64_t length);

  TailBuffer(const TailBuffer&) = delete;
  TailBuffer& operator=(const TailBuffer&) = delete;

  // Appends `count` bytes; of an append longer than the ring only the last
  // `length` bytes stay.
  void append(const void* bytes, std::uint64_t count);

  // The longest run of the stream from `position` that lies in one piece of
  // storage; (null, n) for n bytes no longer held; (null, 0) at or past the
  // end of the stream.
  Segment segment(std::uint64_t position) const;

  // Copies up to `count` bytes of the stream from `position` to
  // `destination` and returns how many. Bytes no longer held are written as
  // zeros, count as read and log one WARNING per call; only the end of the
  // stream makes the read stop short.
  std::uint64_t read(std::uint64_t position, std::uint64_t count, void* destination) const;

  std::uint64_t totalWritten() const { return totalWritten_; }
  std::uint64_t length() const { return contents_.size(); }

 private:
  std::uint64_t totalWritten_ = 0;
  // Where in `contents_` the next byte goes.
  std::uint64_t writePosition_ = 0;
  std::vector<std::uint8_t> contents_;
};

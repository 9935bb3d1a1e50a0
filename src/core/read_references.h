// Whole blocks that a read hands to its caller by reference instead of
// copying them into the caller's buffer.
//
// The FUSE backend installs one (`ReadReferences::Scope`) on the thread that
// serves a read, over the buffer it passes down through the volume, when it
// can send the reply from a pipe. A reader about to copy a whole block into
// that buffer may `take` the block instead: the buffer's bytes there stay
// unwritten and the block's bytes, kept alive and unchanged by the owner it
// hands over, stand in for them. The installer sends the spans in place of
// those bytes (`spans`), or copies them in (`materialize`) when it cannot.
//
// Rule for everyone who writes into such a buffer: a copy into bytes that a
// span may cover is announced first with `overwrite`, which copies the
// spans it touches into the buffer and drops them, so that the last write of
// every byte wins whichever way it came. Readers that never `take` need not
// care, as long as no reader that does has written the same bytes before
// them in the same request (the volume reads each byte of a request once,
// and a retried read goes through the same reader).
//
// Threads: a scope belongs to the thread that installed it; only that
// thread finds it (`over`) and touches it. The owners may be let go of on
// any thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ReadReferences {
 public:
  struct Span {
    std::size_t offset;  // in the buffer
    std::size_t size;
    const std::uint8_t* data;
    // Keeps `data` alive and unchanged; null for bytes that live for ever.
    std::shared_ptr<const void> owner;
  };

  // Installs references over [buffer, buffer + size) on the calling thread
  // for its lifetime; scopes nest, the innermost is found first.
  class Scope;

  // The references of the calling thread whose buffer holds all of
  // [destination, destination + size), or null.
  static ReadReferences* over(const std::uint8_t* destination, std::size_t size);

  // [destination, destination + size) of the buffer reads as `data`, which
  // `owner` keeps unchanged; spans that it overlaps are dropped.
  void take(const std::uint8_t* destination, const std::uint8_t* data, std::size_t size,
            std::shared_ptr<const void> owner);
  // Before a copy into [destination, destination + size): the spans it
  // touches are copied into the buffer and dropped.
  void overwrite(const std::uint8_t* destination, std::size_t size);
  // Copies every span into the buffer and drops them all.
  void materialize();

  // Sorted by offset, none overlapping.
  const std::vector<Span>& spans() const { return spans_; }
  bool empty() const { return spans_.empty(); }

 private:
  ReadReferences(std::uint8_t* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
  void copyIn(const Span& span);

  std::uint8_t* const buffer_;
  const std::size_t size_;
  std::vector<Span> spans_;
  ReadReferences* outer_ = nullptr;
};

class ReadReferences::Scope {
 public:
  Scope(std::uint8_t* buffer, std::size_t size);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  ReadReferences& references() { return references_; }

 private:
  ReadReferences references_;
};

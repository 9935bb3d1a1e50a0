/*
 * Keeps a per-thread chain of buffers in which referenced blocks stand in for bytes not yet
 * copied. `Scope` links its references in on construction and unlinks them on destruction, and
 * `over` looks at the innermost only. `take` calls `overwrite` to clear its range before it
 * records a span; `overwrite` and `materialize` save spans through `copyIn` before dropping them.
 */
#include "core/read_references.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/logger.h"

namespace {

thread_local ReadReferences* innermost = nullptr;

}  // namespace

ReadReferences::Scope::Scope(std::uint8_t* buffer, std::size_t size) : references_(buffer, size) {
  references_.outer_ = innermost;
  innermost = &references_;
}

ReadReferences::Scope::~Scope() {
  // Scopes must end in the reverse order of their creation, on the same thread.
  VYR_ASSERT(innermost == &references_);
  innermost = references_.outer_;
}

ReadReferences* ReadReferences::over(const std::uint8_t* destination, std::size_t size) {
  ReadReferences* references = innermost;
  // The offset is checked first so that the subtraction cannot wrap: in a 100-byte buffer, 50
  // bytes at offset 60 fail because 50 > 40.
  if (references == nullptr || destination < references->buffer_ ||
      static_cast<std::size_t>(destination - references->buffer_) > references->size_ ||
      size > references->size_ - static_cast<std::size_t>(destination - references->buffer_)) {
    return nullptr;
  }
  return references;
}

void ReadReferences::take(const std::uint8_t* destination, const std::uint8_t* data,
                          std::size_t size, std::shared_ptr<const void> owner) {
  VYR_ASSERT(over(destination, size) == this);
  const auto offset = static_cast<std::size_t>(destination - buffer_);
  // A span that the new one covers only in part keeps its other bytes in the
  // buffer.
  overwrite(destination, size);
  // Inserting before the first larger offset keeps the spans sorted.
  auto after = std::find_if(spans_.begin(), spans_.end(),
                            [offset](const Span& span) { return span.offset > offset; });
  spans_.insert(after, Span{offset, size, data, std::move(owner)});
}

void ReadReferences::overwrite(const std::uint8_t* destination, std::size_t size) {
  const auto offset = static_cast<std::size_t>(destination - buffer_);
  std::erase_if(spans_, [&](const Span& span) {
    // Ranges are half-open: a write at offset 4 leaves a span over [0, 4) alone.
    if (span.offset >= offset + size || offset >= span.offset + span.size) {
      return false;
    }
    copyIn(span);
    return true;
  });
}

void ReadReferences::materialize() {
  for (const Span& span : spans_) {
    copyIn(span);
  }
  spans_.clear();
}

void ReadReferences::copyIn(const Span& span) {
  std::memcpy(buffer_ + span.offset, span.data, span.size);
}

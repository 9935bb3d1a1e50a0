#include "controlfiles/tail_buffer.h"

#include <algorithm>
#include <cstring>

#include "core/logger.h"

TailBuffer::TailBuffer(std::uint64_t length) : contents_(length, 0) {}

void TailBuffer::append(const void* bytes, std::uint64_t count) {
  totalWritten_ += count;
  const std::uint64_t length = contents_.size();
  if (length == 0) {
    return;
  }
  const auto* source = static_cast<const std::uint8_t*>(bytes);
  // Only the last `length` bytes can stay; skipping the rest lands the write
  // position where wrapping through them would have.
  if (count > length) {
    writePosition_ = (writePosition_ + (count - length)) % length;
    source += count - length;
    count = length;
  }
  while (count > 0) {
    std::uint64_t piece = std::min(count, length - writePosition_);
    std::memcpy(contents_.data() + writePosition_, source, piece);
    writePosition_ = (writePosition_ + piece) % length;
    source += piece;
    count -= piece;
  }
}

TailBuffer::Segment TailBuffer::segment(std::uint64_t position) const {
  const std::uint64_t length = contents_.size();
  if (totalWritten_ <= length) {
    if (position < totalWritten_) {
      return {contents_.data() + position, totalWritten_ - position};
    }
    return {nullptr, 0};
  }
  // The lost run, then the older part of the ring (from the write position
  // to its end), then the newer part (from its start to the write position).
  const Segment runs[] = {
      {nullptr, totalWritten_ - length},
      {contents_.data() + writePosition_, length - writePosition_},
      {contents_.data(), writePosition_},
  };
  for (const Segment& run : runs) {
    if (position < run.length) {
      return {run.data == nullptr ? nullptr : run.data + position, run.length - position};
    }
    position -= run.length;
  }
  return {nullptr, 0};
}

std::uint64_t TailBuffer::read(std::uint64_t position, std::uint64_t count,
                               void* destination) const {
  auto* out = static_cast<std::uint8_t*>(destination);
  std::uint64_t produced = 0;
  while (produced < count) {
    Segment run = segment(position + produced);
    if (run.length == 0) {
      break;
    }
    std::uint64_t n = std::min(run.length, count - produced);
    if (run.data != nullptr) {
      std::memcpy(out + produced, run.data, n);
    } else {
      getLogger().log(kWarning) << "TailBuffer overflow: lost " << n << " bytes";
      std::memset(out + produced, 0, n);
    }
    produced += n;
  }
  return produced;
}

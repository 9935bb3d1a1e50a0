#include "core/block_buffer.h"

BlockBuffer::BlockBuffer() : data_(std::make_unique<std::uint8_t[]>(kVyrBlockSize)) {}

Pool<BlockBuffer>& blockBufferPool() {
  static Pool<BlockBuffer> pool(0, 0);
  return pool;
}

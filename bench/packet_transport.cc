// Cost of turning bytes into packets and packets into send calls, without
// the network: a greedy read step that cuts a buffer full of small packets,
// and a write step that gathers 32 queued packets into one send.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/packet_reader.h"
#include "net/packet_writer.h"

namespace {

// Always has a stream of packets of one size ready, and takes every byte.
class EndlessSocket : public Socket {
 public:
  // Lays out 64 packets back to back, 2048 bytes for a packet size of 32. The size must be at
  // least 8, or the length below wraps around.
  explicit EndlessSocket(std::uint32_t packetSize) : pattern_(packetSize * 64) {
    for (std::size_t at = 0; at < pattern_.size(); at += packetSize) {
      // The length field leaves out the 8 header bytes and is written high byte first: 4096 gives
      // 4088, stored as 0, 0, 0x0F, 0xF8. The payload stays zero.
      const std::uint32_t length = packetSize - 8;
      const std::uint8_t header[8] = {0,
                                      0,
                                      3,
                                      0xE9,
                                      static_cast<std::uint8_t>(length >> 24),
                                      static_cast<std::uint8_t>(length >> 16),
                                      static_cast<std::uint8_t>(length >> 8),
                                      static_cast<std::uint8_t>(length)};
      std::memcpy(pattern_.data() + at, header, sizeof(header));
    }
  }

  // Fills the whole request, wrapping at the end of the pattern. With 2048 bytes and position
  // 2000, a read of 100 copies 48 bytes, then 52 from the start, and leaves position 52. Keeping
  // the position between calls lets a packet cut by one read continue in the next.
  std::uint32_t read(void* buffer, std::uint32_t length) override {
    std::uint32_t done = 0;
    while (done < length) {
      std::uint32_t part = std::min<std::uint32_t>(
          length - done, static_cast<std::uint32_t>(pattern_.size() - position_));
      std::memcpy(static_cast<std::uint8_t*>(buffer) + done, pattern_.data() + position_, part);
      done += part;
      position_ = (position_ + part) % pattern_.size();
    }
    return done;
  }
  std::uint32_t write(const void*, std::uint32_t length) override { return length; }
  // Reports every byte as sent without touching the data, so the writer never has to resume a
  // partial send.
  std::uint32_t writev(std::span<const IoBuffer> buffers) override {
    std::uint32_t total = 0;
    for (const IoBuffer& buffer : buffers) {
      total += buffer.length;
    }
    return total;
  }
  bool pollForRead(std::int64_t) override { return true; }
  bool pollForWrite(std::int64_t) override { return true; }

 private:
  std::vector<std::uint8_t> pattern_;
  std::size_t position_ = 0;
};

void GreedyReadStep(benchmark::State& state) {
  const auto packetSize = static_cast<std::uint32_t>(state.range(0));
  EndlessSocket socket(packetSize);
  PacketReader reader(socket, /*greedy=*/true);
  std::int64_t packets = 0;
  for (auto _ : state) {
    reader.readFromSocket();
    // One read step can complete several packets, so they are all taken out before the next read
    // and the rate counts packets, not iterations.
    while (reader.isPacketComplete()) {
      benchmark::DoNotOptimize(reader.getPacket());
      ++packets;
    }
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(GreedyReadStep)->Arg(32)->Arg(256)->Arg(4096);

void GatheredWriteStep(benchmark::State& state) {
  // The size only shapes the read pattern, which this benchmark does not use.
  EndlessSocket socket(64);
  PacketWriter writer(socket);
  for (auto _ : state) {
    // The packets are only queued here; the single write after the loop is what can gather them.
    for (int i = 0; i < 32; ++i) {
      writer.enqueue(NetworkPacket(1001, 1, 0, static_cast<std::uint32_t>(i)));
    }
    writer.write();
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(GatheredWriteStep);

}  // namespace

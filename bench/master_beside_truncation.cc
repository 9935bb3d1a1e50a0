// A master request that a session sends right behind the truncation of a
// file to nothing, as the test cluster (vyr-minicluster, 1 MiB chunks, two
// copies) answers them one after the other on the session's connection: the
// time from the send of both until the request's reply. Each session's
// requests are answered in order, so whatever the truncation's answer costs
// the master's thread, every request behind it waits for. The reference is
// the same pair behind the truncation of a file of one chunk, in the same
// run; the argument is the number of chunks the truncation drops.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "support/fake_master/self_test/raw_client.h"
#include "support/minicluster/minicluster.h"

namespace {

using fake_master::Bytes;
using fake_master::loginPacket;
using fake_master::makePacket;
using fake_master::makeVersioned;
using fake_master::packetType;
using fake_master::Writer;

// Waits for the reply of `type`, passing over pushes and other replies.
bool awaitReply(fake_master::RawClient& client, std::uint32_t type) {
  for (;;) {
    auto packet = client.receive(30000);
    if (!packet) return false;
    if (packetType(*packet) == type) return true;
  }
}

void RequestBehindTruncation(benchmark::State& state) {
  const auto chunks = static_cast<std::size_t>(state.range(0));
  Minicluster cluster(MiniclusterOptions{.record = false});
  fake_master::RawClient client(cluster.port());
  client.send(loginPacket());
  if (!awaitReply(client, wire::matocl::kRegisterClient)) {
    state.SkipWithError("no registration");
    return;
  }
  const std::uint32_t inode = cluster.addFile(1, "big", {});
  const std::vector<std::uint8_t> data = miniclusterPattern(chunks * cluster.chunkSize());

  std::uint32_t id = 1;
  for (auto _ : state) {
    state.PauseTiming();
    cluster.rewriteFile(inode, data);
    Writer truncation;
    truncation.u32(id++).u32(inode).u8(1).u32(0).u32(0).u64(0);
    Writer statistics;
    statistics.u32(id++);
    Bytes both = makeVersioned(wire::cltoma::kTruncate, 0, truncation.bytes());
    const Bytes request = makePacket(wire::cltoma::kFsStats, statistics.bytes());
    both.insert(both.end(), request.begin(), request.end());
    state.ResumeTiming();

    client.send(both);
    if (!awaitReply(client, wire::matocl::kFsStats)) {
      state.SkipWithError("no reply behind the truncation");
      return;
    }
  }
}

BENCHMARK(RequestBehindTruncation)
    ->ArgName("chunks")
    ->Arg(1)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();

}  // namespace

// Round trip of one master request through the master connection: the
// caller writes it to a fake master on loopback itself (the connection is
// idle) and, as no other requester reads the connection, reads the reply
// itself too, without a hand-off from the dispatcher thread. The reference
// is a bare ping-pong of packets of the same sizes between two threads over
// a loopback TCP connection, measured in the same run; what the client adds
// is the request's bookkeeping (message ID, pending entry, the reply's
// matching) and the wait for readiness through APR's poll.

#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/configuration.h"
#include "master/master_connection.h"
#include "master/master_connection_test_peer.h"
#include "protocol/master_request.h"
#include "support/fake_master/fake_cluster.h"
#include "support/loopback_ping_pong.h"

namespace {

constexpr std::uint32_t kRequestType = 1234;
constexpr std::uint32_t kReplyType = 1235;
// Whole packets: header, version, message ID and the padding.
constexpr std::size_t kRequestSize = 404;
constexpr std::size_t kReplySize = 404;
constexpr std::size_t kPadding = kRequestSize - 16;

void MasterRoundTrip(benchmark::State& state) {
  // What the program's entry does before any socket exists.
  static const bool initialized = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return apr_initialize() == APR_SUCCESS;
  }();
  if (!initialized) {
    state.SkipWithError("APR could not be initialised");
    return;
  }
  setProcessConfiguration(std::make_unique<Configuration>());
  Configuration config;
  config.requestTimeout = 10'000'000;
  config.delayedInit = true;  // the session below is installed, not made
  fake_master::FakeCluster cluster;
  cluster.setNopInterval(fake_master::Duration(0));
  // The peer's log of what it received wakes its other threads on every
  // request; the reference pays nothing like it.
  cluster.setRecording(false);
  fake_master::FakeServer& master = cluster.addServer(fake_master::Role::kMaster, "master");
  fake_master::Writer reply;
  reply.u32(0).raw(std::vector<std::uint8_t>(kReplySize - 16, 0));
  master.setReply(kRequestType, fake_master::makeVersioned(kReplyType, 0, reply.bytes()));

  MasterConnection connection(config, [] {});
  MasterConnectionTestPeer peer(connection);
  peer.setSession(SessionInfo{1, "token", {5, 13, 1}, 0});
  AprSocket socket;
  socket.connect(NetworkAddress{0x7F000001, master.port()}, 1'000'000);
  peer.addRecord("master", NetworkAddress{0x7F000001, master.port()}, {5, 13, 1}, &socket, true);
  connection.start();
  const std::vector<std::uint8_t> padding(kPadding, 0);
  for (auto _ : state) {
    MasterResponse response = connection.sendAndReceive(
        buildVersionedRequest(kRequestType, 0,
                              fake_master::Bytes(padding.begin(), padding.end() - 4)),
        kReplyType);
    benchmark::DoNotOptimize(response);
  }
  connection.shutdown();
}

void BarePingPong(benchmark::State& state) {
  LoopbackPingPong pingPong(kRequestSize, kReplySize);
  for (auto _ : state) {
    if (!pingPong.roundTrip()) {
      state.SkipWithError("loopback connection lost");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BarePingPong)->UseRealTime();
BENCHMARK(MasterRoundTrip)->UseRealTime();

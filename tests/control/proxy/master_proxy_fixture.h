// A master proxy over a metadata service, a data service and a master client
// of the fake cluster, whose master answers the tools' requests
// (FakeMasterTools). Packets are built by the fake tool client; the
// dispatcher is called in process (`dispatch`) or reached over loopback
// (FakeToolClient on `proxy->port()`).

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "control/master_proxy.h"
#include "fileservices/metadata_service/metadata_service_fixture.h"
#include "support/eventually.h"
#include "support/fake_master/fake_master_tools.h"
#include "support/fake_tool/fake_tool_client.h"

namespace master_proxy_test {

using fake_master::FakeMasterTools;
using fake_master::ToolAnswer;
using fake_tool::Bytes;
using fake_tool::FakeToolClient;
using fake_tool::FakeToolReply;
using fake_tool::ToolCredentials;

// The tools' user in most cases: not the client's, served because the
// callers below are root.
inline constexpr ToolCredentials kTool{1000, 100, 4242};

// Short waits, so that no test sits through the production ones.
inline MasterProxyTimings fastProxyTimings() {
  MasterProxyTimings timings;
  timings.acceptTimeoutUs = 50'000;
  timings.receiveSliceUs = 20'000;
  timings.requestTimeoutUs = 2'000'000;
  return timings;
}

class MasterProxyTest : public metadata_service_test::MetadataServiceTest {
 protected:
  MasterProxyTest() { tools.attach(cluster); }
  ~MasterProxyTest() override {
    proxy.reset();
    runCleanups();
    // The session ends before `tools` goes, so no request reaches it late.
    if (metadata) {
      metadata->removeConnectionListeners();
    }
    stop();
  }

  // The services, the directory "/d" with the files "/d/f" and "/d/g", and
  // the proxy.
  void startProxy(MasterProxyTimings timings = fastProxyTimings()) {
    startService();
    directory = model().addDirectory(1, "d");
    file = model().addFile(directory, "f");
    model().addFile(directory, "g");
    proxy = std::make_unique<MasterProxy>(metadata.get(), dataService.get(), client.get(),
                                          std::move(timings));
  }

  // The packet served in process for `caller` (root: any claim passes).
  FakeToolReply dispatch(const Bytes& packet, const ToolIdentity& caller = ToolIdentity::root()) {
    NetworkPacket reply = proxy->handlePacket(NetworkPacket(packet), cleanups, caller);
    return fake_tool::decodeToolReply(reply.bytes());
  }

  void runCleanups() {
    for (auto& cleanup : cleanups) {
      cleanup();
    }
    cleanups.clear();
  }

  static std::int64_t workers() {
    return metadata_service_test::counter("objects.MasterProxy::ProxyWorker");
  }

  FakeMasterTools tools;
  std::uint32_t directory = 0;
  std::uint32_t file = 0;
  MasterProxy::CleanupList cleanups;
  std::unique_ptr<MasterProxy> proxy;
};

}  // namespace master_proxy_test

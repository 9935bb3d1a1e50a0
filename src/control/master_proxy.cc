// The proxy's listening socket, acceptor and per-connection workers. The
// request dispatcher is in master_proxy_requests.cc.

#include "control/master_proxy.h"

#include <apr_network_io.h>
#include <apr_portable.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/stats_registry.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"

namespace {

// The packet reader's cause for a header that announces more than it takes.
constexpr std::string_view kTooMuchData = "too much data";

Counter& acceptedConnectionsCounter() {
  static Counter& counter =
      StatsRegistry::instance().getCounter("MasterProxy.accepted-connections");
  return counter;
}

}  // namespace

// One tool connection: its socket, the user who owns the tool's end, and the
// thread that serves it. Created by the acceptor with the proxy mutex held;
// destroyed by whoever reaps it (acceptor or destructor), after its thread
// ended.
class MasterProxy::ProxyWorker : public StatsCountable<ProxyWorker> {
 public:
  static std::string statsTypeName() { return "MasterProxy::ProxyWorker"; }

  ProxyWorker(MasterProxy* proxy, std::unique_ptr<AprSocket> socket, ToolIdentity caller)
      : proxy_(proxy),
        socket_(std::move(socket)),
        caller_(std::move(caller)),
        thread_([this] { run(); }) {}
  ~ProxyWorker() { join(); }

  ProxyWorker(const ProxyWorker&) = delete;
  ProxyWorker& operator=(const ProxyWorker&) = delete;

  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::uint32_t uid() const { return caller_.uid; }

 private:
  void run();
  void serve(CleanupList& cleanups);
  NetworkPacket receivePacket(PacketReader& reader);

  MasterProxy* const proxy_;
  std::unique_ptr<AprSocket> socket_;
  const ToolIdentity caller_;
  std::thread thread_;
};

void MasterProxy::ProxyWorker::run() {
  CleanupList cleanups;
  try {
    serve(cleanups);
  } catch (...) {
    proxy_->warnings_.warn("Failure when handling packet in proxy: " +
                           describeException(std::current_exception()));
  }
  for (std::function<void()>& cleanup : cleanups) {
    try {
      cleanup();
    } catch (...) {
      getLogger().log(kWarning) << "Failed to execute master proxy cleanup routine: "
                                << describeException(std::current_exception());
    }
  }
  // The tool hears of the end now, not when the acceptor reaps this worker
  // (after its next accept, up to a second later). The socket itself goes
  // with the worker, on the acceptor's thread, where its pool was made.
  apr_socket_shutdown(socket_->aprSocket(), APR_SHUTDOWN_READWRITE);
  proxy_->markFinished(*this);
}

void MasterProxy::ProxyWorker::serve(CleanupList& cleanups) {
  PacketReader reader(*socket_, false);
  const bool bounded = !caller_.mayForward();
  if (bounded) {
    reader.setPacketLimit(MasterProxyLimits::kOtherUserRequestBytes);
  }
  PacketWriter writer(*socket_);
  for (;;) {
    std::optional<NetworkPacket> request;
    try {
      request.emplace(receivePacket(reader));
    } catch (const PacketReaderException& e) {
      // Only an oversized request is worth a line: the others are a tool
      // that went away.
      if (bounded && std::string_view(e.what()).find(kTooMuchData) != std::string_view::npos) {
        proxy_->warnings_.warn("Master proxy refused a request of user " +
                               std::to_string(caller_.uid) + ": more than " +
                               std::to_string(MasterProxyLimits::kOtherUserRequestBytes) +
                               " bytes");
      }
      return;
    } catch (...) {
      // The tool went away, sent nothing in time, or the proxy stops.
      return;
    }
    std::optional<NetworkPacket> reply;
    try {
      reply.emplace(proxy_->handlePacket(std::move(*request), cleanups, caller_));
    } catch (...) {
      proxy_->warnings_.warn("Failure when handling packet in proxy: " +
                             describeException(std::current_exception()));
      return;
    }
    try {
      writer.sendPacket(std::move(*reply), proxy_->requestTimeoutUs());
    } catch (...) {
      return;
    }
  }
}

NetworkPacket MasterProxy::ProxyWorker::receivePacket(PacketReader& reader) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(proxy_->idleTimeoutUs());
  for (;;) {
    try {
      return reader.receivePacket(proxy_->timings_.receiveSliceUs);
    } catch (const TimeoutException&) {
      if (proxy_->isStopping()) {
        throw Exception("MasterProxy is shutting down");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
    }
  }
}

MasterProxy::MasterProxy(MetadataService* metadataService, DataService* dataService,
                         MasterClient* masterClient, MasterProxyTimings timings)
    : MasterProxy(metadataService, dataService, masterClient, std::move(timings),
                  std::make_unique<ListenSocketTCP>("localhost", 0)) {}

MasterProxy::MasterProxy(MetadataService* metadataService, DataService* dataService,
                         MasterClient* masterClient, MasterProxyTimings timings,
                         std::unique_ptr<ListenSocket> listener)
    : metadataService_(metadataService),
      dataService_(dataService),
      masterClient_(masterClient),
      timings_(std::move(timings)),
      limits_(timings_.limits ? *timings_.limits : MasterProxyLimits::forThisProcess()),
      listener_(std::move(listener)),
      warnings_("Master proxy", kWarningBurst, timings_.warningWindow) {
  if (const auto* tcp = dynamic_cast<const ListenSocketTCP*>(listener_.get())) {
    port_ = tcp->boundAddress().port;
    getLogger().log(kInfo) << "Master proxy listening on " << formatAddress(tcp->boundAddress());
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

MasterProxy::~MasterProxy() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
    try {
      listener_->wakeUp();
    } catch (const Exception& e) {
      getLogger().log(kError) << "Exception interrupting MasterProxy's accept: " << e.what();
    }
    for (;;) {
      reapWorkers();
      if (workers_.empty()) {
        break;
      }
      workerFinished_.wait(lock.native());
    }
  }
  acceptor_.join();
}

std::int64_t MasterProxy::requestTimeoutUs() const {
  return timings_.requestTimeoutUs ? *timings_.requestTimeoutUs
                                   : processConfiguration().requestTimeout;
}

std::int64_t MasterProxy::idleTimeoutUs() const {
  if (timings_.idleTimeoutUs) {
    return *timings_.idleTimeoutUs;
  }
  // Well before request-timeout: a tool sends its request as soon as it
  // connects, and the next as soon as it has a reply.
  return std::min(kIdleLimitUs, requestTimeoutUs() / 2);
}

MasterProxyLimits MasterProxyLimits::forDescriptorLimit(std::uint64_t descriptorLimit) {
  MasterProxyLimits limits;
  if (descriptorLimit != RLIM_INFINITY) {
    limits.connections =
        std::clamp<std::uint64_t>(descriptorLimit / kDescriptorShare, 1, kMaxConnections);
  }
  return limits;
}

MasterProxyLimits MasterProxyLimits::forThisProcess() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // The smallest usual limit.
    return forDescriptorLimit(1024);
  }
  return forDescriptorLimit(limit.rlim_cur);
}

bool MasterProxy::isStopping() {
  MutexLock lock(mutex_);
  return stop_;
}

void MasterProxy::markFinished(ProxyWorker& worker) {
  MutexLock lock(mutex_);
  finished_.insert(&worker);
  workerFinished_.notify_one();
}

void MasterProxy::admit(std::unique_ptr<AprSocket> socket) {
  if (workers_.size() >= limits_.connections) {
    warnings_.warn("Master proxy refused a connection: " + std::to_string(workers_.size()) +
                   " connections open, the most it serves");
    return;
  }
  ToolIdentity caller;
  try {
    apr_os_sock_t fd = -1;
    if (apr_os_sock_get(&fd, socket->aprSocket()) != APR_SUCCESS) {
      throw Exception("the connection has no descriptor");
    }
    caller = identifyLoopbackPeer(fd);
  } catch (const Exception& e) {
    warnings_.warn(std::string("Master proxy could not identify the user of a connection: ") +
                   e.what());
    return;
  }
  const auto ofUser = static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(),
                    [&caller](const auto& worker) { return worker->uid() == caller.uid; }));
  if (ofUser >= limits_.connectionsPerUser) {
    warnings_.warn("Master proxy refused a connection of user " + std::to_string(caller.uid) +
                   ": " + std::to_string(ofUser) + " connections open, the most it serves a user");
    return;
  }
  acceptedConnectionsCounter().increment();
  workers_.push_back(std::make_unique<ProxyWorker>(this, std::move(socket), std::move(caller)));
}

void MasterProxy::reapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (finished_.erase(it->get()) != 0) {
      (*it)->join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void MasterProxy::acceptLoop() {
  // Set by a failing pass; a second failure in a row pauses before the next.
  bool failedBefore = false;
  while (!isStopping()) {
    bool failed = false;
    try {
      std::unique_ptr<AprSocket> socket = listener_->accept(timings_.acceptTimeoutUs);
      MutexLock lock(mutex_);
      // Before the caps are looked at: an ended connection counts no more.
      reapWorkers();
      // A connection accepted while the proxy stops is closed unserved.
      if (socket != nullptr && !stop_) {
        admit(std::move(socket));
      }
      warnings_.flush();
    } catch (const std::exception& e) {
      getLogger().log(kError) << "Master proxy encountered an error: " << e.what();
      failed = true;
    }
    if (failed && failedBefore) {
      if (timings_.sleep) {
        timings_.sleep(timings_.errorPause);
      } else {
        std::this_thread::sleep_for(timings_.errorPause);
      }
    }
    failedBefore = failed;
  }
}

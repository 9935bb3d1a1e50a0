// The proxy's listening socket, acceptor and per-connection workers. The
// request dispatcher is in master_proxy_requests.cc.

#include "control/master_proxy.h"

#include <apr_portable.h>

#include <exception>
#include <string>
#include <utility>

#include "config/configuration.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/stats_registry.h"
#include "net/packet_reader.h"
#include "net/packet_writer.h"

namespace {

Counter& acceptedConnectionsCounter() {
  static Counter& counter =
      StatsRegistry::instance().getCounter("MasterProxy.accepted-connections");
  return counter;
}

}  // namespace

// One tool connection: its socket and the thread that serves it. Created by
// the acceptor with the proxy mutex held; destroyed by whoever reaps it
// (acceptor or destructor), after its thread ended.
class MasterProxy::ProxyWorker : public StatsCountable<ProxyWorker> {
 public:
  static std::string statsTypeName() { return "MasterProxy::ProxyWorker"; }

  ProxyWorker(MasterProxy* proxy, std::unique_ptr<AprSocket> socket)
      : proxy_(proxy), socket_(std::move(socket)), thread_([this] { run(); }) {}
  ~ProxyWorker() { join(); }

  ProxyWorker(const ProxyWorker&) = delete;
  ProxyWorker& operator=(const ProxyWorker&) = delete;

  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void run();
  void serve(CleanupList& cleanups);
  NetworkPacket receivePacket(PacketReader& reader);

  MasterProxy* const proxy_;
  std::unique_ptr<AprSocket> socket_;
  std::thread thread_;
};

void MasterProxy::ProxyWorker::run() {
  CleanupList cleanups;
  try {
    serve(cleanups);
  } catch (...) {
    getLogger().log(kWarning) << "Failure when handling packet in proxy: "
                              << describeException(std::current_exception());
  }
  for (std::function<void()>& cleanup : cleanups) {
    try {
      cleanup();
    } catch (...) {
      getLogger().log(kWarning) << "Failed to execute master proxy cleanup routine: "
                                << describeException(std::current_exception());
    }
  }
  proxy_->markFinished(*this);
}

void MasterProxy::ProxyWorker::serve(CleanupList& cleanups) {
  ToolIdentity caller;
  try {
    apr_os_sock_t fd = -1;
    if (apr_os_sock_get(&fd, socket_->aprSocket()) != APR_SUCCESS) {
      throw Exception("the connection has no descriptor");
    }
    caller = identifyLoopbackPeer(fd);
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Master proxy could not identify the user of a connection: "
                              << e.what();
    return;
  }
  PacketReader reader(*socket_, false);
  PacketWriter writer(*socket_);
  for (;;) {
    std::optional<NetworkPacket> request;
    try {
      request.emplace(receivePacket(reader));
    } catch (...) {
      // The tool went away, sent nothing in time, or the proxy stops.
      return;
    }
    std::optional<NetworkPacket> reply;
    try {
      reply.emplace(proxy_->handlePacket(std::move(*request), cleanups, caller));
    } catch (...) {
      getLogger().log(kWarning) << "Failure when handling packet in proxy: "
                                << describeException(std::current_exception());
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
      std::chrono::steady_clock::now() + std::chrono::microseconds(proxy_->requestTimeoutUs());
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
      listener_(std::move(listener)) {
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

bool MasterProxy::isStopping() {
  MutexLock lock(mutex_);
  return stop_;
}

void MasterProxy::markFinished(ProxyWorker& worker) {
  MutexLock lock(mutex_);
  finished_.insert(&worker);
  workerFinished_.notify_one();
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
      // A connection accepted while the proxy stops is closed unserved.
      if (socket != nullptr && !stop_) {
        acceptedConnectionsCounter().increment();
        workers_.push_back(std::make_unique<ProxyWorker>(this, std::move(socket)));
      }
      reapWorkers();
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

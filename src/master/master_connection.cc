#include "master/master_connection.h"

#include <utility>

#include "core/logger.h"

namespace {

// The poll set holds every connection of a cluster and the interrupt pipe.
constexpr std::uint32_t kMultiplexerCapacity = 256;

}  // namespace

std::uint32_t packVersion(VyrVersion version) {
  return std::uint32_t{version.major} | std::uint32_t{version.minor} << 16 |
         std::uint32_t{version.micro} << 24;
}

VyrVersion unpackVersion(std::uint32_t packed) {
  return VyrVersion{static_cast<std::uint16_t>(packed & 0xFFFF),
                    static_cast<std::uint8_t>(packed >> 16 & 0xFF),
                    static_cast<std::uint8_t>(packed >> 24)};
}

MasterConnection::MasterConnection(const Configuration& configuration,
                                   std::function<void()> volumeLostCallback,
                                   MasterSessionTimings timings)
    : config_(configuration),
      timings_(timings),
      multiplexer_(kMultiplexerCapacity),
      volumeLostCallback_(std::move(volumeLostCallback)) {
  multiplexer_.setNoDataTimeout(timings_.noData.count());
}

MasterConnection::~MasterConnection() {
  MutexLock lock(mutex_);
  VYR_ASSERT(currentSession_.sessionId == 0 || shutdownRequested_);
  VYR_ASSERT(!dispatcherThread_.joinable());
  try {
    multiplexer_.removeAll();
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Failed to release the master connections: " << e.what();
  }
  metadataConnections_.clear();
  topologyAdvertiser_.reset();
}

std::uint32_t MasterConnection::getSessionId() const {
  MutexLock lock(mutex_);
  return currentSession_.sessionId;
}

std::string MasterConnection::getMasterUuid() const {
  MutexLock lock(mutex_);
  return masterUuid_;
}

bool MasterConnection::hasSession() const {
  if (currentSession_.sessionId == 0 || masterUuid_ == kUnknownMasterUuid) {
    return false;
  }
  auto found = metadataConnections_.find(masterUuid_);
  return found != metadataConnections_.end() && found->second.hasConnection();
}

ConnectionRecord* MasterConnection::masterRecord() {
  auto found = metadataConnections_.find(masterUuid_);
  return found == metadataConnections_.end() ? nullptr : &found->second;
}

/*
 * Builds and keeps the client's session with the cluster's master, and the records of the other
 * servers. `establishSession` makes the first session synchronously; after that, connecting
 * threads, one per record at a time, restore lost connections, while topology and demotion packets
 * change who the master is. The records, the session, the master's UUID and the epoch are guarded
 * by `mutex_`, which is let go around network calls and joins, so what was read before such a gap
 * may have changed after it. `sessionCondition_` wakes threads that wait for a session or sit out
 * a delay, and `multiplexer_.interrupt()` wakes the dispatcher. Shutdown must be requested before
 * `endSession`.
 */
#include "master/metadata_servers.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "config/configuration.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/wait_with_timeout.h"
#include "master/session_hooks.h"
#include "master/session_registrar.h"
#include "net/apr_socket.h"
#include "protocol/master_messages_session.h"
#include "protocol/master_request.h"
#include "protocol/master_version_thresholds.h"

namespace {

// The poll set holds every connection of a cluster and the interrupt pipe.
constexpr std::uint32_t kMultiplexerCapacity = 256;

}  // namespace

// Major takes bits 0-15, minor 16-23 and micro 24-31, so 4.5.6 becomes 0x06050004. The packed
// number serves for storing in one atomic exchange, not for ordering: 5.0.0 packs to 0x00000005,
// which is smaller. Unpack before comparing.
std::uint32_t packVersion(VyrVersion version) {
  return std::uint32_t{version.major} | std::uint32_t{version.minor} << 16 |
         std::uint32_t{version.micro} << 24;
}

// The inverse of `packVersion`; the shift binds tighter than the mask, so 0x06050004 gives major
// 4, minor 5, micro 6. Change both functions together.
VyrVersion unpackVersion(std::uint32_t packed) {
  return VyrVersion{static_cast<std::uint16_t>(packed & 0xFFFF),
                    static_cast<std::uint8_t>(packed >> 16 & 0xFF),
                    static_cast<std::uint8_t>(packed >> 24)};
}

// Gives, for example, "epoch 7 with 2 server(s): MA <uuid> <address>, SH <uuid> <address>". A role
// other than master is printed as SH, and an empty list leaves the text ending after the colon.
std::string formatTopology(std::uint64_t epoch, const std::vector<HaNodeInfo>& entries) {
  std::string text =
      "epoch " + std::to_string(epoch) + " with " + std::to_string(entries.size()) + " server(s): ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) {
      text += ", ";
    }
    text += entries[i].role == HaNodeRole::kMaster ? "MA" : "SH";
    text += " " + entries[i].uuid + " " + formatAddress(entries[i].address);
  }
  return text;
}

MetadataServers::MetadataServers(const Configuration& configuration,
                                 const MasterSessionTimings& timings, SessionHooks& hooks,
                                 SessionRegistrar& registrar,
                                 std::function<void()> volumeLostCallback)
    : config_(configuration),
      timings_(timings),
      hooks_(hooks),
      registrar_(registrar),
      topologyRefetchStopwatch_(timings.clock),
      noMasterStopwatch_(timings.clock),
      multiplexer_(kMultiplexerCapacity, InterruptibleMultiplexer::Wishes::kRefreshedFromAnyThread),
      volumeLostCallback_(std::move(volumeLostCallback)) {
  // The count is in microseconds, the unit of `MasterSessionTimings::Duration`.
  multiplexer_.setNoDataTimeout(timings_.noData.count());
}

MetadataServers::~MetadataServers() {
  MutexLock lock(mutex_);
  // A session that was established may only be destroyed after `requestShutdown`; without one (ID
  // 0) there is nothing to end first.
  VYR_ASSERT(currentSession_.sessionId == 0 || shutdownRequested_);
  // The multiplexer lets go of the connections before the records that hold them are cleared. A
  // failure is only logged, because an exception leaving a destructor would end the process.
  try {
    multiplexer_.removeAll();
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Failed to release the master connections: " << e.what();
  }
  metadataConnections_.clear();
  topologyAdvertiser_.reset();
}

std::uint32_t MetadataServers::getSessionId() const {
  MutexLock lock(mutex_);
  return currentSession_.sessionId;
}

std::string MetadataServers::getMasterUuid() const {
  MutexLock lock(mutex_);
  return masterUuid_;
}

// Reads the state without locking, so the caller must hold `mutex_`. A session ID alone is not
// enough: the ID outlives a lost connection, and during that gap this returns false until a
// connecting thread has set a new one.
bool MetadataServers::hasSession() const {
  if (currentSession_.sessionId == 0 || masterUuid_ == kUnknownMasterUuid) {
    return false;
  }
  auto found = metadataConnections_.find(masterUuid_);
  return found != metadataConnections_.end() && found->second.hasConnection();
}

// Null while the master is unknown, and also when a topology has named a master whose record is
// not in the table yet. The result is only good while `mutex_` is held.
ConnectionRecord* MetadataServers::masterRecord() {
  auto found = metadataConnections_.find(masterUuid_);
  return found == metadataConnections_.end() ? nullptr : &found->second;
}

// An empty UUID means that no session has been set up since the last `establishSession` began;
// `kUnknownMasterUuid` means that the former master stepped down and no successor was named. The
// placeholder UUID of a non-HA master counts as known.
bool MetadataServers::masterKnown() const {
  return !masterUuid_.empty() && masterUuid_ != kUnknownMasterUuid;
}

void MetadataServers::waitForSession(std::int64_t timeoutUs) {
  MutexLock lock(mutex_);
  const Timeout deadline(std::chrono::microseconds{timeoutUs});
  // When the master has already been missing for longer than a whole request timeout, the caller
  // fails at once instead of waiting again. A change of master restarts the stopwatch, which gives
  // requests a new period to wait in.
  if (!hasSession() && !shutdownRequested_ &&
      noMasterStopwatch_.elapsedUs() > config_.requestTimeout) {
    throw MasterConnectionException("no connection to master server");
  }
  // The condition is shared with shutdown and with changes of master, so a wake-up does not mean
  // that a session exists; the state is tested again each time, against one deadline fixed at
  // entry.
  while (!hasSession() && !shutdownRequested_ && !deadline.expired()) {
    waitWithTimeout(sessionCondition_, lock.native(), deadline.remainingNs());
  }
  // Tested before the session, so a caller is refused after a shutdown request even if a session
  // is still up.
  if (shutdownRequested_) {
    throw MasterConnectionException(
        "client was requested to shut down before establishing a session with the master server");
  }
  if (!hasSession()) {
    throw MasterConnectionException(
        "timeout while waiting for a session with the master server to be established");
  }
}

void MetadataServers::requestShutdown() {
  MutexLock lock(mutex_);
  // Set under the mutex, so a thread that has just tested the flag is already waiting when the
  // notification comes. The condition reaches waiting requesters and connecting threads in their
  // delays; the interrupt reaches the thread that waits in the multiplexer.
  shutdownRequested_ = true;
  sessionCondition_.notify_all();
  multiplexer_.interrupt();
}

void MetadataServers::startWithoutSession() {
  MutexLock lock(mutex_);
  // Starts the measure that `waitForSession` tests, so that requests made before the first session
  // get a full request timeout.
  noMasterStopwatch_.start();
}

void MetadataServers::endSession() {
  MutexLock lock(mutex_);
  // The mutex is let go inside this loop over the table. That holds only because `updateTopology`
  // returns early once shutdown is requested and so adds no records meanwhile.
  for (auto& [uuid, record] : metadataConnections_) {
    // The connecting thread needs `mutex_` to leave its loop, so joining it with the mutex held
    // would deadlock. The join also comes before the connection is looked at, since the thread may
    // have been just about to set one.
    if (record.connectingThread != nullptr) {
      MutexUnlock unlock(mutex_);
      record.joinConnectingThread();
    }
    // Only the master is told that the session closes. A failure is logged and does not keep the
    // remaining threads from being joined.
    if (record.hasConnection() && uuid == masterUuid_) {
      try {
        unregisterSession(*record.connection);
        getLogger().log(kInfo) << "Metadata session closed gracefully";
      } catch (const Exception& e) {
        getLogger().log(kWarning) << "Failed to close session with " << record.describe(false)
                                  << ": " << e.what();
      }
    }
  }
  // Comes after the loop because the connecting threads of the servers may themselves create the
  // advertiser's record and start its thread; once they are joined, no further one can appear from
  // them.
  if (ConnectionRecord* advertiser = topologyAdvertiser_.get();
      advertiser != nullptr && advertiser->connectingThread != nullptr) {
    MutexUnlock unlock(mutex_);
    advertiser->joinConnectingThread();
  }
  try {
    multiplexer_.removeAll();
  } catch (const Exception& e) {
    getLogger().log(kWarning) << "Failed to release the master connections: " << e.what();
  }
}

void MetadataServers::unregisterSession(VyrAsyncConnection& connection) {
  VYR_ASSERT(shutdownRequested_);
  try {
    // Sent synchronously, so that the packet is written before `endSession` takes the connections
    // out of the multiplexer; a merely queued packet could be dropped with its connection.
    connection.sendPacketSynchronously(
        cltoma::registerClient::serializeCloseSession(currentSession_.sessionId),
        config_.requestTimeout);
  } catch (const Exception&) {
    throw MasterConnectionException("cannot send the request to unregister client",
                                    std::current_exception());
  }
}

// ---------------------------------------------------------------------------
// Session establishment

void MetadataServers::establishSession() {
  {
    // An earlier attempt may have failed halfway and left records behind, so each attempt starts
    // from an empty table. The connections leave the multiplexer before their records are
    // destroyed.
    MutexLock lock(mutex_);
    multiplexer_.removeAll();
    metadataConnections_.clear();
    masterUuid_.clear();
    topologyAdvertiser_.reset();
  }
  // Names the current step, so that the handlers at the end can say what was being done when any
  // call below threw. Keep it in step with the code.
  std::string stage;
  try {
    stage = "connecting to the topology advertiser";
    AprSocket advertiserSocket(config_.socketBufferSize);
    advertiserSocket.connect(config_.host, static_cast<std::uint16_t>(config_.port),
                             config_.masterConnectTimeout);
    const VyrVersion advertiserVersion = registrar_.getServerInfo(advertiserSocket);

    std::unique_ptr<ConnectionRecord> master;
    std::unique_ptr<AprSocket> masterSocket;
    // Older servers know no topology: the server reached is then itself the master, and its socket
    // is reused for the session. Otherwise it only tells where the master is, and the socket is
    // kept for the advertiser's record.
    if (advertiserVersion >= kMasterWithHaTopology) {
      stage = "fetching cluster topology";
      const HaClusterTopology topology = registrar_.fetchTopology(advertiserSocket);
      getLogger().log(kInfo) << "Received current VYR cluster topology: "
                             << formatTopology(topology.epoch, topology.entries);
      {
        MutexLock lock(mutex_);
        epoch_ = topology.epoch;
      }
      for (const HaNodeInfo& entry : topology.entries) {
        if (entry.role == HaNodeRole::kMaster) {
          stage = "connecting to the master server";
          getLogger().log(kInfo) << "Connecting to master at " << formatAddress(entry.address)
                                 << " UUID " << entry.uuid << "...";
          auto socket = std::make_unique<AprSocket>(config_.socketBufferSize);
          socket->connect(entry.address, config_.masterConnectTimeout);
          auto record = std::make_unique<ConnectionRecord>(
              ConnectionRecord::Kind::kMetadataServer, entry.uuid, entry.address, entry.version,
              timings_.outOfClusterGrace, timings_.clock);
          // Asks the server itself, with `isShadow` false, whether it still has the listed UUID
          // and is the master. The advertiser's list may be out of date, and a mismatch throws
          // here, before a session is registered.
          syncTopology(*socket, *record, false);
          master = std::move(record);
          masterSocket = std::move(socket);
        } else {
          // Shadows are only recorded at this point. Connecting to them needs a session to
          // present, so their threads start after the master has accepted the registration.
          MutexLock lock(mutex_);
          metadataConnections_.try_emplace(entry.uuid, ConnectionRecord::Kind::kMetadataServer,
                                           entry.uuid, entry.address, entry.version,
                                           timings_.outOfClusterGrace, timings_.clock);
        }
      }
      MutexLock lock(mutex_);
      const NetworkAddress advertiserAddress = advertiserSocket.remoteAddress();
      topologyAdvertiser_ = std::make_unique<ConnectionRecord>(
          ConnectionRecord::Kind::kTopologyAdvertiser, "", advertiserAddress, VyrVersion{},
          timings_.outOfClusterGrace, timings_.clock);
      topologyAdvertiser_->setConnection(std::move(advertiserSocket), 0);
      topologyAdvertiser_->attachToMultiplexer(multiplexer_);
      topologyRefetchStopwatch_.start();
    } else {
      stage = "connecting to the non-HA master server";
      master = std::make_unique<ConnectionRecord>(
          ConnectionRecord::Kind::kMetadataServer, kNonHaMasterUuid,
          advertiserSocket.remoteAddress(), advertiserVersion, timings_.outOfClusterGrace,
          timings_.clock);
      masterSocket = std::make_unique<AprSocket>(std::move(advertiserSocket));
    }
    // Happens when the list has no entry in the master role, for instance in the middle of a
    // failover. The handler below adds the stage and keeps the temporary type.
    if (master == nullptr) {
      throw MasterConnectionTemporaryIssue("no master server is present in the cluster");
    }
    // The master's own version, not the advertiser's: the two differ while a
    // cluster is being upgraded, and every version gate asks for this one.
    masterVersion_.exchange(packVersion(master->serverVersion));

    stage = "establishing session with the master server";
    const SessionInfo session = registrar_.registerNewSession(*masterSocket, *master);
    {
      MutexLock lock(mutex_);
      currentSession_ = session;
      // The local `master` record only served the handshake; the lasting one is made in the table,
      // and the connected socket moves into it.
      auto [it, inserted] = metadataConnections_.try_emplace(
          master->uuid, master->kind, master->uuid, master->address, master->serverVersion,
          timings_.outOfClusterGrace, timings_.clock);
      ConnectionRecord& record = it->second;
      record.setConnection(std::move(*masterSocket), session.sessionId);
      masterUuid_ = record.uuid;
      if (record.uuid != kNonHaMasterUuid) {
        record.connection->sendPacket(serializeTopologyRequestPacket());
      }
      record.attachToMultiplexer(multiplexer_);
      // The new threads begin by taking `mutex_`, so they wait until this block ends and then copy
      // the session that was just stored.
      for (auto& [uuid, other] : metadataConnections_) {
        if (&other != &record && other.connectionState == ConnectionState::kIdle) {
          startConnectingThread(other, false);
        }
      }
    }
    // Both handlers take `mutex_` themselves, so they must be called without it.
    hooks_.registerSpecialPacketHandler(
        matoan::haClusterTopology::kType,
        [this](const NetworkPacket& packet, const std::string& sourceUuid) {
          handleTopologyPacket(packet, sourceUuid);
        });
    hooks_.registerSpecialPacketHandler(
        kDemotionPacketType, [this](const NetworkPacket& packet, const std::string& sourceUuid) {
          handleDemotionPacket(packet, sourceUuid);
        });
  } catch (const VyrError& error) {
    // These two statuses can pass by themselves, so they become the temporary exception; other
    // statuses become the plain connection exception.
    if (error.status() == VyrStatus::kOperationTemporarilyNotPossible ||
        error.status() == VyrStatus::kNotTheMaster) {
      throw MasterConnectionTemporaryIssue("temporary issue while " + stage + ": " +
                                           describeVyrError(error));
    }
    throw MasterConnectionException("error while " + stage + ": " + describeVyrError(error));
  } catch (const MasterConnectionTemporaryIssue&) {
    // Handlers are tried in order, so this one stands before the one for `Exception`, which would
    // turn a temporary issue into a general failure.
    throw MasterConnectionTemporaryIssue("temporary issue while " + stage,
                                         std::current_exception());
  } catch (const Exception&) {
    throw MasterConnectionException("exception while " + stage, std::current_exception());
  }
}

void MetadataServers::connectUntilEstablished() {
  std::int64_t delayUs = 0;
  std::uint32_t attempts = 0;
  std::string lastFailure;
  MutexLock lock(mutex_);
  // The mutex is let go during an attempt because `establishSession` takes it. The loop ends with
  // a session or with a shutdown request, so the caller cannot take a return as proof of a
  // session.
  while (!shutdownRequested_) {
    std::exception_ptr failure;
    {
      MutexUnlock unlock(mutex_);
      try {
        establishSession();
      } catch (const Exception&) {
        failure = std::current_exception();
      }
    }
    if (!failure) {
      sessionCondition_.notify_all();
      return;
    }
    const std::string text = describeException(failure);
    if (text != lastFailure) {
      getLogger().log(kError) << "Failed to establish VYR metadata session: " << text;
      lastFailure = text;
    }
    // The first two failures are retried at once, the third waits 0 and the fourth 100 ms with the
    // default timings. Each further one adds 100 ms, up to 2000 ms from the 23rd failure on. The
    // wait is on the condition, so a shutdown request cuts it short.
    if (++attempts >= 3 && !shutdownRequested_) {
      waitWithTimeout(sessionCondition_, lock.native(), delayUs * 1000);
      delayUs = std::min(delayUs + timings_.delayStep.count(), timings_.delayLimit.count());
    }
  }
}

void MetadataServers::refreshSessionIfNeeded() {
  const VyrVersion masterVersion = getMasterVersion();
  const std::uint64_t flags = config_.registrationFlags.load();
  // Only a rise in version counts: after moving to an older master nothing is sent on that
  // account, while a change of flags in either direction is. The master must also be new enough to
  // know the refresh packet.
  const bool versionRose = currentSession_.masterVersion < masterVersion;
  const bool flagsChanged = currentSession_.registrationFlags != flags;
  if (masterVersion < kMasterWithSessionRefresh || (!versionRose && !flagsChanged) ||
      !hasSession()) {
    return;
  }
  if (versionRose) {
    getLogger().log(kInfo) << "vyr-master version changed from "
                           << currentSession_.masterVersion.toString() << " "
                           << "to " << masterVersion.toString() << " - "
                           << "refreshing session #" << currentSession_.sessionId;
  } else {
    getLogger().log(kInfo) << "registration flags changed via .-params from "
                           << currentSession_.registrationFlags << " to " << flags << " - "
                           << "refreshing session #" << currentSession_.sessionId;
  }
  masterRecord()->connection->sendPacket(
      cltoma::registerClient::serializeRefreshSession(currentSession_.sessionId, flags));
  // Recorded as soon as the packet is queued, without waiting for a reply; otherwise the next pass
  // would see the same difference and send the packet again. The caller must hold `mutex_`.
  currentSession_.registrationFlags = flags;
  currentSession_.masterVersion = masterVersion;
}

// ---------------------------------------------------------------------------
// Topology

std::string MetadataServers::knownUuids() const {
  std::string text;
  for (const auto& [uuid, record] : metadataConnections_) {
    text += (text.empty() ? "" : ", ") + uuid;
  }
  return text;
}

void MetadataServers::syncTopology(AprSocket& socket, ConnectionRecord& record, bool isShadow) {
  // The network exchange runs before the lock is taken, so callers must not hold `mutex_`.
  // Everything after it is checked and applied in one locked stretch.
  const HaClusterTopology topology = registrar_.fetchTopology(socket);
  getLogger().log(kDebug) << "Received topology by sync request to " << record.describe(isShadow)
                          << ": " << formatTopology(topology.epoch, topology.entries);
  const std::string serverAddress = formatAddress(socket.remoteAddress());
  MutexLock lock(mutex_);
  if (topology.entries.empty()) {
    throw MasterConnectionException("Received topology without entries from " + serverAddress);
  }
  // An equal epoch is accepted: with `epoch_` at 7, a reply of 7 or 8 passes and 6 is refused, so
  // a server that lags behind cannot bring back an old master.
  if (topology.epoch < epoch_) {
    throw MasterConnectionException("Received topology with epoch " +
                                    std::to_string(topology.epoch) + ", " +
                                    "which is less than the current epoch " +
                                    std::to_string(epoch_) + ", " + "from " + serverAddress);
  }
  epoch_ = topology.epoch;
  const HaNodeInfo& first = topology.entries.front();
  const std::string address = formatAddress(record.address);
  // The first entry is taken as the answering server's description of itself. With another UUID
  // the record stands for a server that is gone from this address. `kSuperseded` is set after
  // `updateTopology`, which would have marked an in-cluster record missing from the list as merely
  // out of the cluster.
  if (first.uuid != record.uuid) {
    updateTopology(topology.epoch, topology.entries, record);
    record.serverStatus = ServerStatus::kSuperseded;
    throw MasterConnectionException("the server at " + address + " " +
                                    "has reported a changed UUID (from " + record.uuid + " " +
                                    "to " + first.uuid + "); giving up connecting");
  }
  // The news is applied before throwing, so the connecting thread that catches the exception works
  // out the role again on its next attempt. If a supposed shadow reports that it is the master,
  // `masterUuid_` then names it, and the next attempt reclaims the session.
  if (first.role == HaNodeRole::kShadow && !isShadow) {
    updateTopology(topology.epoch, topology.entries, record);
    throw MasterConnectionException(
        "client wants to register to " + address + " " +
        "as the master, but the server reports that it is a shadow now");
  }
  if (first.role == HaNodeRole::kMaster && isShadow) {
    updateTopology(topology.epoch, topology.entries, record);
    throw MasterConnectionException(
        "client wants to register to " + address + " " +
        "as a shadow, but the server reports that it is the master now");
  }
}

void MetadataServers::updateTopology(std::uint64_t epoch, const std::vector<HaNodeInfo>& entries,
                                     const ConnectionRecord& sourceRecord) {
  // Called with `mutex_` held and `epoch_` already checked. Before the first session
  // `establishSession` builds the table itself, and after a shutdown request no new threads may
  // start.
  if (shutdownRequested_ || currentSession_.sessionId == 0) {
    return;
  }
  // The first pass changes nothing. An address that differs for a known UUID rejects the whole
  // list, so it must be found before any entry has been applied.
  std::vector<const HaNodeInfo*> additions;
  std::set<std::string> present;
  for (const HaNodeInfo& entry : entries) {
    auto found = metadataConnections_.find(entry.uuid);
    if (found == metadataConnections_.end()) {
      additions.push_back(&entry);
      continue;
    }
    if (found->second.address != entry.address) {
      getLogger().log(kWarning) << "Got topology with changed address for UUID " << entry.uuid
                                << "; "
                                << "old address: " << formatAddress(found->second.address) << ", "
                                << "new address: " << formatAddress(entry.address) << "; ignoring.";
      return;
    }
    present.insert(entry.uuid);
  }

  // Writes the heading once, before the first thing worth reporting; an unchanged topology logs
  // nothing at this level. The flag also decides at the end whether the dispatcher is woken.
  bool headerWritten = false;
  const auto header = [&]() REQUIRES(mutex_) {
    if (!headerWritten) {
      headerWritten = true;
      getLogger().log(kInfo) << "Received new HA topology from "
                             << sourceRecord.describe(sourceRecord.uuid != masterUuid_) << ": "
                             << formatTopology(epoch, entries);
    }
  };
  // Finds the master through `masterUuid_`, so it must run before that is changed; afterwards it
  // would fail the requests of the new master or find no record.
  const auto failMasterRequests = [&]() REQUIRES(mutex_) {
    if (ConnectionRecord* master = masterKnown() ? masterRecord() : nullptr) {
      master->failPendingRequests(std::make_exception_ptr(VyrError(VyrStatus::kNotTheMaster)));
    }
  };

  if (!entries.empty()) {
    const HaNodeInfo& first = entries.front();
    // Only the first entry, the sender's own, decides on the master. A shadow that lists another
    // server as master further down changes nothing here; that server has to say so itself.
    if (first.role == HaNodeRole::kMaster && first.uuid != masterUuid_) {
      header();
      getLogger().log(kInfo) << "  * master UUID changed from " << masterUuid_ << " to "
                             << first.uuid;
      failMasterRequests();
      masterUuid_ = first.uuid;
      masterVersion_.exchange(packVersion(first.version));
      // Requests wait for the new master's session instead of failing at once.
      noMasterStopwatch_.start();
      sessionCondition_.notify_all();
    } else if (first.role == HaNodeRole::kShadow && first.uuid == masterUuid_) {
      header();
      getLogger().log(kInfo) << "  * the server with UUID " << first.uuid
                             << " is no longer the master.";
      failMasterRequests();
      masterUuid_ = kUnknownMasterUuid;
      noMasterStopwatch_.start();
      sessionCondition_.notify_all();
    }
  }

  // Records are marked, not erased, because connecting threads and the multiplexer may still use
  // them. The servers in `additions` are not in the table yet and so are not touched by this loop.
  for (auto& [uuid, record] : metadataConnections_) {
    const bool isShadow = uuid != masterUuid_;
    const bool inTopology = present.count(uuid) != 0;
    if (inTopology && record.serverStatus == ServerStatus::kOutOfCluster) {
      header();
      getLogger().log(kInfo) << "  * " << record.describe(isShadow) << " is back to the cluster.";
      record.serverStatus = ServerStatus::kInCluster;
    } else if (inTopology && record.serverStatus == ServerStatus::kSuperseded) {
      header();
      getLogger().log(kWarning) << record.describe(isShadow)
                                << " has been superseded by another server, but it is now back "
                                   "to the cluster. This is probably a bug; ignoring.";
    } else if (!inTopology && record.serverStatus == ServerStatus::kInCluster) {
      header();
      getLogger().log(kInfo) << "  * " << record.describe(isShadow)
                             << " is not in cluster anymore.";
      record.serverStatus = ServerStatus::kOutOfCluster;
    }
  }

  for (const HaNodeInfo* entry : additions) {
    auto [it, inserted] = metadataConnections_.try_emplace(
        entry->uuid, ConnectionRecord::Kind::kMetadataServer, entry->uuid, entry->address,
        entry->version, timings_.outOfClusterGrace, timings_.clock);
    if (!inserted) {
      continue;  // listed twice
    }
    ConnectionRecord& added = it->second;
    header();
    getLogger().log(kInfo) << "  * "
                           << "adding a new connection to "
                           << added.describe(added.uuid != masterUuid_);
    // The thread cannot proceed before the caller releases `mutex_`, so it sees the table only
    // after the whole update, including the replaced records marked below.
    startConnectingThread(added, false);
    // One address can serve only one UUID: when a server comes back at the same address under a
    // new UUID, the old record is superseded by the new one.
    for (auto& [uuid, other] : metadataConnections_) {
      if (uuid != added.uuid && other.address == added.address) {
        getLogger().log(kInfo) << "  * the new connection replaces the one for UUID " << uuid;
        other.serverStatus = ServerStatus::kSuperseded;
      }
    }
  }
  if (headerWritten) {
    multiplexer_.interrupt();
  }
}

void MetadataServers::handleTopologyPacket(const NetworkPacket& packet,
                                           const std::string& sourceUuid) {
  const HaClusterTopology topology = deserializeHaClusterTopologyReply(packet.bytes());
  getLogger().log(kDebug) << "Received topology from '" << sourceUuid
                          << "': " << formatTopology(topology.epoch, topology.entries);
  MutexLock lock(mutex_);
  auto found = metadataConnections_.find(sourceUuid);
  if (found == metadataConnections_.end()) {
    getLogger().log(kDebug) << "Ignoring the topology from '" << sourceUuid << "'; "
                            << "known UUIDs: " << knownUuids();
    return;
  }
  // An equal epoch is applied again, which logs and changes nothing if the list matches the table.
  // With `epoch_` at 5, a packet of epoch 4 is only logged.
  if (topology.epoch >= epoch_) {
    epoch_ = topology.epoch;
    updateTopology(topology.epoch, topology.entries, found->second);
  } else {
    getLogger().log(kInfo) << "Received outdated topology from "
                           << found->second.describe(sourceUuid != masterUuid_) << ": "
                           << "epoch " << topology.epoch << " < " << epoch_;
  }
}

void MetadataServers::handleDemotionPacket(const NetworkPacket&, const std::string& sourceUuid) {
  MutexLock lock(mutex_);
  auto found = metadataConnections_.find(sourceUuid);
  if (found == metadataConnections_.end()) {
    getLogger().log(kDebug) << "Ignoring markNotMaster request from '" << sourceUuid << "'; "
                            << "known UUIDs: " << knownUuids();
    return;
  }
  ConnectionRecord& record = found->second;
  // The requests fail with the not-the-master status, and the master stays unknown until a
  // topology names the next one. The stopwatch restarts, so new requests wait for the successor.
  if (sourceUuid == masterUuid_) {
    getLogger().log(kInfo) << "Received demotion notification from " << record.describe(false);
    record.failPendingRequests(std::make_exception_ptr(VyrError(VyrStatus::kNotTheMaster)));
    masterUuid_ = kUnknownMasterUuid;
    noMasterStopwatch_.start();
  }
  // The notification is answered even if the sender was no longer held to be the master here.
  if (record.hasConnection()) {
    record.connection->sendPacket(cltoma::markNotMaster::serialize());
  }
}

// ---------------------------------------------------------------------------
// Connecting threads

void MetadataServers::startConnectingThread(ConnectionRecord& record, bool reconnect) {
  // The caller holds `mutex_`, has dropped the old connection and has joined and cleared the
  // previous thread. The state is set before the thread starts because the thread asserts it. The
  // thread keeps the record's address, so the record must not move or go away until the join.
  VYR_ASSERT(!record.hasConnection());
  VYR_ASSERT(record.connectingThread == nullptr);
  record.connectionState = ConnectionState::kConnecting;
  record.connectingThread = std::make_unique<std::thread>(&MetadataServers::runConnectingThread,
                                                          this, &record, reconnect);
}

void MetadataServers::reconnectIfNeeded(ConnectionRecord& record) {
  if (record.shouldKeepConnecting()) {
    startConnectingThread(record, true);
  }
}

void MetadataServers::runConnectingThread(ConnectionRecord* recordPointer, bool reconnect) {
  ConnectionRecord& record = *recordPointer;
  const char* re = reconnect ? "re" : "";
  MutexLock lock(mutex_);
  VYR_ASSERT(record.connectionState == ConnectionState::kConnecting);
  VYR_ASSERT(!record.hasConnection());
  // A server that connected within the last 3 s (default) and now needs connecting again waits 2
  // s, so that one which accepts and drops connections is not hammered. A first connection, or one
  // that had lasted longer, is tried at once.
  std::int64_t delayUs =
      record.connectedStopwatch.elapsedNs() <
                  std::chrono::nanoseconds(timings_.recentConnectionWindow).count() &&
              record.connectionCount != 0
          ? timings_.reconnectDelay.count()
          : 0;
  const std::int64_t stepUs = timings_.delayStep.count();
  const std::int64_t limitUs = timings_.delayLimit.count();
  std::uint32_t attempts = 0;
  std::string lastFailure;
  // Reclaiming keeps the existing session. Once the master definitively refuses it, this thread
  // turns to registering a new session and does not go back.
  bool tryReclaim = true;
  getLogger().log(kInfo) << "Attempting to " << re << "connect to "
                         << record.describe(record.uuid != masterUuid_) << "...";
  const auto mustStop = [&]() REQUIRES(mutex_) {
    return shutdownRequested_ || !record.shouldKeepConnecting();
  };

  while (!mustStop()) {
    // Role and session are read anew for each attempt, because the master can change while the
    // mutex is let go. The copy of the session is what the unlocked calls below work with.
    const bool isShadow = record.uuid != masterUuid_;
    const SessionInfo session = currentSession_;
    ++attempts;
    const Timeout delay(std::chrono::microseconds{delayUs});
    // A shutdown or a change of the record's standing can arrive during the delay, so the stop
    // condition is tested at each wake-up and once more after the loop.
    while (!delay.expired() && !mustStop()) {
      waitWithTimeout(sessionCondition_, lock.native(), delay.remainingNs());
    }
    if (mustStop()) {
      break;
    }

    enum class Outcome { kJoined, kReclaimed, kRegistered };
    try {
      std::unique_ptr<AprSocket> socket;
      Outcome outcome = Outcome::kJoined;
      SessionInfo newSession;
      {
        MutexUnlock unlock(mutex_);
        socket = std::make_unique<AprSocket>(config_.socketBufferSize);
        socket->connect(record.address, config_.masterConnectTimeout);
        const VyrVersion version = registrar_.getServerInfo(*socket);
        {
          MutexLock versionLock(mutex_);
          record.serverVersion = version;
        }
        if (record.kind == ConnectionRecord::Kind::kMetadataServer &&
            version >= kMasterWithHaTopology) {
          syncTopology(*socket, record, isShadow);
          MutexLock advertiserLock(mutex_);
          // Restores the advertiser's record if there is none, from the server just reached. The
          // check and the creation share one locked stretch, so two connecting threads cannot both
          // create it.
          if (topologyAdvertiser_ == nullptr) {
            topologyAdvertiser_ = std::make_unique<ConnectionRecord>(
                ConnectionRecord::Kind::kTopologyAdvertiser, "", socket->remoteAddress(), version,
                timings_.outOfClusterGrace, timings_.clock);
            startConnectingThread(*topologyAdvertiser_, false);
          }
        }
        if (isShadow) {
          if (record.kind == ConnectionRecord::Kind::kMetadataServer) {
            registrar_.registerToShadow(*socket, session, record);
          } else {
            MutexLock describeLock(mutex_);
            getLogger().log(kInfo) << "Successfully " << re << "connected "
                                   << "to " << record.describe(true) << ".";
          }
        } else if (tryReclaim) {
          registrar_.reclaimSession(*socket, session, record);
          outcome = Outcome::kReclaimed;
        } else {
          newSession = registrar_.registerNewSession(*socket, record);
          outcome = Outcome::kRegistered;
        }
      }
      if (outcome == Outcome::kReclaimed) {
        masterVersion_.exchange(packVersion(record.serverVersion));
      } else if (outcome == Outcome::kRegistered) {
        // The master may have changed while the registration ran without the mutex. The new
        // session is then not stored, and the exception leads to another attempt in the record's
        // present role.
        if (record.uuid != masterUuid_) {
          throw MasterConnectionException("registered a new session with server " +
                                          formatAddress(record.address) +
                                          " but it is no longer the master");
        }
        currentSession_ = std::move(newSession);
        masterVersion_.exchange(packVersion(record.serverVersion));
      }
      record.setConnection(std::move(*socket), currentSession_.sessionId);
      if (masterUuid_ != kNonHaMasterUuid) {
        record.connection->sendPacket(serializeTopologyRequestPacket());
      }
      // Ends the dispatcher's current wait, so that it turns to the new connection without sitting
      // out its poll period. The thread object stays in the record to be joined.
      multiplexer_.interrupt();
      return;
    } catch (const VyrError& error) {
      delayUs = std::min(delayUs + stepUs, limitUs);
      const VyrStatus status = error.status();
      // These refusals are about the present moment or the server's role, and a shadow's refusal
      // does not endanger the session, so they are retried with a growing delay. Only a master's
      // other refusals go on to the steps below.
      if (status == VyrStatus::kOperationTemporarilyNotPossible ||
          status == VyrStatus::kNotTheMaster || status == VyrStatus::kNotAShadowMaster ||
          isShadow) {
        continue;
      }
      // The first definitive refusal leads straight to a new registration, without delay. The next
      // one either waits for the long authentication period or gives up the volume.
      if (tryReclaim) {
        tryReclaim = false;
        delayUs = 0;
      } else if (config_.keepRetryingAuth) {
        delayUs = timings_.authenticationRetry.count();
      } else {
        getLogger().log(kError)
            << "Could not reclaim the old session or acquire a new one. Unmounting.";
        {
          // The callback runs without the mutex, so that it can call back into this class or wait
          // for a thread that needs the lock.
          MutexUnlock unlock(mutex_);
          if (volumeLostCallback_) {
            volumeLostCallback_();
          }
        }
        shutdownRequested_ = true;
        sessionCondition_.notify_all();
      }
    } catch (...) {
      // Not only Exception: nothing a connecting thread meets may end the
      // process.
      const std::string text = describeException(std::current_exception());
      // A repeated text is logged only at attempts divisible by the limit, with the default 30 at
      // the 30th, 60th and so on; a new text is logged at once.
      if (text != lastFailure || attempts % timings_.warningEveryNthAttempt == 0) {
        getLogger().log(kWarning) << text << " (attempt " << attempts << ")";
      }
      // A new failure is retried immediately and a repeated one more and more slowly: with the
      // defaults the waits are 0, 100, 200 ms and so on up to 2000 ms. A different text starts
      // again from 0.
      if (text == lastFailure) {
        delayUs = std::min(delayUs + stepUs, limitUs);
      } else {
        lastFailure = text;
        delayUs = 0;
      }
    }
  }
  // Reached only by giving up, since success returns from inside the loop. The state tells others
  // that no connection is coming from this thread, which still has to be joined.
  getLogger().log(kInfo) << "Giving up " << re << "connecting to "
                         << record.describe(record.uuid != masterUuid_) << ".";
  record.connectionState = ConnectionState::kGivenUp;
}

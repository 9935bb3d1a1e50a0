/*
 * Prepares the master session, starts it, and keeps two values learned while a session is
 * registered: the chunk size exponent and the root inode, both atomics that requesters read.
 * initializeSession hands over the routines, the periodic producer and the packet handler, and
 * starts the connection last. Chunkserver lists arrive in two ways, by a blocking exchange during
 * the version check and as unsolicited packets that answer the producer, and both end in
 * updateChunkserverRegistry. Routines talk over the socket they are given through exchangeSync,
 * while the remaining methods mostly forward to the MasterConnection.
 */
#include "master/master_client.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "core/exception.h"
#include "core/logger.h"
#include "master/master_connections_file.h"

namespace {

// The oldest master this client works with at all.
constexpr VyrVersion kOldestSupportedMaster{2, 9, 10};
// The oldest master that takes a Kerberos registration.
constexpr VyrVersion kOldestGssapiMaster{2, 9, 24};
// The oldest master that sends metadata-change notifications.
constexpr VyrVersion kOldestMasterWithNotifications{2, 10, 2};

// The chunk sizes a cluster may have: from one 64 KiB block up to what a
// 64-bit size can hold.
constexpr std::uint8_t kMinChunkSizeBits = 16;
// Shifting a 64-bit one by 64 is undefined in C++, so 63 is the largest exponent that chunkSize
// can use.
constexpr std::uint8_t kMaxChunkSizeBits = 63;

constexpr std::chrono::seconds kListChunkserversPeriod{60};

}  // namespace

MasterClient::MasterClient(const Configuration& configuration,
                           std::function<void()> volumeLostCallback,
                           ChunkserverVersionCallback chunkserverVersionCallback,
                           MasterSessionTimings timings)
    : config_(configuration),
      chunkserverVersionCallback_(std::move(chunkserverVersionCallback)),
      connection_(std::make_unique<MasterConnection>(configuration, std::move(volumeLostCallback),
                                                     timings)) {}

MasterClient::~MasterClient() = default;

// -----------------------------------------------------------------------------
// Session

void MasterClient::initializeSession() {
  try {
    // The guard that the registration returns is a temporary that ends with this statement, so it
    // is committed at once.
    addRegistrationRoutine(RegistrationStage::kPreRegister, [this](Socket& socket, VyrVersion) {
      fetchChunkSizeBits(socket);
    }).commit();
    addRegistrationRoutine(RegistrationStage::kPreRegister, [this](Socket& socket,
                                                                   VyrVersion version) {
      checkMasterVersion(socket, version);
    }).commit();
    // With "/" no lookup is needed: rootInode_ keeps its initial 1, the cluster's root.
    if (config_.subfolder != "/") {
      addRegistrationRoutine(RegistrationStage::kPostRegister, [this](Socket& socket, VyrVersion) {
        lookupSubfolderRoutine(socket);
      }).commit();
    }
    addRegistrationRoutine(RegistrationStage::kPostRegister, [this](Socket&, VyrVersion) {
      logChunkSize();
    }).commit();

    // Asks the master for the chunkserver list every 60 seconds. The minimum version 0.0.0
    // excludes no master. The request carries no message ID, so its answer matches no waiting
    // requester and needs the handler registered below.
    PeriodicPacketProducer producer;
    producer.producer = [](VyrVersion) { return makeListChunkserversPacket(); };
    producer.target = ProducerTarget::kMaster;
    producer.timer = Timeout(kListChunkserversPeriod);
    producer.minimumVersion = VyrVersion{0, 0, 0};
    addPeriodicPacketProducer(std::move(producer)).commit();

    registerPacketHandler(matocl::listChunkservers::kType,
                          [this](const NetworkPacket& packet, const std::string&) {
                            handleListChunkservers(packet);
                          });

    // Started after all registrations, so that the routines, the producer and the handler are in
    // place for the first session.
    connection_->start();
  } catch (const VyrError& error) {
    // VyrError is not derived from Exception, so it needs its own clause; its status is carried
    // over into the new exception.
    throw MasterClientException("MasterClient::initializeSession failed", error.status());
  } catch (const Exception& e) {
    throw MasterClientException("MasterClient::initializeSession failed", e);
  }
}

void MasterClient::shutdown() { connection_->shutdown(); }

// -----------------------------------------------------------------------------
// Accessors and registrations

std::uint32_t MasterClient::getRootInode() {
  // Until the lookup routine has run, the atomic still holds 1, which is the wrong directory for a
  // mounted subfolder; the session is therefore awaited before the load.
  connection_->waitForSession(config_.requestTimeout);
  return rootInode_.load();
}

void MasterClient::registerPacketHandler(std::uint32_t type, SpecialPacketHandler handler) {
  connection_->registerSpecialPacketHandler(type, std::move(handler));
}

ElementEraserGuard<MasterConnection::RoutineList> MasterClient::addRegistrationRoutine(
    RegistrationStage stage, RegistrationRoutine routine) {
  return connection_->addRegistrationRoutine(stage, std::move(routine));
}

ElementEraserGuard<MasterConnection::ProducerList> MasterClient::addPeriodicPacketProducer(
    PeriodicPacketProducer producer) {
  return connection_->addPeriodicPacketProducer(std::move(producer));
}

std::unique_ptr<SpecialFile> MasterClient::createMasterConnectionsFile() {
  return std::make_unique<MasterConnectionsFile>(*connection_);
}

// -----------------------------------------------------------------------------
// The request pattern

NetworkPacket MasterClient::exchangeSync(Socket& socket, NetworkPacket request,
                                         std::uint32_t replyType) {
  return connection_->sendAndReceiveSync(socket, std::move(request), replyType,
                                         config_.requestTimeout);
}

// Builds, for the method "mkdir", the text "MasterClient::mkdir failed". It must always throw:
// guarded calls it as the last step of its catch clause and has no value to return afterwards.
void MasterClient::raiseFailure(std::string_view method, const Exception& cause) {
  std::string text = "MasterClient::";
  text += method;
  text += " failed";
  throw MasterClientException(text, cause);
}

void MasterClient::closeConnectionOnProtocolError(const std::string& sourceUuid) {
  connection_->closeConnectionOnProtocolError(sourceUuid);
}

// -----------------------------------------------------------------------------
// Session routines

void MasterClient::fetchChunkSizeBits(Socket& socket) {
  const NetworkPacket reply =
      exchangeSync(socket, cltoma::chunkSizeBits::serialize(), matocl::chunkSizeBits::kType);
  const std::uint8_t bits = matocl::chunkSizeBits::deserialize(reply.bytes());
  // Checked before it is stored: nothing may ever be shifted by a value
  // outside the range.
  if (bits < kMinChunkSizeBits || bits > kMaxChunkSizeBits) {
    throw MasterClientException("chunk size exponent " + std::to_string(bits) +
                                " received from the master server is out of range (" +
                                std::to_string(kMinChunkSizeBits) + " to " +
                                std::to_string(kMaxChunkSizeBits) + ")");
  }
  // Reached only with 16 to 63, so a rejected reply leaves the earlier exponent in place. An
  // exponent of 26 makes chunkSize return 67,108,864 bytes.
  chunkSizeBits_.store(bits);
}

void MasterClient::checkMasterVersion(Socket& socket, VyrVersion version) {
  // Checked before anything is sent by this routine. The bound itself is accepted: 2.9.10 passes
  // and 2.9.9 is refused.
  if (version < kOldestSupportedMaster) {
    throw MasterClientException("master server version " + version.toString() +
                                " is not supported; the required version of the master server is "
                                ">= " +
                                kOldestSupportedMaster.toString());
  }
  // Applies only when Kerberos is configured; without it, masters from 2.9.10 up to this bound are
  // still accepted.
  if (config_.kerberos && version < kOldestGssapiMaster) {
    throw MasterClientException(
        "master server version " + version.toString() +
        " doesn't support GSSAPI authentication required by this client; "
        "the version of the master server required for GSSAPI authentication is >= " +
        kOldestGssapiMaster.toString());
  }
  // Missing notifications only cost a feature, so this warns and lets the registration go on,
  // unlike the two checks above.
  if (config_.metawatch && version < kOldestMasterWithNotifications) {
    getLogger().log(kWarning) << "Notifications on metadata changes were requested "
                              << "for the mounted subtree, but the master server (version "
                              << version.toString() << ") does not support them; "
                              << "notifications will not be provided.";
  }
  // Fetched here as well as periodically, so that the callback learns the versions during
  // registration without depending on the producer. A failed exchange or an unreadable reply
  // raises out of the routine.
  const NetworkPacket reply =
      exchangeSync(socket, makeListChunkserversPacket(), matocl::listChunkservers::kType);
  updateChunkserverRegistry(matocl::listChunkservers::deserialize(reply.bytes()));
}

void MasterClient::lookupSubfolderRoutine(Socket& socket) {
  // A failed lookup throws before the store, so the earlier inode stays.
  rootInode_.store(lookupSubfolder(socket));
}

void MasterClient::logChunkSize() const {
  const std::uint8_t bits = chunkSizeBits_.load();
  // Exponent 16 gives 1 << 6, logged as 64 KiB; 20 gives 1 MiB and 26 gives 64 MiB. The
  // subtraction relies on fetchChunkSizeBits having stored at least 16: the initial 0 would make
  // the shift count negative.
  if (bits < 20) {
    getLogger().log(kInfo) << "The chunk size is " << (std::uint64_t{1} << (bits - 10)) << " KiB";
  } else {
    getLogger().log(kInfo) << "The chunk size is " << (std::uint64_t{1} << (bits - 20)) << " MiB";
  }
}

NetworkPacket MasterClient::makeListChunkserversPacket() {
  return cltoma::listChunkservers::serialize();
}

void MasterClient::handleListChunkservers(const NetworkPacket& packet) {
  // The whole packet is decoded before the first entry is passed on, so an unreadable list changes
  // nothing.
  updateChunkserverRegistry(matocl::listChunkservers::deserialize(packet.bytes()));
}

void MasterClient::updateChunkserverRegistry(const std::vector<ChunkserverEntry>& entries) {
  for (const ChunkserverEntry& entry : entries) {
    // An entry without a known version is skipped, so the callback never gets the placeholder and
    // whatever it was told earlier for that address is not overridden.
    if (entry.version == ChunkserverEntry::kUnknownVersion) {
      continue;
    }
    // Calling an empty std::function throws, so a client built without a callback just ignores the
    // list. Servers that are no longer listed are not reported either.
    if (chunkserverVersionCallback_) {
      chunkserverVersionCallback_(entry.address, entry.version);
    }
  }
}

#include "volume/client_core.h"

#include <exception>
#include <string>

#include "chunkio/chunkserver_registry.h"
#include "config/configuration.h"

ClientCore::ClientCore(std::function<void()> volumeLostCallback, DataPathFactory dataPathFactory,
                       MasterSessionTimings sessionTimings, FileServicesTimings fileTimings)
    : replayLog_(std::make_unique<ReplayLog>()) {
  masterClient_ = std::make_unique<MasterClient>(
      processConfiguration(), std::move(volumeLostCallback),
      [](const NetworkAddress& address, VyrVersion version) {
        ChunkserverRegistry::instance().get(address).setVersion(version);
      },
      sessionTimings);
  try {
    dataService_ =
        std::make_unique<DataService>(masterClient_.get(), replayLog_.get(),
                                      LockSemantics::kWindows, dataPathFactory, fileTimings);
    metadataService_ = std::make_unique<MetadataService>(
        dataService_.get(), masterClient_.get(), replayLog_.get(),
        [this](const std::string& line) { metadataChangeLog_.log(line); }, fileTimings);
    masterClient_->initializeSession();
  } catch (...) {
    tearDown();
    throw;
  }
}

ClientCore::~ClientCore() { tearDown(); }

void ClientCore::tearDown() {
  if (tornDown_) {
    return;
  }
  tornDown_ = true;
  if (metadataService_) {
    metadataService_->removeConnectionListeners();
  }
  masterClient_->shutdown();
  metadataService_.reset();
  dataService_.reset();
  masterClient_.reset();
  replayLog_.reset();
}

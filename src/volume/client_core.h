// The client core: the services of one mounted volume, built and torn down in
// the one order that works. The replay log and the master client come first,
// then the data service and the metadata service, which register their
// handlers and routines before the master session starts; at tear-down the
// metadata service's routine goes, the session ends, and the services go in
// reverse.
//
// Owned by the volume. Built and destroyed on one thread; the services it
// hands out are used by any thread between the two.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "fileservices/data_path.h"
#include "fileservices/data_service.h"
#include "fileservices/file_services_timings.h"
#include "fileservices/metadata_service.h"
#include "fileservices/replay_log.h"
#include "master/master_client.h"
#include "master/master_session_timings.h"
#include "specialfiles/oplog.h"

class ClientCore {
 public:
  // The metadata-change log ("/.-metachanges") keeps this much.
  static constexpr std::uint64_t kMetadataChangeLogCapacity = 0x1000000;

  // Reads the process configuration. `volumeLostCallback` is called once when
  // the master session is lost for good. Starts the master session; its
  // failure (MasterClientException) tears down what was built and propagates.
  ClientCore(std::function<void()> volumeLostCallback, DataPathFactory dataPathFactory,
             MasterSessionTimings sessionTimings = {}, FileServicesTimings fileTimings = {});
  ~ClientCore();

  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  ReplayLog& replayLog() { return *replayLog_; }
  MasterClient& masterClient() { return *masterClient_; }
  DataService& dataService() { return *dataService_; }
  MetadataService& metadataService() { return *metadataService_; }
  Oplog<char>& metadataChangeLog() { return metadataChangeLog_; }

 private:
  void tearDown();

  Oplog<char> metadataChangeLog_{kMetadataChangeLogCapacity};
  std::unique_ptr<ReplayLog> replayLog_;
  std::unique_ptr<MasterClient> masterClient_;
  std::unique_ptr<DataService> dataService_;
  std::unique_ptr<MetadataService> metadataService_;
  bool tornDown_ = false;
};

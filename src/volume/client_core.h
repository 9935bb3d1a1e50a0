// The client core: every service of one mounted volume, built and torn down
// in the one order that works, and the table of the control files that the
// volume's handlers consult before they touch the namespace.
//
// The master client comes first (every other service talks through it), then
// the replay log, the metadata-change log, the data service and the metadata
// service, which register their handlers and routines with the master client
// before the volume starts the session, the benchmark service and, when the
// master-proxy option asks for it, the master proxy.
// `shutdown` stops them in the order that keeps each one's users alive: the
// tools' connections first, the benchmark runs next, the data service before the metadata service's
// routines, the session last. Destruction then clears the control
// files first (they point into the services) and the services in reverse.
//
// Owned by the volume. Built, shut down and destroyed on the main thread. The
// control-file table is filled before the volume is mounted and only read
// while it is, so the handlers' threads read it without a lock; the services
// guard their own state.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "control/benchmark_service.h"
#include "control/master_proxy.h"
#include "controlfiles/oplog.h"
#include "controlfiles/special_file.h"
#include "fileservices/data_path.h"
#include "fileservices/data_service.h"
#include "fileservices/file_services_timings.h"
#include "fileservices/metadata_service.h"
#include "fileservices/replay_log.h"
#include "master/master_client.h"
#include "master/master_session_timings.h"

class ClientCore {
 public:
  // The metadata-change log keeps this much in memory...
  static constexpr std::uint64_t kMetadataChangeLogCapacity = 0x1000000;
  // ...and "/.-metachanges" shows at most this much of it.
  static constexpr std::uint64_t kMetadataChangeFileLimit = 0x640000000000;

  // Reads the process configuration. `volumeLostCallback` is called on a
  // session thread when the master session is lost for good. Builds the
  // services and registers the control files; starts no session (the volume
  // does, once its own control files and listeners are in place). A failure
  // destroys what was built and propagates.
  ClientCore(std::function<void()> volumeLostCallback, DataPathFactory dataPathFactory,
             MasterSessionTimings sessionTimings = {}, FileServicesTimings fileTimings = {});
  // Clears the control files, then destroys the services in reverse order;
  // runs `shutdown` first unless it ran already (a failure is logged).
  ~ClientCore();

  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Stops the services, in order: the master proxy (stopped and destroyed,
  // its tools' open files closed), the benchmark service (queued runs
  // dropped, its worker joined), the data service (its implementation goes:
  // write state released, packet handlers unregistered, threads stopped,
  // write cache shut down), the metadata service's connection listeners, and
  // last the master session. Failures pass to the caller.
  void shutdown();

  MasterClient& masterClient() { return *masterClient_; }
  ReplayLog& replayLog() { return *replayLog_; }
  Oplog<char>& metadataChangeLog() { return *metadataChangeLog_; }
  DataService& dataService() { return *dataService_; }
  MetadataService& metadataService() { return *metadataService_; }
  // Null unless the master-proxy option is given, and after `shutdown`.
  MasterProxy* masterProxy() { return masterProxy_.get(); }
  BenchmarkService& benchmarkService() { return *benchmarkService_; }

  // The control file stored under exactly `path` (leading "/", "/" as
  // separator, byte for byte), or null.
  SpecialFile* findSpecialFile(std::string_view path) const;
  // Stores `file` under `path`, replacing (and destroying) a file stored
  // there before. Only before the volume is mounted.
  void registerSpecialFile(std::string path, std::unique_ptr<SpecialFile> file);

 private:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };
  using SpecialFileTable =
      std::unordered_map<std::string, std::unique_ptr<SpecialFile>, PathHash, std::equal_to<>>;

  void registerControlFiles();

  std::unique_ptr<MasterClient> masterClient_;
  std::unique_ptr<ReplayLog> replayLog_;
  std::unique_ptr<Oplog<char>> metadataChangeLog_;
  std::unique_ptr<DataService> dataService_;
  std::unique_ptr<MetadataService> metadataService_;
  std::unique_ptr<BenchmarkService> benchmarkService_;
  // Only with the master-proxy option; after the services it uses, so that
  // it goes before them.
  std::unique_ptr<MasterProxy> masterProxy_;
  SpecialFileTable specialFiles_;
  bool shutDown_ = false;
};

// A getattr answered from the metadata service's attributes cache, with the
// replay log off and case folding on: the key is folded, the cache's mutex
// taken, the entry found and copied, the hit counted. The reference is a bare
// find-and-copy of the same key in a std::map under a std::mutex, measured in
// the same run.

#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/configuration.h"
#include "fileservices/data_path_doubles.h"
#include "fileservices/data_service.h"
#include "fileservices/metadata_service.h"
#include "fileservices/replay_log.h"
#include "master/master_client.h"
#include "support/fake_master/fake_cluster.h"

namespace {

// Its capitals give case folding letters to change; the reference benchmark looks up a path that
// is already in lower case.
const std::string kPath = "/Projects/Report/Chapter-01.docx";

// The static's initialiser runs once per process, so when the benchmark library calls
// CachedGetattr several times, later calls reuse the first result, a failure included.
bool initializeApr() {
  static const bool initialized = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return apr_initialize() == APR_SUCCESS;
  }();
  return initialized;
}

void CachedGetattr(benchmark::State& state) {
  if (!initializeApr()) {
    state.SkipWithError("APR could not be initialised");
    return;
  }
  setProcessConfiguration(std::make_unique<Configuration>());
  Configuration& options = processConfiguration();
  options.caseInsensitiveLookup = true;
  // The entry stored before the loop has to outlive the loop; an expired one would turn a timed
  // hit into a request to the master.
  options.fileAttributesCacheTimeout = 3'600'000'000;
  options.negativeLookupCacheTimeout = 10'000'000;
  options.xattrCacheTimeout = 2'000'000;
  options.requestTimeout = 10'000'000;
  // The session's periodic reports stay out of the measurement.
  options.closedFilesInterval = 3'600'000'000;
  options.locksHeldInterval = 3'600'000'000;

  fake_master::FakeCluster cluster;
  cluster.setNopInterval(fake_master::Duration(0));
  cluster.addServer(fake_master::Role::kMaster, "master-uuid");
  // Parents come first, as each call takes the inode that its parent's call returned. Starting
  // from inode 1, the three calls build exactly the path in kPath.
  const std::uint32_t projects = cluster.metadata().addDirectory(1, "Projects");
  const std::uint32_t report = cluster.metadata().addDirectory(projects, "Report");
  cluster.metadata().addFile(report, "Chapter-01.docx", 4096);

  // A second configuration, handed to the client. It does not take over the process-wide settings
  // above, so case folding and the request timeout are set in both.
  Configuration config;
  config.host = "127.0.0.1";
  config.port = cluster.advertiser().port();
  config.mountPoint = "M:";
  config.subfolder = "/";
  config.localHostname = "host";
  config.requestTimeout = 10'000'000;
  config.masterConnectTimeout = 1'000'000;
  config.caseInsensitiveLookup = true;
  MasterClient client(
      config, [] {}, [](const NetworkAddress&, VyrVersion) {});
  // Declared before the data service that uses its factory, so it is destroyed after it.
  vyr_test::DataPathDoubles doubles;
  ReplayLog replayLog;
  auto dataService = std::make_unique<DataService>(&client, &replayLog, LockSemantics::kWindows,
                                                   doubles.factory());
  auto metadata =
      std::make_unique<MetadataService>(dataService.get(), &client, &replayLog, nullptr);
  // The session has to exist before the first getattr, which runs untimed and fills the cache that
  // the loop then hits.
  client.initializeSession();
  metadata->getattr(kPath);

  for (auto _ : state) {
    LookupResult result = metadata->getattr(kPath);
    benchmark::DoNotOptimize(result);
  }

  // The listeners go while the client still exists. The metadata service holds a plain pointer to
  // the data service, so it is destroyed first.
  metadata->removeConnectionListeners();
  client.shutdown();
  metadata.reset();
  dataService.reset();
}

void MapFindAndCopy(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, LookupCacheEntry, std::less<>> entries;
  for (int i = 0; i < 64; ++i) {
    entries["/projects/report/chapter-" + std::to_string(i) + ".docx"] = LookupCacheEntry{};
  }
  const std::string key = "/projects/report/chapter-01.docx";
  // The loop above makes chapter-0 to chapter-63 without leading zeros, so chapter-01 is not among
  // them: this line inserts it as the 65th entry, and the timed find succeeds.
  entries[key].status = VyrStatus::kOk;
  for (auto _ : state) {
    LookupCacheEntry copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = entries.find(key);
      if (found != entries.end()) {
        copy = found->second;
      }
    }
    benchmark::DoNotOptimize(copy);
  }
}

}  // namespace

BENCHMARK(MapFindAndCopy);
BENCHMARK(CachedGetattr);

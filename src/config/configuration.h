// The one flat record of every setting of the client, filled once at start-up
// from the command line and then read directly by every subsystem.
//
// Written only on the main thread before other threads start; afterwards only
// read, without locks, except `registrationFlags` and `checkReadCrc`, which
// the run-time parameters may change and which are therefore atomics.
// Durations are signed microseconds, data amounts unsigned bytes. The option
// table gives each field with an option its default; a record whose options
// were never defined holds zeros and empty texts.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct Configuration {
  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;
  virtual ~Configuration() = default;

  // What the process does after parsing.
  enum Mode : std::uint32_t { kRun = 0, kHelp = 1, kVersion = 2 };

  // Bits of `registrationFlags`.
  static constexpr std::uint64_t kPrecomposedUtf8Lookup = 0x02;
  static constexpr std::uint64_t kDecomposedUtf8Lookup = 0x04;
  static constexpr std::uint64_t kFailOpenWhenNoChunkservers = 0x08;
  static constexpr std::uint64_t kReadOnly = 0x10;

  std::uint32_t mode = kRun;
  std::string host;
  std::int32_t port{};
  std::string user;
  std::string password;
  std::string passwordFile;
  std::string subfolder;
  std::string mountPoint;
  std::string volumeName;
  std::atomic<std::uint64_t> registrationFlags{0};
  std::string localHostname;
  std::string logFile;
  bool logMicroseconds = false;
  std::string oplogFile;
  std::string eventFile;
  bool delayedInit{};
  std::uint64_t doubleReadAheadThreshold{};
  double readWindowExponent{};
  double readWindowFactor{};
  std::uint32_t readWindowMin{};
  std::uint32_t readWindowMax{};
  std::uint32_t maxStreamsPerDescriptor{};
  std::uint32_t readRequestsToRemember{};
  std::uint32_t minLogSeverity{};
  bool showQuota{};
  bool showProjectQuota{};
  std::int64_t masterConnectTimeout{};
  std::int64_t requestTimeout{};
  std::int64_t csConnectTimeout{};
  std::int64_t csReadTimeout{};
  std::int64_t csHardReadTimeout{};
  std::int64_t csTcpRto{};
  std::int64_t csWriteTimeout{};
  std::int64_t csWriteStallThreshold{};
  std::uint64_t maxSwiftReadConnectionsPerSecond{};
  std::uint64_t maxSwiftReadConnectionsBurst{};
  bool decomposePaths = false;
  std::uint32_t lookupMode = 0;
  bool caseInsensitiveLookup = false;
  bool flushOnClose = false;
  bool requireAcls = false;
  std::uint64_t socketBufferSize{};
  std::uint64_t writeBuffersMaxSize{};
  std::uint64_t writeBuffersInodeSizeSoftLimit{};
  std::uint64_t recentWritesCacheSize{};
  std::uint64_t residualMemorySize{};
  std::uint32_t writeBuffersMaxFlushedInodes{};
  std::uint32_t writebackThreads{};
  std::uint32_t maxConnPerSendThread{};
  std::uint32_t minSendThreadsPerWritebackThread{};
  std::uint32_t writeWindow{};
  std::int64_t writeRetryTimeout{};
  std::int64_t fileAttributesCacheTimeout{};
  std::int64_t negativeLookupCacheTimeout{};
  std::int64_t symlinkCacheTimeout{};
  bool autocacheAppleDouble{};
  bool cacheAcls{};
  std::int64_t statfsCacheTimeout{};
  std::int64_t xattrCacheTimeout{};
  bool changeNotificationPathOnly = false;
  bool directorySizeSummary{};
  std::atomic<bool> checkReadCrc{false};
  std::uint32_t stripePrefetchThreads{};
  std::uint32_t prefetchFiles{};
  std::uint64_t prefetchMinRequestSize{};
  std::uint64_t prefetchMinS3RequestSize{};
  std::uint64_t prefetchMaxRequestSize{};
  std::string prefetchPatterns;
  bool prefetchEagerly{};
  bool sortReaddir{};
  bool tls{};
  std::string tlsCaFile;
  std::string tlsCaDir;
  bool masterProxy{};
  std::optional<std::string> masterProxySocketPath;
  std::uint16_t masterProxySocketMode = 0;
  std::int64_t closedFilesInterval{};
  std::int64_t locksHeldInterval{};
  bool keepRetryingAuth{};
  std::string masterNetbiosName;
  bool kerberos{};
  bool metawatch = false;
  std::uint16_t metawatchEvents = 0;
  std::int64_t notificationDelay = 0;
  std::int64_t maxChunkLockTime{};
  std::int64_t fileLockTimeout{};
  bool sharingRestrictions = false;
  bool enableDistributedFileRangeLocks{};
  bool synchronizeFilesWithLockedRange{};
  bool obeyMandatoryRangeLocks{};
  std::uint16_t minimalFilePermissions = 0;
  std::uint16_t minimalDirectoryPermissions = 0;
  std::set<std::string> blockFiles;
  std::int64_t histogramBucketSize{};
  std::uint64_t histogramBucketCount{};
  std::int64_t objectStorageCredentialsPrefetchPeriod{};
  bool objectStorageDebug{};
  bool hiddenOptions = false;
};

// The process-wide record. The program's entry stores it once, before the
// volume starts any thread; the slot then owns it until process exit.
void setProcessConfiguration(std::unique_ptr<Configuration> configuration);
// The stored record; asserts that one was stored.
Configuration& processConfiguration();

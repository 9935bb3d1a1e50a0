#include "app/entry.h"

#include <apr_general.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "app/driver_commands.h"
#include "config/windows_configuration.h"
#include "core/exceptions.h"
#include "core/execution_log.h"
#include "core/histogram.h"
#include "core/log_sink.h"
#include "core/logger.h"
#include "core/text_conversion.h"
#include "core/version.h"
#include "datacache/path_sequence_predictor.h"
#include "kit/ecbfs_connect_error.h"
#include "kit/fuse_driver_kit.h"
#include "kit/fuse_kit_backend.h"
#include "kit/mount_point.h"
#include "net/apr_socket.h"
#include "objectstorage/s3_client.h"
#include "volume/cbfs_volume.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

// Written by the handler on whichever thread the signal lands, read by the
// main thread: lock-free atomics, which a signal handler may use.
std::atomic<int> stopSignal{0};
std::atomic<int> stopCount{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void requestStop(int signal) {
  int none = 0;
  stopSignal.compare_exchange_strong(none, signal);
  stopCount.fetch_add(1);
}

// SIGINT and SIGTERM ask the main loop to unmount and tear down in order:
// a FUSE mount whose process is killed stays behind, dead. Another one while
// the tear-down waits for files still open ends the wait. The previous
// handlers come back when the guard goes.
class StopSignals {
 public:
  StopSignals() {
    stopSignal = 0;
    stopCount = 0;
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInt_);
    sigaction(SIGTERM, &action, &previousTerm_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first stop signal, or 0.
  int received() const { return stopSignal; }
  // How many have come.
  int count() const { return stopCount; }

 private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

std::size_t countPrefetchPatterns(const std::string& list) {
  return PathSequencePredictor(list).patterns().size();
}

std::unique_ptr<LevelAwareLogger> configuredLogger(const Configuration& c, std::ostream& err) {
  auto severity = static_cast<Severity>(c.minLogSeverity);
  if (c.logFile == "-") {
    return std::make_unique<LevelAwareLogger>(err, severity, c.logMicroseconds);
  }
  return std::make_unique<LevelAwareLogger>(c.logFile, severity, c.logMicroseconds);
}

void runDriverCommand(const WindowsConfiguration& c, const EntryEnvironment& environment) {
  std::unique_ptr<DriverKit> kit = environment.makeDriverKit();
  DriverCommands commands(*kit, *environment.out);
  switch (c.driverCommand) {
    case kInstallDriver:
      commands.installDriver(c.driversPath);
      break;
    case kUninstallDriver:
      commands.uninstallDriver(c.driversPath);
      break;
    case kDriverInfo:
      commands.printDriverStatus();
      break;
    case kNoDriverCommand:
      break;
  }
}

// Mounts the volume and holds it until it is unmounted from outside or a stop
// signal arrives. On a failure the volume is destroyed, undoing what it set
// up, before the failure reaches the caller. Returns why the run failed after
// an orderly tear-down (the session was lost, buffered data was lost), or
// nothing.
std::optional<std::string> mountAndWait(const Configuration& c,
                                        const EntryEnvironment& environment) {
  std::unique_ptr<Volume> volume = environment.makeVolume();
  StopSignals stop;
  volume->initializeAndMount();
  volume->addMountPoint(c.mountPoint, c.volumeName, c.host);
  getLogger().log(kInfo) << "Volume " << c.volumeName << " of master " << c.host << ":" << c.port
                         << " (subfolder " << c.subfolder << ") is mounted at "
                         << localMountPath(c.mountPoint);
  *environment.out << "Mount successful." << std::endl;
  while (!stop.received() && volume->isMounted()) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPollInterval);
  }
  if (int signal = stop.received()) {
    getLogger().log(kInfo) << "Received signal " << signal << ", unmounting.";
  }
  const int signalsBefore = stop.count();
  const bool complete =
      volume->unmountAndTearDown([&stop, signalsBefore] { return stop.count() > signalsBefore; });
  if (volume->sessionLost()) {
    return "The session with the master was lost for good; the volume was unmounted.";
  }
  if (!complete) {
    return "Buffered data was lost: the client stopped before it was written back.";
  }
  return std::nullopt;
}

int fail(const std::string& line, std::ostream& err) {
  getLogger().log(kCritical) << line;
  // A log file that cannot be written (a full disk, /dev/full) must not hide
  // why the program ends.
  if (loggerSlot()->fileWriteFailed()) {
    std::string text = "[";
    text.append(severityName(kCritical)).append("] ").append(line);
    LogSink(err, false).writeLine(text);
  }
  ExecutionLog::instance().close();
  return 1;
}

}  // namespace

EntryEnvironment EntryEnvironment::standard() {
  EntryEnvironment environment;
  environment.makeVolume = [] {
    return std::make_unique<CbfsVolume>(std::make_unique<FuseKitBackend>());
  };
  environment.makeDriverKit = [] { return std::make_unique<FuseDriverKit>(); };
  environment.localHostname = [] { return getLocalHostname(); };
  environment.mountPointProblem = ::mountPointProblem;
  environment.inTerminal = STDIN_FILENO;
  return environment;
}

int runClient(int argumentCount, const char* const* arguments,
              const EntryEnvironment& environment) {
  loggerSlot() = std::make_unique<LevelAwareLogger>(*environment.err, kInfo, false);
  try {
    WindowsConfigurationProvider provider({environment.localHostname, countPrefetchPatterns,
                                           environment.in, environment.inTerminal,
                                           environment.err});
    std::unique_ptr<WindowsConfiguration> configuration =
        provider.parseCommandLine(argumentCount, arguments);
    if (environment.hideArgumentText) {
      for (const auto& value : provider.commandLineValues("password")) {
        environment.hideArgumentText(value.argument, value.offset);
      }
    }
    if (configuration->mode == Configuration::kHelp) {
      *environment.err << provider.helpText(configuration->hiddenOptions) << std::endl;
      return 0;
    }
    if (configuration->mode == Configuration::kVersion) {
      *environment.out << versionReport() << std::flush;
      return 0;
    }
    loggerSlot() = configuredLogger(*configuration, *environment.err);
    if (!configuration->eventFile.empty()) {
      // The command line's form of the open, with its own failure text.
      ExecutionLog::instance().openFromCommandLine(configuration->eventFile);
    }
    if (configuration->driverCommand != kNoDriverCommand) {
      runDriverCommand(*configuration, environment);
    } else {
      if (environment.mountPointProblem) {
        if (std::optional<std::string> problem =
                environment.mountPointProblem(configuration->mountPoint)) {
          return fail(*problem, *environment.err);
        }
      }
      const Configuration& stored = *configuration;
      // Before any component records a latency: the histograms take their
      // bucket settings at first use.
      Histograms::configure(stored.histogramBucketSize, stored.histogramBucketCount);
      configureAwsSdk(stored.objectStorageDebug);
      setProcessConfiguration(std::move(configuration));
      if (std::optional<std::string> failure = mountAndWait(stored, environment)) {
        return fail(*failure, *environment.err);
      }
    }
    ExecutionLog::instance().close();
    return 0;
  } catch (const ECBFSConnectError& e) {
    std::string line = "Error ";
    line += std::to_string(e.code());
    line += ": ";
    line += systemErrorText(e.code());
    return fail(line, *environment.err);
  } catch (...) {
    // Exception, the plain status values, standard and unknown exceptions:
    // none ends the process without its line.
    return fail("Uncaught exception: " + describeException(std::current_exception()),
                *environment.err);
  }
}

void hideArgumentText(char* argument, std::size_t offset) {
  for (char* at = argument + std::min(offset, std::strlen(argument)); *at != '\0'; ++at) {
    *at = 'x';
  }
}

int clientMain(int argumentCount, char** arguments) {
  apr_initialize();
  std::atexit(apr_terminate);
  std::signal(SIGPIPE, SIG_IGN);
  EntryEnvironment environment = EntryEnvironment::standard();
  environment.hideArgumentText = [arguments](int argument, std::size_t offset) {
    hideArgumentText(arguments[argument], offset);
  };
  return runClient(argumentCount, arguments, environment);
}

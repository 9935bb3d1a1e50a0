/*
 * Turns a queued path into ready-made readers for the files numbered after it. `enqueuePath` wakes
 * the worker, whose `workerLoop` hands the path to `handlePath`; that picks the successor names
 * and has `prepareReader` build a reader for each. The result is an entry in `prepared_`, keyed by
 * path, which goes from kPreparing to kReady or kFailed, and to kTaken once `takeReader` has
 * handed the reader out. `nextPaths_` links a file to its first successor for `startPrefetch`.
 * `mutex_` is released around slow calls, so entries are looked up again afterwards.
 */
#include "fileservices/chunk_prefetch_service.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "config/configuration.h"
#include "core/clock.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "datacache/file_reader.h"
#include "master/master_client.h"

namespace {

// A flush before a read-ahead covers the read-ahead and one stripe of
// buffered writes around it.
constexpr std::uint64_t kFlushMargin = 1'376'256;
constexpr std::uint64_t kAttributeInObjectStorage = 2;
// Prepared readers are built as for a plain read-only open.
constexpr std::uint8_t kPreparedMode = 1;

Counter& counter(const char* name) { return StatsRegistry::instance().getCounter(name); }

}  // namespace

// The worker period, the life of entries, the clock and the start of the worker are not taken from
// the configuration; they keep the defaults of the struct.
ChunkPrefetchSettings ChunkPrefetchSettings::fromConfiguration(const Configuration& configuration) {
  ChunkPrefetchSettings settings;
  settings.patterns = configuration.prefetchPatterns;
  settings.files = configuration.prefetchFiles;
  settings.eagerly = configuration.prefetchEagerly;
  settings.maxRequestSize = configuration.prefetchMaxRequestSize;
  settings.connectTimeoutUs = static_cast<std::uint64_t>(configuration.csConnectTimeout);
  settings.readWindowMax = configuration.readWindowMax;
  return settings;
}

// The null test is for moved-from entries: a move copies `state` but empties the shared pointer,
// so without it an entry moved into the map would count as dropped while its reader lives on.
ChunkPrefetchService::PrefetchEntry::~PrefetchEntry() {
  if (state == EntryState::kReady && reader != nullptr) {
    static Counter& dropped = counter("ChunkPrefetch.readers.dropped");
    dropped.increment();
  }
}

// `settings` is moved into `settings_` first, so the later initialisers read the member and not
// the emptied parameter; this depends on the declaration order in the class.
ChunkPrefetchService::ChunkPrefetchService(MasterClient& masterClient, DataPathReaders& readers,
                                           DataPathWriteCache& writeCache, Settings settings)
    : masterClient_(masterClient),
      readers_(readers),
      writeCache_(writeCache),
      settings_(std::move(settings)),
      predictor_(settings_.patterns),
      requestsTotal_(counter("ChunkPrefetch.requests.total")),
      requestsFailed_(counter("ChunkPrefetch.requests.failed")),
      readersCreated_(counter("ChunkPrefetch.readers.created")),
      readersPrefetched_(counter("ChunkPrefetch.readers.prefetched")),
      readersUsed_(counter("ChunkPrefetch.readers.used")),
      pendingGauge_(GaugeRegistry::instance().getGauge("ChunkPrefetch.requests.pending")),
      prepared_(settings_.lifeUs, settings_.clock ? settings_.clock : steadyClockNowNs),
      sequenceModes_(settings_.lifeUs, settings_.clock ? settings_.clock : steadyClockNowNs),
      nextPaths_(settings_.lifeUs, settings_.clock ? settings_.clock : steadyClockNowNs) {
  if (settings_.startWorker) {
    worker_.start("ChunkPrefetchService worker", settings_.workerPeriod, [this] { workerLoop(); });
  }
}

ChunkPrefetchService::~ChunkPrefetchService() {
  // Joined before `mutex_` is taken, because a pass in progress needs the mutex to finish.
  worker_.stopAndJoin();
  MutexLock lock(mutex_);
  nextPaths_.clear();
  sequenceModes_.clear();
  prepared_.clear();
  pending_.clear();
}

void ChunkPrefetchService::enqueuePath(const std::string& path) {
  {
    MutexLock lock(mutex_);
    pending_.push_back({path, GaugeGuard(pendingGauge_)});
  }
  worker_.wakeUp();
}

void ChunkPrefetchService::workerLoop() {
  MutexLock lock(mutex_);
  // `handlePath` releases the mutex while it prepares readers, so paths queued meanwhile are
  // handled in this same pass. Each path is moved out of the queue first and no longer depends on
  // it.
  while (!pending_.empty()) {
    PendingPath next = std::move(pending_.front());
    pending_.pop_front();
    handlePath(next.path, lock);
  }
  prepared_.expire();
  sequenceModes_.expire();
  nextPaths_.expire();
}

std::vector<SequenceAnalysis> ChunkPrefetchService::analyses(const std::string& path) const {
  std::vector<SequenceAnalysis> found;
  for (std::uint32_t mode :
       {kLowerCaseHexNumberMode, kUpperCaseHexNumberMode, kDecimalNumberMode}) {
    try {
      SequenceAnalysis analysis = predictor_.analyze(path, mode);
      if (analysis.ok) found.push_back(std::move(analysis));
    } catch (const std::out_of_range&) {
      // A number too long for 64 bits starts no sequence.
    }
  }
  return found;
}

// Walks up to `files` successors and stops at the first that cannot be prepared. Successors that
// already have an entry count too: with 7 files, if 2 to 8 were prepared for file 1 and still
// live, a request for file 2 passes over 3 to 8 and builds only 9.
void ChunkPrefetchService::handlePath(const std::string& path, MutexLock& lock) {
  if (settings_.files == 0) return;
  requestsTotal_.increment();

  std::vector<SequenceAnalysis> candidates = analyses(path);
  std::optional<SequenceAnalysis> chosen;
  for (const SequenceAnalysis& analysis : candidates) {
    const std::string id = analysis.sequenceId();
    // An earlier file of the sequence has settled how its number is read, so the other readings
    // need not be tried.
    if (sequenceModes_.contains(id) && sequenceModes_.at(id) == analysis.mode) {
      chosen = analysis;
      break;
    }
  }

  std::uint32_t prepared = 0;
  std::uint64_t nextNumber = chosen ? chosen->number + 1 : 0;
  std::string lastPrepared;
  while (prepared < settings_.files) {
    std::string next;
    if (chosen) {
      next = chosen->pathWithNumber(nextNumber);
      if (!prepareReader(next, lock)) break;
      ++nextNumber;
    } else {
      if (prepared > 0) candidates = analyses(lastPrepared);
      if (candidates.empty()) break;
      bool agree = true;
      // The readings may differ: 9 is followed by a in lower-case hex, A in upper-case hex and 10
      // in decimal, while after 1 all three give 2. As long as they agree, no mode has to be
      // chosen.
      for (const SequenceAnalysis& analysis : candidates) {
        agree = agree && analysis.nextPath() == candidates.front().nextPath();
      }
      if (agree) {
        next = candidates.front().nextPath();
        if (!prepareReader(next, lock)) break;
      } else {
        // The first reading whose next file can be prepared wins and is remembered for the
        // following files of the sequence.
        for (const SequenceAnalysis& analysis : candidates) {
          if (prepareReader(analysis.nextPath(), lock)) {
            chosen = analysis;
            next = analysis.nextPath();
            // The file just prepared has `number` + 1, so the walk goes on one further: from 9
            // read as decimal, 10 is ready and 11 comes next.
            nextNumber = analysis.number + 2;
            const std::string id = analysis.sequenceId();
            sequenceModes_.erase(id);
            sequenceModes_.insert(id, analysis.mode);
            break;
          }
        }
        if (!chosen) break;
      }
    }
    ++prepared;
    lastPrepared = next;
    // Only the direct successor is linked, since it is the one to read ahead when `path` is done.
    if (prepared == 1) nextPaths_.insert(path, next);
  }
  if (prepared == 0) requestsFailed_.increment();
}

// Returns whether the chain may go on past `path`. An entry that is already there answers without
// new work, and one that is opened or taken also lets the chain continue. The kPreparing entry
// goes in before the mutex is released, so that `takeReader` can find it and wait.
bool ChunkPrefetchService::prepareReader(const std::string& path, MutexLock& lock) {
  VYR_ASSERT(lock.native().owns_lock());
  if (prepared_.contains(path)) return prepared_.at(path).state != EntryState::kFailed;
  prepared_.insert(path, PrefetchEntry(EntryState::kPreparing));
  preparing_ = true;
  changedWhilePreparing_.clear();

  // What the reader fetches before the open must not be older than what this
  // client wrote: the file's buffered writes go first, over what connecting
  // ahead reads (the first read's flush covers the same) and the eager
  // read-ahead.
  std::uint64_t flushSize = 2 * std::uint64_t{settings_.readWindowMax} * kFlushMargin;
  // With a window of 16 the first size is 2 * 16 * 1,376,256 = 44,040,192 bytes; an eager
  // read-ahead of 100 MiB raises it to 104,857,600 + 1,376,256 = 106,233,856.
  if (settings_.eagerly) flushSize = std::max(flushSize, settings_.maxRequestSize + kFlushMargin);
  std::shared_ptr<FileReader> reader;
  std::uint32_t inode = 0;
  bool ok = true;
  {
    MutexUnlock unlocked(mutex_);
    try {
      const LookupResult found = masterClient_.lookupPath(path);
      inode = found.inode;
      reader = readers_.makeReader(path, inode, kPreparedMode,
                                   (found.attributes.flags & kAttributeInObjectStorage) != 0);
      readersCreated_.increment();
      writeCache_.flushIfReadOverlaps(inode, 0, flushSize);
      reader->connectAhead(settings_.connectTimeoutUs);
      if (settings_.eagerly) {
        readersPrefetched_.increment();
        reader->prefetch(0, settings_.maxRequestSize);
      }
    } catch (...) {
      // The open of that file builds its own reader; the chain stops here.
      ok = false;
    }
  }
  preparing_ = false;
  // Written or truncated meanwhile: the reader may hold older bytes.
  if (changedWhilePreparing_.count(inode) != 0) ok = false;
  changedWhilePreparing_.clear();
  if (!ok) {
    // The entry may have gone while the mutex was free. If it is still there, it stays as kFailed,
    // which keeps later requests from trying the file again during its life.
    if (prepared_.contains(path)) {
      prepared_.at(path).state = EntryState::kFailed;
      prepared_.restart(path);
    }
    entrySignal_.notify_all();
    return false;
  }
  // State, inode and reader are filled in under the mutex, so a waiter never sees kReady without
  // its reader.
  PrefetchEntry& entry = prepared_.insert(path, PrefetchEntry(EntryState::kPreparing));
  entry.state = EntryState::kReady;
  entry.inode = inode;
  entry.reader = std::move(reader);
  prepared_.restart(path);
  entrySignal_.notify_all();
  return true;
}

std::shared_ptr<FileReader> ChunkPrefetchService::takeReader(std::uint32_t inode,
                                                             const std::string& path,
                                                             std::chrono::milliseconds wait) {
  try {
    MutexLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (!prepared_.contains(path)) return nullptr;
      PrefetchEntry& entry = prepared_.at(path);
      switch (entry.state) {
        case EntryState::kPreparing:
          if (std::chrono::steady_clock::now() >= deadline) return nullptr;
          // Waiting releases the mutex, so the loop looks the entry up again instead of using the
          // old reference.
          entrySignal_.wait_until(lock.native(), deadline);
          break;
        case EntryState::kReady: {
          if (entry.inode != inode) {
            // The name now refers to another file.
            prepared_.erase(path);
            return nullptr;
          }
          std::shared_ptr<FileReader> reader = std::move(entry.reader);
          // The entry stays without its reader, so the worker does not build another for a file
          // just opened.
          entry.state = EntryState::kTaken;
          prepared_.restart(path);
          readersUsed_.increment();
          return reader;
        }
        default:
          return nullptr;
      }
    }
  } catch (...) {
    // No prepared reader: the open builds its own.
    return nullptr;
  }
}

void ChunkPrefetchService::markOpened(const std::string& path) {
  MutexLock lock(mutex_);
  // Lets a chain that reaches this file pass over it without building a reader; an existing entry
  // keeps its state.
  if (!prepared_.contains(path)) prepared_.insert(path, PrefetchEntry(EntryState::kOpened));
}

void ChunkPrefetchService::startPrefetch(const std::string& path) {
  MutexLock lock(mutex_);
  std::string next;
  try {
    next = nextPaths_.at(path);
    const PrefetchEntry& entry = prepared_.at(next);
    readersPrefetched_.increment();
    if (entry.state != EntryState::kReady) return;
    const std::uint32_t inode = entry.inode;
    // The copy keeps the reader alive while the mutex is free and identifies it afterwards: a
    // taken entry holds a null pointer and so compares unequal.
    const std::shared_ptr<FileReader> reader = entry.reader;
    {
      // The caller reads another file: the flush neither holds up the opens
      // nor fails that read. A loss of this file's data stays for its writer.
      MutexUnlock unlocked(mutex_);
      writeCache_.flushIfReadOverlaps(inode, 0, settings_.maxRequestSize + kFlushMargin);
    }
    // Taken or dropped (written) meanwhile: left alone.
    if (!prepared_.contains(next) || prepared_.at(next).reader != reader) return;
    reader->prefetch(0, settings_.maxRequestSize);
  } catch (const TransientMapException&) {
    // Nothing predicted after the file, or nothing prepared for it.
  } catch (const Exception& e) {
    getLogger().log(kDebug) << "No read-ahead of " << next << ": " << e.what();
  }
}

void ChunkPrefetchService::dropPrepared(std::uint32_t inode) {
  MutexLock lock(mutex_);
  prepared_.eraseIf([inode](const std::string&, const PrefetchEntry& entry) {
    return entry.state == EntryState::kReady && entry.inode == inode;
  });
  // An entry in preparation gets its inode only at the end, so the erase above cannot match it;
  // `prepareReader` checks this set before it publishes the reader.
  if (preparing_) changedWhilePreparing_.insert(inode);
}

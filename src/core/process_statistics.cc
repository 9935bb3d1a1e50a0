/*
 * Creates a fixed set of named statistics in the process-wide registries, driven by two constant
 * tables. One table lists type names, each turned into an "objects." counter; the other pairs a
 * name with a kind, which picks the registry. `registerProcessStatistics` walks the first table
 * and then the second, and drops the references it gets back: code that later asks `StatsRegistry`
 * for the same name reaches the same counter. The two accessors hand out views of the tables and
 * work whether or not registration has run.
 */
#include "core/process_statistics.h"

#include <array>
#include <string>

#include "core/gauge_registry.h"
#include "core/stats_registry.h"

namespace {

// An entry has to match, byte for byte, what the counted class returns from `statsTypeName()`,
// since the text is the only link between them: with another spelling, the counter made here would
// stand beside the one the class counts in. The size is written out, so a 32nd entry fails to
// compile, while a list of 30 leaves an empty view at the end, which would register a counter
// named just "objects.". Change the number together with the list.
constexpr std::array<std::string_view, 31> kCountedTypeNames = {
    // Block buffers and their pool.
    "BlockBuffer",
    "Pool<BlockBuffer>::ItemEntry",
    // Keyed lock table.
    "MutexDescriptor",
    "Pool<std::unique_ptr<MutexDescriptor>>::ItemEntry",
    // Packets.
    "NetworkPacket",
    // Master proxy.
    "MasterProxy::ProxyWorker",
    // Volume contexts.
    "WinVyrHandleContext",
    "WinVyrFileContext",
    // File services.
    "BsdLock",
    "DescriptorData",
    "MetadataCache<VyrVolumeStats>::Entry",
    "MetadataCache<LookupCacheEntry>::Entry",
    "MetadataCache<XattrCacheEntry>::Entry",
    "MetadataCache<std::string>::Entry",
    // Chunk I/O.
    "ConnectionPool::PoolEntry",
    "DataCacheBlock",
    "Stripe",
    "StripeReader",
    "StripeWriter",
    "ChunkWriter",
    "BlockReader",
    "MultiplexableBlockWriter",
    "ConnectionEventWorker",
    "Pool<ConnectionEventWorker>::ItemEntry",
    "BandwidthLimiter",
    // File data caching and object storage.
    "InodeWriteState",
    "RecentWritesCache",
    "RecentWritesCache::Entry",
    "FileReaderVyr",
    "FileReader::Stream",
    "FileReaderS3",
};

// Both helpers are constexpr, so the table below is filled at compile time and is complete before
// any static initialiser can ask for it.
constexpr StatisticName counter(std::string_view name) { return {name, StatisticKind::kCounter}; }
// A name wrapped here gets no entry in `StatsRegistry` from the registration below, so that step
// does not add it to `StatsRegistry::snapshot()`.
constexpr StatisticName gauge(std::string_view name) { return {name, StatisticKind::kGauge}; }

// The 111 entries are 104 counters and 7 gauges. As above, the size must follow the list: a
// missing entry would become an empty name of kind `kCounter`, the enumerator with value 0, and
// register a counter without a name. No name here starts with "objects.", the prefix that
// `StatsRegistry::reset` spares, so a reset zeroes these counters; a new name with that prefix
// would keep its value.
constexpr std::array<StatisticName, 111> kComponentStatistics = {
    // Sockets.
    gauge("AprSocket.socket-count"),
    counter("AprSocket.created"),
    counter("AprSocket.connected"),
    counter("AprSocket.closed"),
    // Metadata service and metadata watch.
    counter("MetadataService.fileAttributesCache.hits"),
    counter("MetadataService.fileAttributesCache.misses"),
    counter("MetadataService.fileAttributesCache.negative.hits"),
    counter("MetadataService.fileAttributesCache.negative.misses"),
    counter("MetadataService.aclCache.hits"),
    counter("MetadataService.aclCache.misses"),
    counter("MetadataService.xattrCache.hits"),
    counter("MetadataService.xattrCache.misses"),
    counter("MetadataService.xattrCache.negative.hits"),
    counter("MetadataService.xattrCache.negative.misses"),
    counter("MetadataService.symlinkCache.hits"),
    counter("MetadataService.symlinkCache.misses"),
    counter("metawatch.create"),
    counter("metawatch.delete"),
    counter("metawatch.perm-change"),
    counter("metawatch.length-change"),
    counter("metawatch.move-from"),
    counter("metawatch.move-to"),
    counter("metawatch.metafile-change"),
    counter("metawatch.total"),
    // Master proxy.
    counter("MasterProxy.accepted-connections"),
    counter("MasterProxy.requests"),
    // Master connection.
    counter("MasterConn.requests.total"),
    gauge("MasterConn.requests.pending"),
    // Stripe reader: the first read of a stripe, then the next ones.
    counter("StripeReader.first.total"),
    counter("StripeReader.first.from-parity"),
    counter("StripeReader.first.swift-read.attempt"),
    counter("StripeReader.first.swift-read.done"),
    counter("StripeReader.first.immediate"),
    counter("StripeReader.first.reconnect.attempt"),
    counter("StripeReader.first.reconnect.done"),
    counter("StripeReader.first.connect-timeout-recovery.attempt"),
    counter("StripeReader.first.connect-timeout-recovery.done"),
    counter("StripeReader.next.total"),
    counter("StripeReader.next.from-parity"),
    counter("StripeReader.next.swift-read.attempt"),
    counter("StripeReader.next.swift-read.done"),
    counter("StripeReader.next.immediate"),
    counter("StripeReader.next.reconnect.attempt"),
    counter("StripeReader.next.reconnect.done"),
    counter("StripeReader.next.connect-timeout-recovery.attempt"),
    counter("StripeReader.next.connect-timeout-recovery.done"),
    // Write cache.
    gauge("WriteCache.occupied-cache-MiB"),
    gauge("WriteCache.active-wb-threads"),
    counter("WriteCache.flushes-forced-by-read"),
    // Chunk prefetch.
    counter("ChunkPrefetch.requests.total"),
    counter("ChunkPrefetch.requests.failed"),
    counter("ChunkPrefetch.readers.created"),
    counter("ChunkPrefetch.readers.prefetched"),
    counter("ChunkPrefetch.readers.used"),
    counter("ChunkPrefetch.readers.dropped"),
    gauge("ChunkPrefetch.requests.pending"),
    // Chunkserver connection pool.
    counter("ConnectionPool.get.new"),
    counter("ConnectionPool.get.reused"),
    counter("ConnectionPool.put"),
    counter("ConnectionPool.closed-sockets"),
    // Chunkserver file reader.
    counter("FileReaderVyr.created"),
    counter("FileReaderVyr.streams.created"),
    counter("FileReaderVyr.streams.dropped"),
    counter("FileReaderVyr.enqueued-requests.total"),
    counter("FileReaderVyr.enqueued-requests.initial"),
    counter("FileReaderVyr.enqueued-requests.continuation"),
    counter("FileReaderVyr.metadata-requests"),
    counter("FileReaderVyr.stripes.total"),
    counter("FileReaderVyr.stripes.failed"),
    counter("FileReaderVyr.stripes.prefetched.total"),
    counter("FileReaderVyr.stripes.prefetched.cold"),
    counter("FileReaderVyr.stripes.prefetched.warm"),
    counter("FileReaderVyr.stripes.prefetched.draining"),
    counter("FileReaderVyr.stripes.read-sync.total"),
    counter("FileReaderVyr.stripes.read-sync.cold"),
    counter("FileReaderVyr.stripes.read-sync.warm"),
    counter("FileReaderVyr.blocks.fetched"),
    counter("FileReaderVyr.blocks.unused"),
    counter("FileReaderVyr.blocks.used"),
    counter("FileReaderVyr.blocks.prefetch-hit"),
    counter("FileReaderVyr.blocks.prefetch-miss"),
    // Object-storage file reader.
    counter("FileReaderS3.created"),
    counter("FileReaderS3.requests.count"),
    counter("FileReaderS3.requests.bytes"),
    counter("FileReaderS3.requests-s3.count"),
    counter("FileReaderS3.requests-s3.success"),
    counter("FileReaderS3.requests-s3.failure"),
    counter("FileReaderS3.requests-s3.bytes-requested"),
    counter("FileReaderS3.requests-s3.bytes-downloaded"),
    counter("FileReaderS3.metadata-requests"),
    counter("FileReaderS3.prefetch-hit.count"),
    counter("FileReaderS3.prefetch-hit.bytes"),
    counter("FileReaderS3.prefetch-miss.count"),
    counter("FileReaderS3.prefetch-miss.bytes"),
    // Block reader.
    counter("BlockReader.blocks.requested"),
    counter("BlockReader.blocks.fetched"),
    counter("BlockReader.blocks.not-fetched"),
    counter("BlockReader.blocks.dropped"),
    counter("BlockReader.blocks.used"),
    counter("BlockReader.closed-sockets"),
    gauge("BlockReader.requests.pending"),
    // Chunkserver connection limiter.
    counter("ConnectionLimiter.requests"),
    counter("ConnectionLimiter.grants"),
    // Block writer.
    gauge("BlockWriter.requests.pending"),
    counter("BlockWriter.closed-sockets"),
    // Recent-writes cache.
    counter("RecentWritesCache.enable-count"),
    counter("RecentWritesCache.disable-count"),
    counter("RecentWritesCache.dropped"),
    counter("RecentWritesCache.enabled.hit"),
    counter("RecentWritesCache.disabled.hit"),
    counter("RecentWritesCache.enabled.miss"),
};

}  // namespace

// The span and its views point at static storage, so they stay valid until the process ends. A
// caller that wants the counter of an entry has to put "objects." in front itself.
std::span<const std::string_view> countedTypeNames() { return kCountedTypeNames; }

// Reads the table and not the registries: it yields names and kinds but no current values, and
// creates nothing.
std::span<const StatisticName> componentStatistics() { return kComponentStatistics; }

// The work hangs on the initialiser of a local static: the first caller runs it, callers on other
// threads wait until it is done, and later ones pass straight through. Should an allocation throw
// midway, the static stays uninitialised and the next call starts over from the first name,
// finding the counters that were already made.
void registerProcessStatistics() {
  // The registries are function-local statics as well, so this may run from
  // any static initialiser in any order.
  static const bool registered = [] {
    StatsRegistry& counters = StatsRegistry::instance();
    for (std::string_view typeName : kCountedTypeNames) {
      // "Stripe" becomes "objects.Stripe", the same key that `StatsCountable` builds. The name is
      // appended in a second step because C++20 has no `operator+` for a string and a string_view.
      std::string name = "objects.";
      name += typeName;
      // A counter that exists already keeps its value, as `try_emplace` leaves a present entry
      // alone: if two block buffers were counted before this runs, "objects.BlockBuffer" still
      // reads 2 afterwards. The reference can be dropped because the registry owns the counter.
      counters.getCounter(name);
    }
    GaugeRegistry& gauges = GaugeRegistry::instance();
    for (const StatisticName& statistic : kComponentStatistics) {
      // The kind alone decides: "WriteCache.active-wb-threads" goes to the gauges,
      // "WriteCache.flushes-forced-by-read" to the counters.
      if (statistic.kind == StatisticKind::kGauge) {
        gauges.getGauge(std::string(statistic.name));
      } else {
        counters.getCounter(std::string(statistic.name));
      }
    }
    // The value means nothing; it only gives the static something to be initialised with.
    return true;
  }();
  // Nothing else reads the flag, so the cast keeps compilers from warning about an unused
  // variable.
  static_cast<void>(registered);
}

/*
 * Looks each counter up in the process-wide registry by name, binds the results into one struct of
 * references, and hands out that same struct on every call.
 */
#include "fileservices/metadata_service_stats.h"

const MetadataServiceStats& registerMetadataServiceStats() {
  // The language runs this initialiser once, even when several threads make the first call
  // together; later calls skip the name look-ups.
  static const MetadataServiceStats stats = [] {
    StatsRegistry& registry = StatsRegistry::instance();
    // Binding is by position, and every field is a `Counter&`, so two swapped lines would still
    // compile and count under the wrong name. Keep this order equal to the field order in the
    // struct.
    return MetadataServiceStats{
        registry.getCounter("MetadataService.fileAttributesCache.hits"),
        registry.getCounter("MetadataService.fileAttributesCache.misses"),
        registry.getCounter("MetadataService.fileAttributesCache.negative.hits"),
        registry.getCounter("MetadataService.fileAttributesCache.negative.misses"),
        registry.getCounter("MetadataService.aclCache.hits"),
        registry.getCounter("MetadataService.aclCache.misses"),
        registry.getCounter("MetadataService.xattrCache.hits"),
        registry.getCounter("MetadataService.xattrCache.misses"),
        registry.getCounter("MetadataService.xattrCache.negative.hits"),
        registry.getCounter("MetadataService.xattrCache.negative.misses"),
        registry.getCounter("MetadataService.symlinkCache.hits"),
        registry.getCounter("MetadataService.symlinkCache.misses"),
        registry.getCounter("metawatch.create"),
        registry.getCounter("metawatch.delete"),
        registry.getCounter("metawatch.perm-change"),
        registry.getCounter("metawatch.length-change"),
        registry.getCounter("metawatch.move-from"),
        registry.getCounter("metawatch.move-to"),
        registry.getCounter("metawatch.metafile-change"),
        registry.getCounter("metawatch.total"),
    };
  }();
  return stats;
}

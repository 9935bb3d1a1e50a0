// The counters of the metadata caches and of metadata-change notifications.
// They exist from start-up with every other statistic of the process; the
// metadata service fetches their handles once and counts through them. Of
// the cache counters only the four of the attributes cache ever move: the
// extended-attribute and ACL caches are never read, and there is no symlink
// cache.

#pragma once

#include "core/stats_registry.h"

struct MetadataServiceStats {
  Counter& fileAttributesCacheHits;
  Counter& fileAttributesCacheMisses;
  Counter& fileAttributesCacheNegativeHits;
  Counter& fileAttributesCacheNegativeMisses;
  Counter& aclCacheHits;
  Counter& aclCacheMisses;
  Counter& xattrCacheHits;
  Counter& xattrCacheMisses;
  Counter& xattrCacheNegativeHits;
  Counter& xattrCacheNegativeMisses;
  Counter& symlinkCacheHits;
  Counter& symlinkCacheMisses;
  Counter& metawatchCreate;
  Counter& metawatchDelete;
  Counter& metawatchPermChange;
  Counter& metawatchLengthChange;
  Counter& metawatchMoveFrom;
  Counter& metawatchMoveTo;
  Counter& metawatchMetafileChange;
  Counter& metawatchTotal;
};

// The handles, fetched from the process-wide registry at the first call.
const MetadataServiceStats& registerMetadataServiceStats();

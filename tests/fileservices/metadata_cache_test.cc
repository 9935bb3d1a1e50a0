#include "fileservices/metadata_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/stats_registry.h"
#include "fileservices/cache_key.h"
#include "fileservices/metadata_service_stats.h"

namespace {

using ::testing::ElementsAre;

constexpr std::int64_t kLong = 3600LL * 1000 * 1000;  // one hour in us

LookupCacheEntry positive(std::uint32_t inode) {
  LookupCacheEntry entry;
  entry.status = VyrStatus::kOk;
  entry.inode = inode;
  return entry;
}

LookupCacheEntry negative() {
  LookupCacheEntry entry;
  entry.status = VyrStatus::kNoSuchFileOrDirectory;
  return entry;
}

// The inode a lookup of `key` answers with, or -1 on a miss.
std::int64_t lookup(MetadataCache<LookupCacheEntry>& cache, const std::string& key) {
  LookupCacheEntry entry;
  return cache.get(key, entry) ? std::int64_t{entry.inode} : -1;
}

// `MetadataCache::update`'s test of an entry that holds the node `inode`.
auto sameNode(std::uint32_t inode) {
  return [inode](const LookupCacheEntry& held) {
    return held.status == VyrStatus::kOk && held.inode == inode;
  };
}

// Whether an insert at `key` sampled at `generation` is still accepted.
bool acceptsInsertAt(MetadataCache<LookupCacheEntry>& cache, const std::string& key,
                     std::uint64_t generation) {
  return cache.insert(key, positive(99), kLong, generation);
}

TEST(MetadataCache, DefaultValues) {
  const LookupCacheEntry lookupEntry;
  EXPECT_EQ(lookupEntry.status, VyrStatus::kIoError);
  EXPECT_EQ(lookupEntry.inode, 0u);
  EXPECT_EQ(lookupEntry.attributes, Attributes{});
  EXPECT_EQ(lookupEntry.attributes.type, 'f');
  EXPECT_TRUE(lookupEntry.name.empty());
  const XattrCacheEntry xattrEntry;
  EXPECT_EQ(xattrEntry.status, VyrStatus::kIoError);
  EXPECT_TRUE(xattrEntry.value.empty());
}

TEST(MetadataCache, InsertIsRefusedAfterANewerStampAboveOrAt) {
  MetadataCache<LookupCacheEntry> cache;
  cache.insert("/a", positive(1), kLong, cache.generation());

  const std::uint64_t before = cache.generation();
  cache.invalidate("/a");
  EXPECT_FALSE(acceptsInsertAt(cache, "/a/b", before));
  EXPECT_FALSE(acceptsInsertAt(cache, "/a", before));
  EXPECT_TRUE(acceptsInsertAt(cache, "/ab", before)) << "not below /a";
  EXPECT_TRUE(acceptsInsertAt(cache, "/a/b", cache.generation()));
  EXPECT_EQ(lookup(cache, "/a/b"), 99);
}

TEST(MetadataCache, RootEntryStandsOnlyInTheWayOfTheRoot) {
  MetadataCache<LookupCacheEntry> cache;
  const std::uint64_t before = cache.generation();
  cache.invalidate("/");
  EXPECT_TRUE(acceptsInsertAt(cache, "/a", before));
  EXPECT_TRUE(acceptsInsertAt(cache, "/b/c", before));
  EXPECT_FALSE(acceptsInsertAt(cache, "/", before));
}

TEST(MetadataCache, PlaceholderRefusesOlderInsertsWhileGetMisses) {
  MetadataCache<LookupCacheEntry> cache;
  const std::uint64_t before = cache.generation();
  EXPECT_FALSE(cache.invalidate("/new"));
  EXPECT_EQ(lookup(cache, "/new"), -1);
  // A new node inserted with a generation sampled before its own
  // invalidation (mkdir, then insert) is refused, and so is its subtree.
  EXPECT_FALSE(acceptsInsertAt(cache, "/new", before));
  EXPECT_FALSE(acceptsInsertAt(cache, "/new/child", before));
  EXPECT_EQ(lookup(cache, "/new"), -1);
  EXPECT_TRUE(cache.invalidate("/new")) << "the placeholder is an entry";
}

TEST(MetadataCache, PlaceholdAddsAPlaceholderOnlyWhereNothingIs) {
  MetadataCache<LookupCacheEntry> cache;
  cache.insert("/kept", positive(3), kLong, cache.generation());
  const std::uint64_t before = cache.generation();
  EXPECT_TRUE(cache.placehold("/absent"));
  EXPECT_FALSE(cache.placehold("/kept"));
  EXPECT_EQ(lookup(cache, "/kept"), 3) << "an entry stays as it was";
  EXPECT_EQ(lookup(cache, "/absent"), -1);
  EXPECT_FALSE(acceptsInsertAt(cache, "/absent", before)) << "answered before the placeholder";
  EXPECT_TRUE(acceptsInsertAt(cache, "/absent", cache.generation()));
  EXPECT_EQ(lookup(cache, "/absent"), 99);
}

TEST(MetadataCache, OverwriteRaisesTheGenerationANewKeyDoesNot) {
  MetadataCache<LookupCacheEntry> cache;
  const std::uint64_t start = cache.generation();
  cache.insert("/a", positive(1), kLong, start);
  EXPECT_EQ(cache.generation(), start);
  cache.insert("/b", positive(2), kLong, start);
  EXPECT_EQ(cache.generation(), start);

  cache.insert("/a", positive(3), kLong, start);
  EXPECT_EQ(cache.generation(), start + 1);
  EXPECT_EQ(lookup(cache, "/a"), 3);
  EXPECT_FALSE(acceptsInsertAt(cache, "/a/c", start)) << "sampled before the overwrite";
  EXPECT_TRUE(acceptsInsertAt(cache, "/b/c", start));
}

// An open's answer is newer than a look-up answered before it: stored over
// the name's entry, it refuses what was sampled before it, as an overwrite
// does, so that the look-up's older length does not replace it.
TEST(MetadataCache, AnUpdateRefusesAnswersSampledBeforeIt) {
  MetadataCache<LookupCacheEntry> cache;
  cache.insert("/f", positive(2), kLong, cache.generation());
  const std::uint64_t lookedUp = cache.generation();
  ASSERT_TRUE(cache.update("/f", positive(2), cache.generation(), sameNode(2)));
  EXPECT_FALSE(acceptsInsertAt(cache, "/f", lookedUp));
  EXPECT_EQ(lookup(cache, "/f"), 2);
  EXPECT_TRUE(acceptsInsertAt(cache, "/f", cache.generation()));
}

// An answer asked of a node (an open's) goes only over a name's entry that
// still holds that node and answers now: it never makes a name answer again
// once the name's own answer expired or was dropped, and never stands in for
// another node's. What the entry tells of the name's own answer stays: the
// generation that its request was sampled at.
TEST(MetadataCache, AnUpdateGoesOnlyOverAValidEntryOfTheSameNode) {
  using Cache = MetadataCache<LookupCacheEntry>;
  struct Case {
    const char* name;
    std::function<void(Cache&)> before;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"valid", [](Cache& c) { c.insert("/f", positive(2), kLong, 0); }, true},
      {"kept for its inode",
       [](Cache& c) {
         c.insert("/f", positive(2), kLong, 0);
         c.invalidateKeepingValue("/f");
       },
       true},
      {"expired", [](Cache& c) { c.insert("/f", positive(2), 0, 0); }, false},
      {"absent", [](Cache&) {}, false},
      {"another node", [](Cache& c) { c.insert("/f", positive(3), kLong, 0); }, false},
      {"missing", [](Cache& c) { c.insert("/f", negative(), kLong, 0); }, false},
      {"invalidated",
       [](Cache& c) {
         c.insert("/f", positive(2), kLong, 0);
         c.invalidate("/f");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    c.before(cache);
    LookupCacheEntry held;
    std::uint64_t sampled = 99;
    const bool heldBefore = cache.getKept("/f", held, sampled);
    LookupCacheEntry updated = positive(2);
    updated.attributes.length = 7;
    EXPECT_EQ(cache.update("/f", updated, cache.generation(), sameNode(2)), c.stored);
    LookupCacheEntry after;
    std::uint64_t sampledAfter = 98;
    if (c.stored) {
      ASSERT_TRUE(cache.get("/f", after, sampledAfter));
      EXPECT_EQ(after.attributes.length, 7u);
      EXPECT_EQ(sampledAfter, sampled) << "the name's own answer's";
    } else if (heldBefore) {
      ASSERT_TRUE(cache.getKept("/f", after));
      EXPECT_EQ(after.inode, held.inode) << "as it was";
      EXPECT_EQ(after.attributes.length, 0u);
    } else {
      EXPECT_EQ(lookup(cache, "/f"), -1);
    }
  }

  // Stamped after the sample, as by a change of the name or of a folder
  // above it: refused as an insert is.
  Cache cache;
  cache.insert("/d/f", positive(2), kLong, 0);
  const std::uint64_t beforeOpen = cache.generation();
  cache.invalidateKeepingValue("/d");
  EXPECT_FALSE(cache.update("/d/f", positive(2), beforeOpen, sameNode(2)));
}

TEST(MetadataCache, PrefixInvalidationIsAPlainBytePrefix) {
  MetadataCache<LookupCacheEntry> cache;
  for (const char* key : {"/a", "/a/b", "/a/bc", "/a/b/c", "/a/a", "/b"}) {
    cache.insert(key, positive(1), kLong, cache.generation());
  }
  const std::uint64_t before = cache.generation();
  cache.invalidatePrefix("/a/b");
  std::vector<std::string> stamped;
  for (const char* key : {"/a", "/a/b", "/a/bc", "/a/b/c", "/a/a", "/b"}) {
    if (lookup(cache, key) == -1) {
      stamped.push_back(key);
    }
  }
  EXPECT_THAT(stamped, ElementsAre("/a/b", "/a/bc", "/a/b/c"));
  EXPECT_GT(cache.generation(), before);
  // No placeholder where nothing matched.
  cache.invalidatePrefix("/zzz");
  EXPECT_TRUE(acceptsInsertAt(cache, "/zzz", before));
}

TEST(MetadataCache, KeysCompareAsUnsignedBytes) {
  // With signed characters "/a\x80" would sort before "/a/" and fall
  // outside the walk of the prefix "/a".
  MetadataCache<LookupCacheEntry> cache;
  for (const char* key : {"/a", "/a/x", "/a\x80", "/a\xff/y", "/b"}) {
    cache.insert(key, positive(1), kLong, cache.generation());
  }
  cache.invalidatePrefix("/a");
  EXPECT_EQ(lookup(cache, "/a\x80"), -1);
  EXPECT_EQ(lookup(cache, "/a\xff/y"), -1);
  EXPECT_EQ(lookup(cache, "/a/x"), -1);
  EXPECT_EQ(lookup(cache, "/b"), 1);
}

TEST(MetadataCache, ChildrenInvalidationSelectsByEventAndDepth) {
  const struct {
    std::uint16_t events;
    std::vector<std::string> stamped;
  } cases[] = {
      {1, {"/d/neg"}},
      {2, {"/d/pos"}},
      {3, {"/d/neg", "/d/pos"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    MetadataCache<LookupCacheEntry> cache;
    cache.insert("/d", positive(1), kLong, 0);
    cache.insert("/d/pos", positive(2), kLong, 0);
    cache.insert("/d/neg", negative(), kLong, 0);
    cache.insert("/d/pos/grandchild", positive(3), kLong, 0);
    cache.insert("/d/pos/negative-grandchild", negative(), kLong, 0);
    cache.insert("/dx", positive(4), kLong, 0);
    cache.insert("/dx/neg", negative(), kLong, 0);
    cache.invalidateChildren("/d", c.events);
    std::vector<std::string> stamped;
    for (const char* key : {"/d", "/d/neg", "/d/pos", "/d/pos/grandchild",
                            "/d/pos/negative-grandchild", "/dx", "/dx/neg"}) {
      LookupCacheEntry entry;
      if (!cache.get(key, entry)) {
        stamped.push_back(key);
      }
    }
    EXPECT_EQ(stamped, c.stamped) << "events " << c.events;
  }

  MetadataCache<LookupCacheEntry> root;
  root.insert("/", positive(1), kLong, 0);
  root.insert("/a", positive(2), kLong, 0);
  root.insert("/a/b", positive(3), kLong, 0);
  root.invalidateChildren("/", 2);
  EXPECT_EQ(lookup(root, "/"), 1) << "a directory is not its own child";
  EXPECT_EQ(lookup(root, "/a"), -1);
  EXPECT_EQ(lookup(root, "/a/b"), 3);
}

TEST(MetadataCache, NegativePrefixInvalidationStampsOnlyNegatives) {
  MetadataCache<LookupCacheEntry> cache;
  cache.insert("/a", positive(1), kLong, 0);
  cache.insert("/a/missing", negative(), kLong, 0);
  cache.insert("/a/b/missing", negative(), kLong, 0);
  cache.insert("/b/missing", negative(), kLong, 0);
  cache.invalidateNegativePrefix("/a");
  LookupCacheEntry entry;
  EXPECT_TRUE(cache.get("/a", entry));
  EXPECT_FALSE(cache.get("/a/missing", entry));
  EXPECT_FALSE(cache.get("/a/b/missing", entry));
  EXPECT_TRUE(cache.get("/b/missing", entry));
  EXPECT_EQ(entry.status, VyrStatus::kNoSuchFileOrDirectory);
}

TEST(MetadataCache, GetErasesExpiredAndKeepsInvalidated) {
  using Cache = MetadataCache<LookupCacheEntry>;
  Counter& objects = Cache::Entry::objectCounter();
  const std::int64_t live = objects.value();
  Cache cache;
  cache.insert("/zero", positive(1), 0, 0);
  cache.insert("/kept", positive(2), kLong, 0);
  cache.invalidate("/kept");
  EXPECT_EQ(objects.value(), live + 2);

  LookupCacheEntry zero;
  LookupCacheEntry kept;
  LookupCacheEntry absent;
  EXPECT_EQ(cache.get({{"/zero", &zero}, {"/kept", &kept}, {"/absent", &absent}}),
            (std::vector<bool>{false, false, false}));
  EXPECT_EQ(objects.value(), live + 1) << "the expired entry is erased, the invalidated stays";

  // An expired entry still refuses older inserts until it is removed.
  Cache expiring;
  expiring.insert("/p", positive(1), kLong, 0);
  expiring.insert("/p", positive(2), 0, 0);  // overwrite: generation 1
  EXPECT_FALSE(expiring.insert("/p/q", positive(3), kLong, 0));
  expiring.cleanup();
  EXPECT_TRUE(expiring.insert("/p/q", positive(3), kLong, 0));
}

// A directory whose entries this client changed: its attributes miss, its
// inode is still known to `getKept`, until any other stamp or the end of the
// lifetime that the entry had.
TEST(MetadataCache, KeptValueOutlivesItsOwnStampOnly) {
  MetadataCache<LookupCacheEntry> cache;
  auto kept = [&](const std::string& key) {
    LookupCacheEntry entry;
    return cache.getKept(key, entry) ? std::int64_t{entry.inode} : -1;
  };
  for (const char* key : {"/d", "/e", "/f", "/g"}) {
    cache.insert(key, positive(key[1]), kLong, cache.generation());
  }
  cache.insert("/short", positive(7), 0, cache.generation());

  const std::uint64_t before = cache.generation();
  for (const char* key : {"/d", "/e", "/f", "/g", "/short", "/none"}) {
    cache.invalidateKeepingValue(key);
  }
  EXPECT_EQ(lookup(cache, "/d"), -1);
  EXPECT_EQ(kept("/d"), 'd');
  EXPECT_FALSE(acceptsInsertAt(cache, "/d/x", before)) << "stamped as any invalidation";
  cache.invalidateKeepingValue("/d");
  EXPECT_EQ(kept("/d"), 'd') << "stamped again for the same reason";
  EXPECT_EQ(kept("/short"), -1) << "had expired";
  EXPECT_EQ(kept("/none"), -1) << "a placeholder";

  cache.invalidate("/e");
  cache.invalidatePrefix("/f");
  cache.invalidateChildren("/", 0x2);
  EXPECT_EQ(kept("/e"), -1);
  EXPECT_EQ(kept("/f"), -1);
  EXPECT_EQ(kept("/g"), -1) << "a change notification";

  EXPECT_TRUE(acceptsInsertAt(cache, "/e", cache.generation()));
  EXPECT_EQ(kept("/e"), 99) << "valid again";
}

TEST(MetadataCache, CleanupErasesEveryExpiredEntryAndCountersReturnToZero) {
  using StatsCache = MetadataCache<VyrVolumeStats>;
  using AclCache = MetadataCache<std::string>;
  using XattrCache = MetadataCache<XattrCacheEntry>;
  EXPECT_EQ(
      StatsRegistry::instance().snapshot().count("objects.MetadataCache<VyrVolumeStats>::Entry"),
      1u);
  Counter& statsObjects = StatsCache::Entry::objectCounter();
  Counter& aclObjects = AclCache::Entry::objectCounter();
  Counter& xattrObjects = XattrCache::Entry::objectCounter();
  EXPECT_EQ(&statsObjects,
            &StatsRegistry::instance().getCounter("objects.MetadataCache<VyrVolumeStats>::Entry"));
  EXPECT_EQ(&aclObjects,
            &StatsRegistry::instance().getCounter("objects.MetadataCache<std::string>::Entry"));
  EXPECT_EQ(&xattrObjects,
            &StatsRegistry::instance().getCounter("objects.MetadataCache<XattrCacheEntry>::Entry"));
  const std::int64_t statsLive = statsObjects.value();
  const std::int64_t xattrLive = xattrObjects.value();
  {
    StatsCache stats;
    stats.insert("/", VyrVolumeStats{100, 50}, 0, 0);
    stats.insert("/x", VyrVolumeStats{100, 50}, 0, 0);
    stats.insert("/y", VyrVolumeStats{100, 40}, kLong, 0);
    XattrCache xattrs;
    xattrs.insert("/a", XattrCacheEntry{VyrStatus::kAttributeNotFound, ""}, 0, 0);
    EXPECT_EQ(statsObjects.value(), statsLive + 3);
    EXPECT_EQ(xattrObjects.value(), xattrLive + 1);
    stats.cleanup();
    xattrs.cleanup();
    EXPECT_EQ(statsObjects.value(), statsLive + 1);
    EXPECT_EQ(xattrObjects.value(), xattrLive);
    VyrVolumeStats value;
    EXPECT_TRUE(stats.get("/y", value));
    EXPECT_EQ(value.availableSpace, 40u);
  }
  EXPECT_EQ(statsObjects.value(), statsLive);
}

// A stamp refuses an answer sampled before it, and is needed only while
// such an answer can still arrive: the cleanup keeps every stamp newer than
// the oldest sample held, and erases the others (another client made 20,000
// files in a watched folder: as many placeholders, kept a minute). What goes
// is what answers no `get` any more; a value kept for `getKept` stays while
// it is kept.
TEST(MetadataCache, StampsGoOnceNoSampleOlderThanThemIsHeld) {
  using Cache = MetadataCache<LookupCacheEntry>;
  const struct {
    const char* name;
    std::function<void(Cache&, const std::string&)> stamp;
    bool existed;
  } cases[] = {
      {"placehold", [](Cache& c, const std::string& key) { c.placehold(key); }, false},
      {"invalidate, a placeholder", [](Cache& c, const std::string& key) { c.invalidate(key); },
       false},
      {"invalidate", [](Cache& c, const std::string& key) { c.invalidate(key); }, true},
      {"invalidatePrefix", [](Cache& c, const std::string& key) { c.invalidatePrefix(key); }, true},
      {"invalidateChildren", [](Cache& c, const std::string&) { c.invalidateChildren("/d", 3); },
       true},
      {"invalidateKeepingValue, expired",
       [](Cache& c, const std::string& key) {
         c.insert(key, positive(5), 0, c.generation());
         c.invalidateKeepingValue(key);
       },
       true},
  };
  Counter& objects = Cache::Entry::objectCounter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t live = objects.value();
    Cache cache;
    ASSERT_TRUE(cache.insert("/d", positive(1), kLong, cache.generation()));
    const std::string key = "/d/f";
    if (c.existed) {
      ASSERT_TRUE(cache.insert(key, positive(2), kLong, cache.generation()));
    }
    std::optional<Cache::Sample> early = cache.sample();  // a look-up under way
    c.stamp(cache, key);
    Cache::Sample between = cache.sample();
    cache.placehold("/d/later");
    cache.cleanup();
    EXPECT_EQ(objects.value(), live + 3) << "kept while an older answer can arrive";
    EXPECT_FALSE(cache.insert(key, positive(9), kLong, early->generation()));

    early.reset();
    cache.cleanup();
    EXPECT_EQ(objects.value(), live + 2) << "the stamp older than every sample held went";
    EXPECT_FALSE(cache.insert("/d/later", positive(9), kLong, between.generation()))
        << "a newer stamp stays";
    EXPECT_EQ(lookup(cache, "/d"), 1) << "a valid entry stays";
    EXPECT_EQ(lookup(cache, key), -1);
    EXPECT_TRUE(cache.insert(key, positive(3), kLong, between.generation()));
    EXPECT_EQ(lookup(cache, key), 3);
  }

  // A value kept for `getKept` stays as long as it is kept.
  Cache cache;
  ASSERT_TRUE(cache.insert("/d", positive(1), kLong, cache.generation()));
  cache.invalidateKeepingValue("/d");
  cache.cleanup();
  LookupCacheEntry kept;
  EXPECT_TRUE(cache.getKept("/d", kept));
}

// Many threads take samples, stamp and clean up at once: an insert whose
// sample is older than a stamp of its key is refused however the cleanups
// fall, and every stamp is gone once the last sample is.
TEST(MetadataCache, CleanupsNeverLetAnOlderAnswerInWhileItsSampleIsHeld) {
  using Cache = MetadataCache<LookupCacheEntry>;
  Counter& objects = Cache::Entry::objectCounter();
  const std::int64_t live = objects.value();
  {
    Cache cache;
    std::atomic<bool> stop{false};
    std::thread cleaner([&] {
      while (!stop) {
        cache.cleanup();
      }
    });
    std::atomic<int> staleAccepted{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t) {
      askers.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          const std::string key = "/t" + std::to_string(t) + "/" + std::to_string(i % 50);
          const Cache::Sample sample = cache.sample();
          cache.invalidate(key);  // the change overtakes the answer
          std::this_thread::yield();
          if (cache.insert(key, positive(1), kLong, sample.generation())) {
            ++staleAccepted;
          }
        }
      });
    }
    for (std::thread& thread : askers) {
      thread.join();
    }
    stop = true;
    cleaner.join();
    EXPECT_EQ(staleAccepted.load(), 0);
    cache.cleanup();
    EXPECT_EQ(objects.value(), live);
  }
}

TEST(MetadataCache, InsertRacingWithInvalidationNeverStoresAStaleValue) {
  // One thread keeps invalidating /dir; the others insert below it while it
  // does. An inserter that knows an invalidation began after its sample
  // must see its insert refused; the others only race.
  MetadataCache<LookupCacheEntry> cache;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> completed{0};
  std::thread invalidator([&] {
    while (!stop) {
      cache.invalidate("/dir");
      ++completed;
    }
  });
  std::atomic<int> staleAccepted{0};
  std::vector<std::thread> inserters;
  for (int t = 0; t < 3; ++t) {
    inserters.emplace_back([&, t] {
      const std::string key = "/dir/sub" + std::to_string(t) + "/leaf";
      for (int i = 0; i < 300; ++i) {
        const std::uint64_t sample = cache.generation();
        cache.insert("/dir/other" + std::to_string(t), positive(1), kLong, sample);
        const std::uint64_t seen = completed.load();
        // Invalidation seen + 2 starts after invalidation seen + 1 ends,
        // which is after this thread read `seen`, which is after `sample`.
        while (completed.load() < seen + 2) {
          std::this_thread::yield();
        }
        if (cache.insert(key, positive(1), kLong, sample)) {
          ++staleAccepted;
        }
      }
    });
  }
  for (std::thread& thread : inserters) {
    thread.join();
  }
  stop = true;
  invalidator.join();
  EXPECT_EQ(staleAccepted.load(), 0);
}

TEST(MetadataServiceStats, HandlesAreTheProcessCounters) {
  const MetadataServiceStats& stats = registerMetadataServiceStats();
  StatsRegistry& registry = StatsRegistry::instance();
  const std::pair<Counter*, const char*> cases[] = {
      {&stats.fileAttributesCacheHits, "MetadataService.fileAttributesCache.hits"},
      {&stats.fileAttributesCacheMisses, "MetadataService.fileAttributesCache.misses"},
      {&stats.fileAttributesCacheNegativeHits, "MetadataService.fileAttributesCache.negative.hits"},
      {&stats.fileAttributesCacheNegativeMisses,
       "MetadataService.fileAttributesCache.negative.misses"},
      {&stats.aclCacheHits, "MetadataService.aclCache.hits"},
      {&stats.aclCacheMisses, "MetadataService.aclCache.misses"},
      {&stats.xattrCacheHits, "MetadataService.xattrCache.hits"},
      {&stats.xattrCacheMisses, "MetadataService.xattrCache.misses"},
      {&stats.xattrCacheNegativeHits, "MetadataService.xattrCache.negative.hits"},
      {&stats.xattrCacheNegativeMisses, "MetadataService.xattrCache.negative.misses"},
      {&stats.symlinkCacheHits, "MetadataService.symlinkCache.hits"},
      {&stats.symlinkCacheMisses, "MetadataService.symlinkCache.misses"},
      {&stats.metawatchCreate, "metawatch.create"},
      {&stats.metawatchDelete, "metawatch.delete"},
      {&stats.metawatchPermChange, "metawatch.perm-change"},
      {&stats.metawatchLengthChange, "metawatch.length-change"},
      {&stats.metawatchMoveFrom, "metawatch.move-from"},
      {&stats.metawatchMoveTo, "metawatch.move-to"},
      {&stats.metawatchMetafileChange, "metawatch.metafile-change"},
      {&stats.metawatchTotal, "metawatch.total"},
  };
  const auto before = registry.snapshot();
  for (const auto& [counter, name] : cases) {
    EXPECT_EQ(before.count(name), 1u) << name << " exists from start-up";
    EXPECT_EQ(counter, &registry.getCounter(name)) << name;
  }
  EXPECT_EQ(registry.snapshot().size(), before.size()) << "no counter was added";
}

TEST(CacheKeyTest, FoldsWhenLookupsIgnoreCase) {
  const std::string longest = "/" + std::string(191, 'A');
  const std::string longer = "/" + std::string(192, 'B');
  const struct {
    std::string path;
    bool caseInsensitive;
    std::string value;
  } cases[] = {
      {"/Dir/File.TXT", false, "/Dir/File.TXT"},
      {"/Dir/File.TXT", true, "/dir/file.txt"},
      {longest, true, "/" + std::string(191, 'a')},
      {longer, true, "/" + std::string(192, 'b')},
      {"/\xC3\x84rger/\xC3\x96L", true, "/\xC3\xA4rger/\xC3\xB6l"},
  };
  for (const auto& c : cases) {
    CacheKey key(c.path, c.caseInsensitive);
    EXPECT_EQ(key.value(), c.value) << c.path;
    EXPECT_EQ(key.value(), c.value) << c.path << " (asked again)";
  }
  // Every ASCII byte at every position of an eight-byte word.
  std::string all = "/";
  std::string lowered = "/";
  for (int c = 1; c < 0x80; ++c) {
    all += static_cast<char>(c);
    lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  for (std::size_t shift = 0; shift < 8; ++shift) {
    const std::string path = std::string(shift, 'Q') + all;
    CacheKey key(path, true);
    EXPECT_EQ(key.value(), std::string(shift, 'q') + lowered) << shift;
  }
}

}  // namespace

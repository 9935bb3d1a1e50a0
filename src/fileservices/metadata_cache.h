// An expiring, path-keyed cache of metadata answered by the master, guarded by
// generations so that an answer that raced with a change is never stored.
//
// The protocol: a caller takes a `sample()` before it asks the master, keeps
// it until the answer is stored or dropped, and passes its generation to
// `insert`. Every invalidation (and every overwrite of an existing entry)
// raises the cache's generation and stamps the entries it touches with it;
// an insert is refused when its key or a directory above it carries a
// generation newer than the sample. Invalidation never deletes: it marks the
// entry (or adds a placeholder), so the refusal holds after the
// invalidation; one form of it keeps the value for callers that need only
// what did not change. A stamp is needed only while an answer sampled before
// it can still arrive: once no sample older than it is held, `cleanup`
// erases the invalidated entry (a placeholder for every name that another
// client changes would otherwise stay for `kInvalidatedEntryLifetime`, also
// 20,000 of them after another client made as many files in a watched
// folder). Expired entries are erased by `get` and by `cleanup`, which the
// metadata service runs every second.
//
// An entry lives for the lifetime that the answer for its key gave it: an
// answer asked of the node that the key led to replaces the value through
// `update` and keeps the deadline, so a key used all the time still expires.
//
// Keys are paths ("/" is the root), ordered as unsigned bytes, so the keys
// below a directory follow it and a prefix walk visits only them.
//
// Threads: any. `mutex_` guards the map; every operation holds it throughout
// and calls nothing outside while holding it but `update`'s predicate, which
// only looks at a value. `generation_` only grows; it is raised under the
// mutex and read without it. `samplesMutex_` guards the samples held; it is
// taken inside `mutex_` or alone.

#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/stats_countable.h"
#include "core/thread_annotations.h"
#include "datacache/path_sequence_predictor.h"
#include "fileservices/metadata_cache_entries.h"

// How long an invalidated entry or placeholder keeps refusing older inserts
// at most: the cleanup erases it sooner, once no sample older than it is
// held.
inline constexpr std::chrono::seconds kInvalidatedEntryLifetime{60};

template <typename T>
class MetadataCache {
 public:
  // One value to look up: `value` receives a copy on a hit.
  struct Request {
    std::string_view key;
    T* value;
  };

  struct Entry : StatsCountable<Entry> {
    static std::string statsTypeName() {
      return "MetadataCache<" + MetadataCacheValueName<T>::name() + ">::Entry";
    }

    Entry(T value, std::int64_t lifetimeUs, std::uint64_t generation)
        : expiresAtNs(deadlineNs(lifetimeUs)), value(std::move(value)), generation(generation) {}

    bool expired(std::int64_t nowNs) const { return nowNs >= expiresAtNs; }

    // A time point of `coarseClockNowNs`.
    std::int64_t expiresAtNs;
    T value;
    bool invalidated = false;
    std::uint64_t generation;
    // Until when `getKept` may still answer with the value of an entry
    // stamped by `invalidateKeepingValue`; 0 for every other entry.
    std::int64_t keptUntilNs = 0;
    // The generation that the value's request was sampled at.
    std::uint64_t sampled = 0;
  };

  // A generation sampled before a request to the master, held until its
  // answer is stored or dropped: while it is held, the stamps newer than it
  // stay, to refuse that answer. Move-only; it must not outlive its cache.
  class Sample {
   public:
    Sample(Sample&& other) noexcept
        : cache_(std::exchange(other.cache_, nullptr)),
          held_(other.held_),
          generation_(other.generation_) {}
    Sample& operator=(Sample&& other) noexcept {
      if (this != &other) {
        release();
        cache_ = std::exchange(other.cache_, nullptr);
        held_ = other.held_;
        generation_ = other.generation_;
      }
      return *this;
    }
    Sample(const Sample&) = delete;
    Sample& operator=(const Sample&) = delete;
    ~Sample() { release(); }

    std::uint64_t generation() const { return generation_; }

   private:
    friend class MetadataCache;
    using Held = std::multiset<std::uint64_t>::iterator;
    Sample(MetadataCache* cache, Held held, std::uint64_t generation)
        : cache_(cache), held_(held), generation_(generation) {}
    void release() {
      if (cache_ != nullptr) {
        cache_->releaseSample(held_);
        cache_ = nullptr;
      }
    }

    MetadataCache* cache_;
    Held held_;
    std::uint64_t generation_;
  };

  MetadataCache() = default;
  MetadataCache(const MetadataCache&) = delete;
  MetadataCache& operator=(const MetadataCache&) = delete;

  // The generation now, to compare; a request's answer needs a `sample()`.
  std::uint64_t generation() const { return generation_.load(); }

  // The generation now, held until the sample goes.
  Sample sample() EXCLUDES(samplesMutex_) {
    MutexLock lock(samplesMutex_);
    // Read under the lock: the cleanup that does not find this sample read
    // the generation before it, and keeps every stamp newer than that.
    const std::uint64_t generation = generation_.load();
    return Sample(this, samples_.insert(generation), generation);
  }

  // Raises the generation without stamping anything: every sample taken
  // from now on is newer than those taken before. Returns the new one.
  std::uint64_t raiseGeneration() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return ++generation_;
  }

  // Stores `value` under `key` for `lifetimeUs` unless the key or one of its
  // ancestors was stamped after `sampledGeneration`; returns whether stored.
  // (A caller that asks the master holds a `Sample` of `sampledGeneration`
  // until this returns.)
  bool insert(std::string_view key, T value, std::int64_t lifetimeUs,
              std::uint64_t sampledGeneration) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (refused(key, sampledGeneration)) {
      return false;
    }
    auto existing = entries_.find(key);
    if (existing != entries_.end()) {
      // Raising the generation refuses inserts below this key that were
      // sampled before the overwrite.
      const std::uint64_t generation = ++generation_;
      Entry& entry = existing->second;
      entry.value = std::move(value);
      entry.expiresAtNs = deadlineNs(lifetimeUs);
      entry.invalidated = false;
      entry.keptUntilNs = 0;
      entry.generation = generation;
      entry.sampled = sampledGeneration;
    } else {
      entries_.try_emplace(std::string(key), std::move(value), lifetimeUs, generation_.load())
          .first->second.sampled = sampledGeneration;
    }
    return true;
  }

  // Replaces the value of the entry of `key` with a newer answer about what
  // the entry's value is of (`sameNode` of that value tells), asked of that
  // node rather than of the key: an open's answer, or a change's asked by
  // the node's inode. Such an answer confirms the node, not that the key
  // still leads to it, so the entry keeps its deadline and the generation
  // that its own request was sampled at. The entry must be valid, or stamped
  // by `invalidateKeepingValue` with its value kept till now (it is valid
  // again, till the end of that). The value is newer than every answer whose
  // request was sampled before this: the generation is raised, so that such
  // an answer stored later is refused rather than put back what the value
  // replaced. Refused as `insert` is, and where there is no such entry;
  // returns whether stored.
  template <typename SameNode>
  bool update(std::string_view key, T value, std::uint64_t sampledGeneration, SameNode sameNode)
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (refused(key, sampledGeneration)) {
      return false;
    }
    auto existing = entries_.find(key);
    if (existing == entries_.end()) {
      return false;
    }
    Entry& entry = existing->second;
    const std::int64_t now = coarseClockNowNs();
    std::int64_t deadline = 0;
    if (!entry.invalidated && !entry.expired(now)) {
      deadline = entry.expiresAtNs;
    } else if (entry.keptUntilNs > now) {
      deadline = entry.keptUntilNs;
    } else {
      return false;
    }
    if (!sameNode(std::as_const(entry.value))) {
      return false;
    }
    entry.value = std::move(value);
    entry.expiresAtNs = deadline;
    entry.invalidated = false;
    entry.keptUntilNs = 0;
    entry.generation = ++generation_;
    return true;
  }

  // Stamps the entry of `key`, or adds a placeholder; returns whether an
  // entry existed.
  bool invalidate(std::string_view key) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const std::uint64_t generation = ++generation_;
    auto existing = entries_.find(key);
    if (existing != entries_.end()) {
      stamp(existing->second, generation);
      return true;
    }
    Entry& placeholder =
        entries_.try_emplace(std::string(key), T(), kInvalidatedLifetimeUs, generation)
            .first->second;
    placeholder.invalidated = true;
    return false;
  }

  // Adds a placeholder under `key` unless an entry is there, which stays as
  // it is; returns whether it added one.
  bool placehold(std::string_view key) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (entries_.find(key) != entries_.end()) {
      return false;
    }
    const std::uint64_t generation = ++generation_;
    Entry& placeholder =
        entries_.try_emplace(std::string(key), T(), kInvalidatedLifetimeUs, generation)
            .first->second;
    placeholder.invalidated = true;
    return true;
  }

  // Stamps the entry of `key` as `invalidate` does, but lets `getKept` answer
  // with its value for as long as it was valid: for a value whose part that
  // `getKept`'s callers use has not changed (a directory's inode, when only
  // its entries did). Any later stamp ends that.
  bool invalidateKeepingValue(std::string_view key) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const std::uint64_t generation = ++generation_;
    auto existing = entries_.find(key);
    if (existing == entries_.end()) {
      Entry& placeholder =
          entries_.try_emplace(std::string(key), T(), kInvalidatedLifetimeUs, generation)
              .first->second;
      placeholder.invalidated = true;
      return false;
    }
    Entry& entry = existing->second;
    const std::int64_t now = coarseClockNowNs();
    std::int64_t keptUntil = 0;
    if (!entry.invalidated && !entry.expired(now)) {
      keptUntil = entry.expiresAtNs;
    } else if (entry.keptUntilNs > now) {
      keptUntil = entry.keptUntilNs;
    }
    stamp(entry, generation);
    entry.keptUntilNs = keptUntil;
    return true;
  }

  // Stamps every entry whose key begins with `prefix` (a plain byte prefix:
  // "/a/b" also stamps "/a/bc"). Adds no placeholder.
  void invalidatePrefix(std::string_view prefix) EXCLUDES(mutex_) {
    stampPrefix(prefix, [](std::string_view, const Entry&) { return true; });
  }

  // Attributes cache: stamps the direct children of `directory`, the negative
  // ones when bit 0 of `events` is set, the ones holding attributes when bit
  // 1 is set. Deeper entries and the directory itself are left alone.
  void invalidateChildren(std::string_view directory, std::uint16_t events) EXCLUDES(mutex_) {
    stampPrefix(directory, [&](std::string_view key, const Entry& entry) {
      if (key.size() == directory.size() || splitPath(key).first != directory) {
        return false;
      }
      return ((events & 0x1) != 0 && entry.value.status != VyrStatus::kOk) ||
             ((events & 0x2) != 0 && entry.value.status == VyrStatus::kOk);
    });
  }

  // Attributes cache: stamps the negative entries whose key begins with
  // `prefix`.
  void invalidateNegativePrefix(std::string_view prefix) EXCLUDES(mutex_) {
    stampPrefix(prefix, [](std::string_view, const Entry& entry) {
      return entry.value.status != VyrStatus::kOk;
    });
  }

  // Copies the valid entries of the requested keys; one bit per request.
  // Expired entries found on the way are erased; invalidated ones miss and
  // stay.
  std::vector<bool> get(const std::vector<Request>& requests) EXCLUDES(mutex_) {
    std::vector<bool> found(requests.size(), false);
    MutexLock lock(mutex_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      found[i] = copyValid(requests[i].key, *requests[i].value);
    }
    return found;
  }

  // A lookup of one key; the hit path of every cached getattr, so it
  // allocates nothing of its own.
  bool get(std::string_view key, T& value) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return copyValid(key, value);
  }

  // `get`, and the generation that the value's request was sampled at.
  bool get(std::string_view key, T& value, std::uint64_t& sampled) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!copyValid(key, value)) {
      return false;
    }
    sampled = entries_.find(key)->second.sampled;
    return true;
  }

  // The value of a valid entry, or of one stamped by
  // `invalidateKeepingValue` and valid till now but for that.
  bool getKept(std::string_view key, T& value) EXCLUDES(mutex_) {
    std::uint64_t sampled = 0;
    return getKept(key, value, sampled);
  }

  // `getKept`, and the generation that the value's request was sampled at.
  bool getKept(std::string_view key, T& value, std::uint64_t& sampled) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return false;
    }
    const std::int64_t now = coarseClockNowNs();
    if (it->second.expired(now)) {
      entries_.erase(it);
      return false;
    }
    if (it->second.invalidated && it->second.keptUntilNs <= now) {
      return false;
    }
    value = it->second.value;
    sampled = it->second.sampled;
    return true;
  }

  // Erases every expired entry, valid or invalidated, and every invalidated
  // one that refuses no answer still to come: stamped no later than the
  // oldest sample held, with no value kept for `getKept`. Such an entry
  // answers no `get`, and an insert finds its key as if it had expired.
  void cleanup() EXCLUDES(mutex_, samplesMutex_) {
    MutexLock lock(mutex_);
    const std::int64_t now = coarseClockNowNs();
    const std::uint64_t oldest = oldestSample();
    std::erase_if(entries_, [now, oldest](const auto& item) {
      const Entry& entry = item.second;
      return entry.expired(now) ||
             (entry.invalidated && entry.keptUntilNs <= now && entry.generation <= oldest);
    });
  }

 private:
  // The oldest generation held by a sample, else the current one: a sample
  // taken from now on is no older. Under `mutex_`, no stamp is made
  // meanwhile.
  std::uint64_t oldestSample() EXCLUDES(samplesMutex_) {
    MutexLock lock(samplesMutex_);
    return samples_.empty() ? generation_.load() : *samples_.begin();
  }

  void releaseSample(typename Sample::Held held) EXCLUDES(samplesMutex_) {
    MutexLock lock(samplesMutex_);
    samples_.erase(held);
  }

  // Whether `key` or one of its ancestors was stamped after
  // `sampledGeneration`. The cut points are every "/" after the first byte
  // and the key's end, so the root entry "/" stands only in the way of the
  // root itself.
  bool refused(std::string_view key, std::uint64_t sampledGeneration) REQUIRES(mutex_) {
    for (std::size_t i = 1; i <= key.size(); ++i) {
      if (i != key.size() && key[i] != '/') {
        continue;
      }
      auto ancestor = entries_.find(key.substr(0, i));
      if (ancestor != entries_.end() && ancestor->second.generation > sampledGeneration) {
        return true;
      }
    }
    return false;
  }

  static constexpr std::int64_t kInvalidatedLifetimeUs =
      std::chrono::microseconds(kInvalidatedEntryLifetime).count();

  // Expiry is read from the coarse clock: every cached getattr checks it, a
  // full clock read costs more than the rest of the lookup on some machines,
  // and a lifetime a tick longer or shorter changes nothing a caller sees. A
  // lifetime of 0 has expired at once.
  static std::int64_t deadlineNs(std::int64_t lifetimeUs) {
    return coarseClockNowNs() +
           std::clamp<std::int64_t>(lifetimeUs, 0, kLongestTimeoutNs / 1000) * 1000;
  }

  static void stamp(Entry& entry, std::uint64_t generation) {
    entry.invalidated = true;
    entry.keptUntilNs = 0;
    entry.expiresAtNs = deadlineNs(kInvalidatedLifetimeUs);
    entry.generation = generation;
  }

  bool copyValid(std::string_view key, T& value) REQUIRES(mutex_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return false;
    }
    if (it->second.expired(coarseClockNowNs())) {
      entries_.erase(it);
      return false;
    }
    if (it->second.invalidated) {
      return false;
    }
    value = it->second.value;
    return true;
  }

  template <typename Select>
  void stampPrefix(std::string_view prefix, Select select) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const std::uint64_t generation = ++generation_;
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
      if (select(it->first, it->second)) {
        stamp(it->second, generation);
      }
    }
  }

  Mutex mutex_;
  // std::less<> compares as unsigned bytes and finds string_view keys.
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> generation_{0};
  Mutex samplesMutex_ ACQUIRED_AFTER(mutex_);
  // The generations of the samples held, one element per sample.
  std::multiset<std::uint64_t> samples_ GUARDED_BY(samplesMutex_);
};

// A hash map whose entries carry a time to live: the chunkserver-held reader
// keeps the chunk locations it looked up recently in one, so that it asks the
// master again once they may be stale.
//
// Every entry's timeout starts when it is inserted (its owner may restart
// it). Nothing expires by itself: `expire` erases the entries whose timeout
// has passed, and until then a look-up still finds them. Inserting a key that
// is present keeps the present entry. Time is the monotonic clock in
// nanoseconds, injectable for tests. No lock: used under its owner's lock.

#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/exceptions.h"

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class TransientMap {
 public:
  // Monotonic nanoseconds.
  using Clock = std::function<std::int64_t()>;

  explicit TransientMap(std::int64_t lifeUs, Clock clock = steadyClockNowNs)
      : lifeNs_(lifeUs * 1000), clock_(std::move(clock)) {}

  // Inserts `value` under `key` unless the key is present; either way, the
  // entry's value.
  Value& insert(const Key& key, Value value) {
    auto [entry, inserted] = entries_.try_emplace(key, Entry{std::move(value), 0});
    if (inserted) {
      entry->second.insertedNs = clock_();
    }
    return entry->second.value;
  }

  bool contains(const Key& key) const { return entries_.contains(key); }

  // Throws `TransientMapException` "the requested element does not exist".
  Value& at(const Key& key) { return entryAt(key).value; }
  const Value& at(const Key& key) const {
    return const_cast<TransientMap*>(this)->entryAt(key).value;
  }

  // Starts the entry's life again now.
  void restart(const Key& key) { entryAt(key).insertedNs = clock_(); }

  void erase(const Key& key) { entries_.erase(key); }
  // Erases the entries whose key and value pass `predicate`.
  template <typename Predicate>
  void eraseIf(Predicate predicate) {
    std::erase_if(entries_, [&predicate](const auto& entry) {
      return predicate(entry.first, entry.second.value);
    });
  }
  void clear() { entries_.clear(); }

  // Erases every entry whose life has passed.
  void expire() {
    const std::int64_t now = clock_();
    std::erase_if(entries_, [this, now](const auto& entry) {
      return now - entry.second.insertedNs >= lifeNs_;
    });
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    Value value;
    std::int64_t insertedNs;
  };

  Entry& entryAt(const Key& key) {
    auto entry = entries_.find(key);
    if (entry == entries_.end()) {
      throw TransientMapException("the requested element does not exist");
    }
    return entry->second;
  }

  std::int64_t lifeNs_;
  Clock clock_;
  std::unordered_map<Key, Entry, Hash> entries_;
};

// Holds one key of a `KeyedMutexTable` for a scope: the key is unlocked when
// the guard goes, unless `unlock` already gave it back.
//
// `KeyedLockGuard(table, key)` locks the key itself (with `Mode::kShared`,
// shares it). A caller that took the key already (a successful `tryLock`)
// hands it over with `held` true; with `held` false the guard starts holding
// nothing. A guard may give the key
// back for a while (`unlock`, then `lock`). A guard belongs to the thread
// that took the key.

#pragma once

#include <cstdint>
#include <system_error>

#include "core/keyed_mutex_table.h"

class KeyedLockGuard {
 public:
  // How the key is held: by this thread alone, or shared with the other
  // shared holders.
  enum class Mode { kExclusive, kShared };

  KeyedLockGuard(KeyedMutexTable& table, std::uint64_t key, Mode mode = Mode::kExclusive)
      : table_(table), key_(key), mode_(mode) {
    lock();
  }
  KeyedLockGuard(KeyedMutexTable& table, std::uint64_t key, bool held)
      : table_(table), key_(key), held_(held) {}
  ~KeyedLockGuard() {
    if (held_) {
      release();
    }
  }

  KeyedLockGuard(const KeyedLockGuard&) = delete;
  KeyedLockGuard& operator=(const KeyedLockGuard&) = delete;

  // Gives the key back early. Throws std::system_error "operation not
  // permitted" when the guard holds nothing, as std::unique_lock does.
  void unlock() {
    if (!held_) {
      throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    }
    held_ = false;
    release();
  }

  // Takes the key again after `unlock`, waiting for it.
  void lock() {
    if (held_) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    if (mode_ == Mode::kShared) {
      table_.lockShared(key_);
    } else {
      table_.lock(key_);
    }
    held_ = true;
  }

  // Whether the guard holds the key now.
  bool held() const { return held_; }

 private:
  void release() {
    if (mode_ == Mode::kShared) {
      table_.unlockShared(key_);
    } else {
      table_.unlock(key_);
    }
  }

  KeyedMutexTable& table_;
  const std::uint64_t key_;
  const Mode mode_ = Mode::kExclusive;
  bool held_ = false;
};

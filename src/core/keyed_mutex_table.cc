#include "core/keyed_mutex_table.h"

#include <utility>

KeyedMutexTable::KeyedMutexTable() : idleDescriptors_(kMaxIdleDescriptors, 0) {}

MutexDescriptor& KeyedMutexTable::findEntry(std::uint64_t key) {
  auto it = descriptors_.lower_bound(key);
  if (it == descriptors_.end() || it->first != key) {
    std::unique_ptr<MutexDescriptor> descriptor = idleDescriptors_.acquire();
    // A reused descriptor has no waiter left, but its tickets went on.
    descriptor->nextTicket = 0;
    descriptor->nowServing = 0;
    descriptor->shared = 0;
    descriptor->exclusive = false;
    it = descriptors_.emplace_hint(it, key, std::move(descriptor));
  }
  return *it->second;
}

void KeyedMutexTable::lock(std::uint64_t key) {
  MutexLock lock(mutex_);
  MutexDescriptor& descriptor = findEntry(key);
  ++descriptor.waiters;
  const std::uint32_t ticket = descriptor.nextTicket++;
  descriptor.condition.wait(
      lock.native(), [&] { return descriptor.nowServing == ticket && descriptor.shared == 0; });
  --descriptor.waiters;
  descriptor.exclusive = true;
}

void KeyedMutexTable::lockShared(std::uint64_t key) {
  MutexLock lock(mutex_);
  MutexDescriptor& descriptor = findEntry(key);
  ++descriptor.waiters;
  // Every ticket before this one was served once `nowServing` reached it.
  const std::uint32_t ticket = descriptor.nextTicket;
  descriptor.condition.wait(lock.native(), [&] {
    return static_cast<std::int32_t>(descriptor.nowServing - ticket) >= 0 && !descriptor.exclusive;
  });
  --descriptor.waiters;
  ++descriptor.shared;
}

bool KeyedMutexTable::tryLock(std::uint64_t key) {
  if (!mutex_.try_lock()) {
    return false;
  }
  MutexLock lock(mutex_, std::adopt_lock);
  MutexDescriptor& descriptor = findEntry(key);
  if (descriptor.nextTicket != descriptor.nowServing || descriptor.shared != 0) {
    return false;
  }
  ++descriptor.nextTicket;
  descriptor.exclusive = true;
  return true;
}

void KeyedMutexTable::unlock(std::uint64_t key) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(key);
  if (it == descriptors_.end()) {
    return;  // nobody holds the key: nothing to pass on or free
  }
  MutexDescriptor& descriptor = *it->second;
  descriptor.exclusive = false;
  if (descriptor.waiters > 0) {
    ++descriptor.nowServing;
    // Every waiter of this key checks its ticket; only the next one goes on
    // (or every shared one whose turn came).
    descriptor.condition.notify_all();
    return;
  }
  freeEntry(it);
}

void KeyedMutexTable::unlockShared(std::uint64_t key) {
  MutexLock lock(mutex_);
  auto it = descriptors_.find(key);
  if (it == descriptors_.end() || it->second->shared == 0) {
    return;  // nobody shares the key
  }
  MutexDescriptor& descriptor = *it->second;
  if (--descriptor.shared > 0) {
    return;
  }
  if (descriptor.waiters > 0) {
    descriptor.condition.notify_all();
    return;
  }
  freeEntry(it);
}

void KeyedMutexTable::freeEntry(
    std::map<std::uint64_t, std::unique_ptr<MutexDescriptor>>::iterator it) {
  idleDescriptors_.release(std::move(it->second));
  descriptors_.erase(it);
}

// The returned lock carries the mutex out of the function, which the analysis
// cannot follow.
std::unique_lock<std::mutex> KeyedMutexTable::tryLockWhenIdle() NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lock(mutex_.native(), std::try_to_lock);
  if (lock.owns_lock() && !descriptors_.empty()) {
    lock.unlock();
  }
  return lock;
}

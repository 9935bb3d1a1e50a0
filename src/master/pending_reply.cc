/*
 * Passes one result between threads: a setter stores it and raises ready_, wait reports it, and
 * take moves it out or rethrows. The flag readingHanded_ travels likewise from offerReading to
 * wait or declineReading, which clear it. With a handler, replies bypass this state and ready_
 * stays false.
 */
#include "master/pending_reply.h"

#include <utility>

#include "core/logger.h"
#include "core/stats_registry.h"
#include "core/wait_with_timeout.h"

void PendingReply::setValue(NetworkPacket reply) {
  if (onReply_) {
    onReply_(std::move(reply));
    return;
  }
  MutexLock lock(mutex_);
  VYR_ASSERT(!ready_);
  reply_.emplace(std::move(reply));
  ready_ = true;
  notifyWaiter(lock);
}

void PendingReply::setException(std::exception_ptr failure) {
  if (onReply_) {
    return;
  }
  MutexLock lock(mutex_);
  VYR_ASSERT(!ready_);
  failure_ = std::move(failure);
  ready_ = true;
  notifyWaiter(lock);
}

// Callers set their flags first, because the lock is released here and the waiter may run at once.
void PendingReply::notifyWaiter(MutexLock& lock) {
  if (!waiting_) {
    return;
  }
  static Counter& wakeUps = StatsRegistry::instance().getCounter("MasterConn.requests.wakeups");
  wakeUps.increment();
  // Woken after the lock is let go, so that the waiter does not find it
  // still taken.
  lock.native().unlock();
  changed_.notify_one();
  lock.native().lock();
}

bool PendingReply::ready() const {
  MutexLock lock(mutex_);
  return ready_;
}

PendingReply::Wake PendingReply::wait(const Timeout& deadline) {
  MutexLock lock(mutex_);
  waiting_ = true;
  acceptsReading_ = true;
  while (!ready_ && !readingHanded_ && !deadline.expired()) {
    waitWithTimeout(changed_, lock.native(), deadline.remainingNs());
  }
  waiting_ = false;
  // With both flags set, this returns kReading and leaves ready_ alone, so the next wait returns
  // kReady without blocking.
  if (readingHanded_) {
    readingHanded_ = false;
    return Wake::kReading;
  }
  if (ready_) {
    return Wake::kReady;
  }
  acceptsReading_ = false;
  return Wake::kTimedOut;
}

void PendingReply::acceptReading() {
  MutexLock lock(mutex_);
  acceptsReading_ = true;
}

bool PendingReply::declineReading() {
  MutexLock lock(mutex_);
  acceptsReading_ = false;
  return std::exchange(readingHanded_, false);
}

bool PendingReply::offerReading() {
  MutexLock lock(mutex_);
  if (!acceptsReading_ || ready_ || readingHanded_) {
    return false;
  }
  readingHanded_ = true;
  notifyWaiter(lock);
  return true;
}

NetworkPacket PendingReply::take() {
  MutexLock lock(mutex_);
  VYR_ASSERT(ready_);
  if (failure_) {
    std::rethrow_exception(failure_);
  }
  // ready_ stays true after reply_ is emptied, so a reply can be taken only once, while a failure
  // is rethrown each time.
  NetworkPacket reply = std::move(*reply_);
  reply_.reset();
  return reply;
}

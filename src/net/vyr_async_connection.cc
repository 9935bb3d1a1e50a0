/*
 * Joins one socket to a reader and a writer and settles which thread may read. Sends go to the
 * writer, which has its own lock; `readMutex_` covers each change of `readingTaken_` and each
 * socket read here, so the reading cannot change hands in the middle of one.
 */
#include "net/vyr_async_connection.h"

#include <chrono>
#include <utility>

#include "core/exceptions.h"

VyrAsyncConnection::VyrAsyncConnection(AprSocket socket)
    : socket_(std::move(socket)), reader_(socket_, /*greedy=*/true), writer_(socket_) {}

void VyrAsyncConnection::sendPacket(NetworkPacket packet) { writer_.enqueue(std::move(packet)); }

bool VyrAsyncConnection::sendPacketNow(NetworkPacket packet) {
  return writer_.sendOrEnqueue(std::move(packet));
}

void VyrAsyncConnection::sendWritable(std::shared_ptr<Writable> writable) {
  writer_.enqueue(std::move(writable));
}

void VyrAsyncConnection::sendPacketSynchronously(NetworkPacket packet, std::int64_t timeoutUs) {
  writer_.enqueue(std::move(packet));
  const Timeout timeout{std::chrono::microseconds(timeoutUs)};
  while (writer_.hasPendingData()) {
    std::int64_t remainingUs = timeout.remainingUs();
    // No write step comes before this check, so if the deadline has already passed, the call
    // throws with the packet still queued.
    if (remainingUs == 0) {
      throw TimeoutException("timeout when synchronously sending packet");
    }
    if (socket_.pollForWrite(remainingUs)) {
      writer_.write();
    }
  }
}

bool VyrAsyncConnection::tryTakeReading() {
  MutexLock lock(readMutex_);
  // Test and set share one lock, so of two threads asking at once only one gets true.
  if (readingTaken_.load(std::memory_order_relaxed)) {
    return false;
  }
  readingTaken_.store(true, std::memory_order_release);
  return true;
}

void VyrAsyncConnection::giveBackReading() {
  MutexLock lock(readMutex_);
  readingTaken_.store(false, std::memory_order_release);
}

bool VyrAsyncConnection::wantsToRead() const {
  MutexLock lock(readMutex_);
  return !readingTaken_.load(std::memory_order_relaxed);
}

bool VyrAsyncConnection::awaitData(std::int64_t timeoutUs) {
  // Waits without the lock, so the polling thread's calls are not held up for the whole timeout.
  if (!socket_.pollForRead(timeoutUs)) {
    return false;
  }
  MutexLock lock(readMutex_);
  reader_.readFromSocket();
  lastReadNs_.store(steadyClockNowNs(), std::memory_order_relaxed);
  return true;
}

void VyrAsyncConnection::receiveData() {
  MutexLock lock(readMutex_);
  // The reading may have been taken since `wantsToRead` answered, so the flag is tested again.
  if (readingTaken_.load(std::memory_order_relaxed)) {
    return;
  }
  reader_.readFromSocket();
  lastReadNs_.store(steadyClockNowNs(), std::memory_order_relaxed);
}

void VyrAsyncConnection::onWritable() {
  writer_.write();
  lastWrite_.start();
}

/*
 * Serves many sockets from one APR poll set by repeating a pass: refresh the requested events,
 * wait, call back the ready objects, check the time limits. `records_` lists the registered
 * objects with the events last requested for them, and `inPollset` derives from those events
 * whether the poll set holds a record. Changes to the poll set therefore go through `watch` and
 * `unwatch` while the record still shows the matching events. `wishesMutex_` covers the records,
 * but `poll` lets go of it for the wait and the callbacks.
 */
#include "net/multiplexer.h"

#include <algorithm>

#include "core/apr_error_text.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/network_address.h"
#include "core/units.h"

namespace {

[[noreturn]] void throwMultiplexerError(const std::string& message, apr_status_t status) {
  // The APR text follows the message without a blank.
  throw MultiplexerException(message + "(" + aprErrorText(status) + ")", VyrStatus::kIoError);
}

void throwOnFailure(apr_status_t status, const char* message) {
  if (status != APR_SUCCESS) {
    throwMultiplexerError(message, status);
  }
}

const char kRemoveFailure[] = "failed to remove descriptor from pollset";
const char kAddFailure[] = "failed to add descriptor to pollset";

// `add` stores the pointer as a `Multiplexable*`, the type that this cast from `void*` must name
// again.
Multiplexable* objectOf(const apr_pollfd_t& record) {
  return static_cast<Multiplexable*>(record.client_data);
}

std::string addressOf(Multiplexable* object) {
  return formatAddress(object->socket().remoteAddress());
}

// Runs one callback of `object`; an `Exception` from it becomes the object's
// failure, anything else passes unchanged.
template <typename Callback>
void callBack(Multiplexable* object, const char* failureText, Callback&& callback) {
  try {
    callback();
  } catch (const Exception&) {
    throw MultiplexableException(object, failureText + addressOf(object), std::current_exception());
  }
}

}  // namespace

Multiplexer::Multiplexer(std::uint32_t capacity) : Multiplexer(capacity, 0, APR_POLLSET_POLL) {}

// The thread-safe flag alone selects the mode in which records without wishes stay out of the poll
// set and `refreshWishes` is allowed.
Multiplexer::Multiplexer(std::uint32_t capacity, apr_uint32_t pollsetFlags,
                         apr_pollset_method_e method)
    : refreshedFromAnyThread_((pollsetFlags & APR_POLLSET_THREADSAFE) != 0) {
  apr_pool_t* pool = nullptr;
  throwOnFailure(apr_pool_create(&pool, nullptr), "failed to allocate memory pool");
  pool_.reset(pool);
  throwOnFailure(apr_pollset_create_ex(&pollset_, capacity, pool_.get(), pollsetFlags, method),
                 "failed to create pollset");
}

Multiplexer::~Multiplexer() {
  MutexLock lock(wishesMutex_);
  for (const apr_pollfd_t& record : records_) {
    // Stopping at the first failure is enough, because the poll set is destroyed next, while
    // `pool_`, in which it lives, still exists.
    if (inPollset(record) && apr_pollset_remove(pollset_, &record) != APR_SUCCESS) {
      break;
    }
  }
  apr_pollset_destroy(pollset_);
}

// The record keeps plain pointers to the object and its socket, so the object must be removed
// before either goes away. Without refreshing from any thread, the record enters the poll set with
// no requested events, and the next pass fills them in.
void Multiplexer::add(Multiplexable* object) {
  MutexLock lock(wishesMutex_);
  apr_pollfd_t record{};
  record.p = pool_.get();
  record.desc_type = APR_POLL_SOCKET;
  record.desc.s = object->socket().aprSocket();
  record.client_data = object;
  VYR_ASSERT(record.desc.s != nullptr);
  if (refreshedFromAnyThread_) {
    // Registered with its wishes at once: one system call, or none.
    record.reqevents = wishesOf(object);
  }
  // Watched first, so that a refused registration throws before the object is listed.
  watch(record);
  records_.push_back(record);
}

void Multiplexer::remove(Multiplexable* object) {
  MutexLock lock(wishesMutex_);
  auto found = std::find_if(records_.begin(), records_.end(),
                            [object](const apr_pollfd_t& r) { return objectOf(r) == object; });
  if (found == records_.end()) {
    return;
  }
  // Erased only after the poll set let go of it; if that fails, the object stays listed.
  unwatch(*found);
  records_.erase(found);
}

void Multiplexer::removeAll() {
  MutexLock lock(wishesMutex_);
  // Front to back, so that after a failure the list still names exactly the
  // objects that are registered.
  while (!records_.empty()) {
    unwatch(records_.front());
    records_.erase(records_.begin());
  }
}

void Multiplexer::refreshWishes(Multiplexable* object) {
  VYR_ASSERT(refreshedFromAnyThread_);
  MutexLock lock(wishesMutex_);
  auto found = std::find_if(records_.begin(), records_.end(),
                            [object](const apr_pollfd_t& r) { return objectOf(r) == object; });
  if (found != records_.end()) {
    updateRequestedEvents(*found);
  }
}

// A connecting object yields `APR_POLLOUT` alone, even if it wants to read. A connected one that
// wants nothing yields 0, which `inPollset` may take as being out of the poll set.
apr_int16_t Multiplexer::wishesOf(Multiplexable* object) {
  const bool connected = object->socket().isConnected();
  apr_int16_t events = 0;
  if (connected && object->wantsToRead()) {
    events |= APR_POLLIN;
  }
  // A connect in progress completes by the socket becoming writable.
  if (!connected || object->wantsToWrite()) {
    events |= APR_POLLOUT;
  }
  return events;
}

void Multiplexer::updateRequestedEvents(apr_pollfd_t& record) {
  const apr_int16_t events = wishesOf(objectOf(record));
  if (events == record.reqevents) {
    return;
  }
  // The poll set has no way to change a record's events in place.
  unwatch(record);
  // Changed between the two calls because both consult `inPollset`: `unwatch` must see the old
  // events and `watch` the new. When refreshed from any thread, going from `APR_POLLIN` to 0 just
  // removes, going back just adds, and adding `APR_POLLOUT` to `APR_POLLIN` does both.
  record.reqevents = events;
  watch(record);
}

void Multiplexer::watch(const apr_pollfd_t& record) {
  if (inPollset(record)) {
    throwOnFailure(apr_pollset_add(pollset_, &record), kAddFailure);
  }
}

void Multiplexer::unwatch(const apr_pollfd_t& record) {
  if (inPollset(record)) {
    throwOnFailure(apr_pollset_remove(pollset_, &record), kRemoveFailure);
  }
}

void Multiplexer::poll(std::int64_t timeoutUs) {
  {
    // Held for this block alone: a lock kept through the wait would stall `refreshWishes` in other
    // threads until the wait ended.
    MutexLock lock(wishesMutex_);
    for (apr_pollfd_t& record : records_) {
      updateRequestedEvents(record);
    }
  }

  apr_int32_t readyCount = 0;
  const apr_pollfd_t* ready = nullptr;
  apr_status_t status = apr_pollset_poll(pollset_, timeoutUs, &readyCount, &ready);
  // A wake-up ends the wait as an interrupted call.
  if (status != APR_SUCCESS && !APR_STATUS_IS_EINTR(status) && !APR_STATUS_IS_TIMEUP(status)) {
    throwMultiplexerError("failed to call poll() on pollset", status);
  }
  // A time-out or wake-up brings no ready records, but the time limits below are still checked.
  if (status == APR_SUCCESS) {
    for (apr_int32_t i = 0; i < readyCount; ++i) {
      serve(ready[i]);
    }
  }

  checkTimeLimits();
}

// Reading comes first and the error check last, so with `APR_POLLIN` and `APR_POLLHUP` together
// the object consumes data before the hang-up is raised.
void Multiplexer::serve(const apr_pollfd_t& ready) {
  Multiplexable* object = objectOf(ready);
  if (ready.rtnevents & APR_POLLIN) {
    callBack(object, "error while receiving data from ", [object] { object->receiveData(); });
  }
  if (ready.rtnevents & APR_POLLOUT) {
    if (!object->socket().isConnected()) {
      callBack(object, "error after connecting to ", [object] { object->onConnected(); });
    }
    // Asked afresh, because writability may have been requested just for the connect, and the
    // callbacks above may have changed the wish. A newly connected object can thus send in the
    // same pass.
    if (object->wantsToWrite()) {
      callBack(object, "error while sending data to ", [object] { object->onWritable(); });
    }
  }
  if (ready.rtnevents & (APR_POLLERR | APR_POLLHUP)) {
    throw MultiplexableException(object, "error signaled while polling on " + addressOf(object));
  }
}

// Runs after the wait, so a limit is noticed no sooner than the current `poll` returns. The
// comparisons are strict: with a limit of 5000000, an idle time of 5000000 passes and 5000001
// fails. The first object over its limit, in registration order, ends the check.
void Multiplexer::checkTimeLimits() {
  if (noDataTimeoutUs_ == 0 && connectTimeoutUs_ == 0) {
    return;
  }
  MutexLock lock(wishesMutex_);
  for (const apr_pollfd_t& record : records_) {
    Multiplexable* object = objectOf(record);
    // While connecting, an object is held to the connect limit alone; the no-data limit applies
    // once it is connected.
    if (!object->socket().isConnected()) {
      if (connectTimeoutUs_ != 0 && object->timeSinceLastActivity() > connectTimeoutUs_) {
        throw MultiplexableException(object, "could not connect to " + addressOf(object) +
                                                 " within " + formatDuration(connectTimeoutUs_));
      }
    } else if (noDataTimeoutUs_ != 0 && object->timeSinceLastRead() > noDataTimeoutUs_) {
      throw MultiplexableException(object, "no data received from " + addressOf(object) +
                                               " within " + formatDuration(noDataTimeoutUs_));
    }
  }
}

// Callbacks run here with `wishesMutex_` held, unlike those of `poll`, so they must not call
// `add`, `remove` or `refreshWishes` on this multiplexer. Connects in progress are skipped, since
// their completion is noticed by `poll`.
void Multiplexer::serviceAll() {
  MutexLock lock(wishesMutex_);
  for (const apr_pollfd_t& record : records_) {
    Multiplexable* object = objectOf(record);
    if (!object->socket().isConnected()) {
      continue;
    }
    if (object->wantsToWrite()) {
      callBack(object, "error while sending data to ", [object] { object->onWritable(); });
    }
    if (object->wantsToRead()) {
      callBack(object, "error while receiving data from ", [object] { object->receiveData(); });
    }
  }
}

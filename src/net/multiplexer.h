// `Multiplexer`: one thread serving many connections over one APR poll set.
// A poll pass computes each registered object's wishes, waits for readiness
// with a time limit and calls the objects back; then it checks the connect
// and no-data time limits. The multiplexer never drops, closes or owns an
// object: any failure of one object is raised as a `MultiplexableException`
// that names it, and the owner decides what follows (it may poll again).
//
// A multiplexer and its objects belong to the one thread that polls; `add`,
// `remove`, `removeAll`, the setters, `poll` and `serviceAll` run there, or
// under the owner's lock while that thread is not polling. Only
// `InterruptibleMultiplexer::interrupt`, and `refreshWishes` of a
// multiplexer made for it, may come from other threads; `wishesMutex_`
// guards the records and their requested events against the latter.

#pragma once

#include <apr_poll.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/mutex.h"
#include "net/apr_pool.h"
#include "net/multiplexable.h"

// The failure of one registered object.
class MultiplexableException : public Exception {
 public:
  MultiplexableException(Multiplexable* multiplexable, const std::string& message)
      : Exception(message), multiplexable_(multiplexable) {}
  MultiplexableException(Multiplexable* multiplexable, const std::string& message,
                         const std::exception_ptr& cause)
      : Exception(message, cause), multiplexable_(multiplexable) {}

  Multiplexable* multiplexable() const { return multiplexable_; }

 private:
  Multiplexable* multiplexable_;
};

class Multiplexer {
 public:
  // A poll set for up to `capacity` objects. Failures: `MultiplexerException`
  // "failed to allocate memory pool" or "failed to create pollset".
  explicit Multiplexer(std::uint32_t capacity);
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;
  // Unregisters the objects left (without destroying them).
  virtual ~Multiplexer();

  // Registers an object whose socket has a connection started; it is watched
  // from the next poll pass on.
  void add(Multiplexable* object) EXCLUDES(wishesMutex_);
  // Unregisters `object`; one that is not registered is ignored.
  void remove(Multiplexable* object) EXCLUDES(wishesMutex_);
  void removeAll() EXCLUDES(wishesMutex_);
  // Only for a multiplexer made for it (see the protected constructor):
  // brings the poll set in line with the wishes of `object` at once, from
  // any thread. A wait under way then watches what the object wants from
  // now on: input that it no longer wants does not end the wait, and input
  // waiting when it wants to read again ends it at once. An object that
  // wants nothing is out of such a poll set altogether, so that each change
  // costs one system call: nothing of its socket, a hang-up included, ends a
  // wait until it wants something again (the thread that took the socket
  // over meets it meanwhile). An object that is not registered is ignored.
  void refreshWishes(Multiplexable* object) EXCLUDES(wishesMutex_);

  // Microseconds; 0 turns the check off (the default). A connected object
  // that has read nothing for longer fails with "no data received from ...".
  void setNoDataTimeout(std::int64_t timeoutUs) { noDataTimeoutUs_ = timeoutUs; }
  // Microseconds; 0 turns the check off (the default). An object still not
  // connected after longer without activity fails with "could not connect
  // to ...".
  void setConnectTimeout(std::int64_t timeoutUs) { connectTimeoutUs_ = timeoutUs; }

  // One pass: waits at most `timeoutUs` for readiness, serves the ready
  // objects in the order the poll set returns them, then checks the time
  // limits. The first failure ends the pass.
  void poll(std::int64_t timeoutUs) EXCLUDES(wishesMutex_);
  // Without waiting, lets every connected object write what it wants to and
  // then read what it wants to.
  void serviceAll() EXCLUDES(wishesMutex_);

 protected:
  // `method` APR_POLLSET_EPOLL with APR_POLLSET_THREADSAFE among the flags
  // makes a multiplexer whose wishes may be refreshed from any thread: its
  // poll set takes changes while a wait is under way.
  Multiplexer(std::uint32_t capacity, apr_uint32_t pollsetFlags, apr_pollset_method_e method);

  apr_pollset_t* pollset() const { return pollset_; }

 private:
  // What the object asks to be watched for.
  static apr_int16_t wishesOf(Multiplexable* object);
  // Whether the poll set holds the record: always, but in a multiplexer
  // refreshed from any thread only while its object wants something.
  bool inPollset(const apr_pollfd_t& record) const {
    return !refreshedFromAnyThread_ || record.reqevents != 0;
  }
  // Brings the record's requested events in line with the object's wishes.
  void updateRequestedEvents(apr_pollfd_t& record) REQUIRES(wishesMutex_);
  // Adds the record to the poll set, or takes it out, where the set holds it
  // (`inPollset`).
  void watch(const apr_pollfd_t& record);
  void unwatch(const apr_pollfd_t& record);
  void serve(const apr_pollfd_t& ready);
  void checkTimeLimits() EXCLUDES(wishesMutex_);

  Mutex wishesMutex_;
  // In registration order; the poll set holds copies of those it watches.
  std::vector<apr_pollfd_t> records_ GUARDED_BY(wishesMutex_);
  AprPoolPtr pool_;
  apr_pollset_t* pollset_ = nullptr;  // lives in pool_
  bool refreshedFromAnyThread_ = false;
  std::int64_t noDataTimeoutUs_ = 0;
  std::int64_t connectTimeoutUs_ = 0;
};

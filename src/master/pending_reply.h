// `PendingReply`: where a request waiting on the master session gets its
// reply, or the failure that ended it, from whichever thread read it (the
// dispatcher, or another requester reading the connection for everyone).
//
// It is set once. Setting it wakes its requester only when the requester
// already waits, so a reply that its own requester read costs no wake-up
// (a promise pays a futex call for every value set). A requester that reads
// the master's connection for everyone may also hand the reading to a
// requester that waits here, instead of back to the dispatcher, so that the
// next reply is read by the thread that wants it. Every wake-up of a waiting
// requester counts in the statistic "MasterConn.requests.wakeups".
//
// A request that nobody waits for has an unattended one: its reply goes to
// the handler it was made with, on the thread that read the reply, once that
// thread holds no lock of the session; a failure of the connection ends it
// unheard. It never takes the reading of the connection.

#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/mutex.h"
#include "protocol/network_packet.h"

class PendingReply {
 public:
  enum class Wake {
    kReady,     // the reply or a failure is here
    kReading,   // the reading of the connection was handed over: the waker
                // read on, and the woken thread must now read or give it back
    kTimedOut,  // neither, within the time given
  };

  PendingReply() = default;
  // Unattended: `onReply` gets the reply.
  explicit PendingReply(std::function<void(NetworkPacket)> onReply)
      : onReply_(std::move(onReply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Each sets the reply once; a second setting is a fault of the caller.
  void setValue(NetworkPacket reply) EXCLUDES(mutex_);
  void setException(std::exception_ptr failure) EXCLUDES(mutex_);

  bool ready() const EXCLUDES(mutex_);
  // Blocks until the reply is set, the reading is handed over or `deadline`
  // has passed. A handed reading is reported before the reply, as whoever
  // takes it must give it back.
  Wake wait(const Timeout& deadline) EXCLUDES(mutex_);
  // The requester takes a reading handed to it from now on, also before it
  // waits: it sees the reading when it comes to wait. `wait` accepts it too
  // while it waits, and declines it once it returns timed out.
  void acceptReading() EXCLUDES(mutex_);
  // The requester leaves without waiting: true when a reading was handed to
  // it, which it must give back.
  bool declineReading() EXCLUDES(mutex_);
  // Hands the reading of the connection to the requester when it accepts
  // one, has no reply yet and holds no reading handed earlier; true when it
  // took it (and it is woken if it waits).
  bool offerReading() EXCLUDES(mutex_);
  // The reply, once ready; raises the failure that was set instead.
  NetworkPacket take() EXCLUDES(mutex_);

 private:
  void notifyWaiter(MutexLock& lock) REQUIRES(mutex_);

  // Set once at construction: the handler of an unattended reply.
  const std::function<void(NetworkPacket)> onReply_;

  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::optional<NetworkPacket> reply_ GUARDED_BY(mutex_);
  std::exception_ptr failure_ GUARDED_BY(mutex_);
  bool ready_ GUARDED_BY(mutex_) = false;
  bool waiting_ GUARDED_BY(mutex_) = false;
  bool acceptsReading_ GUARDED_BY(mutex_) = false;
  bool readingHanded_ GUARDED_BY(mutex_) = false;
};

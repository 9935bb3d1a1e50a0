// Makes callers wait until a source of bandwidth has granted the bytes they
// ask for.
//
// Requests are served strictly first come, first served: only the front of
// the queue consumes, asks the source or sleeps; everyone behind it waits on
// its own condition variable until the front leaves and signals exactly the
// next one. The limiter asks its source once per shortage for the whole
// outstanding demand (the bytes of every waiting request plus those recently
// consumed inside the throughput window) and hands out the granted budget
// locally until it runs out or its validity ends. A grant shorter than asked
// throttles further asks for the retry time the source names; a failing
// source costs a WARNING line and a 1 s pause, never the waiter's request.
//
// In the client the source is the master, one limiter per storage node group
// (or per group and requester); every file read and write waits here before
// it touches data.
//
// Threads: any number of threads wait on one limiter. `mutex_` guards every
// member below it; the front talks to the source and sleeps without it, so
// new requests queue meanwhile. Counters and gauges are atomic on their own.
// Callers that hold a lock of their own take it before `mutex_` (the QoS
// service does).

#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "core/gauge_registry.h"
#include "core/mutex.h"
#include "core/stats_countable.h"
#include "core/stats_registry.h"
#include "core/thread_annotations.h"
#include "protocol/master_messages_chunks.h"

// The time of a limiter: monotonic nanoseconds, and a way to let them pass.
// Tests pass a clock whose sleep moves time on.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() = 0;
  // Returns at once when `timeNs` has passed.
  virtual void sleepUntil(std::int64_t timeNs) = 0;
};

// The process's monotonic clock.
class RealClock : public Clock {
 public:
  std::int64_t now() override;
  void sleepUntil(std::int64_t timeNs) override;
};

// Where the bytes come from. The limiter reads the granted bytes, their
// validity, the throughput window and the retry time of the reply, and
// ignores its first value.
class BandwidthSource {
 public:
  virtual IoLimitGrant request(std::uint64_t bytes) = 0;
  virtual ~BandwidthSource() = default;
};

class BandwidthLimiter : public StatsCountable<BandwidthLimiter> {
 public:
  static std::string statsTypeName() { return "BandwidthLimiter"; }

  struct Status {
    std::uint64_t waitingCount = 0;
    // Bytes of the waiting requests (what the front has consumed already
    // included).
    std::uint64_t waitingBytes = 0;
    // Bytes of the finished requests inside the throughput window.
    std::uint64_t windowBytes = 0;
    // Bytes per second over the window; 0 before the source named a window.
    double throughput = 0;
  };

  // `name` names the statistics: "BandwidthLimiter." + name + ".throttled"...
  BandwidthLimiter(const std::string& name, std::shared_ptr<BandwidthSource> source,
                   std::shared_ptr<Clock> clock);
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Returns when `bytes` were granted, or without bytes once the request
  // reaches the front of a disabled limiter. `deadlineNs` is a time point of
  // the clock; reaching it throws `TimeoutException`: "Reached timeout while
  // waiting for bandwidth" while queued (the request leaves no trace), and
  // "Reached timeout while waiting for bandwidth to be granted" as the front
  // (what it consumed stays consumed).
  void wait(std::uint64_t bytes, std::int64_t deadlineNs) EXCLUDES(mutex_);

  // Final: every waiting and later request returns without bytes once it is
  // the front. A front inside the source call or a throttling sleep finishes
  // that first.
  void disable() EXCLUDES(mutex_);

  Status status() EXCLUDES(mutex_);

  // Nobody may be waiting. True when no budget was ever granted or the last
  // one's validity has passed.
  bool isIdle() EXCLUDES(mutex_);

 private:
  struct Waiter {
    std::condition_variable condition;
  };

  // The front's loop: consumes, asks the source or sleeps until `bytes` are
  // served or the limiter is disabled.
  void serveFront(std::uint64_t bytes, std::int64_t deadlineNs) REQUIRES(mutex_);
  // Asks the source for everything outstanding and books its reply.
  void requestBandwidth() REQUIRES(mutex_);
  // Drops the samples that fell out of the throughput window.
  void purgeWindow(std::int64_t nowNs) REQUIRES(mutex_);
  // Books the finished front and hands the queue to the next waiter.
  void leaveFront(std::uint64_t bytes) REQUIRES(mutex_);

  const std::shared_ptr<BandwidthSource> source_;
  const std::shared_ptr<Clock> clock_;

  Counter& requestsTotal_;
  Counter& requestsFailed_;
  Counter& requestsSatisfied_;
  Counter& requestsNotSatisfied_;
  Counter& throttledCount_;
  // Requests waiting behind the front.
  Gauge& queuedGauge_;
  // Fronts sleeping until the throttling ends.
  Gauge& sleepingGauge_;

  struct Sample {
    std::uint64_t bytes;
    std::int64_t timeNs;
  };

  Mutex mutex_;
  // A list, so that a waiter keeps its place (and its condition variable)
  // while others join and leave.
  std::list<Waiter> pendingRequests_ GUARDED_BY(mutex_);
  // Finished requests, oldest first.
  std::deque<Sample> samples_ GUARDED_BY(mutex_);
  // Bytes of all waiting requests plus those of the samples.
  std::uint64_t requested_ GUARDED_BY(mutex_) = 0;
  bool enabled_ GUARDED_BY(mutex_) = true;
  // Granted bytes not consumed yet.
  std::uint64_t availableBandwidth_ GUARDED_BY(mutex_) = 0;
  // Microseconds; 0 until the first reply.
  std::int64_t windowUs_ GUARDED_BY(mutex_) = 0;
  bool budgetSet_ GUARDED_BY(mutex_) = false;
  std::int64_t budgetValidUntilNs_ GUARDED_BY(mutex_) = 0;
  bool isThrottled_ GUARDED_BY(mutex_) = false;
  std::int64_t throttledUntilNs_ GUARDED_BY(mutex_) = 0;
};

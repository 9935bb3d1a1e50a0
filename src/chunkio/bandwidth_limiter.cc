/*
 * Queues callers and lets the one at the front draw on a locally held budget, which it refills
 * from the source. A request passes through wait, serveFront and leaveFront, and the last of these
 * wakes its successor. Only the front changes the budget and throttling fields, which is why it
 * may drop the mutex while it sleeps or asks the source. The queue, requested_ and enabled_ can
 * change meanwhile, so the front reads them again afterwards.
 */
#include "chunkio/bandwidth_limiter.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/exception.h"
#include "core/exceptions.h"
#include "core/logger.h"
#include "core/wait_with_timeout.h"

namespace {

// A queued waiter is signalled when it becomes the front; the slice only
// bounds one wait on the condition variable, so that a far deadline does not
// overflow the standard library's time arithmetic and a clock that is not
// the real one is read again now and then.
constexpr std::int64_t kMaxQueuedWaitNs = 1'000'000'000;

// The pause after a failed request to the source.
constexpr std::uint64_t kFailurePauseUs = 1'000'000;

// The master's times are unsigned microseconds; absurd ones must neither
// overflow the nanosecond arithmetic nor wrap into the past. A window is
// capped where "now - window" stays far from the limits of the type.
constexpr std::uint64_t kMaxWindowUs = std::numeric_limits<std::int64_t>::max() / 4000;

// `nowNs` + `us` microseconds, saturated at the end of time.
std::int64_t afterUs(std::int64_t nowNs, std::uint64_t us) {
  constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();
  // The division keeps us * 1000 from overflowing. With 5000 ns of room, 5 us still fits and 6 us
  // gives kEnd. Taking a negative nowNs as 0 keeps the subtraction in range.
  const std::uint64_t room = static_cast<std::uint64_t>(kEnd - std::max<std::int64_t>(nowNs, 0));
  return us > room / 1000 ? kEnd : nowNs + static_cast<std::int64_t>(us * 1000);
}

std::string statName(const std::string& limiterName, const char* what) {
  return "BandwidthLimiter." + limiterName + "." + what;
}

}  // namespace

std::int64_t RealClock::now() { return steadyClockNowNs(); }

void RealClock::sleepUntil(std::int64_t timeNs) {
  // The clock is read again after each sleep, so a sleep that ends early cannot cut the wait
  // short.
  for (std::int64_t now = steadyClockNowNs(); now < timeNs; now = steadyClockNowNs()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(timeNs - now));
  }
}

BandwidthLimiter::BandwidthLimiter(const std::string& name, std::shared_ptr<BandwidthSource> source,
                                   std::shared_ptr<Clock> clock)
    : source_(std::move(source)),
      clock_(std::move(clock)),
      requestsTotal_(
          StatsRegistry::instance().getCounter(statName(name, "bandwidthRequests.total"))),
      requestsFailed_(
          StatsRegistry::instance().getCounter(statName(name, "bandwidthRequests.failed"))),
      requestsSatisfied_(
          StatsRegistry::instance().getCounter(statName(name, "bandwidthRequests.satisfied"))),
      requestsNotSatisfied_(
          StatsRegistry::instance().getCounter(statName(name, "bandwidthRequests.not-satisfied"))),
      throttledCount_(StatsRegistry::instance().getCounter(statName(name, "throttled"))),
      queuedGauge_(GaugeRegistry::instance().getGauge(statName(name, "requests.queued"))),
      sleepingGauge_(GaugeRegistry::instance().getGauge(statName(name, "requests.sleeping"))) {}

void BandwidthLimiter::wait(std::uint64_t bytes, std::int64_t deadlineNs) {
  MutexLock lock(mutex_);
  const auto waiter = pendingRequests_.emplace(pendingRequests_.end());
  // Counted before the wait begins, so that the front's next request to the source already covers
  // these bytes.
  requested_ += bytes;
  if (waiter != pendingRequests_.begin()) {
    GaugeGuard queued = queuedGauge_.track();
    do {
      const std::int64_t now = clock_->now();
      // A waiter that has become the front leaves the loop without this check, and serveFront then
      // applies the deadline. One that gives up here is not the front, so nobody needs a signal.
      if (now >= deadlineNs) {
        requested_ -= bytes;
        pendingRequests_.erase(waiter);
        throw TimeoutException("Reached timeout while waiting for bandwidth");
      }
      waitWithTimeout(waiter->condition, lock.native(),
                      std::min(deadlineNs - now, kMaxQueuedWaitNs));
    } while (waiter != pendingRequests_.begin());
  }
  try {
    serveFront(bytes, deadlineNs);
  } catch (...) {
    // A failed front must leave the queue as well, or everyone behind it would wait until their
    // deadlines.
    leaveFront(bytes);
    throw;
  }
  leaveFront(bytes);
}

void BandwidthLimiter::serveFront(std::uint64_t bytes, std::int64_t deadlineNs) {
  std::uint64_t remaining = bytes;
  // A request for zero bytes skips the loop and returns as soon as it is the front.
  while (remaining > 0 && enabled_) {
    std::int64_t now = clock_->now();
    // Leftovers of an expired grant are dropped before anything is taken from them.
    if (budgetSet_ && now >= budgetValidUntilNs_) {
      availableBandwidth_ = 0;
      budgetSet_ = false;
    }
    // Tested before the deadline: a late request still succeeds when the budget at hand covers it.
    if (availableBandwidth_ >= remaining) {
      availableBandwidth_ -= remaining;
      return;
    }
    if (now >= deadlineNs) {
      throw TimeoutException("Reached timeout while waiting for bandwidth to be granted");
    }
    // What is there goes toward this request; the rest must be asked for.
    remaining -= availableBandwidth_;
    // With 100 bytes wanted and 30 at hand, remaining falls to 70 and the budget to 0. requested_
    // still counts the full 100, so the source is asked for at least that much unless the
    // throttling holds the front back.
    availableBandwidth_ = 0;
    if (isThrottled_ && now < throttledUntilNs_) {
      // Sleeping would be pointless when the deadline comes before the throttling ends, so the
      // request fails at once and the next one gets its turn.
      if (deadlineNs < throttledUntilNs_) {
        throw TimeoutException("Reached timeout while waiting for bandwidth to be granted");
      }
      // Copied while the mutex is held, because the sleep runs without it. The continue takes the
      // mutex again and starts over with fresh time, budget and enabled_.
      const std::int64_t until = throttledUntilNs_;
      MutexUnlock unlock(mutex_);
      throttledCount_.increment();
      GaugeGuard sleeping = sleepingGauge_.track();
      clock_->sleepUntil(until);
      continue;
    }
    requestBandwidth();
  }
}

void BandwidthLimiter::requestBandwidth() {
  // Samples that have left the window must not inflate the demand sent to the source.
  purgeWindow(clock_->now());
  const std::uint64_t sizeToRequest = requested_;
  // Holds because serveFront has just emptied the budget and requested_ includes the front's own
  // bytes, which are more than zero.
  VYR_ASSERT(sizeToRequest > availableBandwidth_);
  const std::uint64_t bytes = sizeToRequest - availableBandwidth_;
  IoLimitGrant grant;
  bool failed = false;
  {
    MutexUnlock unlock(mutex_);
    requestsTotal_.increment();
    try {
      grant = source_->request(bytes);
    } catch (...) {
      requestsFailed_.increment();
      logWarning() << "Failed to request bandwidth: " << describeException(std::current_exception())
                   << "; will retry";
      // Only noted here: the throttling fields need the mutex, which is held again once this block
      // ends.
      failed = true;
    }
  }
  if (failed) {
    throttledUntilNs_ = afterUs(clock_->now(), kFailurePauseUs);
    isThrottled_ = true;
    return;
  }
  const std::int64_t now = clock_->now();
  availableBandwidth_ += grant.grantedBytes;
  windowUs_ = static_cast<std::int64_t>(std::min<std::uint64_t>(grant.window, kMaxWindowUs));
  // The validity counts from the arrival of the reply, not from the moment of asking.
  budgetValidUntilNs_ = afterUs(now, grant.validity);
  budgetSet_ = true;
  // If 100 bytes were asked for and 60 granted with a retry time of 50000 us, the front uses the
  // 60 first and asks again no sooner than 50 ms after the reply.
  if (grant.grantedBytes == bytes) {
    requestsSatisfied_.increment();
    isThrottled_ = false;
  } else {
    requestsNotSatisfied_.increment();
    throttledUntilNs_ = afterUs(now, grant.retryAfter);
    isThrottled_ = true;
  }
}

void BandwidthLimiter::purgeWindow(std::int64_t nowNs) {
  // Samples are in time order, so the loop may stop at the first one still inside. Before the
  // first reply the window is 0, and any sample older than nowNs goes.
  while (!samples_.empty() && samples_.front().timeNs < nowNs - windowUs_ * 1000) {
    requested_ -= samples_.front().bytes;
    samples_.pop_front();
  }
}

void BandwidthLimiter::leaveFront(std::uint64_t bytes) {
  // The bytes move from waiting to finished without a change to requested_; purgeWindow subtracts
  // them when the sample expires.
  samples_.push_back(Sample{bytes, clock_->now()});
  // Must come before the signal, since the next waiter goes on only when it finds itself first in
  // the list.
  pendingRequests_.pop_front();
  if (!pendingRequests_.empty()) {
    pendingRequests_.front().condition.notify_one();
  }
}

void BandwidthLimiter::disable() {
  MutexLock lock(mutex_);
  // Waiters are released one after another: each finds this false in serveFront, returns, and
  // signals the next through leaveFront.
  enabled_ = false;
  if (!pendingRequests_.empty()) {
    pendingRequests_.front().condition.notify_one();
  }
}

BandwidthLimiter::Status BandwidthLimiter::status() {
  MutexLock lock(mutex_);
  purgeWindow(clock_->now());
  Status status;
  for (const Sample& sample : samples_) {
    status.windowBytes += sample.bytes;
  }
  status.waitingCount = pendingRequests_.size();
  // requested_ covers waiting and finished requests, so 300 in total with 200 in the window leaves
  // 100 waiting.
  status.waitingBytes = requested_ - status.windowBytes;
  const double windowSeconds = static_cast<double>(windowUs_) / 1e6;
  if (windowSeconds > 0) {
    status.throughput = static_cast<double>(status.windowBytes) / windowSeconds;
  }
  return status;
}

bool BandwidthLimiter::isIdle() {
  MutexLock lock(mutex_);
  VYR_ASSERT(pendingRequests_.empty());
  // budgetSet_ is cleared only when a front finds the budget expired, so the time must be compared
  // here too.
  return !budgetSet_ || budgetValidUntilNs_ < clock_->now();
}

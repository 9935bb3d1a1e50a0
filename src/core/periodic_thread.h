// A named thread that runs one task over and over: the task runs at once,
// then again each time the period has passed since it last ended, or as soon
// as somebody wakes the thread up. Periods are any std::chrono duration
// (seconds, milliseconds, minutes ...).
//
// The task never kills its thread: whatever it throws is logged at ERROR and
// the thread pauses for the failure back-off (1 s) before it goes on, so a
// task that keeps failing neither spins nor dies.
//
// Ownership and threads: the owner starts the thread (constructor or `start`)
// and stops it (`stopAndJoin` or the destructor), never from the task itself.
// Any thread may call `wakeUp`. `mutex_` guards `stop_` and `wake_`; the task
// runs with no lock held.

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "core/mutex.h"

class PeriodicThread {
 public:
  using Task = std::function<void()>;

  static constexpr std::chrono::nanoseconds kFailureBackoff = std::chrono::seconds(1);

  // Built empty; `start` runs it.
  PeriodicThread() = default;
  // Builds and starts at once.
  PeriodicThread(std::string name, std::chrono::nanoseconds period, Task task,
                 std::chrono::nanoseconds failureBackoff = kFailureBackoff);
  // Stops and joins the thread, as `stopAndJoin`.
  ~PeriodicThread();

  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  // Starts the thread of an object built empty. Starting twice, or after a
  // stop, is a broken invariant: a stopped thread is never restarted.
  void start(std::string name, std::chrono::nanoseconds period, Task task,
             std::chrono::nanoseconds failureBackoff = kFailureBackoff);

  // Makes the thread's next wait end at once: during the wait it runs the
  // task again now, during the task right after the task ends.
  void wakeUp();

  // When the thread runs: lets it end and joins it. A task under way is
  // finished first and does not run again; a wait ends at once. Nothing
  // happens for a thread never started.
  void stopAndJoin();

 private:
  void run(const Task& task);
  void logFailure() const;

  std::string name_;
  std::chrono::nanoseconds period_{0};
  std::chrono::nanoseconds failureBackoff_{kFailureBackoff};

  Mutex mutex_;
  std::condition_variable condition_;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool wake_ GUARDED_BY(mutex_) = false;

  std::thread thread_;
};

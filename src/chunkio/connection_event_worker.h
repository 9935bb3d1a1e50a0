// `ConnectionEventWorker`: a send worker, one thread that serves the block
// writers of one or more stripe writers. It runs the tasks posted to it
// (block writes, first in first out, all those queued at a time in one go)
// and, between them, polls its writers' sockets through its own multiplexer, at most 100 ms per
// poll so that a task posted meanwhile waits no longer than that.
//
// Workers are costly (a thread each) and live in the process-wide
// `connectionEventWorkerPool()`: an owner takes workers, gives each its
// error handler and its connections (`setConnections`, once: a worker never
// serves two sets at a time), posts tasks, and before it destroys its
// writers takes them back with `clearConnections`, which returns only when
// the thread no longer touches them. Then the worker goes back to the pool.
//
// The first failure while serving (a task, a writer's send or receive, the
// connect or no-data limit) empties the connections: the error handler
// hears of it once, every writer of the worker is dropped and the worker
// waits idle for new connections. Tasks posted after that are never run;
// `clearConnections` drops them.
//
// Threads: the handle belongs to its owner; `setErrorHandler`,
// `setConnections`, `post` and `clearConnections` may come from any thread.
// The worker's own thread is the only one that runs tasks and calls the
// connections' `Multiplexable` operations. The state's mutex guards
// everything but the thread; the error handler runs under it, tasks and
// polls without it.

#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/stats_countable.h"
#include "net/multiplexable.h"

class ConnectionEventWorker : public StatsCountable<ConnectionEventWorker> {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;
  using Task = std::function<void()>;

  static std::string statsTypeName() { return "ConnectionEventWorker"; }

  static constexpr std::uint32_t kMultiplexerCapacity = 256;
  static constexpr std::int64_t kPollTimeoutUs = 100'000;

  // Starts the thread, idle.
  ConnectionEventWorker();
  ConnectionEventWorker(ConnectionEventWorker&& other) noexcept;
  ConnectionEventWorker& operator=(ConnectionEventWorker&& other) noexcept;
  ConnectionEventWorker(const ConnectionEventWorker&) = delete;
  ConnectionEventWorker& operator=(const ConnectionEventWorker&) = delete;
  // Stops and joins the thread.
  ~ConnectionEventWorker();

  // Called once, on the worker's thread and under its mutex, with the first
  // failure after it was set; then dropped.
  void setErrorHandler(ErrorHandler handler);
  // Starts serving `connections` (not owned; they must outlive the next
  // `clearConnections` or failure). The worker must serve none. A connection
  // not connected within `connectTimeoutUs`, or connected and silent for
  // `noDataTimeoutUs`, fails the worker.
  void setConnections(std::vector<Multiplexable*> connections, std::int64_t connectTimeoutUs,
                      std::int64_t noDataTimeoutUs);
  // Queues `task` for the worker's thread. A poll under way is not cut
  // short: the task runs when it returns.
  void post(Task task);
  // Takes the connections away and waits until the thread is idle, then
  // drops the tasks still queued. Afterwards the thread touches none of the
  // former connections.
  void clearConnections();

 private:
  struct State;
  static void run(State* state);
  void stop();

  std::unique_ptr<State> state_;
};

// The process-wide pool of send workers: up to 12 idle workers are kept for
// good, more for 3 s after they were returned. Made on first use.
Pool<ConnectionEventWorker>& connectionEventWorkerPool();
// Stops the pool's cleanup thread and stops every idle worker; the write
// cache runs it when it shuts down.
void cleanupConnectionEventWorkerPool();

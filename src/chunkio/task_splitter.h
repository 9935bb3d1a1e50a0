// `TaskSplitter`: joins the completions of many asynchronous parts of one
// task (the block writes of one stripe) into one completion.
//
// Every `Subtask` taken counts one part outstanding; its `finish` counts it
// done, and the finish that brings the count to zero runs the completion,
// outside the splitter's mutex, on that finisher's thread. The splitter
// holds one subtask of its own until `finish` (or its destruction), so the
// completion cannot run while parts are still being handed out; a splitter
// that handed out nothing completes at its own finish.
//
// Threads: subtasks may finish on any thread; the state they share lives
// as long as the last of them.

#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/mutex.h"
#include "core/thread_annotations.h"

class TaskSplitter {
 public:
  using Completion = std::function<void()>;

  struct SharedState {
    explicit SharedState(Completion completion) : completion(std::move(completion)) {}

    const Completion completion;
    Mutex mutex;
    int tasksPending GUARDED_BY(mutex) = 0;
  };

  // One outstanding part, counted when taken. `finish` must run once for it
  // (copies share the part); a part never finished keeps the completion
  // from running, as a block write that is dropped must.
  class Subtask {
   public:
    explicit Subtask(std::shared_ptr<SharedState> state);
    void finish();

   private:
    std::shared_ptr<SharedState> sharedState_;
  };

  explicit TaskSplitter(Completion completion);
  TaskSplitter(const TaskSplitter&) = delete;
  TaskSplitter& operator=(const TaskSplitter&) = delete;
  // Finishes the splitter's own subtask when it still holds it.
  ~TaskSplitter();

  Subtask newSubtask() { return Subtask(state_); }
  // Finishes the splitter's own subtask; the completion runs here when no
  // other part is outstanding.
  void finish();

 private:
  std::shared_ptr<SharedState> state_;
  std::optional<Subtask> ownSubtask_;
};

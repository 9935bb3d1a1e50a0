/*
 * The join is a counter under a mutex: constructing a `Subtask` adds one, its `finish` subtracts
 * one, and copying or moving it leaves the count alone.
 */
#include "chunkio/task_splitter.h"

#include <utility>

#include "core/logger.h"

TaskSplitter::Subtask::Subtask(std::shared_ptr<SharedState> state)
    : sharedState_(std::move(state)) {
  MutexLock lock(sharedState_->mutex);
  ++sharedState_->tasksPending;
}

void TaskSplitter::Subtask::finish() {
  {
    MutexLock lock(sharedState_->mutex);
    VYR_ASSERT(sharedState_->tasksPending > 0);
    if (--sharedState_->tasksPending > 0) {
      return;
    }
  }
  if (sharedState_->completion) {
    sharedState_->completion();
  }
}

TaskSplitter::TaskSplitter(Completion completion)
    : state_(std::make_shared<SharedState>(std::move(completion))) {
  ownSubtask_.emplace(state_);
}

TaskSplitter::~TaskSplitter() { finish(); }

void TaskSplitter::finish() {
  if (ownSubtask_) {
    Subtask own = std::move(*ownSubtask_);
    // Emptied before the count drops, so a later `finish`, or the destructor after an explicit
    // one, does nothing.
    ownSubtask_.reset();
    own.finish();
  }
}

// Ties an element just added to a shared list (a handler, a listener, a
// waiter) to the scope that added it. Before the guard ends, the scope says
// once whether the element stays (`commit`) or goes (`eraseOnExit`). A guard
// told to erase removes the element under the list's mutex when it is
// destroyed and then, with the mutex released, runs its callback, which may
// therefore take that mutex itself.
//
// A guard destroyed without a decision is a programming error and aborts the
// process, except while an exception unwinds the scope that made it: the
// scope did not get to decide, and the element it added goes.
//
// The guard belongs to the scope that holds it; the list belongs to its owner,
// whose mutex (if any) guards it. Moving a guard hands the decision over and
// leaves the source without an element.

#pragma once

#include <exception>
#include <functional>
#include <utility>

#include "core/logger.h"
#include "core/mutex.h"

template <typename Collection>
class ElementEraserGuard {
 public:
  enum class Status { kUnknown = 0, kKeep = 1, kErase = 2 };

  ElementEraserGuard(Collection& collection, typename Collection::iterator iterator, Mutex* mutex,
                     std::function<void()> callback = {})
      : collection_(&collection),
        iterator_(iterator),
        mutex_(mutex),
        callback_(std::move(callback)),
        uncaughtAtStart_(std::uncaught_exceptions()) {
    if (iterator_ == collection_->end()) [[unlikely]] {
      failAssertion(__FILE__, __LINE__, "iterator_ != collection_.end()");
    }
  }

  ElementEraserGuard(ElementEraserGuard&& other) noexcept
      : collection_(std::exchange(other.collection_, nullptr)),
        iterator_(other.iterator_),
        mutex_(other.mutex_),
        callback_(std::move(other.callback_)),
        status_(other.status_),
        uncaughtAtStart_(other.uncaughtAtStart_) {}

  ElementEraserGuard(const ElementEraserGuard&) = delete;
  ElementEraserGuard& operator=(const ElementEraserGuard&) = delete;
  ElementEraserGuard& operator=(ElementEraserGuard&&) = delete;

  ~ElementEraserGuard() {
    if (collection_ == nullptr) {
      return;
    }
    if (status_ == Status::kUnknown && std::uncaught_exceptions() > uncaughtAtStart_) {
      status_ = Status::kErase;
    }
    VYR_ASSERT(status_ != Status::kUnknown);
    if (status_ != Status::kErase) {
      return;
    }
    if (mutex_ != nullptr) {
      MutexLock lock(*mutex_);
      collection_->erase(iterator_);
    } else {
      collection_->erase(iterator_);
    }
    if (callback_) {
      callback_();
    }
  }

  // The element stays in the list.
  void commit() {
    VYR_ASSERT(status_ == Status::kUnknown);
    status_ = Status::kKeep;
  }

  // The element leaves the list when the guard is destroyed.
  void eraseOnExit() {
    VYR_ASSERT(status_ == Status::kUnknown);
    status_ = Status::kErase;
  }

 private:
  Collection* collection_;  // null once moved from
  typename Collection::iterator iterator_;
  Mutex* mutex_;
  std::function<void()> callback_;
  Status status_ = Status::kUnknown;
  // Exceptions in flight when the guard was made; more at its end means an
  // exception is unwinding the guard's scope.
  int uncaughtAtStart_;
};

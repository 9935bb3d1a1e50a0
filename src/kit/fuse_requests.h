// The kernel's requests as the kit sees them: raises the kit's events for the
// request that the calling thread serves, and answers the kit's questions
// about that request (who issued it, on which handle, whether its issuer gave
// up).
//
// The request that a thread serves is set for it while it serves one
// (`Serving`). Each event raised records its request on the stack of the
// thread that serves it, for as long as the event runs; the records of one
// thread nest when serving one event leads to another.
//
// Owned by `FuseKitBackend`, which attaches the kit before any session starts
// and detaches it when the kit goes; from then on every event fails with EIO
// without reaching the kit. Threads: libfuse's request threads raise events;
// the queries come from the threads that serve one. No lock: the kit is set
// before the first request, and the rest is the calling thread's own.

#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kit/cbfs_connect.h"
#include "kit/kit_event_result.h"

class FuseRequests {
 public:
  // Marks the calling thread as serving `request` (a `fuse_req_t`) for as
  // long as it lives.
  class Serving {
   public:
    explicit Serving(void* request);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    void* outer_;
    bool outerAnswered_;
    std::optional<std::uint32_t> outerIssuer_;
  };

  FuseRequests() = default;
  FuseRequests(const FuseRequests&) = delete;
  FuseRequests& operator=(const FuseRequests&) = delete;

  void attach(CBFSConnect& kit) { kit_ = &kit; }
  // The kit has gone: events fail from now on without reaching it.
  void detach() { kitGone_ = true; }
  CBFSConnect& kit() const { return *kit_; }

  // Raises an event for the calling request, with `handle` as its current
  // handle, and gives 0 or a negative errno.
  template <typename Event, typename... Args>
  int raise(CBHandleInfo* handle, Event CBFSConnectEvents::*event, Args&&... args);

  // For an event of these requests that the calling thread serves; nothing
  // outside one.
  std::optional<std::uint32_t> originatorProcessId() const;
  CBHandleInfo* currentHandleInfo() const;

  // Whether the issuer of the calling thread's request gave up on it.
  static bool interrupted();
  // The calling thread answered its request, which libfuse freed with the
  // answer; events it raises while it goes on serving it (to close what the
  // request opened) still know its issuer.
  static void markAnswered();
  // Whether the calling thread answered the request it serves.
  static bool answered();
  // Whether the calling thread serves a request of any FUSE session.
  static bool serving();

  // The process that issued the calling thread's request, if known.
  static std::optional<std::uint32_t> issuer();

 private:
  // The request that an event is raised for, on its thread's stack.
  struct Record {
    const FuseRequests* requests;
    std::optional<std::uint32_t> originator;
    CBHandleInfo* handle;
    const Record* outer;
  };
  class Scope {
   public:
    Scope(const FuseRequests* requests, CBHandleInfo* handle);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Record record_{};
  };

  // The calling thread's innermost record of these requests.
  const Record* current() const;

  // The calling thread's innermost record, of whichever backend.
  static thread_local const Record* innermost_;

  CBFSConnect* kit_ = nullptr;
  std::atomic<bool> kitGone_{false};
};

template <typename Event, typename... Args>
int FuseRequests::raise(CBHandleInfo* handle, Event CBFSConnectEvents::*event, Args&&... args) {
  if (kitGone_) {
    return -EIO;
  }
  Scope scope(this, handle);
  KitEventResult result = callKitEvent(kit_->events().*event, kit_, std::forward<Args>(args)...);
  if (!result.handled) {
    return -ENOSYS;
  }
  return -result.code;
}

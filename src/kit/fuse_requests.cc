/*
 * Two thread-local layers nest separately here: the request being served, which `Serving` swaps in
 * and restores, and a linked list of event records, which `Scope` pushes and pops. A record copies
 * the issuer when its event starts, so queries about an event read the record and not the request.
 */
#include "kit/fuse_requests.h"

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>

namespace {

// The request that the calling thread serves, whether it answered it (and
// libfuse freed it), and the process that issued it.
thread_local fuse_req_t servedRequest = nullptr;
thread_local bool servedAnswered = false;
thread_local std::optional<std::uint32_t> servedIssuer;

std::optional<std::uint32_t> issuerOf(fuse_req_t request) {
  if (request != nullptr) {
    // A pid of 0 counts as unknown and gives nothing.
    if (const fuse_ctx* context = fuse_req_ctx(request); context && context->pid > 0) {
      return static_cast<std::uint32_t>(context->pid);
    }
  }
  return std::nullopt;
}

}  // namespace

thread_local const FuseRequests::Record* FuseRequests::innermost_ = nullptr;

// The issuer is read now because the request cannot be asked once an answer has freed it.
FuseRequests::Serving::Serving(void* request)
    : outer_(std::exchange(servedRequest, static_cast<fuse_req_t>(request))),
      outerAnswered_(std::exchange(servedAnswered, false)),
      outerIssuer_(std::exchange(servedIssuer, issuerOf(static_cast<fuse_req_t>(request)))) {}

FuseRequests::Serving::~Serving() {
  servedRequest = static_cast<fuse_req_t>(outer_);
  servedAnswered = outerAnswered_;
  servedIssuer = outerIssuer_;
}

std::optional<std::uint32_t> FuseRequests::issuer() { return servedIssuer; }

void FuseRequests::markAnswered() { servedAnswered = true; }

bool FuseRequests::answered() { return servedAnswered; }

FuseRequests::Scope::Scope(const FuseRequests* requests, CBHandleInfo* handle) {
  // The list points into this object, so scopes must end in reverse order on their own thread.
  record_ = Record{requests, issuer(), handle, innermost_};
  innermost_ = &record_;
}

FuseRequests::Scope::~Scope() { innermost_ = record_.outer; }

const FuseRequests::Record* FuseRequests::current() const {
  // Records of other backends are skipped: an event of A that led to one of B still finds A's
  // record beneath.
  for (const Record* record = innermost_; record; record = record->outer) {
    if (record->requests == this) {
      return record;
    }
  }
  return nullptr;
}

std::optional<std::uint32_t> FuseRequests::originatorProcessId() const {
  const Record* record = current();
  return record ? record->originator : std::nullopt;
}

CBHandleInfo* FuseRequests::currentHandleInfo() const {
  const Record* record = current();
  return record ? record->handle : nullptr;
}

bool FuseRequests::interrupted() {
  // `servedAnswered` must be tested first, as an answered request is already freed.
  return servedRequest != nullptr && !servedAnswered && fuse_req_interrupted(servedRequest) != 0;
}

bool FuseRequests::serving() { return innermost_ != nullptr || servedRequest != nullptr; }

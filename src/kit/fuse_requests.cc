#include "kit/fuse_requests.h"

#define FUSE_USE_VERSION 314

#include <fuse_lowlevel.h>

namespace {

// The request that the calling thread serves.
thread_local fuse_req_t servedRequest = nullptr;

}  // namespace

thread_local const FuseRequests::Record* FuseRequests::innermost_ = nullptr;

FuseRequests::Serving::Serving(void* request)
    : outer_(std::exchange(servedRequest, static_cast<fuse_req_t>(request))) {}

FuseRequests::Serving::~Serving() { servedRequest = static_cast<fuse_req_t>(outer_); }

std::optional<std::uint32_t> FuseRequests::issuer() {
  if (servedRequest != nullptr) {
    if (const fuse_ctx* context = fuse_req_ctx(servedRequest); context && context->pid > 0) {
      return static_cast<std::uint32_t>(context->pid);
    }
  }
  return std::nullopt;
}

FuseRequests::Scope::Scope(const FuseRequests* requests, CBHandleInfo* handle) {
  record_ = Record{requests, issuer(), handle, innermost_};
  innermost_ = &record_;
}

FuseRequests::Scope::~Scope() { innermost_ = record_.outer; }

const FuseRequests::Record* FuseRequests::current() const {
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
  return servedRequest != nullptr && fuse_req_interrupted(servedRequest) != 0;
}

bool FuseRequests::serving() { return innermost_ != nullptr || servedRequest != nullptr; }

#include "kit/fuse_requests.h"

#define FUSE_USE_VERSION 314

#include <fuse.h>

namespace {

// What the volume reported of the file that the calling thread's OnCreateFile
// made; and the name it made with that information, which answers the
// look-up that libfuse sends right after a create or mkdir (and nothing
// later: the next getattr on the thread takes or drops it).
thread_local std::optional<KitFileInformation> reportedCreation;
thread_local std::optional<FuseRequests::CreatedName> justCreated;

}  // namespace

thread_local const FuseRequests::Record* FuseRequests::innermost_ = nullptr;

FuseRequests::Scope::Scope(const FuseRequests* requests, CBHandleInfo* handle) {
  std::optional<std::uint32_t> originator;
  if (fuse_context* context = fuse_get_context(); context && context->pid > 0) {
    originator = static_cast<std::uint32_t>(context->pid);
  }
  record_ = Record{requests, originator, handle, innermost_};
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

void FuseRequests::reportCreatedFile(const KitFileInformation& information) const {
  if (current() != nullptr) {
    reportedCreation = information;
  }
}

bool FuseRequests::interrupted() { return fuse_interrupted() != 0; }

bool FuseRequests::serving() { return innermost_ != nullptr; }

void FuseRequests::expectCreation() { reportedCreation.reset(); }

void FuseRequests::keepCreatedName(const std::u16string& name) {
  if (reportedCreation) {
    justCreated = CreatedName{name, *reportedCreation};
  }
}

std::optional<FuseRequests::CreatedName> FuseRequests::takeCreatedName() {
  return std::exchange(justCreated, std::nullopt);
}

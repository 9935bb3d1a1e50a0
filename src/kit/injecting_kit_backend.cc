/*
 * Plays the platform side of the kit inside one process. An operation that goes through `record`
 * is logged and counted first, and a matching failure is thrown there, before the operation
 * touches any other state. Events run directly on the caller's thread inside a `RequestScope`,
 * which links the request into a per-thread chain that `originatorProcessId` and
 * `currentHandleInfo` read. `open` and `close` share `openFiles_`, whose entries last while a
 * handle or an open under way needs them. Held deliveries and tests waiting for changes sleep on
 * the same condition variable, `notified_`, so each waiter checks its own condition again after a
 * wake-up.
 */
#include "kit/injecting_kit_backend.h"

#include <cerrno>
#include <cstdio>
#include <latch>

#include "core/clock.h"
#include "core/text_conversion.h"
#include "core/wait_with_timeout.h"

namespace {

// The longest result is "0x" plus 16 digits and the terminator, 19 characters, so the buffer of 24
// never truncates.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Innermost request of the calling thread, null outside an event. It points into a `RequestScope`
// on that thread's stack, so no lock is needed.
thread_local const InjectingKitBackend::ActiveRequest* InjectingKitBackend::activeRequest_ =
    nullptr;

std::string KitCall::text() const {
  std::string result = name + "(";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    result += (i == 0 ? "" : ", ") + arguments[i];
  }
  return result + ")";
}

// Saves the previous head in `active_.outer` before publishing itself, so an event raised from
// within a handler nests instead of replacing the outer request.
InjectingKitBackend::RequestScope::RequestScope(const InjectingKitBackend* backend,
                                                const KitRequest& request)
    : active_{backend, request, activeRequest_} {
  activeRequest_ = &active_;
}

// Scopes must end in the reverse order of their creation, on the thread that made them; otherwise
// the head would point at a request that is gone.
InjectingKitBackend::RequestScope::~RequestScope() { activeRequest_ = active_.outer; }

InjectingKitBackend::~InjectingKitBackend() = default;

std::vector<KitCall> InjectingKitBackend::calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

std::vector<KitCall> InjectingKitBackend::callsNamed(const std::string& name) const {
  MutexLock lock(mutex_);
  std::vector<KitCall> result;
  for (const KitCall& call : calls_) {
    if (call.name == name) {
      result.push_back(call);
    }
  }
  return result;
}

std::vector<std::int32_t> InjectingKitBackend::timeoutResets() const {
  MutexLock lock(mutex_);
  return timeoutResets_;
}

std::vector<KitDirectoryChange> InjectingKitBackend::notifications() const {
  MutexLock lock(mutex_);
  return notifications_;
}

std::vector<std::thread::id> InjectingKitBackend::notificationThreads() const {
  MutexLock lock(mutex_);
  return notificationThreads_;
}

// Counts all deliveries since the backend was made, not those since the call: after 3 changes,
// waiting for 2 more takes a `count` of 5. A count already reached returns true even with a
// timeout of zero, as the size is tested before the time.
bool InjectingKitBackend::waitForNotifications(std::size_t count, std::int64_t timeoutMs) {
  Timeout timeout(std::chrono::milliseconds{timeoutMs});
  MutexLock lock(mutex_);
  while (notifications_.size() < count) {
    if (timeout.expired()) {
      return false;
    }
    waitWithTimeout(notified_, lock.native(), timeout.remainingNs());
  }
  return true;
}

void InjectingKitBackend::holdNotifications() {
  MutexLock lock(mutex_);
  holdingNotifications_ = true;
}

void InjectingKitBackend::releaseNotifications() {
  {
    MutexLock lock(mutex_);
    holdingNotifications_ = false;
  }
  notified_.notify_all();
}

// An `nth` below 1 is raised to 1 because 0 is the mark for every call. Calls already made count
// too: after two `resetTimeout` calls, an `nth` of 3 hits the next one, and an `nth` of 2 never
// fires.
void InjectingKitBackend::failCall(const std::string& operation, int nth, std::int32_t code,
                                   std::string text) {
  MutexLock lock(mutex_);
  failures_.emplace(operation, Failure{nth < 1 ? 1 : nth, code, std::move(text)});
}

void InjectingKitBackend::failEveryCall(const std::string& operation, std::int32_t code,
                                        std::string text) {
  MutexLock lock(mutex_);
  failures_.emplace(operation, Failure{0, code, std::move(text)});
}

// `callCounts_` is kept, so a failure added later still counts from the backend's first call.
void InjectingKitBackend::clearFailures() {
  MutexLock lock(mutex_);
  failures_.clear();
}

std::vector<std::u16string> InjectingKitBackend::mountingPoints() const {
  MutexLock lock(mutex_);
  return mountingPoints_;
}

bool InjectingKitBackend::removeMountingPointFromOutside(std::size_t index) {
  MutexLock lock(mutex_);
  if (index >= mountingPoints_.size()) {
    return false;
  }
  mountingPoints_.erase(mountingPoints_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

std::vector<KitEventResult> InjectingKitBackend::onThreads(
    std::size_t threads, const std::function<KitEventResult(std::size_t)>& body) {
  std::vector<KitEventResult> results(threads);
  // Each worker blocks on the latch until the last one arrives, so the bodies overlap even though
  // the threads are created one after another.
  std::latch start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // `i` is captured by value because the loop moves on while the workers run. Each worker writes
    // only its own element of `results`, which needs no lock; the joins make the writes visible to
    // the caller.
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = body(i);
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  return results;
}

KitOpenResult InjectingKitBackend::open(const std::u16string& name, const KitOpenRequest& request) {
  auto handleInfo =
      std::make_unique<CBHandleInfo>(request.originalDesiredAccess.value_or(request.desiredAccess),
                                     request.createDisposition.value_or(request.create ? 2 : 1));
  CBFileInfo* fileInfo = nullptr;
  {
    MutexLock lock(mutex_);
    OpenFile& file = openFiles_[name];
    if (!file.info) {
      file.info = std::make_unique<CBFileInfo>(name);
    }
    // Keeps the entry, and so `fileInfo`, alive while `mutex_` is released for the event: neither
    // a failing open nor a close on another thread erases it while this is above zero.
    ++file.opening;
    fileInfo = file.info.get();
  }
  KitEventResult result;
  {
    // Taken only after `mutex_` is released, so a handler may call the kit's operations, which
    // lock `mutex_` themselves.
    MutexLock fileLock(fileInfo->mutex());
    KitRequest kitRequest{request.originator, handleInfo.get()};
    result = request.create ? raiseAs(kitRequest, &CBFSConnectEvents::OnCreateFile, name.c_str(),
                                      request.desiredAccess, request.fileAttributes,
                                      request.shareMode, fileInfo, handleInfo.get())
                            : raiseAs(kitRequest, &CBFSConnectEvents::OnOpenFile, name.c_str(),
                                      request.desiredAccess, request.fileAttributes,
                                      request.shareMode, fileInfo, handleInfo.get());
  }
  MutexLock lock(mutex_);
  OpenFile& file = openFiles_[name];
  --file.opening;
  KitOpenResult opened{result, {}};
  if (result.ok()) {
    opened.handle = KitHandle{fileInfo, handleInfo.get()};
    // Moving the pointer leaves the object where it is, so `opened.handle` stays valid until
    // `dropHandle` destroys it.
    file.handles.push_back(std::move(handleInfo));
  } else if (file.handles.empty() && file.opening == 0) {
    // Reached only by a failed open that nobody shares. If two first opens overlap and one fails,
    // `opening` is still 1 and the entry stays for the other.
    openFiles_.erase(name);
  }
  return opened;
}

KitEventResult InjectingKitBackend::cleanup(const KitHandle& handle,
                                            std::optional<std::uint32_t> originator) {
  MutexLock fileLock(handle.file->mutex());
  return raiseAs(KitRequest{originator, handle.handle}, &CBFSConnectEvents::OnCleanupFile,
                 handle.file, handle.handle);
}

KitEventResult InjectingKitBackend::close(const KitHandle& handle,
                                          std::optional<std::uint32_t> originator) {
  KitEventResult result;
  {
    MutexLock fileLock(handle.file->mutex());
    result = raiseAs(KitRequest{originator, handle.handle}, &CBFSConnectEvents::OnCloseFile,
                     handle.file, handle.handle);
  }
  // Must follow the end of the inner block: dropping the last handle destroys the `CBFileInfo`
  // together with the mutex that `fileLock` holds.
  dropHandle(handle);
  return result;
}

// Finds the entry by the address of its file object, as a `KitHandle` carries no name. The loop
// returns right after the erase, since the iterator is then invalid. An unknown file changes
// nothing.
void InjectingKitBackend::dropHandle(const KitHandle& handle) {
  MutexLock lock(mutex_);
  for (auto file = openFiles_.begin(); file != openFiles_.end(); ++file) {
    if (file->second.info.get() != handle.file) {
      continue;
    }
    std::erase_if(file->second.handles, [&](const std::unique_ptr<CBHandleInfo>& owned) {
      return owned.get() == handle.handle;
    });
    if (file->second.handles.empty() && file->second.opening == 0) {
      openFiles_.erase(file);
    }
    return;
  }
}

CBFileInfo* InjectingKitBackend::openFile(const std::u16string& name) const {
  MutexLock lock(mutex_);
  auto file = openFiles_.find(name);
  return file == openFiles_.end() ? nullptr : file->second.info.get();
}

// Logs and counts before looking for a failure, so a failing call also appears in `calls()`. With
// `nth` 2, the first call passes, the second throws and the third passes. If several failures
// match, the one added first wins. It locks `mutex_` itself, so callers take that lock only
// afterwards.
void InjectingKitBackend::record(std::string name, std::vector<std::string> arguments) {
  MutexLock lock(mutex_);
  int count = ++callCounts_[name];
  calls_.push_back(KitCall{name, std::move(arguments)});
  auto [begin, end] = failures_.equal_range(name);
  for (auto failure = begin; failure != end; ++failure) {
    if (failure->second.nth == 0 || failure->second.nth == count) {
      throw ECBFSConnectError(failure->second.code, failure->second.text);
    }
  }
}

void InjectingKitBackend::initialize(const std::string& productName) {
  record("Initialize", {productName});
}

void InjectingKitBackend::setFileSystemName(const std::string& name) {
  record("setFileSystemName", {name});
}

void InjectingKitBackend::setSectorSize(std::int32_t bytes) {
  record("setSectorSize", {std::to_string(bytes)});
}

void InjectingKitBackend::setAllocationUnit(std::int32_t bytes) {
  record("setAllocationUnit", {std::to_string(bytes)});
}

void InjectingKitBackend::setVolumeProperty(int index, std::int64_t value) {
  record("setVolumeProperty", {std::to_string(index), std::to_string(value)});
}

void InjectingKitBackend::setUserContext(void* context) {
  record("setUserContext", {hex(reinterpret_cast<std::uintptr_t>(context))});
}

void InjectingKitBackend::setEvents(const std::vector<std::string_view>& handled) {
  record("setEvents", std::vector<std::string>(handled.begin(), handled.end()));
}

void InjectingKitBackend::createStorage() { record("createStorage", {}); }

void InjectingKitBackend::mountMedia(std::int32_t timeoutMs) {
  record("mountMedia", {std::to_string(timeoutMs)});
}

// A failure thrown by `record` leaves the list unchanged, so a failed call adds no mounting point.
void InjectingKitBackend::addMountingPoint(const std::u16string& point, std::uint32_t flags) {
  record("addMountingPoint", {toNarrow(point), hex(flags)});
  MutexLock lock(mutex_);
  mountingPoints_.push_back(point);
}

std::int32_t InjectingKitBackend::mountingPointCount() {
  record("mountingPointCount", {});
  MutexLock lock(mutex_);
  return static_cast<std::int32_t>(mountingPoints_.size());
}

void InjectingKitBackend::deleteMountingPoint(std::int32_t index) {
  record("deleteMountingPoint", {std::to_string(index)});
  MutexLock lock(mutex_);
  // The kit checked the index, but the point may have gone from outside since.
  if (index < 0 || static_cast<std::size_t>(index) >= mountingPoints_.size()) {
    // The call stays in the record even when refused here. With two points, indexes 0 and 1 pass
    // and 2 throws.
    throw ECBFSConnectError(EINVAL);
  }
  mountingPoints_.erase(mountingPoints_.begin() + index);
}

void InjectingKitBackend::unmountMedia(bool force) {
  record("unmountMedia", {force ? "1" : "0"});
  if (force) {
    // A forced unmount takes the volume's mounting points with it.
    MutexLock lock(mutex_);
    mountingPoints_.clear();
  }
}

void InjectingKitBackend::deleteStorage(bool force) {
  record("deleteStorage", {force ? "1" : "0"});
}

// Does not go through `record`: a delivery is missing from `calls()` and cannot be made to fail.
// The change and its thread are added under one lock, so equal indexes in the two lists belong
// together.
void InjectingKitBackend::deliverDirectoryChange(const KitDirectoryChange& change) {
  MutexLock lock(mutex_);
  while (holdingNotifications_) {
    // The wait gives up `mutex_` while it sleeps, which lets `releaseNotifications` clear the flag
    // and other threads read the record.
    notified_.wait(lock.native());
  }
  notifications_.push_back(change);
  notificationThreads_.push_back(std::this_thread::get_id());
  notified_.notify_all();
}

void InjectingKitBackend::resetTimeout(std::int32_t timeoutMs) {
  record("resetTimeout", {std::to_string(timeoutMs)});
  MutexLock lock(mutex_);
  timeoutResets_.push_back(timeoutMs);
}

// Walks from the innermost request outwards and skips those of other backends, so with two
// backends nested on one thread each sees its own request. The first match decides, even if its
// originator is absent.
std::optional<std::uint32_t> InjectingKitBackend::originatorProcessId() {
  for (const ActiveRequest* active = activeRequest_; active; active = active->outer) {
    if (active->backend == this) {
      return active->request.originator;
    }
  }
  return std::nullopt;
}

// Null both outside a request and in an event raised without a handle, as `raise` does.
CBHandleInfo* InjectingKitBackend::currentHandleInfo() {
  for (const ActiveRequest* active = activeRequest_; active; active = active->outer) {
    if (active->backend == this) {
      return active->request.handle;
    }
  }
  return nullptr;
}

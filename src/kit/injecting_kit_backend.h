// The kit's backend for tests: no mount, events raised in-process on the
// test's own threads, and a record of everything the volume asked of the kit.
//
// It records every operation that reaches it, in order, with its arguments
// (the per-request queries `originatorProcessId` and `currentHandleInfo`
// excepted), each delivered directory change with the thread that delivered
// it, and each timeout reset. Any operation can be made to fail at its Nth
// call or at every call with a chosen code and text. Mounting points live in
// a list that a test can shorten "from outside"; a forced unmount empties it.
//
// Events are raised on the calling thread by `raise`, with the request's
// originator and current handle present or absent as the test chooses, or on
// several threads at once by `onThreads`. `open`, `cleanup` and `close` keep
// the kit's objects alive as a kit does: one `CBFileInfo` per open name,
// shared by its handles, from the first open to the last close, and one
// `CBHandleInfo` per handle from its open to its close; they hold the file's
// mutex around the event, as every backend does.
//
// Thread-safe: `mutex_` guards the record, the failures, the mounting points
// and the open files; it is never held while a handler runs.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "kit/cbfs_connect.h"
#include "kit/kit_backend.h"
#include "kit/kit_event_result.h"

// One operation as it reached the backend.
struct KitCall {
  std::string name;
  std::vector<std::string> arguments;

  // "name(argument, argument)"
  std::string text() const;
  bool operator==(const KitCall&) const = default;
};

// What the kit reports about the request an event serves.
struct KitRequest {
  std::optional<std::uint32_t> originator;
  CBHandleInfo* handle = nullptr;
};

// The kit's objects of one open handle.
struct KitHandle {
  CBFileInfo* file = nullptr;
  CBHandleInfo* handle = nullptr;
};

struct KitOpenRequest {
  // OnCreateFile rather than OnOpenFile.
  bool create = false;
  std::uint32_t desiredAccess = 0;
  std::uint32_t fileAttributes = 0;
  std::uint32_t shareMode = 0;
  // Absent: equal to the desired access, as for every create.
  std::optional<std::uint32_t> originalDesiredAccess;
  // Absent: 2 (create) for a create, 1 (open) for an open.
  std::optional<std::uint32_t> createDisposition;
  std::optional<std::uint32_t> originator;
};

struct KitOpenResult {
  KitEventResult result;
  // Null unless the event succeeded.
  KitHandle handle;
};

class InjectingKitBackend : public KitBackend {
 public:
  InjectingKitBackend() = default;
  ~InjectingKitBackend() override;

  // --- Record.
  std::vector<KitCall> calls() const EXCLUDES(mutex_);
  std::vector<KitCall> callsNamed(const std::string& name) const EXCLUDES(mutex_);
  std::vector<std::int32_t> timeoutResets() const EXCLUDES(mutex_);
  std::vector<KitDirectoryChange> notifications() const EXCLUDES(mutex_);
  // The threads that delivered `notifications()`, one per change.
  std::vector<std::thread::id> notificationThreads() const EXCLUDES(mutex_);
  // True once `count` changes have been delivered, false when `timeoutMs`
  // passed first.
  bool waitForNotifications(std::size_t count, std::int64_t timeoutMs) EXCLUDES(mutex_);
  // While held, the notifier thread waits before each delivery; the changes
  // queue up in the kit behind it.
  void holdNotifications() EXCLUDES(mutex_);
  void releaseNotifications() EXCLUDES(mutex_);

  // --- Failures. `operation` is a name as recorded; `nth` counts that
  // operation's calls from 1 since the backend was made. The failing call is
  // recorded and throws ECBFSConnectError(code, text).
  void failCall(const std::string& operation, int nth, std::int32_t code, std::string text)
      EXCLUDES(mutex_);
  void failEveryCall(const std::string& operation, std::int32_t code, std::string text)
      EXCLUDES(mutex_);
  void clearFailures() EXCLUDES(mutex_);

  // --- Mounting points.
  std::vector<std::u16string> mountingPoints() const EXCLUDES(mutex_);
  // As when a user unmounts the volume with the system's tools: no operation
  // of the kit is involved. False when there is no such mounting point.
  bool removeMountingPointFromOutside(std::size_t index = 0) EXCLUDES(mutex_);

  // --- Events.
  // Raises `event` on the calling thread with the kit as sender and `args`.
  template <typename Event, typename... Args>
  KitEventResult raise(Event CBFSConnectEvents::*event, Args&&... args) {
    return raiseAs(KitRequest{}, event, std::forward<Args>(args)...);
  }
  template <typename Event, typename... Args>
  KitEventResult raiseAs(const KitRequest& request, Event CBFSConnectEvents::*event,
                         Args&&... args) {
    RequestScope scope(this, request);
    return callKitEvent(kit()->events().*event, kit(), std::forward<Args>(args)...);
  }
  // Runs `body` on `threads` threads started together and returns the results
  // by thread index once all have finished.
  std::vector<KitEventResult> onThreads(std::size_t threads,
                                        const std::function<KitEventResult(std::size_t)>& body);

  // Opens (or creates) a handle on `name` through OnOpenFile (OnCreateFile);
  // the new handle is the request's current handle.
  KitOpenResult open(const std::u16string& name, const KitOpenRequest& request) EXCLUDES(mutex_);
  // OnCleanupFile with the handle as current handle.
  KitEventResult cleanup(const KitHandle& handle, std::optional<std::uint32_t> originator = {});
  // OnCloseFile; then the handle's object goes whatever the result, and the
  // file's object with its last handle.
  KitEventResult close(const KitHandle& handle, std::optional<std::uint32_t> originator = {})
      EXCLUDES(mutex_);
  // The object of an open name, or null.
  CBFileInfo* openFile(const std::u16string& name) const EXCLUDES(mutex_);

  // --- KitBackend.
  void initialize(const std::string& productName) override;
  void setFileSystemName(const std::string& name) override;
  void setSectorSize(std::int32_t bytes) override;
  void setAllocationUnit(std::int32_t bytes) override;
  void setVolumeProperty(int index, std::int64_t value) override;
  void setUserContext(void* context) override;
  void setEvents(const std::vector<std::string_view>& handled) override;
  void createStorage() override;
  void mountMedia(std::int32_t timeoutMs) override;
  void addMountingPoint(const std::u16string& point, std::uint32_t flags) override EXCLUDES(mutex_);
  std::int32_t mountingPointCount() override EXCLUDES(mutex_);
  void deleteMountingPoint(std::int32_t index) override EXCLUDES(mutex_);
  void unmountMedia(bool force) override;
  void deleteStorage(bool force) override;
  void deliverDirectoryChange(const KitDirectoryChange& change) override EXCLUDES(mutex_);
  void resetTimeout(std::int32_t timeoutMs) override EXCLUDES(mutex_);
  std::optional<std::uint32_t> originatorProcessId() override;
  CBHandleInfo* currentHandleInfo() override;

 private:
  struct Failure {
    int nth = 0;  // 0: every call
    std::int32_t code = 0;
    std::string text;
  };
  struct OpenFile {
    std::unique_ptr<CBFileInfo> info;
    std::vector<std::unique_ptr<CBHandleInfo>> handles;
    // Opens under way; the object stays while any is.
    int opening = 0;
  };
  // The request the calling thread serves, for the per-request queries.
  struct ActiveRequest {
    const InjectingKitBackend* backend;
    KitRequest request;
    const ActiveRequest* outer;
  };
  class RequestScope {
   public:
    RequestScope(const InjectingKitBackend* backend, const KitRequest& request);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

   private:
    ActiveRequest active_;
  };
  static thread_local const ActiveRequest* activeRequest_;

  // Records the call and throws the failure chosen for it, if any.
  void record(std::string name, std::vector<std::string> arguments) EXCLUDES(mutex_);
  void dropHandle(const KitHandle& handle) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable notified_;
  std::vector<KitCall> calls_ GUARDED_BY(mutex_);
  std::map<std::string, int> callCounts_ GUARDED_BY(mutex_);
  std::multimap<std::string, Failure> failures_ GUARDED_BY(mutex_);
  std::vector<std::int32_t> timeoutResets_ GUARDED_BY(mutex_);
  std::vector<KitDirectoryChange> notifications_ GUARDED_BY(mutex_);
  std::vector<std::thread::id> notificationThreads_ GUARDED_BY(mutex_);
  bool holdingNotifications_ GUARDED_BY(mutex_) = false;
  std::vector<std::u16string> mountingPoints_ GUARDED_BY(mutex_);
  std::map<std::u16string, OpenFile> openFiles_ GUARDED_BY(mutex_);
};

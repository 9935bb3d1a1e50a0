// What differs between a real mount and a test: the platform side of the
// kit's operations, and the threads on which the kit raises its events.
//
// `CBFSConnect` owns one backend, checks every operation's arguments and the
// order of the volume's set-up itself and keeps the settings, then hands the
// operation to the backend; only when the backend returns does the operation
// count as done. A backend throws `ECBFSConnectError` with an errno code for a
// failure of its own.
//
// Threads: the set-up and tear-down operations come from one thread at a
// time (the volume's main thread). `mountingPointCount` and
// `deleteMountingPoint` may also come from another thread while the media is
// mounted, `resetTimeout`, `originatorProcessId`, `currentHandleInfo` and
// `requestInterrupted` from any thread that serves an event, and
// `deliverDirectoryChange` from the kit's notifier thread only; backends
// guard their own state. A backend raises events
// through `CBFSConnect::events()` on threads of its own (FUSE's request
// threads, or a test's), only while the media is mounted, and never holds a
// lock of its own while a handler runs that a kit operation would take.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CBFSConnect;
class CBHandleInfo;

// A change in a directory that the kit tells the system about, so that it
// drops what it cached of the entry.
struct KitDirectoryChange {
  std::u16string path;
  std::int32_t action = 0;
  bool flag = false;

  bool operator==(const KitDirectoryChange&) const = default;
};

class KitBackend {
 public:
  virtual ~KitBackend() = default;

  // Called once by the kit that owns the backend, before any other call. The
  // kit outlives every later call.
  virtual void attach(CBFSConnect& kit) { kit_ = &kit; }

  virtual void initialize(const std::string& productName) = 0;
  // The settings, in the order the volume makes them; the kit keeps the values
  // and the backend reads them back from it where it needs them.
  virtual void setFileSystemName(const std::string&) {}
  virtual void setSectorSize(std::int32_t) {}
  virtual void setAllocationUnit(std::int32_t) {}
  virtual void setVolumeProperty(int, std::int64_t) {}
  virtual void setUserContext(void*) {}
  // The names of the events that have a handler.
  virtual void setEvents(const std::vector<std::string_view>&) {}

  virtual void createStorage() = 0;
  virtual void mountMedia(std::int32_t timeoutMs) = 0;
  virtual void addMountingPoint(const std::u16string& point, std::uint32_t flags) = 0;
  virtual std::int32_t mountingPointCount() = 0;
  virtual void deleteMountingPoint(std::int32_t index) = 0;
  virtual void unmountMedia(bool force) = 0;
  // The kit's notifier thread has stopped and delivers nothing more.
  virtual void deleteStorage(bool force) = 0;

  // On the notifier thread, one change at a time in the order they came.
  virtual void deliverDirectoryChange(const KitDirectoryChange& change) = 0;

  // For the request that the calling thread serves; nothing outside one.
  virtual void resetTimeout(std::int32_t timeoutMs) = 0;
  virtual std::optional<std::uint32_t> originatorProcessId() = 0;
  virtual CBHandleInfo* currentHandleInfo() = 0;
  // Whether the request's issuer gave up on it (a signal, its end), so that
  // a handler that waits stops waiting.
  virtual bool requestInterrupted() { return false; }

 protected:
  CBFSConnect* kit() const { return kit_; }

 private:
  CBFSConnect* kit_ = nullptr;
};

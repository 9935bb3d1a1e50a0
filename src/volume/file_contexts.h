// The volume's state of open files and handles, kept in the user context
// slots of the kit's `CBFileInfo` and `CBHandleInfo`: a `WinVyrFileContext`
// per file as the kit sees it, owning a `WinVyrHandleContext` per open
// handle. The open and create handlers make them (`openDataHandle` for the
// namespace, the special open for control files); the close handler removes
// a handle's context and, with the last handle, the file's.
//
// Threads: the kit raises events of one file on several threads at once, and
// a close of one handle may run beside a flush, read or write that looks for
// another by mode. The file context's handle list is guarded by its own
// mutex, and a handle found by mode is handed out as a shared reference that
// outlives a concurrent close; the kit never closes a handle while other
// events on that same handle run. Handle ids come from one atomic counter of
// the process. A handle's cleanup flag is atomic: two flushes of one handle
// (closes of duplicated descriptors) may run side by side.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "controlfiles/special_file.h"
#include "core/mutex.h"
#include "core/stats_countable.h"
#include "core/thread_annotations.h"
#include "protocol/master_messages_namespace.h"

class CBFileInfo;
class CBHandleInfo;
class DataService;
class MetadataService;

class WinVyrHandleContext : public StatsCountable<WinVyrHandleContext>,
                            public std::enable_shared_from_this<WinVyrHandleContext> {
 public:
  // Bits of the open mode: also the mode byte of the data service's open and
  // what "/.-open-files" shows by name.
  static constexpr std::uint8_t kRead = 0x01;
  static constexpr std::uint8_t kWrite = 0x02;
  // Never set by the volume.
  static constexpr std::uint8_t kCreate = 0x04;
  static constexpr std::uint8_t kRandomAccess = 0x08;
  static constexpr std::uint8_t kDirectRead = 0x10;
  static constexpr std::uint8_t kDirectWrite = 0x20;
  // The kit asked for write data although the opening process did not.
  static constexpr std::uint8_t kWriteAdded = 0x80;

  static std::string statsTypeName() { return "WinVyrHandleContext"; }

  // A new id (the first of the process is 1), no descriptor, mode 0.
  WinVyrHandleContext();
  WinVyrHandleContext(const WinVyrHandleContext&) = delete;
  WinVyrHandleContext& operator=(const WinVyrHandleContext&) = delete;

  std::uint64_t id() const { return id_; }
  // The data service's descriptor; 0 for directories and control files.
  std::uint64_t dataDescriptor() const { return dataDescriptor_; }
  void setDataDescriptor(std::uint64_t descriptor) { dataDescriptor_ = descriptor; }
  // A control file's descriptor, or null.
  SpecialFile::Descriptor* specialDescriptor() const { return specialDescriptor_.get(); }
  void setSpecialDescriptor(std::unique_ptr<SpecialFile::Descriptor> descriptor) {
    specialDescriptor_ = std::move(descriptor);
  }
  std::uint8_t mode() const { return mode_; }
  void setMode(std::uint8_t mode) { mode_ = mode; }
  // Marks the handle cleaned up; true for the first call only.
  bool markCleanedUp() { return !cleanedUp_.exchange(true); }

 private:
  static std::atomic<std::uint64_t> nextId_;

  const std::uint64_t id_;
  std::uint64_t dataDescriptor_ = 0;
  std::unique_ptr<SpecialFile::Descriptor> specialDescriptor_;
  std::uint8_t mode_ = 0;
  std::atomic<bool> cleanedUp_{false};
};

class WinVyrFileContext : public StatsCountable<WinVyrFileContext> {
 public:
  enum class Type { kVyrFile = 0, kSpecialFile = 1 };

  static std::string statsTypeName() { return "WinVyrFileContext"; }

  explicit WinVyrFileContext(Type type) : type_(type) {}
  WinVyrFileContext(const WinVyrFileContext&) = delete;
  WinVyrFileContext& operator=(const WinVyrFileContext&) = delete;

  Type type() const { return type_; }
  // The object that every handle of the context is open on, whatever became
  // of its name: the first open sets it, and an open of the name that finds
  // another object there is refused rather than added (`openDataHandle`).
  // Only a namespace object has an inode; asking a control file's context
  // is an assertion failure.
  std::uint32_t inode() const;
  void setInode(std::uint32_t inode);
  bool isDirectory() const { return isDirectory_; }
  void setDirectory(bool isDirectory) { isDirectory_ = isDirectory; }
  // Whether the directory was subscribed for change notifications (or the
  // master refused it): the first handle that may list it asks.
  bool watched() const { return watched_; }
  void setWatched() { watched_ = true; }

  // Appended at the end: the list keeps the order of opening.
  void addHandle(std::unique_ptr<WinVyrHandleContext> handle) EXCLUDES(handlesMutex_);
  // Lets go of every handle context with this id (a control file's
  // descriptor goes with the last reference); returns how many handles are
  // left.
  std::size_t removeHandle(std::uint64_t id) EXCLUDES(handlesMutex_);
  void clearHandles() EXCLUDES(handlesMutex_);
  // The handles at this moment, in order of opening.
  std::vector<std::shared_ptr<WinVyrHandleContext>> handles() const EXCLUDES(handlesMutex_);
  // The first handle, in order of opening, whose mode has every bit of
  // `modeBits`; `Exception` "A suitable handle has not been found" when none.
  std::shared_ptr<WinVyrHandleContext> findHandle(std::uint8_t modeBits) EXCLUDES(handlesMutex_);

 private:
  const Type type_;
  // Read by the events of every handle while an open of the name sets it
  // again (to the same object: another is refused).
  std::atomic<std::uint32_t> inode_{0};
  mutable Mutex handlesMutex_;
  std::list<std::shared_ptr<WinVyrHandleContext>> handles_ GUARDED_BY(handlesMutex_);
  bool isDirectory_ = false;
  bool watched_ = false;
};

// The file's context; `Exception` "file context not allocated in callback"
// when the volume never opened the file.
WinVyrFileContext& getFileContext(CBFileInfo* fileInfo);
// The handle's context; `Exception` "handle context not allocated in
// callback" when the volume never opened the handle.
WinVyrHandleContext& getHandleContext(CBHandleInfo* handleInfo);
// The handle of the current request: the context of the kit's handle when
// the kit gave the request one, else the file's first handle with every bit
// of `modeBits` (`WinVyrFileContext::findHandle`).
std::shared_ptr<WinVyrHandleContext> getHandleContext(CBFileInfo* fileInfo, std::uint8_t modeBits);
// The handle's id in decimal for trace lines, followed by "?" when the kit
// gave the current request no handle and the handle was chosen by mode.
std::u16string handleIdText(const WinVyrHandleContext& handle, CBFileInfo* fileInfo);

// Opens a new handle on a namespace object: makes the handle's context (and
// the file's, for the file's first handle), opens a data descriptor of a
// regular file with the data service, checks read access of a listed
// directory and subscribes a newly opened directory for change notifications.
// `node` is the object as a create returned it, or null to ask
// `MetadataService::getattr`. `desiredAccess` is the access of the kit's
// request, of which reading and writing data count for the mode;
// `originalDesiredAccess` the access that the opening process asked for
// (`CBHandleInfo::get_OriginalDesiredAccess`), which claims the sharing;
// `shareMode` and `fileFlags` are the request's. `opened`, when given, is set
// to the object that the handle is open on: the name may lead to another by
// the time the open returns, and a file's attributes are those its open
// answered (with the data buffered here). A file context that is open on
// another object than the one the name leads to now (another client removed
// or replaced it) takes no handle of this one: VyrError "Stale file handle",
// and the kit opens the name with objects of its own. On failure the kit's
// objects are left as they were and nothing new remains.
WinVyrHandleContext& openDataHandle(MetadataService& metadataService, DataService& dataService,
                                    CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                                    const std::string& path, const NodeResult* node,
                                    std::uint32_t desiredAccess,
                                    std::uint32_t originalDesiredAccess, std::uint32_t shareMode,
                                    std::uint32_t fileFlags, NodeResult* opened = nullptr);

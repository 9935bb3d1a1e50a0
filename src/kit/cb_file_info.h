// The kit's object for one open file: the name under which the file is open
// and one pointer-sized slot for the volume's own state of the file.
//
// A backend makes one per file as the kit sees it, hands the same object to
// every event on that file and keeps it from the first open until the close
// of the file's last handle. The volume stores and frees its state through the
// user context; the kit never looks at it. The kit holds `mutex()` around the
// events that attach or detach handles of the file (create, open, cleanup,
// close), so those never run at once for one file; other events run
// concurrently, and the user context is read then without a lock.
//
// A rename of the file, or of a directory above it, gives it its new name
// while other events on it may be reading the old one: every name it had
// stays valid as long as the object.

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"

class CBFileInfo {
 public:
  // A file without a name: the kit could not tell which one it is.
  CBFileInfo() = default;
  explicit CBFileInfo(std::u16string fileName) { setFileName(std::move(fileName)); }
  CBFileInfo(const CBFileInfo&) = delete;
  CBFileInfo& operator=(const CBFileInfo&) = delete;

  // The name inside the volume, "\" as separator; null when absent.
  const char16_t* get_FileName() const {
    const std::u16string* name = name_.load(std::memory_order_acquire);
    return name ? name->c_str() : nullptr;
  }

  void* get_UserContext() const { return userContext_; }
  void set_UserContext(void* context) { userContext_ = context; }

  // For backends only.
  Mutex& mutex() { return mutex_; }
  // The file's name after a rename.
  void setFileName(std::u16string fileName) EXCLUDES(namesMutex_) {
    MutexLock lock(namesMutex_);
    names_.push_back(std::make_unique<const std::u16string>(std::move(fileName)));
    name_.store(names_.back().get(), std::memory_order_release);
  }

 private:
  std::atomic<const std::u16string*> name_{nullptr};
  Mutex namesMutex_;
  std::vector<std::unique_ptr<const std::u16string>> names_ GUARDED_BY(namesMutex_);
  void* userContext_ = nullptr;
  Mutex mutex_;
};

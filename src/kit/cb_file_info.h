// The kit's object for one open file: the name under which the file was
// opened and one pointer-sized slot for the volume's own state of the file.
//
// A backend makes one per file as the kit sees it, hands the same object to
// every event on that file and keeps it from the first open until the close
// of the file's last handle. The volume stores and frees its state through the
// user context; the kit never looks at it. The kit holds `mutex()` around the
// events that attach or detach handles of the file (create, open, cleanup,
// close), so those never run at once for one file; other events run
// concurrently, and the user context is read then without a lock.

#pragma once

#include <optional>
#include <string>

#include "core/mutex.h"

class CBFileInfo {
 public:
  // A file without a name: the kit could not tell which one it is.
  CBFileInfo() = default;
  explicit CBFileInfo(std::u16string fileName) : fileName_(std::move(fileName)) {}
  CBFileInfo(const CBFileInfo&) = delete;
  CBFileInfo& operator=(const CBFileInfo&) = delete;

  // The name inside the volume, "\" as separator; null when absent.
  const char16_t* get_FileName() const { return fileName_ ? fileName_->c_str() : nullptr; }

  void* get_UserContext() const { return userContext_; }
  void set_UserContext(void* context) { userContext_ = context; }

  // For backends only.
  Mutex& mutex() { return mutex_; }

 private:
  std::optional<std::u16string> fileName_;
  void* userContext_ = nullptr;
  Mutex mutex_;
};

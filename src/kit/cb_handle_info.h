// The kit's object for one open handle: one pointer-sized slot for the
// volume's state of the handle, what the request that opened it asked for,
// and what the file it is open on is.
//
// A backend makes one per create or open event and keeps it, with its file's
// `CBFileInfo`, until the close event of the handle. Events on one handle are
// never raised after its close; the user context is read without a lock. The
// create or open event leaves what it opened on the handle before it returns,
// and the backend reads it after, on the same thread.

#pragma once

#include <cstdint>
#include <optional>

#include "kit/kit_file_information.h"

class CBHandleInfo {
 public:
  CBHandleInfo(std::uint32_t originalDesiredAccess, std::uint32_t createDisposition)
      : originalDesiredAccess_(originalDesiredAccess), createDisposition_(createDisposition) {}
  CBHandleInfo(const CBHandleInfo&) = delete;
  CBHandleInfo& operator=(const CBHandleInfo&) = delete;

  void* get_UserContext() const { return userContext_; }
  void set_UserContext(void* context) { userContext_ = context; }

  // The access the opening process asked for, before the system added any.
  std::uint32_t get_OriginalDesiredAccess() const { return originalDesiredAccess_; }
  std::uint32_t get_CreateDisposition() const { return createDisposition_; }

  // What the file that OnCreateFile made, or OnOpenFile opened, on this
  // handle is, as OnGetFileInfo would tell it, so that the system need not
  // ask by name right after (when the name may lead to another file). Empty
  // when the volume did not tell.
  const std::optional<KitFileInformation>& get_OpenedFileInformation() const {
    return openedFileInformation_;
  }
  void set_OpenedFileInformation(const KitFileInformation& information) {
    openedFileInformation_ = information;
  }

 private:
  std::uint32_t originalDesiredAccess_;
  std::uint32_t createDisposition_;
  void* userContext_ = nullptr;
  std::optional<KitFileInformation> openedFileInformation_;
};

// The kit's object for one open handle: one pointer-sized slot for the
// volume's state of the handle, and what the request that opened it asked for.
//
// A backend makes one per create or open event and keeps it, with its file's
// `CBFileInfo`, until the close event of the handle. Events on one handle are
// never raised after its close; the user context is read without a lock.

#pragma once

#include <cstdint>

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

 private:
  std::uint32_t originalDesiredAccess_;
  std::uint32_t createDisposition_;
  void* userContext_ = nullptr;
};

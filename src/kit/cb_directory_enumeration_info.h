// The kit's object for one listing of a directory: one pointer-sized slot for
// the volume's state of the listing (its snapshot and cursor).
//
// A backend makes one when a listing starts, hands it to every enumerate event
// of that listing and to its close event, and drops it after the close. The
// kit never raises two events of one listing at once.

#pragma once

class CBDirectoryEnumerationInfo {
 public:
  CBDirectoryEnumerationInfo() = default;
  CBDirectoryEnumerationInfo(const CBDirectoryEnumerationInfo&) = delete;
  CBDirectoryEnumerationInfo& operator=(const CBDirectoryEnumerationInfo&) = delete;

  void* get_UserContext() const { return userContext_; }
  void set_UserContext(void* context) { userContext_ = context; }

 private:
  void* userContext_ = nullptr;
};

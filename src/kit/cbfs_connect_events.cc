/*
 * Answers which events of a `CBFSConnectEvents` have handlers, and which mandatory one is missing
 * first. Both queries walk a single table, `forEachEvent`, with a visitor of their own, so the
 * names, their order and the mandatory marks are kept in one place. A new event has to be added to
 * that table as well as to the struct, or neither query will see it.
 */
#include "kit/cbfs_connect_events.h"

namespace {

// Calls `visit` with each event's name, whether it has a handler and whether
// the kit needs one to mount, in the order of the declaration.
template <typename Visit>
void forEachEvent(const CBFSConnectEvents& events, Visit visit) {
  // The cast is needed because `std::function` converts to `bool` only explicitly, and the
  // visitors take a plain `bool`. The name is a literal, so views of it outlive the events object.
  visit("OnCreateFile", static_cast<bool>(events.OnCreateFile), true);
  visit("OnOpenFile", static_cast<bool>(events.OnOpenFile), true);
  visit("OnRenameOrMoveFile", static_cast<bool>(events.OnRenameOrMoveFile), true);
  visit("OnCanFileBeDeleted", static_cast<bool>(events.OnCanFileBeDeleted), true);
  visit("OnDeleteFile", static_cast<bool>(events.OnDeleteFile), true);
  visit("OnEnumerateDirectory", static_cast<bool>(events.OnEnumerateDirectory), true);
  visit("OnCloseDirectoryEnumeration", static_cast<bool>(events.OnCloseDirectoryEnumeration), true);
  visit("OnIsDirectoryEmpty", static_cast<bool>(events.OnIsDirectoryEmpty), true);
  visit("OnGetFileInfo", static_cast<bool>(events.OnGetFileInfo), true);
  // Marked optional: its absence is not reported as missing, though a handler for it is still
  // listed among the handled events.
  visit("OnGetOpenFileInfo", static_cast<bool>(events.OnGetOpenFileInfo), false);
  visit("OnSetAllocationSize", static_cast<bool>(events.OnSetAllocationSize), true);
  visit("OnSetFileAttributes", static_cast<bool>(events.OnSetFileAttributes), true);
  visit("OnSetEndOfFile", static_cast<bool>(events.OnSetEndOfFile), true);
  visit("OnSetValidDataLength", static_cast<bool>(events.OnSetValidDataLength), true);
  visit("OnCleanupFile", static_cast<bool>(events.OnCleanupFile), true);
  visit("OnCloseFile", static_cast<bool>(events.OnCloseFile), true);
  visit("OnReadFile", static_cast<bool>(events.OnReadFile), true);
  visit("OnWriteFile", static_cast<bool>(events.OnWriteFile), true);
  visit("OnFlushFile", static_cast<bool>(events.OnFlushFile), true);
  visit("OnGetVolumeId", static_cast<bool>(events.OnGetVolumeId), true);
  visit("OnGetVolumeSize", static_cast<bool>(events.OnGetVolumeSize), true);
  visit("OnGetVolumeLabel", static_cast<bool>(events.OnGetVolumeLabel), true);
  visit("OnSetVolumeLabel", static_cast<bool>(events.OnSetVolumeLabel), true);
  visit("OnMount", static_cast<bool>(events.OnMount), true);
  visit("OnUnmount", static_cast<bool>(events.OnUnmount), true);
  visit("OnStorageEjected", static_cast<bool>(events.OnStorageEjected), true);
  visit("OnLockFile", static_cast<bool>(events.OnLockFile), false);
  visit("OnUnlockFile", static_cast<bool>(events.OnUnlockFile), false);
}

}  // namespace

std::vector<std::string_view> CBFSConnectEvents::handledEvents() const {
  std::vector<std::string_view> names;
  // The mandatory mark is ignored here, so optional events with a handler are listed too.
  forEachEvent(*this, [&](std::string_view name, bool handled, bool) {
    if (handled) {
      names.push_back(name);
    }
  });
  return names;
}

std::string_view CBFSConnectEvents::firstMissingMandatoryEvent() const {
  std::string_view missing;
  forEachEvent(*this, [&](std::string_view name, bool handled, bool mandatory) {
    // The walk cannot stop early, so the `missing.empty()` test keeps the first hit. With only
    // `OnOpenFile` and `OnMount` unset, the result stays "OnOpenFile" when the walk reaches
    // "OnMount".
    if (mandatory && !handled && missing.empty()) {
      missing = name;
    }
  });
  return missing;
}

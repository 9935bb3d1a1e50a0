// A kit over an injecting backend, with handlers for the events that a test
// does not care about, for the kit's tests.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/cbfs_connect.h"
#include "kit/injecting_kit_backend.h"

namespace vyr_test {

// Every event handled by doing nothing, the two lock events too when asked.
inline CBFSConnectEvents idleEvents(bool withLocks) {
  CBFSConnectEvents e;
  // A generic lambda fits every event's signature. It takes its arguments by value, so values an
  // event returns by reference stay as the caller set them.
  e.OnCreateFile = [](auto...) {};
  e.OnOpenFile = [](auto...) {};
  e.OnRenameOrMoveFile = [](auto...) {};
  e.OnCanFileBeDeleted = [](auto...) {};
  e.OnDeleteFile = [](auto...) {};
  e.OnEnumerateDirectory = [](auto...) {};
  e.OnCloseDirectoryEnumeration = [](auto...) {};
  e.OnIsDirectoryEmpty = [](auto...) {};
  e.OnGetFileInfo = [](auto...) {};
  e.OnSetAllocationSize = [](auto...) {};
  e.OnSetFileAttributes = [](auto...) {};
  e.OnSetEndOfFile = [](auto...) {};
  e.OnSetValidDataLength = [](auto...) {};
  e.OnCleanupFile = [](auto...) {};
  e.OnCloseFile = [](auto...) {};
  e.OnReadFile = [](auto...) {};
  e.OnWriteFile = [](auto...) {};
  e.OnFlushFile = [](auto...) {};
  e.OnGetVolumeId = [](auto...) {};
  e.OnGetVolumeSize = [](auto...) {};
  e.OnGetVolumeLabel = [](auto...) {};
  e.OnSetVolumeLabel = [](auto...) {};
  e.OnMount = [](auto...) {};
  e.OnUnmount = [](auto...) {};
  e.OnStorageEjected = [](auto...) {};
  // Left unset, the two lock events are reported as unhandled, which differs from being handled by
  // doing nothing.
  if (withLocks) {
    e.OnLockFile = [](auto...) {};
    e.OnUnlockFile = [](auto...) {};
  }
  return e;
}

// Owns a kit and keeps access to its backend, and takes everything down again however far the test
// got.
class KitFixture {
 public:
  KitFixture() {
    auto backend = std::make_unique<InjectingKitBackend>();
    // Taken before the move, since the kit owns the backend from then on; the pointer is good as
    // long as kit_ lives.
    backend_ = backend.get();
    kit_ = std::make_unique<CBFSConnect>(std::move(backend));
  }
  ~KitFixture() {
    // Failures go first: one still pending could make a call below throw, and an exception leaving
    // a destructor ends the program.
    backend_->clearFailures();
    backend_->releaseNotifications();
    while (kit_->mountingPointCount() > 0) {
      kit_->deleteMountingPoint(0);
    }
    // Also runs after tests that never created storage or mounted media, so both calls must accept
    // that state.
    kit_->unmountMedia(true);
    kit_->deleteStorage(false);
  }

  // Storage created and media mounted with `events`.
  void mount(CBFSConnectEvents events) {
    // Handlers are in place before storage and media exist, so events raised by the mount already
    // find them.
    kit_->setEvents(std::move(events));
    kit_->createStorage();
    kit_->mountMedia(1000);
  }

  std::vector<std::string> callTexts() const {
    std::vector<std::string> texts;
    for (const KitCall& call : backend_->calls()) {
      texts.push_back(call.text());
    }
    return texts;
  }

  CBFSConnect& kit() { return *kit_; }
  InjectingKitBackend& backend() { return *backend_; }

 private:
  // Not owned; points into kit_.
  InjectingKitBackend* backend_;
  std::unique_ptr<CBFSConnect> kit_;
};

}  // namespace vyr_test

/*
 * Forwards the kit's calls to the parts that do the work: mounting points, unmounting and
 * directory changes go to the sessions, questions about the request in hand to the requests part.
 * The constructor hands each part references to those built before it, so the members' declaration
 * order matters. On destruction the requests part is detached before the sessions are reaped.
 */
#include "kit/fuse_kit_backend.h"

#include <exception>

#include "core/logger.h"

FuseKitBackend::FuseKitBackend()
    : recordLocks_(requests_),
      files_(requests_, recordLocks_),
      operations_(requests_, files_, recordLocks_),
      sessions_(requests_, files_, operations_) {}

FuseKitBackend::~FuseKitBackend() {
  // The kit that owns the backend has gone: sessions still mounted end
  // without raising its events.
  requests_.detach();
  // An exception that left the destructor would end the process, so it is logged here and the
  // members are still destroyed, the sessions first.
  try {
    sessions_.reap(true);
  } catch (const std::exception& e) {
    getLogger().log(kError) << "Ending the FUSE sessions failed: " << e.what();
  }
}

void FuseKitBackend::attach(CBFSConnect& kit) {
  KitBackend::attach(kit);
  requests_.attach(kit);
}

void FuseKitBackend::initialize(const std::string&) {}

void FuseKitBackend::createStorage() {}

void FuseKitBackend::mountMedia(std::int32_t) {}

void FuseKitBackend::addMountingPoint(const std::u16string& point, std::uint32_t) {
  sessions_.add(point);
}

std::int32_t FuseKitBackend::mountingPointCount() { return sessions_.count(); }

void FuseKitBackend::deleteMountingPoint(std::int32_t index) { sessions_.remove(index); }

void FuseKitBackend::unmountMedia(bool force) { sessions_.unmount(force); }

void FuseKitBackend::deleteStorage(bool) { sessions_.reap(false); }

void FuseKitBackend::deliverDirectoryChange(const KitDirectoryChange& change) {
  sessions_.deliverDirectoryChange(change);
}

void FuseKitBackend::resetTimeout(std::int32_t) { ++timeoutResets_; }

std::optional<std::uint32_t> FuseKitBackend::originatorProcessId() {
  return requests_.originatorProcessId();
}

CBHandleInfo* FuseKitBackend::currentHandleInfo() { return requests_.currentHandleInfo(); }

bool FuseKitBackend::requestInterrupted() { return FuseRequests::interrupted(); }

// The kit's backend that mounts the volume for real, on libfuse 3's
// low-level API: every mounting point is one FUSE session with its own loop
// thread, and the kernel's requests become the kit's events.
//
// The backend is the kit's face of five parts, each with its own header:
// `FuseSessions` mounts, reaps and invalidates, each session with its own
// nodes (`FuseNodes`: the inodes the kernel knows, by name and parent);
// `FuseOperations` is the operations table whose callbacks serve the
// kernel's requests; `FuseOpenFiles` keeps the open files, their handles and
// names (renames followed, removed files kept open without a name);
// `FuseRecordLocks` keeps the record locks of the machine's lock owners;
// `FuseRequests` raises the kit's events and answers the kit's questions
// about the request being served. The parts are made from the last of these
// up to the first, each standing on those made before it, and live as long
// as the backend.
//
// Threads and locks: the kit's operations come from the volume's threads,
// the requests from libfuse's (up to 64 at once, each waiting lock holding
// one), the directory changes from the kit's notifier thread. Each part
// guards its own state, and none holds a lock of its own while a handler runs
// or while it calls another part, so their locks never nest. The backend
// itself keeps only the count of re-armed timers, atomically.

#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/fuse_open_files.h"
#include "kit/fuse_operations.h"
#include "kit/fuse_record_locks.h"
#include "kit/fuse_requests.h"
#include "kit/fuse_sessions.h"
#include "kit/kit_backend.h"

class FuseKitBackend : public KitBackend {
 public:
  // The largest read and write request the kernel sends.
  static constexpr unsigned kMaxRequestBytes = FuseOperations::kMaxRequestBytes;

  FuseKitBackend();
  // Ends every session still mounted.
  ~FuseKitBackend() override;

  // The access mask and the attribute flags for open(2) flags.
  static std::uint32_t accessOf(int openFlags) { return FuseOperations::accessOf(openFlags); }
  static std::uint32_t attributeFlagsOf(int openFlags) {
    return FuseOperations::attributeFlagsOf(openFlags);
  }

  // How many times handlers asked to re-arm a request's timer; the kernel has
  // no per-request timer to re-arm, so this only counts.
  std::uint64_t timeoutResets() const { return timeoutResets_.load(); }

  // --- KitBackend.
  void attach(CBFSConnect& kit) override;
  void initialize(const std::string& productName) override;
  void createStorage() override;
  void mountMedia(std::int32_t timeoutMs) override;
  void addMountingPoint(const std::u16string& point, std::uint32_t flags) override;
  std::int32_t mountingPointCount() override;
  void deleteMountingPoint(std::int32_t index) override;
  // Without force, refused (EBUSY) while a session runs or a detached one is
  // still in use; with force, ends them. Reaps the sessions that ended.
  void unmountMedia(bool force) override;
  void deleteStorage(bool force) override;
  void deliverDirectoryChange(const KitDirectoryChange& change) override;
  void resetTimeout(std::int32_t timeoutMs) override;
  std::optional<std::uint32_t> originatorProcessId() override;
  CBHandleInfo* currentHandleInfo() override;
  bool requestInterrupted() override;

 private:
  std::atomic<std::uint64_t> timeoutResets_{0};
  FuseRequests requests_;
  FuseRecordLocks recordLocks_;
  FuseOpenFiles files_;
  FuseOperations operations_;
  FuseSessions sessions_;
};

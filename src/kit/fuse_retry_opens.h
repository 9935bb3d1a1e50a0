// The kernel's retries of opens answered ESTALE. An open that finds its
// node's name leading to another file now (another client renamed over it,
// or removed it and made the name again) is answered ESTALE: the node's
// inode holds the old file's length, which the kernel may keep after the
// open. The kernel then walks the path again, looking each name up, and opens
// what the last one leads to: once, with no retry after it. So that retry
// must not meet the next change of the name: it opens the file that the first
// open found at the name, which the first open keeps open for it (`answered`
// with a handle); the retry's look-up answers with that file as it is then
// (`lookingUp` lends the handle, `keep` takes it back), and its open takes
// that handle (`take`). Where the first open found nothing to keep (a node
// without a name, or a name that the cluster found gone or changed again),
// the retry's look-up opens the name, and the open takes that.
//
// Keyed by the kernel's thread: a thread makes one call at a time, and the
// retry follows its first open at once. A record that no retry took expires
// after a second: the next record, look-up or open of any thread takes it
// out, and its handle with it (closed by the caller).
//
// Owned by `FuseNodes`, one per session. Threads: libfuse's request threads.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "kit/fuse_handle.h"
#include "kit/kit_file_information.h"

class FuseRetryOpens {
 public:
  // What the retry of an open by `path` with the open(2) flags `flags` opens,
  // and how.
  struct Retry {
    std::u16string path;
    int flags = 0;
    std::uint32_t access = 0;
    std::uint32_t attributes = 0;
    // The file kept for it, and what the volume told of that file.
    std::unique_ptr<FuseHandle> handle;
    KitFileInformation opened;
  };
  using Handles = std::vector<std::unique_ptr<FuseHandle>>;

  FuseRetryOpens() = default;
  FuseRetryOpens(const FuseRetryOpens&) = delete;
  FuseRetryOpens& operator=(const FuseRetryOpens&) = delete;

  // The thread's open was answered ESTALE: its retry opens `retry`. The
  // handles of records that went meanwhile are the caller's to close.
  Handles answered(std::uint32_t thread, Retry retry) EXCLUDES(mutex_);
  // A look-up of `path` by the thread: where it is that thread's retry, how
  // the retry opens, with the handle kept for it, lent until `keep` (none:
  // the look-up opens the name). Expired records' handles are the caller's
  // to close (`expired`).
  struct Pending {
    std::uint32_t access = 0;
    std::uint32_t attributes = 0;
    std::unique_ptr<FuseHandle> handle;
  };
  std::optional<Pending> lookingUp(std::uint32_t thread, const std::u16string& path,
                                   Handles& expired) EXCLUDES(mutex_);
  // The handle that the retry's look-up holds (lent, or opened on the name),
  // with what its file is now: kept for the retry's open; given back when no
  // such retry waits any more.
  std::unique_ptr<FuseHandle> keep(std::uint32_t thread, const std::u16string& path,
                                   std::unique_ptr<FuseHandle> handle,
                                   const KitFileInformation& opened) EXCLUDES(mutex_);
  // The thread's open: its retry's record, which goes (nothing when none
  // waits). Expired records' handles are the caller's to close (`expired`).
  std::optional<Retry> take(std::uint32_t thread, Handles& expired) EXCLUDES(mutex_);
  // Every handle kept (the session ends).
  Handles takeAll() EXCLUDES(mutex_);

 private:
  struct Record {
    Retry retry;
    std::int64_t untilNs = 0;
  };
  void expireLocked(std::int64_t now, Handles& expired) REQUIRES(mutex_);

  // Whether any record is kept: a look-up or an open, of which hardly any
  // is a retry, asks no further while none is.
  bool noneKept() const { return kept_.load(std::memory_order_acquire) == 0; }
  void countLocked() REQUIRES(mutex_) { kept_.store(records_.size(), std::memory_order_release); }

  Mutex mutex_;
  std::unordered_map<std::uint32_t, Record> records_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> kept_{0};
};

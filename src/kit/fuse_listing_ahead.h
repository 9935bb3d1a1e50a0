// When a look-up in a directory lists the directory first.
//
// The kernel looks up every name it holds no entry of, so a program that
// stats the files of a directory it never listed (git status stats each
// file of its index before it lists any directory) costs the volume one
// look-up per name, each a request to the master. One listing of the
// directory through the volume leaves every name's attributes in the
// volume's metadata cache, with the lifetime, the invalidations and the
// change notifications that the answer of a look-up has there, and the
// look-ups that follow are answered from it. The kernel is given nothing
// by such a listing: each name still reaches it through its own look-up.
//
// A look-up lists its directory first once earlier look-ups found names
// there within the lifetime of the kernel's entries: one look-up for a
// directory that was never listed (so the second stat lists it, one stat
// never does), and for one whose last listing had more entries, one look-up
// per `kEntriesPerLookUp` of them, so that a listing costs no more than the
// look-ups that went before it. A directory listed within that lifetime,
// ahead of a look-up or because the kernel read it, is not listed ahead
// again: its names are in the volume's cache, and a name that is not was
// made after the listing and is looked up. Look-ups that find nothing do not
// count: a listing tells nothing of missing names. Nor do those that find
// directories, which a walk down paths looks up once each: a listing of
// their parent while one of them is listed would have the volume drop what
// that listing told (it takes a newer entry above a name for a change).
//
// Owned by the session's `FuseNodes`. Threads: libfuse's request threads; a
// look-up that comes while another one lists its directory waits for that
// listing. `mutex_` guards the directories; it is taken under `FuseNodes`'
// mutex (when the kernel forgets a directory) and is never held while
// anything else is taken or raised.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "core/clock_stopwatch.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

class FuseListingAhead {
 public:
  // Entries of a listing that cost about as much as one look-up: a look-up
  // is a round trip to the master, a listing one round trip and the bytes,
  // decoding and caching of each entry (on the test cluster a look-up took
  // as long as 6 to 17 entries of a listing of 100,000).
  static constexpr std::size_t kEntriesPerLookUp = 8;

  explicit FuseListingAhead(SteadyClock clock = steadyClockNowNs);
  FuseListingAhead(const FuseListingAhead&) = delete;
  FuseListingAhead& operator=(const FuseListingAhead&) = delete;

  // How long the kernel keeps entries, as the volume keeps attributes; with
  // 0 nothing is listed ahead (the volume caches no listing either).
  void setLifetimeNs(std::int64_t lifetime) EXCLUDES(mutex_);

  // Before a look-up in `directory` asks the volume: whether the caller is
  // to list the directory first and then call `listed` with `ahead`, also
  // when the listing fails. Waits while another look-up lists it.
  bool beforeLookUp(std::uint64_t directory) EXCLUDES(mutex_);
  // A look-up in `directory` found a name that is not a directory.
  void found(std::uint64_t directory) EXCLUDES(mutex_);
  // `directory` was listed with `entries` names, or the listing failed
  // (nothing); `ahead` ends the listing that `beforeLookUp` asked for.
  void listed(std::uint64_t directory, std::optional<std::size_t> entries, bool ahead)
      EXCLUDES(mutex_);
  // The kernel forgot the directory's node.
  void forget(std::uint64_t directory) EXCLUDES(mutex_);

 private:
  struct Directory {
    // Look-ups that found a name since `windowStart`.
    std::size_t found = 0;
    std::int64_t windowStart = 0;
    // When it was last listed or a listing failed.
    std::optional<std::int64_t> listedAt;
    // How many entries its last listing had.
    std::size_t entries = 0;
    // A look-up lists it now.
    bool listing = false;
  };

  bool expired(std::int64_t since, std::int64_t now) const REQUIRES(mutex_) {
    return now - since >= lifetime_;
  }

  const SteadyClock clock_;
  Mutex mutex_;
  std::condition_variable listingEnded_;
  std::int64_t lifetime_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::uint64_t, Directory> directories_ GUARDED_BY(mutex_);
};

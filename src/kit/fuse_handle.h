// What a FUSE file handle stands for: one handle of an open file, the kit's
// `CBHandleInfo` with the `CBFileInfo` of the file it is open on.
//
// `FuseOpenFiles` makes one for each create or open and frees it with the
// handle's close; its address is the number that the kernel hands back with
// every request on the handle. The volume's handle is shared by the kernel's
// handles that opened a file whose name was gone with the handle that they
// reached it through (`FuseOpenFiles::shareHandle`), and closed with the last
// of them; what a close(2) did, the lock owners carried through it and a
// listing are each kernel handle's own. `cleanedUp` is set by the thread of a
// close(2) or of the session's end and read by the one that closes the
// handle; `node` is set by the request that opens the handle, before the
// kernel has it, and read by requests that look for a handle of the node;
// `listing` is a directory handle's, which the kernel reads one request at a
// time; the rest never changes once the handle is handed out.
//
// A detached handle (no file, no handle information) is what the kernel gets
// when it opens a node that no name leads to for a request of its own (an
// ioctl's): nothing is open in the volume, and nothing but its release comes
// with it.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/cb_file_info.h"
#include "kit/cb_handle_info.h"

struct FuseHandle {
  FuseHandle(CBFileInfo* openFile, std::shared_ptr<CBHandleInfo> handleInfo)
      : file(openFile), info(std::move(handleInfo)) {}

  bool detached() const { return file == nullptr; }

  CBFileInfo* const file;
  const std::shared_ptr<CBHandleInfo> info;
  // The kernel's node of the file it was opened on (0: none, or not yet).
  std::atomic<std::uint64_t> node{0};
  // Whether the close event alone ends the handle: a close(2) cleaned it up
  // (the release then only closes it), or the backend opened it for a
  // request of its own, whose close at once lets go of all it claimed.
  std::atomic<bool> cleanedUp{false};
  // A name of a directory's listing.
  struct ListedName {
    std::string name;
    ino_t ino = 0;
    mode_t mode = 0;
  };
  // The listing of a directory handle, made afresh when it is read from its
  // start.
  std::vector<ListedName> listing;
};

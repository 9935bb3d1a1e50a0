// opendir and listings, and the listings ahead of look-ups.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/kit_constants.h"
#include "core/text_conversion.h"
#include "kit/cb_directory_enumeration_info.h"
#include "kit/fuse_listing_ahead.h"
#include "kit/fuse_mode_policy.h"
#include "kit/fuse_open_files.h"
#include "kit/fuse_operations_callbacks.h"

using Callbacks = FuseOperations::Callbacks;

namespace {

bool isDotName(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

// A node that no name leads to any more was moved or removed after the
// kernel looked it up. A removed directory is empty, but the volume, which
// finds directories by name, has nothing to list it by: it stays stale.
void Callbacks::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    FuseNodes::Hold hold = holdNode(s, ino);
    if (!hold) {
      return -ESTALE;
    }
    OpenOfNode counted(s.nodes, ino);
    std::unique_ptr<FuseHandle> handle;
    if (int error = openNamed(s, hold.name(), kAccessReadData, kAttributeDirectory, handle)) {
      return error;
    }
    return handOver(s, std::move(handle), fi, counted);
  });
}

// One listing per reading from the start: the entries are kept with the
// handle until the directory is read from its start again.
int Callbacks::list(Served& s, FuseHandle& handle) {
  handle.listing.clear();
  CBDirectoryEnumerationInfo enumeration;
  int result = 0;
  for (std::int32_t index = 0;; ++index) {
    bool found = false;
    std::u16string fileName, shortName;
    FileTime creation = 0, access = 0, write = 0, change = 0;
    std::int64_t endOfFile = 0, allocation = 0, fileId = 0;
    std::uint32_t attributes = 0;
    result = s.self.requests_.raise(handle.info.get(), &CBFSConnectEvents::OnEnumerateDirectory,
                                    handle.file, handle.info.get(), &enumeration, u"*", index,
                                    std::int32_t{0}, found, fileName, shortName, creation, access,
                                    write, change, endOfFile, allocation, fileId, attributes);
    if (result != 0 || !found) {
      break;
    }
    handle.listing.push_back(FuseHandle::ListedName{toNarrow(fileName), static_cast<ino_t>(fileId),
                                                    FuseModePolicy::modeOf(attributes)});
  }
  s.self.requests_.raise(handle.info.get(), &CBFSConnectEvents::OnCloseDirectoryEnumeration,
                         handle.file, &enumeration);
  return result;
}

// The volume lists the directory ahead of the look-ups of its names, which
// it then answers from what the listing told it. The kernel is given
// nothing: its look-ups count its entries as before. The handle is opened for
// that listing alone, which only answers look-ups: it neither watches the
// directory for changes nor has the volume check the right to list it (a
// look-up of each name would be answered all the same).
void Callbacks::listAhead(Served& s, fuse_ino_t directory, const std::u16string& path) {
  std::optional<std::size_t> entries;
  try {
    std::unique_ptr<FuseHandle> handle;
    if (s.self.files_.openHandle(s.session, path, false, 0, kAttributeDirectory, handle, true) ==
        0) {
      const int error = list(s, *handle);
      if (error == 0) {
        entries = handle->listing.size();
      }
      s.self.files_.closeHandle(std::move(handle));
    }
  } catch (...) {
    s.nodes.listingAhead().listed(directory, std::nullopt, true);
    throw;
  }
  s.nodes.listingAhead().listed(directory, entries, true);
}

void Callbacks::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                        fuse_file_info* fi) {
  readNames(req, ino, size, offset, fi, false);
}

// A listing that hands the kernel each name with its node and attributes, as
// a look-up of the name would, so that a stat of it costs nothing more.
void Callbacks::readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                            fuse_file_info* fi) {
  readNames(req, ino, size, offset, fi, true);
}

void Callbacks::readNames(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          fuse_file_info* fi, bool plus) {
  serve(req, [&](Served& s) {
    FuseHandle* handle = handleOf(fi);
    if (handle == nullptr) {
      return -EBADF;
    }
    if (offset == 0) {
      if (int error = list(s, *handle)) {
        return error;
      }
      s.nodes.listingAhead().listed(ino, handle->listing.size(), false);
    }
    // The names' entries are looked up by the directory's path: held until
    // the kernel has them. A directory without a name gives no entries.
    FuseNodes::Hold hold;
    if (plus) {
      hold = holdNode(s, ino);
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    // The nodes whose look-ups this answer counts, forgotten again unless the
    // kernel takes them.
    std::vector<fuse_ino_t> counted;
    const auto forgetCounted = [&] {
      for (fuse_ino_t node : counted) {
        s.nodes.forget(node, 1);
      }
    };
    try {
      fillNames(s, *handle, ino, hold ? &hold.name() : nullptr, offset, plus, buffer, used,
                counted);
    } catch (...) {
      forgetCounted();
      throw;
    }
    if (fuse_reply_buf(req, buffer.data(), used) != 0) {
      // The kernel took nothing (its caller gave up).
      forgetCounted();
    }
    return 0;
  });
}

void Callbacks::fillNames(Served& s, const FuseHandle& handle, fuse_ino_t ino,
                          const FuseNodes::Name* folder, off_t offset, bool plus,
                          std::vector<char>& buffer, std::size_t& used,
                          std::vector<fuse_ino_t>& counted) {
  const std::size_t size = buffer.size();
  for (auto index = static_cast<std::size_t>(std::max<off_t>(offset, 0));
       index < handle.listing.size(); ++index) {
    const FuseHandle::ListedName& listed = handle.listing[index];
    const auto next = static_cast<off_t>(index + 1);
    if (!plus) {
      struct stat st {};
      st.st_ino = listed.ino;
      st.st_mode = listed.mode;
      std::size_t needed = fuse_add_direntry(s.request, buffer.data() + used, size - used,
                                             listed.name.c_str(), &st, next);
      if (needed > size - used) {
        break;
      }
      used += needed;
      continue;
    }
    fuse_entry_param entry{};
    entry.attr.st_ino = listed.ino;
    entry.attr.st_mode = listed.mode;
    if (fuse_add_direntry_plus(s.request, nullptr, 0, listed.name.c_str(), &entry, next) >
        size - used) {
      break;
    }
    // "." and ".." get no node: the kernel counts no look-up for them. A
    // name that a look-up refuses or no longer finds gets none either; the
    // kernel looks it up itself when it is used.
    std::u16string component;
    if (folder != nullptr && !isDotName(listed.name) &&
        kitComponent(listed.name.c_str(), component) == 0) {
      fuse_entry_param found{};
      if (lookedUpEntry(s, ino, folder->pathOf(component), component, found) == 0) {
        entry = found;
        counted.push_back(entry.ino);
      }
    }
    used += fuse_add_direntry_plus(s.request, buffer.data() + used, size - used,
                                   listed.name.c_str(), &entry, next);
  }
}

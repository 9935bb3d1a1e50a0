// Look-ups, getattr and setattr.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "core/kit_constants.h"
#include "kit/fuse_listing_ahead.h"
#include "kit/fuse_mode_policy.h"
#include "kit/fuse_open_files.h"
#include "kit/fuse_operations_callbacks.h"

using Callbacks = FuseOperations::Callbacks;

void Callbacks::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  serve(req, [&](Served& s) {
    std::u16string component;
    FuseNodes::Hold hold;
    if (int error = heldName(s, parent, name, false, component, hold)) {
      return error;
    }
    FuseListingAhead& ahead = s.nodes.listingAhead();
    if (ahead.beforeLookUp(parent)) {
      const std::u16string& path = hold.name().path;
      listAhead(s, parent, path.substr(0, std::max<std::size_t>(path.rfind(u'\\'), 1)));
    }
    fuse_entry_param entry{};
    if (retryEntry(s, parent, hold.name().path, component, entry)) {
      return replyEntry(s, entry);
    }
    if (int error = lookedUpEntry(s, parent, hold.name().path, component, entry)) {
      return error;
    }
    if (!S_ISDIR(entry.attr.st_mode)) {
      ahead.found(parent);
    }
    return replyEntry(s, entry);
  });
}

bool Callbacks::retryEntry(Served& s, fuse_ino_t parent, const std::u16string& path,
                           const std::u16string& component, fuse_entry_param& entry) {
  const std::uint32_t thread = FuseRequests::issuer().value_or(0);
  FuseRetryOpens::Handles expired;
  std::optional<FuseRetryOpens::Pending> pending =
      s.nodes.retries().lookingUp(thread, path, expired);
  closeAll(s, std::move(expired));
  if (!pending) {
    return false;
  }
  // The kept file is asked what it is now: descriptors of it may have
  // written it since, and the kernel takes this answer's length.
  std::unique_ptr<FuseHandle> handle = std::move(pending->handle);
  KitFileInformation opened;
  // A folder found at the name is opened as a folder: no open comes to
  // take a handle.
  if (handle ? askOpenFile(s, *handle, opened) != 0
             : s.self.files_.openHandle(s.session, path, false, pending->access,
                                        pending->attributes, handle) != 0 ||
                   openedFile(s, path, *handle, opened) != 0 ||
                   (opened.attributes & kAttributeDirectory) != 0) {
    if (handle) {
      s.self.files_.closeHandle(std::move(handle));
    }
    return false;
  }
  if (handle = s.nodes.retries().keep(thread, path, std::move(handle), opened); handle) {
    s.self.files_.closeHandle(std::move(handle));
    return false;
  }
  entry = entryOf(s, parent, component, opened, &path);
  // The name may lead to yet another file by now: the kernel asks again at
  // its next use of the name rather than keep this answer.
  entry.entry_timeout = 0;
  return entry.ino != 0;
}

int Callbacks::attributesNow(Served& s, fuse_ino_t ino, const FuseNodes::Name* name,
                             FuseHandle* handle, struct stat& st, bool* overtaken) {
  // The file that the node's handles were opened on tells its own
  // attributes (another client holding it may change it too); what the node
  // last told serves where nothing holds it, or where the cluster cannot
  // answer now (through a master pause, after the request time-out): a file
  // held open stays stat-able.
  const auto held = [&] {
    const int error = heldAttributes(s, ino, handle, st, overtaken);
    if (error == 0) {
      return 0;
    }
    std::optional<struct stat> last = s.nodes.attributesOf(ino);
    if (!last) {
      return error;
    }
    st = *last;
    return 0;
  };
  if (name == nullptr) {
    return held();
  }
  const std::uint64_t told = s.nodes.toldCount(ino);
  bool exists = false;
  KitFileInformation information;
  if (int error =
          lookUp(s.self, name->path, handle ? handle->info.get() : nullptr, exists, information)) {
    return error;
  }
  Found found;
  if (exists) {
    st = s.self.modes_.statOf(information);
    if (s.nodes.remember(ino, st, information.fileId == 0, told, overtaken)) {
      return 0;
    }
    found = Found{true, st, information.fileId == 0};
  } else if (!s.nodes.heldOpen(ino)) {
    return -ENOENT;
  }
  // The name leads to another file now (renamed over by another client), or
  // is gone while a file is open on the node (removed by another client): it
  // is the node's no more, and the node's descriptors keep their file.
  nameGone(s.self, s.nodes, *name, found, ino);
  return held();
}

int Callbacks::askOpenFile(Served& s, FuseHandle& handle, KitFileInformation& i) {
  if (handle.detached()) {
    return -ENOENT;
  }
  return s.self.requests_.raise(handle.info.get(), &CBFSConnectEvents::OnGetOpenFileInfo,
                                handle.file, handle.info.get(), i.creationTime, i.lastAccessTime,
                                i.lastWriteTime, i.changeTime, i.endOfFile, i.allocationSize,
                                i.fileId, i.attributes, i.numberOfLinks);
}

int Callbacks::heldAttributes(Served& s, fuse_ino_t ino, FuseHandle* handle, struct stat& st,
                              bool* overtaken) {
  KitFileInformation i;
  const std::uint64_t told = s.nodes.toldCount(ino);
  const auto ask = [&](FuseHandle& held) { return askOpenFile(s, held, i); };
  if (int error =
          handle != nullptr ? ask(*handle) : s.self.files_.withHandleOf(s.session, ino, ask)) {
    return error;
  }
  st = s.self.modes_.statOf(i);
  return s.nodes.remember(ino, st, i.fileId == 0, told, overtaken) ? 0 : -ENOENT;
}

void Callbacks::getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    FuseNodes::Hold hold = holdNode(s, ino);
    struct stat st {};
    if (int error = attributesNow(s, ino, hold ? &hold.name() : nullptr, handleOf(fi), st)) {
      return error;
    }
    fuse_reply_attr(req, &st, s.nodes.cacheSeconds());
    return 0;
  });
}

// A node without a name has no handle to open (the volume finds files by
// name), but the handles that its file is open with serve (fchmod and
// futimens of a removed file). `heldFirst`: a handle that the node's file is
// open with serves before its name is opened, which may lead to another file
// by now (the kernel hands fchmod and futimens no handle, and the volume sets
// attributes on the file that a handle was opened on); a truncation opens the
// name, whose open checks that the file may be written.
template <typename Body>
int Callbacks::onHandle(Served& s, fuse_ino_t ino, const FuseNodes::Name* name, fuse_file_info* fi,
                        std::uint32_t access, bool heldFirst, Body body) {
  if (FuseHandle* handle = handleOf(fi)) {
    return body(*handle);
  }
  if (name == nullptr || heldFirst) {
    if (int held = s.self.files_.withHandleOf(s.session, ino, body); held != -ENOENT) {
      return held;
    }
    if (name == nullptr) {
      // Nothing here holds the file, and no name leads to it: a call by a
      // name that led to it when the kernel looked it up (renamed over or
      // removed since) looks the name up again at ESTALE.
      return -ESTALE;
    }
  }
  std::unique_ptr<FuseHandle> handle;
  int error = openNamed(s, *name, access, 0, handle, true);
  if (error == 0) {
    const auto& opened = handle->info->get_OpenedFileInformation();
    error = openedOnNode(s, *name, opened ? &*opened : nullptr);
  }
  if (error != 0) {
    if (handle) {
      s.self.files_.closeHandle(std::move(handle));
    }
    return error;
  }
  int result = body(*handle);
  int closed = s.self.files_.closeHandle(std::move(handle));
  return result != 0 ? result : closed;
}

int Callbacks::askedLast(Served& s, fuse_ino_t ino, const FuseNodes::Name* name, FuseHandle* handle,
                         struct stat& st, bool& overtaken) {
  for (int asks = 0; overtaken && asks < kMostAsks; ++asks) {
    if (int error = attributesNow(s, ino, name, handle, st, &overtaken)) {
      return error;
    }
  }
  return 0;
}

void Callbacks::stillOvertaken(Served& s, fuse_ino_t ino, bool overtaken) {
  if (overtaken) {
    fuse_lowlevel_notify_inval_inode(s.session, ino, -1, 0);
  }
}

void Callbacks::setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                        fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    // Owners first: a refused chown changes nothing.
    if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
      if (int error = s.self.modes_.chown(
              (toSet & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1),
              (toSet & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1))) {
        return error;
      }
    }
    FuseNodes::Hold hold = holdNode(s, ino);
    const FuseNodes::Name* name = hold ? &hold.name() : nullptr;
    if (toSet & FUSE_SET_ATTR_MODE) {
      int error = onHandle(s, ino, name, fi, kAccessWriteAttributes, true, [&](FuseHandle& handle) {
        return s.self.modes_.chmod(handle.file, handle.info.get(), attr->st_mode);
      });
      if (error != 0) {
        return error;
      }
      s.nodes.changeTold(ino, [&](struct stat& st) {
        if (S_ISREG(st.st_mode)) {
          st.st_mode = FuseModePolicy::modeOf(FuseModePolicy::attributesOf(attr->st_mode));
        }
      });
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
      if (attr->st_size < 0) {
        return -EINVAL;
      }
      const std::int64_t size = attr->st_size;
      int error =
          onHandle(s, ino, name, fi, kAccessFileGenericWrite, false, [&](FuseHandle& handle) {
            return s.self.requests_.raise(handle.info.get(), &CBFSConnectEvents::OnSetEndOfFile,
                                          handle.file, size);
          });
      if (error != 0) {
        return error;
      }
      s.nodes.noteSize(ino, size, true);
    }
    if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      auto timeSet = [&](int given, int givenNow, const timespec& time) {
        if (toSet & givenNow) {
          return std::optional<FileTime>(FuseModePolicy::fileTimeOf(now));
        }
        return (toSet & given) ? std::optional<FileTime>(FuseModePolicy::fileTimeOf(time))
                               : std::nullopt;
      };
      std::optional<FileTime> access =
          timeSet(FUSE_SET_ATTR_ATIME, FUSE_SET_ATTR_ATIME_NOW, attr->st_atim);
      std::optional<FileTime> write =
          timeSet(FUSE_SET_ATTR_MTIME, FUSE_SET_ATTR_MTIME_NOW, attr->st_mtim);
      // The kernel hands no handle with times, not even for a descriptor's.
      int error =
          onHandle(s, ino, name, nullptr, kAccessWriteAttributes, true, [&](FuseHandle& handle) {
            return s.self.requests_.raise(handle.info.get(),
                                          &CBFSConnectEvents::OnSetFileAttributes, handle.file,
                                          handle.info.get(), std::optional<FileTime>{}, access,
                                          write, std::optional<FileTime>{}, std::uint32_t{0});
          });
      if (error != 0) {
        return error;
      }
      s.nodes.changeTold(ino, [&](struct stat& st) {
        if (access) {
          st.st_atim = FuseModePolicy::timeOf(*access);
        }
        if (write) {
          st.st_mtim = FuseModePolicy::timeOf(*write);
        }
      });
    }
    // The kernel takes a setattr's reply whatever it holds, and its pages go
    // beyond the reply's size: the reply is an answer asked after every
    // other reply of the node's attributes that went out (one that another
    // reply overtook may be older than what the kernel took last).
    struct stat st {};
    bool overtaken = true;
    if (int error = askedLast(s, ino, name, handleOf(fi), st, overtaken)) {
      return error;
    }
    fuse_reply_attr(req, &st, s.nodes.cacheSeconds());
    stillOvertaken(s, ino, overtaken);
    return 0;
  });
}

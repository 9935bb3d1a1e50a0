// Opens and creates, data, close, release and record locks.

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "core/kit_constants.h"
#include "core/text_conversion.h"
#include "kit/fuse_device_io.h"
#include "kit/fuse_open_files.h"
#include "kit/fuse_operations_callbacks.h"
#include "kit/fuse_read_reply.h"
#include "kit/fuse_record_locks.h"

using Callbacks = FuseOperations::Callbacks;

namespace {

// An open by the node's name as the request holds it: the handle, and what
// the volume told of the file it opened (`known`).
struct NamedOpen {
  std::unique_ptr<FuseHandle> handle;
  bool known = false;
  KitFileInformation opened;
};

// Before a lock request looks at the locks: every request that the kernel
// queued before it has done what it does on receipt (`FuseDeviceIo`).
void awaitEarlierReceipts(FuseNodes& nodes) {
  nodes.receipts().awaitBefore(FuseDeviceIo::takingsBefore());
}

// What the kernel cached of the file may be older than a lock just granted:
// another client may have written it before letting the lock go.
void lockGranted(fuse_session* session, fuse_ino_t ino) {
  fuse_lowlevel_notify_inval_inode(session, ino, 0, 0);
}

// The handle and the range of a lock request: the kernel's range from the
// start of the file, a length of 0 reaching the end of every file.
int lockRequestOf(fuse_file_info* fi, const struct flock& lock, FuseHandle*& handle,
                  std::uint64_t& start, std::uint64_t& end) {
  handle = Callbacks::handleOf(fi);
  if (handle == nullptr) {
    return -EBADF;
  }
  if (lock.l_whence != SEEK_SET || lock.l_start < 0 || lock.l_len < 0) {
    return -EINVAL;
  }
  start = static_cast<std::uint64_t>(lock.l_start);
  end = lock.l_len == 0 ? FuseRecordLocks::kEndOfEveryFile
                        : start + static_cast<std::uint64_t>(lock.l_len);
  return end <= start ? -EINVAL : 0;
}

// Whether an open of the node, which has no name, answers ESTALE: the first
// of each of the kernel's threads does (`FuseNodes::staleOpen`), and the
// kernel drops first an entry of the name that it may still hold, so that the
// thread's retry either looks the name up again or comes through the node
// itself. A kernel that holds no such entry says so (ENOENT). The caller
// holds no names: the kernel's entry invalidation waits for its lock of the
// folder, which a request of the folder may hold while it waits for them.
FuseNodes::StaleOpen staleFor(FuseNodes& nodes, fuse_ino_t ino) {
  FuseNodes::StaleOpen stale = nodes.staleOpen(ino, FuseRequests::issuer().value_or(0));
  if (stale.kept) {
    const std::string name = toNarrow(stale.kept->name);
    fuse_lowlevel_notify_inval_entry(nodes.session(), stale.kept->parent, name.c_str(),
                                     name.size());
  }
  return stale;
}

}  // namespace

int Callbacks::handOver(Served& s, std::unique_ptr<FuseHandle> handle, fuse_file_info* fi,
                        OpenOfNode& counted) {
  fi->fh = reinterpret_cast<std::uintptr_t>(handle.get());
  if (fuse_reply_open(s.request, fi) == 0) {
    handle.release();
    counted.handedOver();
  } else {
    FuseRequests::markAnswered();
    s.self.files_.closeHandle(std::move(handle));
  }
  return 0;
}

int Callbacks::openNamed(Served& s, const FuseNodes::Name& name, std::uint32_t access,
                         std::uint32_t attributes, std::unique_ptr<FuseHandle>& handle,
                         bool ownRequest) {
  int error =
      s.self.files_.openHandle(s.session, name.path, false, access, attributes, handle, ownRequest);
  if (error == -ENOENT) {
    // Removed behind the kernel's back (by another client): the kernel looks
    // the name up again, and an open with O_CREAT creates it (the kernel
    // tells the open nothing of O_CREAT).
    nameGone(s.self, s.nodes, name, Found{});
    return -ESTALE;
  }
  return error;
}

int Callbacks::openedOnNode(Served& s, const FuseNodes::Name& name,
                            const KitFileInformation* opened) {
  if (!opened) {
    return 0;
  }
  struct stat st = s.self.modes_.statOf(*opened);
  const bool zeroId = opened->fileId == 0;
  if (s.nodes.holds(name.node, st, zeroId)) {
    return 0;
  }
  nameGone(s.self, s.nodes, name, Found{true, st, zeroId});
  return -ESTALE;
}

void Callbacks::closeAll(Served& s, FuseRetryOpens::Handles handles) {
  for (std::unique_ptr<FuseHandle>& handle : handles) {
    s.self.files_.closeHandle(std::move(handle));
  }
}

void Callbacks::retryWith(Served& s, const std::u16string& path, fuse_file_info* fi,
                          std::unique_ptr<FuseHandle> handle, const KitFileInformation& opened) {
  if (handle && (opened.attributes & kAttributeDirectory) != 0) {
    // A folder at the name: the kernel's retry opens it as a folder, and no
    // open comes to take a handle.
    s.self.files_.closeHandle(std::move(handle));
    return;
  }
  FuseRetryOpens::Retry retry{
      path, fi->flags, accessOf(fi->flags), attributeFlagsOf(fi->flags), std::move(handle), opened};
  closeAll(s, s.nodes.retries().answered(FuseRequests::issuer().value_or(0), std::move(retry)));
}

int Callbacks::openKept(Served& s, fuse_ino_t ino, fuse_file_info* fi, bool& kept) {
  FuseRetryOpens::Handles expired;
  std::optional<FuseRetryOpens::Retry> retry =
      s.nodes.retries().take(FuseRequests::issuer().value_or(0), expired);
  closeAll(s, std::move(expired));
  if (!retry || !retry->handle) {
    return 0;
  }
  const struct stat st = s.self.modes_.statOf(retry->opened);
  if (retry->flags != fi->flags || !s.nodes.holds(ino, st, retry->opened.fileId == 0)) {
    // Not the kernel's retry (the thread's next open after a retry that
    // failed before its open, of another file or in another way): the open
    // goes on by the node's name.
    s.self.files_.closeHandle(std::move(retry->handle));
    return 0;
  }
  kept = true;
  OpenOfNode counted(s.nodes, ino);
  fi->direct_io = s.nodes.zeroId(ino) ? 1 : 0;
  fi->keep_cache = s.nodes.cacheSeconds() > 0 ? 1 : 0;
  fuse_lowlevel_notify_inval_inode(s.session, ino, -1, 0);
  s.nodes.readAhead().raiseOnce();
  retry->handle->node = ino;
  return handOver(s, std::move(retry->handle), fi, counted);
}

// An open answers with what the cluster says at that open: the kernel looks
// again at the file's attributes after it, and keeps its pages while their
// length and modification time are those it held. The open is of the node's
// file, or of none: a name that leads to another file now opens that one
// under its own node.
void Callbacks::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    bool kept = false;
    if (int error = openKept(s, ino, fi, kept); kept) {
      return error;
    }
    FuseNodes::Hold hold = holdNode(s, ino);
    if (!hold) {
      return openNameless(s, ino, fi);
    }
    OpenOfNode counted(s.nodes, ino);
    const FuseNodes::Name& name = hold.name();
    const std::uint64_t told = s.nodes.toldCount(ino);
    NamedOpen named;
    int error = openNamed(s, name, accessOf(fi->flags), attributeFlagsOf(fi->flags), named.handle);
    if (error == 0) {
      named.known = openedFile(s, name.path, *named.handle, named.opened) == 0;
      error = openedOnNode(s, name, named.known ? &named.opened : nullptr);
    }
    if (error == -ESTALE) {
      // The name leads to another file now: the kernel's retry opens it with
      // this handle, through a node of its own; or, where the name went or
      // leads to yet another file than the one open under it here, what its
      // look-up finds then.
      retryWith(s, name.path, fi, std::move(named.handle), named.opened);
    }
    if (error != 0) {
      // The node lost its name: the kernel looks it up again, as for a node
      // without one.
      hold.release();
      if (error == -ESTALE) {
        staleFor(s.nodes, ino);
      }
      return error;
    }
    std::unique_ptr<FuseHandle>& handle = named.handle;
    if (named.known) {
      struct stat now = s.self.modes_.statOf(named.opened);
      s.nodes.remember(ino, now, named.opened.fileId == 0, told);
    }
    // A name without a file id (a control file) reports a size that its
    // reads do not keep to: the kernel must not cut reads at it.
    fi->direct_io = s.nodes.zeroId(ino) ? 1 : 0;
    // Only the kernel knows which length and time it holds (it drops a reply
    // that another overtook, and may have taken one that was asked before
    // this open's): it looks at them again after this open, and drops its
    // pages itself where they changed. That look is answered from the
    // volume's cache, which holds this open's answer.
    fi->keep_cache = s.nodes.cacheSeconds() > 0 && named.known ? 1 : 0;
    fuse_lowlevel_notify_inval_inode(s.session, ino, -1, 0);
    // The kernel gives the file its read-ahead window once the open is
    // answered.
    s.nodes.readAhead().raiseOnce();
    handle->node = ino;
    return handOver(s, std::move(handle), fi, counted);
  });
}

// An open of a node that no name leads to (its own is gone, or its
// folder's). The kernel's own open for an ioctl (a program's open always has
// O_LARGEFILE) is answered as for a named node, without a handle in the
// volume. Otherwise the node is stale to the first open of each thread
// (`staleFor`: the kernel walks the path again at its retry), and then opens
// the file held open on it, or stays stale.
int Callbacks::openNameless(Served& s, fuse_ino_t ino, fuse_file_info* fi) {
  if (fi->flags == O_RDONLY) {
    auto detached = std::make_unique<FuseHandle>(nullptr, nullptr);
    fi->fh = reinterpret_cast<std::uintptr_t>(detached.get());
    if (fuse_reply_open(s.request, fi) == 0) {
      detached.release();
    }
    return 0;
  }
  if (FuseNodes::StaleOpen stale = staleFor(s.nodes, ino); stale.first) {
    if (stale.former) {
      // The retry's look-up opens the name.
      retryWith(s, *stale.former, fi, nullptr, KitFileInformation{});
    }
    return -ESTALE;
  }
  return openHeld(s, ino, fi);
}

// An open that comes through a node that no name leads to any more, removed
// or replaced while this mount holds it open (/proc/<pid>/fd, whose link
// leads to the node itself): the volume finds files by name, so the new
// handle shares the volume's handle of one that the file is open with, and
// the file is what the node last told. Its pages are read afresh: another
// client that holds the file may have written it. A node whose file nothing
// here holds open is stale.
int Callbacks::openHeld(Served& s, fuse_ino_t ino, fuse_file_info* fi) {
  OpenOfNode counted(s.nodes, ino);
  std::unique_ptr<FuseHandle> handle;
  if (int error = s.self.files_.shareHandle(s.session, ino, accessOf(fi->flags), handle)) {
    return error;
  }
  fi->direct_io = s.nodes.zeroId(ino) ? 1 : 0;
  fi->keep_cache = 0;
  return handOver(s, std::move(handle), fi, counted);
}

void Callbacks::create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t,
                       fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    std::u16string component;
    FuseNodes::Hold hold;
    if (int error = heldName(s, parent, name, false, component, hold)) {
      return error;
    }
    const std::u16string& path = hold.name().path;
    std::uint32_t access = accessOf(fi->flags);
    std::uint32_t flags = attributeFlagsOf(fi->flags);
    std::unique_ptr<FuseHandle> handle;
    int error =
        s.self.files_.openHandle(s.session, path, true, access, kAttributeNormal | flags, handle);
    // The name appeared after the kernel looked it up: without O_EXCL the
    // caller only wants it open.
    if (error == -EEXIST && !(fi->flags & O_EXCL)) {
      error = s.self.files_.openHandle(s.session, path, false, access, flags, handle);
    }
    if (error != 0) {
      return error;
    }
    KitFileInformation information;
    if (int failed = openedFile(s, path, *handle, information)) {
      s.self.files_.closeHandle(std::move(handle));
      return failed;
    }
    fuse_entry_param entry = entryOf(s, parent, component, information);
    // An existing file's node (opened without O_EXCL) may have told the
    // kernel of it meanwhile.
    bool overtaken = s.nodes.toldCount(entry.ino) != hold.name().told + 1;
    if (const struct stat opened = entry.attr;
        overtaken &&
        askedLast(s, entry.ino, &hold.name(), handle.get(), entry.attr, overtaken) != 0) {
      entry.attr = opened;
      overtaken = true;
    }
    s.nodes.opening(entry.ino);
    fi->fh = reinterpret_cast<std::uintptr_t>(handle.get());
    handle->node = entry.ino;
    fi->direct_io = information.fileId == 0 ? 1 : 0;
    fi->keep_cache = 0;
    s.nodes.readAhead().raiseOnce();
    if (fuse_reply_create(req, &entry, fi) == 0) {
      handle.release();
      stillOvertaken(s, entry.ino, overtaken);
    } else {
      // The kernel never saw the entry nor the handle: no release comes.
      FuseRequests::markAnswered();
      s.self.files_.closeHandle(std::move(handle));
      s.nodes.closed(entry.ino);
      s.nodes.forget(entry.ino, 1);
    }
    return 0;
  });
}

// A read's reply may go out of the thread's splice pipe, with the reader's
// whole blocks in it by reference (see FuseReadReply).
void Callbacks::read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    FuseHandle* handle = handleOf(fi);
    if (handle == nullptr) {
      return -EBADF;
    }
    auto length = static_cast<std::uint32_t>(std::min<size_t>(size, kMaxRequestBytes));
    FuseReadReply reply(length);
    std::uint32_t done = 0;
    if (int error = s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnReadFile,
                                           handle->file, static_cast<std::int64_t>(offset),
                                           static_cast<void*>(reply.buffer()), length, done)) {
      return error;
    }
    reply.send(req, std::min(done, length));
    return 0;
  });
}

void Callbacks::write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset,
                      fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    FuseHandle* handle = handleOf(fi);
    if (handle == nullptr) {
      return -EBADF;
    }
    auto length = static_cast<std::uint32_t>(std::min<size_t>(size, kMaxRequestBytes));
    std::uint32_t done = 0;
    if (int error = s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnWriteFile,
                                           handle->file, static_cast<std::int64_t>(offset),
                                           static_cast<const void*>(buffer), length, done)) {
      return error;
    }
    done = std::min(done, length);
    s.nodes.noteSize(ino, static_cast<std::int64_t>(offset) + done, false);
    if ((fi->flags & O_DIRECT) != 0 && done > 0) {
      // The kernel leaves its pages of a direct write's range alone, and
      // buffered reads may have filled them with the old data while the
      // write was under way: they go before the write returns (waiting for
      // the reads still filling them).
      fuse_lowlevel_notify_inval_inode(s.session, ino, offset, done);
    }
    fuse_reply_write(req, done);
    return 0;
  });
}

// close(2) of a descriptor: the handle's cleanup, which starts the file's
// write-back (or waits for it, as the volume decides) and fails as the close
// should. Every close of a duplicated descriptor comes here, and lets go of
// the closing process's record locks on the file (the kernel keeps none of
// them itself).
void Callbacks::flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    FuseHandle* handle = handleOf(fi);
    if (handle == nullptr) {
      return -EBADF;
    }
    handle->cleanedUp = true;
    int error = s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnCleanupFile,
                                       handle->file, handle->info.get());
    if (s.locks) {
      const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, false};
      s.self.recordLocks_.change(*handle, owner, std::nullopt, 0, FuseRecordLocks::kEndOfEveryFile,
                                 false);
    }
    fuse_reply_err(req, -error);
    return 0;
  });
}

void Callbacks::fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    FuseHandle* handle = handleOf(fi);
    if (handle == nullptr) {
      return -EBADF;
    }
    int error =
        s.self.requests_.raise(handle->info.get(), &CBFSConnectEvents::OnFlushFile, handle->file);
    fuse_reply_err(req, -error);
    return 0;
  });
}

void Callbacks::fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  fsync(req, ino, datasync, fi);
}

void Callbacks::release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  serve(req, [&](Served& s) {
    std::unique_ptr<FuseHandle> handle(anyHandleOf(fi));
    fi->fh = 0;
    if (handle && handle->detached()) {
      // Marked closing as it was received.
      s.self.recordLocks_.dropCarriedBy(*handle);
      fuse_reply_err(req, 0);
      return 0;
    }
    if (handle) s.nodes.closed(ino);
    if (handle && fi->flock_release && s.locks) {
      // The open file's flock lock goes with it.
      const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, true};
      s.self.recordLocks_.change(*handle, owner, std::nullopt, 0, FuseRecordLocks::kEndOfEveryFile,
                                 false);
    }
    int error = handle ? s.self.files_.closeHandle(std::move(handle)) : 0;
    fuse_reply_err(req, -error);
    return 0;
  });
}

void Callbacks::getlk(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, struct flock* lock) {
  serve(req, [&](Served& s) {
    FuseHandle* handle = nullptr;
    std::uint64_t start = 0, end = 0;
    if (int error = lockRequestOf(fi, *lock, handle, start, end)) {
      return error;
    }
    if (lock->l_type != F_RDLCK && lock->l_type != F_WRLCK) {
      return -EINVAL;
    }
    const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, false};
    struct flock answer = *lock;
    awaitEarlierReceipts(s.nodes);
    if (int error = s.self.recordLocks_.test(
            *handle, owner, RecordLock{start, end, lock->l_type == F_WRLCK}, answer)) {
      return error;
    }
    fuse_reply_lock(req, &answer);
    return 0;
  });
}

void Callbacks::setlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, struct flock* lock,
                      int sleep) {
  serve(req, [&](Served& s) {
    FuseHandle* handle = nullptr;
    std::uint64_t start = 0, end = 0;
    if (int error = lockRequestOf(fi, *lock, handle, start, end)) {
      return error;
    }
    const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, false};
    std::optional<RecordLock> wanted;
    if (lock->l_type == F_RDLCK || lock->l_type == F_WRLCK) {
      wanted = RecordLock{start, end, lock->l_type == F_WRLCK};
    } else if (lock->l_type != F_UNLCK) {
      return -EINVAL;
    }
    awaitEarlierReceipts(s.nodes);
    int error = s.self.recordLocks_.change(*handle, owner, wanted, start, end, sleep != 0);
    if (error == 0 && wanted) {
      lockGranted(s.session, ino);
    }
    fuse_reply_err(req, -error);
    return 0;
  });
}

// flock(2): a whole-file range of the open file's own.
void Callbacks::flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int op) {
  serve(req, [&](Served& s) {
    FuseHandle* handle = handleOf(fi);
    if (handle == nullptr) {
      return -EBADF;
    }
    const FuseRecordLocks::Owner owner{s.session, fi->lock_owner, true};
    std::optional<RecordLock> wanted;
    switch (op & ~LOCK_NB) {
      case LOCK_UN:
        break;
      case LOCK_SH:
      case LOCK_EX:
        wanted = RecordLock{0, FuseRecordLocks::kEndOfEveryFile, (op & LOCK_EX) != 0};
        break;
      default:
        return -EINVAL;
    }
    awaitEarlierReceipts(s.nodes);
    int error = s.self.recordLocks_.change(
        *handle, owner, wanted, 0, FuseRecordLocks::kEndOfEveryFile, wanted && (op & LOCK_NB) == 0);
    if (error == 0 && wanted) {
      lockGranted(s.session, ino);
    }
    fuse_reply_err(req, -error);
    return 0;
  });
}

#include "kit/fuse_open_files.h"

#include <algorithm>
#include <cerrno>

#include "core/kit_constants.h"
#include "kit/fuse_record_locks.h"
#include "kit/fuse_requests.h"

int FuseOpenFiles::openHandle(struct fuse_session* session, const std::u16string& name, bool create,
                              std::uint32_t access, std::uint32_t attributes,
                              std::unique_ptr<FuseHandle>& opened, bool ownRequest) {
  // Each name's objects are shared by the handles open under it here; a
  // name that other clients replace without pause may need them anew more
  // than once.
  constexpr int kMostRenewals = 3;
  for (int renewals = 0;; ++renewals) {
    bool shared = false;
    CBFileInfo* file = acquireName(name, shared);
    auto info =
        std::make_unique<CBHandleInfo>(access, create ? kDispositionCreate : kDispositionOpen);
    int result = 0;
    {
      MutexLock fileLock(file->mutex());
      result = create ? requests_.raise(info.get(), &CBFSConnectEvents::OnCreateFile, name.c_str(),
                                        access, attributes, kShareAll, file, info.get())
                      : requests_.raise(info.get(), &CBFSConnectEvents::OnOpenFile, name.c_str(),
                                        access, attributes, kShareAll, file, info.get());
    }
    if (result == -ESTALE && shared && renewals < kMostRenewals) {
      // The volume found another file under the name than the one open under
      // it here, which another client removed or replaced: that one keeps
      // its objects, and the name gets new ones.
      detachName(file);
      releaseFile(file);
      continue;
    }
    if (result != 0) {
      releaseFile(file);
      return result;
    }
    opened = std::make_unique<FuseHandle>(file, std::move(info));
    opened->cleanedUp = ownRequest;
    MutexLock lock(mutex_);
    liveHandles_.emplace(opened.get(), LiveHandle{session});
    return 0;
  }
}

int FuseOpenFiles::shareHandle(struct fuse_session* session, std::uint64_t node,
                               std::uint32_t access, std::unique_ptr<FuseHandle>& opened) {
  const std::uint32_t wanted = access & (kAccessReadData | kAccessWriteData);
  MutexLock lock(mutex_);
  bool held = false;
  FuseHandle* shared = nullptr;
  for (const auto& [handle, live] : liveHandles_) {
    if (live.session != session || live.closing || handle->node != node) {
      continue;
    }
    held = true;
    const std::uint32_t granted = handle->info->get_OriginalDesiredAccess() & wanted;
    if ((wanted & ~granted & kAccessWriteData) != 0) {
      continue;
    }
    shared = handle;
    if (granted == wanted) {
      break;
    }
  }
  if (shared == nullptr) {
    // Held for reading only: a handle opened for reading has no say in the
    // file's writes, and no name leads to the file any more that a new open
    // for writing could go through. The open is refused as Linux refuses
    // one that it may not grant.
    return held ? -EACCES : -ESTALE;
  }
  opened = std::make_unique<FuseHandle>(shared->file, shared->info);
  opened->node = node;
  ++openFiles_.at(shared->file).users;
  ++furtherSharers_[shared->info.get()];
  liveHandles_.emplace(opened.get(), LiveHandle{session});
  return 0;
}

int FuseOpenFiles::closeHandle(std::unique_ptr<FuseHandle> handle, bool deleteFile,
                               const std::function<void()>& removed) {
  // Whether another kernel handle keeps the volume's handle open.
  bool shared = false;
  {
    MutexLock lock(mutex_);
    auto live = liveHandles_.find(handle.get());
    while (live != liveHandles_.end() && live->second.borrowers > 0) {
      returned_.wait(lock.native());
      live = liveHandles_.find(handle.get());
    }
    if (live != liveHandles_.end()) {
      live->second.closing = true;
    }
    if (auto sharers = furtherSharers_.find(handle->info.get()); sharers != furtherSharers_.end()) {
      shared = true;
      if (--sharers->second == 0) {
        furtherSharers_.erase(sharers);
      }
    }
  }
  int cleaned = 0;
  int deleted = 0;
  int closed = 0;
  {
    MutexLock fileLock(handle->file->mutex());
    if (!handle->cleanedUp) {
      cleaned = requests_.raise(handle->info.get(), &CBFSConnectEvents::OnCleanupFile, handle->file,
                                handle->info.get());
    }
    if (deleteFile) {
      deleted = requests_.raise(handle->info.get(), &CBFSConnectEvents::OnDeleteFile, handle->file);
    }
  }
  if (deleteFile && deleted == 0) {
    // A new open of the name finds what is there now, even while this
    // handle still closes.
    detachName(handle->file);
    if (removed) {
      removed();
    }
  }
  if (shared) {
    // The volume's handle stays open for the others: what this one's lock
    // owners hold through it goes as the volume's close would drop it.
    recordLocks_.unlockCarriedBy(*handle);
  } else {
    {
      MutexLock fileLock(handle->file->mutex());
      closed = requests_.raise(handle->info.get(), &CBFSConnectEvents::OnCloseFile, handle->file,
                               handle->info.get());
    }
    // The volume's close dropped the ranges that the handle carried.
    recordLocks_.dropCarriedBy(*handle);
  }
  {
    MutexLock lock(mutex_);
    liveHandles_.erase(handle.get());
  }
  CBFileInfo* file = handle->file;
  handle.reset();
  releaseFile(file);
  // The name is gone whatever the closing of the handle that removed it says.
  if (deleteFile) {
    return deleted;
  }
  return cleaned != 0 ? cleaned : closed;
}

int FuseOpenFiles::removeName(struct fuse_session* session, const std::u16string& name,
                              bool directory, const std::function<void()>& removed) {
  std::unique_ptr<FuseHandle> handle;
  if (int error = openHandle(session, name, false, kAccessDelete,
                             directory ? kAttributeDirectory : 0, handle, true)) {
    return error;
  }
  // The deletion itself refuses what may not be deleted: asking first
  // (OnCanFileBeDeleted) would only cost the volume a second look at the name.
  // Only whether a directory is empty is the kit's to tell.
  int refusal = 0;
  if (directory) {
    bool empty = false;
    refusal = requests_.raise(handle->info.get(), &CBFSConnectEvents::OnIsDirectoryEmpty,
                              handle->file, name.c_str(), empty);
    if (refusal == 0 && !empty) {
      refusal = -ENOTEMPTY;
    }
  }
  if (refusal != 0) {
    closeHandle(std::move(handle));
    return refusal;
  }
  return closeHandle(std::move(handle), true, removed);
}

int FuseOpenFiles::withHandleOf(struct fuse_session* session, std::uint64_t node,
                                const std::function<int(FuseHandle&)>& body) {
  FuseHandle* borrowed = nullptr;
  {
    MutexLock lock(mutex_);
    for (const auto& [handle, live] : liveHandles_) {
      if (live.session == session && !live.closing && handle->node == node &&
          (borrowed == nullptr || borrowed->cleanedUp)) {
        borrowed = handle;
      }
    }
    if (borrowed == nullptr) {
      return -ENOENT;
    }
    ++liveHandles_.at(borrowed).borrowers;
  }
  int result = 0;
  try {
    result = body(*borrowed);
  } catch (...) {
    giveBack(borrowed);
    throw;
  }
  giveBack(borrowed);
  return result;
}

void FuseOpenFiles::giveBack(FuseHandle* handle) {
  {
    MutexLock lock(mutex_);
    --liveHandles_.at(handle).borrowers;
  }
  returned_.notify_all();
}

void FuseOpenFiles::closeHandlesOf(struct fuse_session* session) {
  std::vector<FuseHandle*> orphans;
  {
    MutexLock lock(mutex_);
    for (const auto& [handle, live] : liveHandles_) {
      if (live.session == session) {
        orphans.push_back(handle);
      }
    }
  }
  for (FuseHandle* handle : orphans) {
    // No close(2) waits for an answer: the handle is only closed, and its
    // data heads for the cluster without a wait.
    handle->cleanedUp = true;
    closeHandle(std::unique_ptr<FuseHandle>(handle));
  }
}

std::size_t FuseOpenFiles::handleCount(const std::vector<struct fuse_session*>& sessions) {
  std::size_t open = 0;
  MutexLock lock(mutex_);
  for (const auto& [handle, live] : liveHandles_) {
    open += std::count(sessions.begin(), sessions.end(), live.session);
  }
  return open;
}

CBFileInfo* FuseOpenFiles::acquireName(const std::u16string& name, bool& shared) {
  MutexLock lock(mutex_);
  if (auto named = openNames_.find(name); named != openNames_.end()) {
    ++openFiles_.at(named->second).users;
    shared = true;
    return named->second;
  }
  auto info = std::make_unique<CBFileInfo>(name);
  CBFileInfo* file = info.get();
  openFiles_.emplace(file, OpenFile{std::move(info), 1});
  openNames_.emplace(name, file);
  return file;
}

void FuseOpenFiles::releaseFile(CBFileInfo* file) {
  MutexLock lock(mutex_);
  auto open = openFiles_.find(file);
  if (open == openFiles_.end() || --open->second.users > 0) {
    return;
  }
  if (auto named = openNames_.find(file->get_FileName());
      named != openNames_.end() && named->second == file) {
    openNames_.erase(named);
  }
  openFiles_.erase(open);
}

void FuseOpenFiles::detachName(CBFileInfo* file) {
  MutexLock lock(mutex_);
  if (auto named = openNames_.find(file->get_FileName());
      named != openNames_.end() && named->second == file) {
    openNames_.erase(named);
  }
}

namespace {

bool isAtOrBelow(const std::u16string& name, const std::u16string& top) {
  return name.compare(0, top.size(), top) == 0 &&
         (name.size() == top.size() || name[top.size()] == u'\\');
}

}  // namespace

void FuseOpenFiles::forgetName(const std::u16string& name) {
  MutexLock lock(mutex_);
  std::erase_if(openNames_, [&](const auto& named) { return isAtOrBelow(named.first, name); });
}

void FuseOpenFiles::rename(const std::u16string& oldName, const std::u16string& newName) {
  MutexLock lock(mutex_);
  std::vector<std::pair<std::u16string, CBFileInfo*>> moved;
  for (auto named = openNames_.lower_bound(oldName);
       named != openNames_.end() && named->first.compare(0, oldName.size(), oldName) == 0;) {
    if (isAtOrBelow(named->first, oldName)) {
      moved.emplace_back(newName + named->first.substr(oldName.size()), named->second);
      named = openNames_.erase(named);
    } else {
      ++named;
    }
  }
  // What the new name led to was replaced.
  std::erase_if(openNames_, [&](const auto& named) { return isAtOrBelow(named.first, newName); });
  for (auto& [name, file] : moved) {
    file->setFileName(name);
    openNames_[name] = file;
  }
}

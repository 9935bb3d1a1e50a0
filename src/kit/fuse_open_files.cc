#include "kit/fuse_open_files.h"

#define FUSE_USE_VERSION 314

#include <fuse.h>

#include <algorithm>
#include <cerrno>

#include "core/kit_constants.h"
#include "kit/fuse_record_locks.h"
#include "kit/fuse_requests.h"

namespace {

// What libfuse names a removed file that is still open: the prefix and
// sixteen lower-case hex digits.
constexpr std::u16string_view kHiddenPrefix = u".fuse_hidden";
constexpr std::size_t kHiddenDigits = 16;

}  // namespace

std::u16string FuseOpenFiles::hiddenComponentOf(std::u16string_view name) {
  std::u16string_view last = name.substr(name.find_last_of(u'\\') + 1);
  if (last.size() != kHiddenPrefix.size() + kHiddenDigits || !last.starts_with(kHiddenPrefix)) {
    return {};
  }
  for (char16_t digit : last.substr(kHiddenPrefix.size())) {
    if (!((digit >= u'0' && digit <= u'9') || (digit >= u'a' && digit <= u'f'))) {
      return {};
    }
  }
  return std::u16string(last);
}

int FuseOpenFiles::openHandle(const std::u16string& name, bool create, std::uint32_t access,
                              std::uint32_t attributes, std::unique_ptr<FuseHandle>& opened,
                              bool ownRequest) {
  CBFileInfo* file = acquireName(name);
  auto info =
      std::make_unique<CBHandleInfo>(access, create ? kDispositionCreate : kDispositionOpen);
  int result = 0;
  FuseRequests::expectCreation();
  {
    MutexLock fileLock(file->mutex());
    result = create ? requests_.raise(info.get(), &CBFSConnectEvents::OnCreateFile, name.c_str(),
                                      access, attributes, kShareAll, file, info.get())
                    : requests_.raise(info.get(), &CBFSConnectEvents::OnOpenFile, name.c_str(),
                                      access, attributes, kShareAll, file, info.get());
  }
  if (result != 0) {
    releaseFile(file);
    return result;
  }
  if (create) {
    FuseRequests::keepCreatedName(name);
  }
  opened = std::make_unique<FuseHandle>(file, std::move(info));
  opened->cleanedUp = ownRequest;
  fuse_context* context = fuse_get_context();
  MutexLock lock(mutex_);
  liveHandles_.emplace(opened.get(), context ? context->fuse : nullptr);
  return 0;
}

int FuseOpenFiles::closeHandle(std::unique_ptr<FuseHandle> handle, bool deleteFile) {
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
    closed = requests_.raise(handle->info.get(), &CBFSConnectEvents::OnCloseFile, handle->file,
                             handle->info.get());
  }
  if (deleteFile && deleted == 0) {
    detachName(handle->file);
  }
  // The volume's close dropped the ranges that the handle carried.
  recordLocks_.dropCarriedBy(*handle);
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

int FuseOpenFiles::removeName(const std::u16string& name, bool directory) {
  std::unique_ptr<FuseHandle> handle;
  if (int error = openHandle(name, false, kAccessDelete, directory ? kAttributeDirectory : 0,
                             handle, true)) {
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
  return closeHandle(std::move(handle), true);
}

void FuseOpenFiles::closeHandlesOf(struct fuse* session) {
  std::vector<FuseHandle*> orphans;
  {
    MutexLock lock(mutex_);
    for (const auto& [handle, owner] : liveHandles_) {
      if (owner == session) {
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

void FuseOpenFiles::forgetSession(struct fuse* session) {
  MutexLock lock(mutex_);
  std::erase_if(hiddenFiles_, [&](const auto& hidden) { return hidden.first.first == session; });
}

std::size_t FuseOpenFiles::handleCount(const std::vector<struct fuse*>& sessions) {
  std::size_t open = 0;
  MutexLock lock(mutex_);
  for (const auto& [handle, owner] : liveHandles_) {
    open += std::count(sessions.begin(), sessions.end(), owner);
  }
  return open;
}

CBFileInfo* FuseOpenFiles::acquireName(const std::u16string& name) {
  MutexLock lock(mutex_);
  if (auto named = openNames_.find(name); named != openNames_.end()) {
    ++openFiles_.at(named->second).users;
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
  for (auto& [hidden, hiddenFile] : hiddenFiles_) {
    if (hiddenFile == file) {
      hiddenFile = nullptr;
    }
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

void FuseOpenFiles::rememberAttributes(CBFileInfo* file, const std::u16string& name,
                                       const struct stat& st) {
  MutexLock lock(mutex_);
  if (file == nullptr) {
    auto named = openNames_.find(name);
    if (named == openNames_.end()) {
      return;
    }
    file = named->second;
  }
  if (auto open = openFiles_.find(file); open != openFiles_.end()) {
    open->second.attributes = st;
  }
}

void FuseOpenFiles::noteSize(CBFileInfo* file, std::int64_t end, bool exact) {
  MutexLock lock(mutex_);
  auto open = openFiles_.find(file);
  if (open == openFiles_.end() || !open->second.attributes) {
    return;
  }
  struct stat& st = *open->second.attributes;
  if (exact || end > st.st_size) {
    st.st_size = end;
  }
}

std::optional<int> FuseOpenFiles::attributesOfDetached(CBFileInfo* file, struct stat& st) {
  MutexLock lock(mutex_);
  auto named = openNames_.find(file->get_FileName());
  if (named != openNames_.end() && named->second == file) {
    return std::nullopt;
  }
  return attributesWithoutName(file, st);
}

int FuseOpenFiles::attributesWithoutName(CBFileInfo* file, struct stat& st) {
  auto open = file != nullptr ? openFiles_.find(file) : openFiles_.end();
  if (open == openFiles_.end() || !open->second.attributes) {
    return -ENOENT;
  }
  st = *open->second.attributes;
  st.st_nlink = 0;
  return 0;
}

std::optional<int> FuseOpenFiles::hideOpenFile(struct fuse* session, const std::u16string& name,
                                               const std::u16string& hidden) {
  CBFileInfo* file = nullptr;
  {
    MutexLock lock(mutex_);
    auto named = openNames_.find(name);
    if (named == openNames_.end()) {
      return std::nullopt;
    }
    file = named->second;
    // Kept until it is hidden, whatever closes meanwhile.
    ++openFiles_.at(file).users;
  }
  int removed = removeName(name, false);
  if (removed == 0) {
    MutexLock lock(mutex_);
    hiddenFiles_[{session, hidden}] = file;
  }
  releaseFile(file);
  return removed;
}

int FuseOpenFiles::attributesOfHidden(struct fuse* session, const std::u16string& hidden,
                                      struct stat& st) {
  MutexLock lock(mutex_);
  auto entry = hiddenFiles_.find({session, hidden});
  return attributesWithoutName(entry != hiddenFiles_.end() ? entry->second : nullptr, st);
}

bool FuseOpenFiles::forgetHidden(struct fuse* session, const std::u16string& hidden) {
  MutexLock lock(mutex_);
  return hiddenFiles_.erase({session, hidden}) > 0;
}

void FuseOpenFiles::rename(const std::u16string& oldName, const std::u16string& newName) {
  auto isAtOrBelow = [](const std::u16string& name, const std::u16string& top) {
    return name.compare(0, top.size(), top) == 0 &&
           (name.size() == top.size() || name[top.size()] == u'\\');
  };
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

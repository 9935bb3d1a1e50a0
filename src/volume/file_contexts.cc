#include "volume/file_contexts.h"

#include <iterator>
#include <optional>
#include <utility>

#include "config/configuration.h"
#include "config/windows_configuration.h"
#include "core/exception.h"
#include "core/kit_constants.h"
#include "core/logger.h"
#include "core/text_conversion.h"
#include "core/version.h"
#include "fileservices/data_service.h"
#include "fileservices/metadata_service.h"
#include "kit/cb_file_info.h"
#include "kit/cb_handle_info.h"
#include "master/sharing_info.h"
#include "volume/conversions.h"
#include "volume/handler_frame.h"

namespace {

// The read permission bit of `MetadataService::access`'s mask.
constexpr std::uint8_t kPermissionRead = 4;
// The oldest master that serves per-directory change subscriptions.
constexpr VyrVersion kDirectorySubscriptionVersion{2, 10, 2};

// The platform switches, which a base record (a tool's or a test's) lacks:
// they are then all off.
const WindowsConfiguration& platformConfiguration() {
  static const WindowsConfiguration kNone;
  const auto* platform = dynamic_cast<const WindowsConfiguration*>(&processConfiguration());
  return platform != nullptr ? *platform : kNone;
}

}  // namespace

// --- WinVyrHandleContext

std::atomic<std::uint64_t> WinVyrHandleContext::nextId_{1};

WinVyrHandleContext::WinVyrHandleContext() : id_(nextId_.fetch_add(1, std::memory_order_relaxed)) {}

// --- WinVyrFileContext

std::uint32_t WinVyrFileContext::inode() const {
  VYR_ASSERT(type_ == Type::kVyrFile);
  return inode_.load(std::memory_order_relaxed);
}

void WinVyrFileContext::setInode(std::uint32_t inode) {
  VYR_ASSERT(type_ == Type::kVyrFile);
  inode_.store(inode, std::memory_order_relaxed);
}

void WinVyrFileContext::addHandle(std::unique_ptr<WinVyrHandleContext> handle) {
  MutexLock lock(handlesMutex_);
  handles_.push_back(std::move(handle));
}

std::size_t WinVyrFileContext::removeHandle(std::uint64_t id) {
  // Declared before the lock, so that a control file's descriptor closes
  // after the list's lock is let go.
  std::list<std::shared_ptr<WinVyrHandleContext>> removed;
  MutexLock lock(handlesMutex_);
  for (auto it = handles_.begin(); it != handles_.end();) {
    auto next = std::next(it);
    if ((*it)->id() == id) {
      removed.splice(removed.end(), handles_, it);
    }
    it = next;
  }
  return handles_.size();
}

void WinVyrFileContext::clearHandles() {
  std::list<std::shared_ptr<WinVyrHandleContext>> removed;
  MutexLock lock(handlesMutex_);
  removed.swap(handles_);
}

std::vector<std::shared_ptr<WinVyrHandleContext>> WinVyrFileContext::handles() const {
  MutexLock lock(handlesMutex_);
  return {handles_.begin(), handles_.end()};
}

std::shared_ptr<WinVyrHandleContext> WinVyrFileContext::findHandle(std::uint8_t modeBits) {
  MutexLock lock(handlesMutex_);
  for (const std::shared_ptr<WinVyrHandleContext>& handle : handles_) {
    if ((handle->mode() & modeBits) == modeBits) {
      return handle;
    }
  }
  throw Exception("A suitable handle has not been found");
}

// --- Accessors

WinVyrFileContext& getFileContext(CBFileInfo* fileInfo) {
  auto* context =
      fileInfo != nullptr ? static_cast<WinVyrFileContext*>(fileInfo->get_UserContext()) : nullptr;
  if (context == nullptr) {
    throw Exception("file context not allocated in callback");
  }
  return *context;
}

WinVyrHandleContext& getHandleContext(CBHandleInfo* handleInfo) {
  auto* context = handleInfo != nullptr
                      ? static_cast<WinVyrHandleContext*>(handleInfo->get_UserContext())
                      : nullptr;
  if (context == nullptr) {
    throw Exception("handle context not allocated in callback");
  }
  return *context;
}

std::shared_ptr<WinVyrHandleContext> getHandleContext(CBFileInfo* fileInfo, std::uint8_t modeBits) {
  if (CBHandleInfo* handleInfo = currentRequestHandle(); handleInfo != nullptr) {
    // The kit keeps the request's handle open while the request runs.
    return getHandleContext(handleInfo).shared_from_this();
  }
  return getFileContext(fileInfo).findHandle(modeBits);
}

std::u16string handleIdText(const WinVyrHandleContext& handle, CBFileInfo* /*fileInfo*/) {
  std::u16string text = toWide(std::to_string(handle.id()));
  if (currentRequestHandle() == nullptr) {
    text += u'?';
  }
  return text;
}

// --- openDataHandle

WinVyrHandleContext& openDataHandle(MetadataService& metadataService, DataService& dataService,
                                    CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                                    const std::string& path, const NodeResult* node,
                                    std::uint32_t desiredAccess,
                                    std::uint32_t originalDesiredAccess, std::uint32_t shareMode,
                                    std::uint32_t fileFlags, NodeResult* opened) {
  VYR_ASSERT(handleInfo->get_UserContext() == nullptr);
  const WindowsConfiguration& configuration = platformConfiguration();

  auto handle = std::make_unique<WinVyrHandleContext>();
  std::unique_ptr<WinVyrFileContext> newFile;
  auto* file = static_cast<WinVyrFileContext*>(fileInfo->get_UserContext());
  if (file == nullptr) {
    newFile = std::make_unique<WinVyrFileContext>(WinVyrFileContext::Type::kVyrFile);
    file = newFile.get();
  }

  std::uint8_t mode = 0;
  if ((fileFlags & kFlagNoBuffering) != 0 && !configuration.ignoreNoBuffer) {
    mode |= WinVyrHandleContext::kDirectRead | WinVyrHandleContext::kDirectWrite;
  }
  if ((fileFlags & kFlagRandomAccess) != 0) {
    mode |= WinVyrHandleContext::kRandomAccess;
  }
  if ((fileFlags & kFlagWriteThrough) != 0) {
    mode |= WinVyrHandleContext::kDirectWrite;
  }

  // The handles of a file context are all open on one object.
  const auto refuseAnotherObject = [&](std::uint32_t inode) {
    if (newFile == nullptr && file->type() == WinVyrFileContext::Type::kVyrFile &&
        file->inode() != 0 && file->inode() != inode) {
      throw VyrError(VyrStatus::kStaleFileHandle);
    }
  };
  NodeResult looked;
  // What this client knew of the file before the open: where the open's
  // answer differs, what it read of the file is stale.
  std::optional<Attributes> knownBefore;
  if (node == nullptr) {
    LookupResult found = metadataService.getattr(path);
    if (found.attributes.type == 'f' && dataService.holdsOpen(found.inode) &&
        !metadataService.cachedWhileWatched(path, found.inode)) {
      // The master would grant the open of a file that this client holds
      // open even if another client removed it or renamed another file over
      // the name meanwhile, which this client may not have heard of (in a
      // folder that it does not watch, or did not when the name was asked):
      // the name is asked of the master. Where it was told of every change
      // of the name since, the cache holds the name as it is.
      const LookupResult cached = found;
      metadataService.invalidateNode(path);
      found = metadataService.getattr(path);
      if (found.inode == cached.inode) {
        knownBefore = cached.attributes;
      }
    }
    looked.inode = found.inode;
    looked.attributes = found.attributes;
    node = &looked;
  }
  refuseAnotherObject(node->inode);

  if (node->attributes.type == 'f') {
    // A read-only file refuses every open that would write its data, root's
    // too; its attributes may still change, and it may go.
    const auto refuseWritesIfReadOnly = [&](const Attributes& attributes) {
      if ((desiredAccess & kAccessWriteOrAppend) != 0 && isReadOnlyMode(attributes.mode)) {
        throw VyrError(VyrStatus::kPermissionDenied);
      }
    };
    refuseWritesIfReadOnly(node->attributes);
    // The rights of reading and writing data are the mode's bits of the same
    // values.
    mode |= static_cast<std::uint8_t>(desiredAccess & (kAccessReadData | kAccessWriteData));
    if ((desiredAccess & kAccessWriteData) != 0 &&
        (originalDesiredAccess & kAccessWriteData) == 0) {
      mode |= WinVyrHandleContext::kWriteAdded;
    }
    SharingInfo sharing;
    if (configuration.sharingRestrictions) {
      const auto [access, share] = toSharingModes(originalDesiredAccess, shareMode);
      sharing.accessMask = access;
      sharing.shareMode = share;
    } else {
      // Claims nothing and shares everything.
      sharing.accessMask = 0;
      sharing.shareMode = SharingInfo::kRead | SharingInfo::kWrite | SharingInfo::kDelete;
    }
    // A change of the name that came in after the look-up answered keeps
    // the open's answer out of the cache, or the name would lead to the file
    // it led to before.
    MetadataService::BeforeOpen before = metadataService.sampleBeforeOpen(path, node->inode);
    OpenedDescriptor descriptor;
    for (bool askedAgain = false;; askedAgain = true) {
      try {
        descriptor = dataService.open(node->inode, path, mode, sharing);
        break;
      } catch (const VyrError& e) {
        if (e.status() != VyrStatus::kNoSuchFileOrDirectory) {
          throw;
        }
        // Another client removed the file: the next lookup must ask the
        // master.
        metadataService.invalidateNode(path);
        // Or it renamed another file over the name, which this client's
        // cache did not know yet: the name opens the file that it leads to
        // now, found once more from the master.
        if (askedAgain || node != &looked) {
          throw;
        }
        LookupResult found = metadataService.getattr(path);
        if (found.inode == looked.inode || found.attributes.type != 'f') {
          throw;
        }
        refuseAnotherObject(found.inode);
        refuseWritesIfReadOnly(found.attributes);
        looked.inode = found.inode;
        looked.attributes = found.attributes;
        before = metadataService.sampleBeforeOpen(path, looked.inode);
      }
    }
    // Close-to-open: what other clients wrote back before this open is what
    // it reads and what the file's information tells from now on, with no
    // request of its own. The master's answer tells the file's length and
    // modification time; where either differs from what this client knew,
    // what it read of the file before is stale.
    const Attributes& answered = descriptor.attributes;
    const Attributes& knew =
        knownBefore && descriptor.inode == node->inode ? *knownBefore : node->attributes;
    if (answered.length != knew.length || answered.mtime != knew.mtime) {
      try {
        dataService.dropReadData(descriptor.inode);
      } catch (const Exception& e) {
        // The open stands: the master granted it and the descriptor is made.
        getLogger().log(kWarning) << "Could not drop what was read of " << path
                                  << " before another client changed it: " << e.what();
      }
    }
    const Attributes known =
        metadataService.cacheOpenedAttributes(path, descriptor.inode, answered, before);
    if (opened != nullptr) {
      opened->inode = descriptor.inode;
      opened->attributes = known;
    }
    handle->setDataDescriptor(descriptor.descriptor);
    handle->setMode(mode);
    file->setInode(descriptor.inode);
  } else if (node->attributes.type == 'd') {
    if ((desiredAccess & kAccessReadData) != 0) {
      metadataService.access(path, kPermissionRead);
    }
    if (newFile != nullptr) {
      file->setDirectory(true);
      file->setInode(node->inode);
    }
    if (opened != nullptr) {
      *opened = *node;
    }
    // Watched while a handle that may list it is open: a handle opened only
    // to make or remove the directory has no use for its changes.
    if (!file->watched() && (desiredAccess & kAccessReadData) != 0 && configuration.metawatch &&
        !configuration.metawatchSubscribeAll &&
        metadataService.masterVersion() >= kDirectorySubscriptionVersion) {
      file->setWatched();
      metadataService.subscribeForChanges(
          node->inode, watchedChangeEvents(configuration.metawatchEvents),
          configuration.metawatchSubtree ? 3 : 2, [](VyrStatus status) {
            getLogger().log(kWarning)
                << "Master server responded with an error to request for metadata change "
                   "notifications: "
                << statusText(status) << ". Metadata change notifications will not be provided.";
          });
    }
  }

  WinVyrHandleContext& result = *handle;
  handleInfo->set_UserContext(handle.get());
  file->addHandle(std::move(handle));
  if (newFile != nullptr) {
    fileInfo->set_UserContext(newFile.release());
  }
  return result;
}

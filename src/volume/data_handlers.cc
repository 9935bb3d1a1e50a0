// The handlers of the events on an open handle: read, write, flush, cleanup,
// close and the three size events.
//
// Regular files go to the data service by the handle's descriptor, control
// files to the handle's control-file descriptor. The descriptor lives from the
// open to the close event: cleanup starts or awaits the write-back (at every
// close of a descriptor of the handle, where the platform duplicates them) and
// lifts the sharing claim once, close releases it and takes the contexts down
// with the file's last handle. A flush or cleanup fails with what the program
// can act on: no space, over quota, or an IO error. Handles of objects that are
// neither files nor directories carry no descriptor; the events that would
// pass one to the data service skip it for them (set end of file refuses them).
//
// Threads: the kit's workers, several at once, also for one file. No lock of
// its own: the file context guards its handle list and hands out handles that
// outlive a concurrent close, the kit never closes a handle while other events
// on that handle run, and the data service serialises the data of an inode.

#include <cstdint>
#include <memory>
#include <string>

#include "config/configuration.h"
#include "config/windows_configuration.h"
#include "core/exception.h"
#include "core/version.h"
#include "core/vyr_status.h"
#include "kit/cbfs_connect.h"
#include "volume/cbfs_volume.h"
#include "volume/conversions.h"
#include "volume/event_handlers.h"
#include "volume/file_contexts.h"
#include "volume/handler_frame.h"

namespace {

constexpr std::uint8_t kReadBit = WinVyrHandleContext::kRead;
constexpr std::uint8_t kWriteBit = WinVyrHandleContext::kWrite;
// The oldest master that keeps change subscriptions of directories.
constexpr VyrVersion kOldestMasterWithSubscriptions{2, 10, 2};
// The kit's name of the file; null when it has none (the trace shows
// "(null)").
const char16_t* kitName(const CBFileInfo* fileInfo) { return fileInfo->get_FileName(); }

std::string internalPath(const CBFileInfo* fileInfo) {
  const char16_t* name = fileInfo->get_FileName();
  return toInternalPath(name != nullptr ? std::u16string_view(name) : std::u16string_view());
}

bool isControlFile(CbfsVolume& volume, const CBFileInfo* fileInfo) {
  return volume.findSpecialFile(internalPath(fileInfo)) != nullptr;
}

bool isSpecial(const WinVyrFileContext& file) {
  return file.type() == WinVyrFileContext::Type::kSpecialFile;
}

// Only regular files have a data descriptor; directories and other objects
// have none.
bool hasDescriptor(const WinVyrHandleContext& handle) { return handle.dataDescriptor() != 0; }

void readFile(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t position, void* buffer,
              std::uint32_t bytesToRead, std::uint32_t& bytesRead) {
  runHandler(sender, "vyrReadFile", [&](OplogLine& line) {
    CbfsVolume& volume = CbfsVolume::of(sender);
    WinVyrFileContext& file = getFileContext(fileInfo);
    const std::shared_ptr<WinVyrHandleContext> found = getHandleContext(fileInfo, kReadBit);
    WinVyrHandleContext& handle = *found;
    if (isSpecial(file)) {
      bytesRead = static_cast<std::uint32_t>(handle.specialDescriptor()->read(
          static_cast<char*>(buffer), static_cast<std::uint64_t>(position), bytesToRead));
      return;
    }
    line << u"readFile(path=" << kitName(fileInfo) << u", hid=" << handleIdText(handle, fileInfo)
         << u", offset=" << position << u", length=" << bytesToRead << u")";
    // The readers may serve less than asked for at once. The end of the
    // file ends the read as soon as one of them meets it: reading there again
    // would only have the reader ask the master for the length once more.
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    bytesRead = 0;
    bool endOfFile = false;
    while (bytesRead < bytesToRead && !endOfFile) {
      const std::uint64_t got = volume.dataService().pread(
          handle.dataDescriptor(), static_cast<std::uint64_t>(position) + bytesRead,
          bytesToRead - bytesRead, bytes + bytesRead, &endOfFile);
      if (got == 0) break;
      bytesRead += static_cast<std::uint32_t>(got);
    }
    line << u" -> " << bytesRead;
  });
}

void writeFile(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t position, const void* buffer,
               std::uint32_t bytesToWrite, std::uint32_t& bytesWritten) {
  runHandler(sender, "vyrWriteFile", [&](OplogLine& line) {
    CbfsVolume& volume = CbfsVolume::of(sender);
    WinVyrFileContext& file = getFileContext(fileInfo);
    const std::shared_ptr<WinVyrHandleContext> found = getHandleContext(fileInfo, kWriteBit);
    WinVyrHandleContext& handle = *found;
    if (isSpecial(file)) {
      bytesWritten = static_cast<std::uint32_t>(handle.specialDescriptor()->write(
          static_cast<const char*>(buffer), static_cast<std::uint64_t>(position), bytesToWrite));
      const char16_t* name = kitName(fileInfo);
      sender->notifyDirectoryChange(name != nullptr ? name : u"",
                                    CBFSConnect::kDirectoryChangeModified, true);
      return;
    }
    line << u"writeFile(path=" << kitName(fileInfo) << u", hid=" << handleIdText(handle, fileInfo)
         << u", offset=" << position << u", length=" << bytesToWrite << u")";
    // A write that found room for only part of its bytes answers how many it
    // took; the program writes the rest again.
    bytesWritten = static_cast<std::uint32_t>(
        volume.dataService().pwrite(handle.dataDescriptor(), static_cast<std::uint64_t>(position),
                                    bytesToWrite, static_cast<const std::uint8_t*>(buffer)));
    // The cached size and times are stale now.
    volume.metadataService().invalidateNode(internalPath(fileInfo));
    line << u" -> " << bytesWritten;
  });
}

// The write-back of a close or an fsync. What it reports of a failure is
// what a program can act on: the space or the quota that ran out, or a
// session made read-only since the file was opened, when the failure says
// so, else an IO error (a master's other refusals of a chunk lock mean
// nothing to the program that wrote).
void writeBack(DataService& dataService, std::uint64_t descriptor, std::uint8_t syncMode) {
  const auto reportable = [](VyrStatus status) {
    return status == VyrStatus::kNoSpaceLeft || status == VyrStatus::kQuotaExceeded ||
           status == VyrStatus::kReadOnlyFileSystem;
  };
  try {
    dataService.fdatasync(descriptor, syncMode);
  } catch (const VyrError& e) {
    if (!reportable(e.status())) throw Exception("Write-back failed", e.status());
    throw;
  } catch (const Exception& e) {
    if (!reportable(e.status())) throw Exception(e.what());
    throw;
  }
}

void flushFile(CBFSConnect* sender, CBFileInfo* fileInfo) {
  runHandler(sender, "vyrFlushFile", [&](OplogLine& line) {
    CbfsVolume& volume = CbfsVolume::of(sender);
    if (fileInfo == nullptr) {
      line << u"flushFile(ALL) -> NOT IMPLEMENTED";
      return;
    }
    if (isControlFile(volume, fileInfo)) return;
    line << u"flushFile(path=" << kitName(fileInfo) << u")";
    WinVyrFileContext& file = getFileContext(fileInfo);
    // The request's own handle when the kit gives one: any handle of the file
    // may sync it, one opened for reading too (only one that can write hears
    // of a loss of the file's data). Without one, the file's first
    // handle with write access; an object without descriptors (neither file
    // nor directory) has nothing to flush, and its handles never write.
    std::shared_ptr<WinVyrHandleContext> handle;
    if (file.isDirectory()) {
      // Nothing buffered.
    } else if (currentRequestHandle() != nullptr) {
      handle = getHandleContext(fileInfo, kWriteBit);
    } else if (const auto handles = file.handles();
               !handles.empty() && hasDescriptor(*handles.front())) {
      handle = file.findHandle(kWriteBit);
    }
    if (handle != nullptr && hasDescriptor(*handle)) {
      writeBack(volume.dataService(), handle->dataDescriptor(), DataService::kSyncWait);
    }
    line << u" -> OK";
  });
}

void cleanupFile(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo) {
  runHandler(sender, "vyrCleanupFile", [&](OplogLine& line) {
    CbfsVolume& volume = CbfsVolume::of(sender);
    if (isControlFile(volume, fileInfo)) return;
    WinVyrFileContext& file = getFileContext(fileInfo);
    WinVyrHandleContext& handle = getHandleContext(handleInfo);
    line << u"cleanupFile(path=" << kitName(fileInfo) << u", hid=" << handle.id() << u")";
    if (!file.isDirectory() && hasDescriptor(handle)) {
      // Without flush-on-close the write-back is only started: the cluster
      // gets the data soon, and the application's close does not wait. A
      // handle opened for neither reading nor writing (to rename or remove
      // the file, or to set its times) has no say in the file's data: it
      // neither flushes nor takes the report of a loss from the file's own
      // descriptors.
      const std::uint8_t syncMode =
          processConfiguration().flushOnClose ? DataService::kSyncWait : DataService::kSyncStart;
      if ((handle.mode() & (kReadBit | kWriteBit)) != 0) {
        writeBack(volume.dataService(), handle.dataDescriptor(), syncMode);
      }
      // Lifts the sharing claim, once: a handle whose descriptors were
      // duplicated is cleaned up at each close, each flushing what it wrote.
      // The descriptor still serves the reads and writes that the kit sends
      // until the close event.
      if (handle.markCleanedUp()) volume.dataService().close(handle.dataDescriptor());
    }
    line << u" -> OK";
  });
}

// Whether the open of a directory subscribed it for change notifications:
// the same test as the open's. A base configuration (a tool's) has none of
// the platform switches and subscribes nothing.
bool subscribesDirectories(CbfsVolume& volume) {
  const auto* configuration = dynamic_cast<const WindowsConfiguration*>(&processConfiguration());
  return configuration != nullptr && configuration->metawatch &&
         !configuration->metawatchSubscribeAll &&
         volume.metadataService().masterVersion() >= kOldestMasterWithSubscriptions;
}

void closeFile(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo) {
  runHandler(sender, "vyrCloseFile", [&](OplogLine& line) {
    CbfsVolume& volume = CbfsVolume::of(sender);
    WinVyrFileContext& file = getFileContext(fileInfo);
    WinVyrHandleContext& handle = getHandleContext(handleInfo);
    const bool special = isSpecial(file);
    const std::uint64_t id = handle.id();
    const std::uint64_t descriptor = special || file.isDirectory() ? 0 : handle.dataDescriptor();
    if (!special) line << u"closeFile(path=" << kitName(fileInfo) << u", hid=" << id << u")";

    // The contexts go before the release, so that they are gone also when it
    // fails: a handle left behind could be picked by a later flush and used
    // with a descriptor that the data service has forgotten.
    const std::size_t left = file.removeHandle(id);  // a control file's descriptor goes with it
    handleInfo->set_UserContext(nullptr);
    std::unique_ptr<WinVyrFileContext> last;
    if (left == 0) {
      last.reset(&file);
      fileInfo->set_UserContext(nullptr);
    }
    if (descriptor != 0) volume.dataService().release(descriptor);
    if (special) return;
    if (last == nullptr) {
      line << u" -> MORE DESCRIPTORS EXIST";
      return;
    }
    if (last->isDirectory() && last->watched() && subscribesDirectories(volume)) {
      try {
        volume.metadataService().unsubscribeFromChanges(last->inode());
      } catch (...) {
        // The master drops the subscription with the session at the latest;
        // the close itself went well.
      }
    }
    line << u" -> OK";
  });
}

void setEndOfFile(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t endOfFile) {
  runHandler(sender, "vyrSetEndOfFile", [&](OplogLine& line) {
    CbfsVolume& volume = CbfsVolume::of(sender);
    if (isControlFile(volume, fileInfo)) return;
    WinVyrFileContext& file = getFileContext(fileInfo);
    const std::shared_ptr<WinVyrHandleContext> found = getHandleContext(fileInfo, kWriteBit);
    WinVyrHandleContext& handle = *found;
    line << u"setEndOfFile(path=" << kitName(fileInfo) << u", hid="
         << handleIdText(handle, fileInfo) << u", size=" << endOfFile << u")";
    if (!file.isDirectory()) {
      if (!hasDescriptor(handle)) throw VyrError(VyrStatus::kOperationNotSupported);
      volume.dataService().ftruncate(handle.dataDescriptor(),
                                     static_cast<std::uint64_t>(endOfFile));
    }
    volume.metadataService().invalidateNode(internalPath(fileInfo));
    line << u" -> OK";
  });
}

void setAllocationSize(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t) {
  runHandler(sender, "vyrSetAllocationSize", [&](OplogLine& line) {
    line << u"setAllocationSize(path=" << kitName(fileInfo) << u") -> NOT IMPLEMENTED";
  });
}

void setValidDataLength(CBFSConnect* sender, CBFileInfo* fileInfo, std::int64_t validDataLength) {
  runHandler(sender, "vyrSetValidDataLength", [&](OplogLine& line) {
    line << u"setValidDataLength(path=" << kitName(fileInfo) << u", size=" << validDataLength
         << u") -> NOT IMPLEMENTED";
  });
}

}  // namespace

void installDataHandlers(CBFSConnectEvents& events) {
  events.OnReadFile = readFile;
  events.OnWriteFile = writeFile;
  events.OnFlushFile = flushFile;
  events.OnCleanupFile = cleanupFile;
  events.OnCloseFile = closeFile;
  events.OnSetEndOfFile = setEndOfFile;
  events.OnSetAllocationSize = setAllocationSize;
  events.OnSetValidDataLength = setValidDataLength;
}

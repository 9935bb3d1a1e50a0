// The create and open events: every handle on the volume starts here. A
// namespace object is created at the master (create) or found (open) and
// gets its contexts from `openDataHandle`; a control file gets its contexts
// here, holding the control file's descriptor, and leaves no trace line.

#include <cstdint>
#include <memory>
#include <string>

#include "config/configuration.h"
#include "config/windows_configuration.h"
#include "controlfiles/special_file.h"
#include "core/exception.h"
#include "core/file_operation_names.h"
#include "core/kit_constants.h"
#include "core/vyr_status.h"
#include "fileservices/metadata_service.h"
#include "kit/cbfs_connect.h"
#include "volume/cbfs_volume.h"
#include "volume/conversions.h"
#include "volume/event_handlers.h"
#include "volume/file_contexts.h"
#include "volume/handler_frame.h"

namespace {

// The "others may write" bit of a permission: when the minimal permission
// grants it, nothing is masked.
constexpr std::uint16_t kOthersWrite = 0002;

std::string pathOf(const char16_t* fileName) {
  return fileName != nullptr ? toInternalPath(fileName) : std::string();
}

// The call as the trace shows it, up to its closing ")".
void traceCall(OplogLine& line, const char* name, const char16_t* fileName,
               std::uint32_t desiredAccess, std::uint32_t fileAttributes, std::uint32_t shareMode,
               const CBHandleInfo& handleInfo) {
  if (!line.active()) {
    return;
  }
  const std::uint32_t originalDesiredAccess = handleInfo.get_OriginalDesiredAccess();
  line << name << "(path=" << fileName << ", ";
  if (desiredAccess == originalDesiredAccess) {
    line << "access=" << formatAccessMask(desiredAccess);
  } else {
    line << "desiredAccess=" << formatAccessMask(desiredAccess)
         << ", originalDesiredAccess=" << formatAccessMask(originalDesiredAccess);
  }
  line << ", share=" << formatShareMode(shareMode)
       << ", disp=" << createDispositionName(handleInfo.get_CreateDisposition())
       << ", attr=" << formatFileAttributes(fileAttributes) << ")";
}

// A control file's handle: its descriptor in a new handle context, in the
// file's context of the special type.
void openSpecialFile(SpecialFile& specialFile, CBFileInfo* fileInfo, CBHandleInfo* handleInfo) {
  auto handle = std::make_unique<WinVyrHandleContext>();
  handle->setSpecialDescriptor(specialFile.open());
  std::unique_ptr<WinVyrFileContext> newFile;
  auto* file = static_cast<WinVyrFileContext*>(fileInfo->get_UserContext());
  if (file == nullptr) {
    newFile = std::make_unique<WinVyrFileContext>(WinVyrFileContext::Type::kSpecialFile);
    file = newFile.get();
  }
  handleInfo->set_UserContext(handle.get());
  file->addHandle(std::move(handle));
  if (newFile != nullptr) {
    fileInfo->set_UserContext(newFile.release());
  }
}

// Leaves on the kit's handle what it is open on, so that the kit need not ask
// by name (which may lead to another file by then).
void reportOpened(CBHandleInfo* handleInfo, const NodeResult& node) {
  const auto* platform = dynamic_cast<const WindowsConfiguration*>(&processConfiguration());
  KitFileInformation information =
      toCbfsFileInfo(node.attributes, platform == nullptr || platform->reportMtimeForCrtime);
  information.fileId = node.inode;
  handleInfo->set_OpenedFileInformation(information);
}

void createFile(CBFSConnect* sender, const char16_t* fileName, std::uint32_t desiredAccess,
                std::uint32_t fileAttributes, std::uint32_t shareMode, CBFileInfo* fileInfo,
                CBHandleInfo* handleInfo) {
  runHandler(sender, "vyrCreateFile", [&](OplogLine& line) {
    // Written first, so that a failure gets its suffix.
    traceCall(line, "createFile", fileName, desiredAccess, fileAttributes, shareMode, *handleInfo);
    CbfsVolume& volume = CbfsVolume::of(sender);
    const std::string path = pathOf(fileName);
    if (volume.findSpecialFile(path) != nullptr) {
      throw VyrError(VyrStatus::kOperationNotPermitted);
    }
    const Configuration& configuration = processConfiguration();
    MetadataService& metadataService = volume.metadataService();
    if (const auto* open = static_cast<const WinVyrFileContext*>(fileInfo->get_UserContext());
        open != nullptr && open->type() == WinVyrFileContext::Type::kVyrFile) {
      // The kit has a file open under the name. Where the name no longer
      // leads to it (another client removed or moved it), what is made here
      // is another file and gets objects of its own.
      const LookupAnswer named = metadataService.lookup(path);
      if (named.status != VyrStatus::kOk || named.found.inode != open->inode()) {
        throw VyrError(VyrStatus::kStaleFileHandle);
      }
    }
    NodeResult node;
    if ((fileAttributes & kAttributeDirectory) != 0) {
      const std::uint16_t minimal = configuration.minimalDirectoryPermissions;
      node = metadataService.mkdir(path, static_cast<std::uint16_t>(minimal | 0777),
                                   (minimal & kOthersWrite) != 0 ? 0 : kOthersWrite, true);
    } else {
      const std::uint16_t minimal = configuration.minimalFilePermissions;
      node = metadataService.mknod(path, static_cast<std::uint16_t>(minimal | 0666),
                                   (minimal & kOthersWrite) != 0 ? 0 : kOthersWrite, 'f', 0);
    }
    const WinVyrHandleContext& handle = openDataHandle(
        metadataService, volume.dataService(), fileInfo, handleInfo, path, &node, desiredAccess,
        handleInfo->get_OriginalDesiredAccess(), shareMode, fileAttributes);
    reportOpened(handleInfo, node);
    line << " -> hid=" << handle.id();
  });
}

void openFile(CBFSConnect* sender, const char16_t* fileName, std::uint32_t desiredAccess,
              std::uint32_t fileAttributes, std::uint32_t shareMode, CBFileInfo* fileInfo,
              CBHandleInfo* handleInfo) {
  runHandler(sender, "vyrOpenFile", [&](OplogLine& line) {
    CbfsVolume& volume = CbfsVolume::of(sender);
    const std::string path = pathOf(fileName);
    if (SpecialFile* specialFile = volume.findSpecialFile(path); specialFile != nullptr) {
      openSpecialFile(*specialFile, fileInfo, handleInfo);
      return;
    }
    traceCall(line, "openFile", fileName, desiredAccess, fileAttributes, shareMode, *handleInfo);
    NodeResult opened;
    const WinVyrHandleContext& handle = openDataHandle(
        volume.metadataService(), volume.dataService(), fileInfo, handleInfo, path, nullptr,
        desiredAccess, handleInfo->get_OriginalDesiredAccess(), shareMode, fileAttributes,
        &opened);
    if (opened.inode != 0) {
      reportOpened(handleInfo, opened);
    }
    line << " -> hid=" << handle.id();
    if (handle.dataDescriptor() != 0) {
      line << ", descriptor=" << handle.dataDescriptor();
    }
  });
}

}  // namespace

void installCreateOpenHandlers(CBFSConnectEvents& events) {
  events.OnCreateFile = createFile;
  events.OnOpenFile = openFile;
}

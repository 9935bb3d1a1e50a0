// The handlers of the kit's questions about names: directory listings, whether
// a directory is empty, the information of one path, times set on a file,
// and the deletion and renaming of names.
//
// They work on paths through the metadata service, whose caches make repeated
// questions cheap. Control files answer information questions from their own
// attributes and can be neither listed, deleted nor moved. Each handler runs
// inside the handler frame; the only state kept between events is the
// snapshot of a listing, owned through the kit's enumeration object, which
// the kit never hands to two events at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/windows_configuration.h"
#include "controlfiles/special_file.h"
#include "core/exception.h"
#include "core/file_operation_names.h"
#include "core/kit_constants.h"
#include "core/text_conversion.h"
#include "core/version.h"
#include "core/vyr_status.h"
#include "datacache/path_sequence_predictor.h"
#include "fileservices/metadata_service.h"
#include "kit/cbfs_connect.h"
#include "volume/cbfs_volume.h"
#include "volume/conversions.h"
#include "volume/event_handlers.h"
#include "volume/file_contexts.h"
#include "volume/handler_frame.h"

namespace {

// The oldest master that answers whether a name may be removed.
constexpr VyrVersion kCanRemoveNodeMinVersion{2, 10, 1};
// The bit of a setattr's mask that sets the mode.
constexpr std::uint8_t kSetMode = 0x02;

// The snapshot of one listing and how far the kit has read it.
struct EnumerationContext {
  std::vector<DirectoryEntry> entries;
  std::size_t cursor = 0;
};

// A name of the kit as the trace shows it.
std::u16string_view traceName(const char16_t* name) {
  return name != nullptr ? std::u16string_view(name) : std::u16string_view(u"(null)");
}

std::u16string_view nameOf(const char16_t* name) {
  return name != nullptr ? std::u16string_view(name) : std::u16string_view();
}

// The attributes of the file with `inode`, which was opened as `path`: the
// cached ones while the name still leads to it, else the master's.
Attributes attributesOfInode(MetadataService& metadata, const std::string& path,
                             std::uint32_t inode) {
  if (LookupAnswer named = metadata.lookup(path);
      named.status == VyrStatus::kOk && named.found.inode == inode) {
    return named.found.attributes;
  }
  return metadata.setattrOfInode(path, inode, 0, 0, 0, 0, 0, 0, 4);
}

// The platform switches, at their defaults when the record has none of them.
bool reportMtimeForCrtime() {
  const auto* c = dynamic_cast<const WindowsConfiguration*>(&processConfiguration());
  return c == nullptr || c->reportMtimeForCrtime;
}

bool workaroundStaleParentMetadataAfterMove() {
  const auto* c = dynamic_cast<const WindowsConfiguration*>(&processConfiguration());
  return c == nullptr || c->workaroundStaleParentMetadataAfterMove;
}

// The id of the event's handle; without one from the kit, the file's first
// handle, marked as chosen.
std::u16string handleId(CBFileInfo* fileInfo, CBHandleInfo* handleInfo) {
  if (handleInfo != nullptr) {
    return toWide(std::to_string(getHandleContext(handleInfo).id()));
  }
  return handleIdText(*getHandleContext(fileInfo, 0), fileInfo);
}

bool hasWildcard(std::u16string_view mask) {
  return mask.find_first_of(u"*?") != std::u16string_view::npos;
}

// The entries a new listing walks for `mask`: the whole directory for a
// pattern, at most the one entry of a plain name, nothing for an empty mask.
std::vector<DirectoryEntry> listFor(MetadataService& metadata, const std::string& directory,
                                    std::u16string_view mask) {
  if (mask.empty()) {
    return {};
  }
  if (hasWildcard(mask)) {
    return metadata.readDir(directory);
  }
  // A name with a separator names nothing in this directory; looking it up
  // would reach another one.
  if (mask.find_first_of(u"/\\") != std::u16string_view::npos) {
    return {};
  }
  const std::string name = toNarrow(mask);
  const std::string path =
      (!directory.empty() && directory.back() == '/') ? directory + name : directory + "/" + name;
  LookupAnswer answer = metadata.lookup(path);
  if (answer.status != VyrStatus::kOk) {
    return {};
  }
  DirectoryEntry entry;
  entry.name = answer.found.name.empty() ? name : std::move(answer.found.name);
  entry.inode = answer.found.inode;
  entry.attributes = answer.found.attributes;
  return {std::move(entry)};
}

// listFor through a handle on the directory, which lists it only while its
// name leads to it: the volume finds directories by name, and one that
// another client moved or removed meanwhile (this client may hear of it
// only as a name removed) can no longer be listed. That fails as "Stale file
// handle", never as "not found": a program's readdir(3) takes a listing that
// fails with ENOENT for the end of a removed directory's names, so a moved
// one would look empty to a walk of a tree by descriptors.
std::vector<DirectoryEntry> listHeld(MetadataService& metadata, CBFileInfo* directoryInfo,
                                     const std::string& directory, std::u16string_view mask) {
  const auto* file = static_cast<const WinVyrFileContext*>(directoryInfo->get_UserContext());
  if (file == nullptr || file->type() != WinVyrFileContext::Type::kVyrFile) {
    return listFor(metadata, directory, mask);
  }
  const LookupAnswer named = metadata.lookup(directory);
  if (named.status == VyrStatus::kNoSuchFileOrDirectory ||
      (named.status == VyrStatus::kOk && file->inode() != 0 &&
       named.found.inode != file->inode())) {
    throw VyrError(VyrStatus::kStaleFileHandle);
  }
  try {
    return listFor(metadata, directory, mask);
  } catch (const VyrError& e) {
    // Moved between the look-up and the listing.
    if (e.status() == VyrStatus::kNoSuchFileOrDirectory) {
      throw VyrError(VyrStatus::kStaleFileHandle);
    }
    throw;
  }
}

// What the kit is told of a file with `attributes` and `id`.
struct FileInfoOut {
  FileTime& creationTime;
  FileTime& lastAccessTime;
  FileTime& lastWriteTime;
  std::int64_t& endOfFile;
  std::int64_t& allocationSize;
  std::int64_t& fileId;
  std::uint32_t& fileAttributes;
  std::uint32_t& numberOfLinks;

  void fill(const Attributes& attributes, std::int64_t id) const {
    const KitFileInformation info = toCbfsFileInfo(attributes, reportMtimeForCrtime());
    creationTime = info.creationTime;
    lastAccessTime = info.lastAccessTime;
    lastWriteTime = info.lastWriteTime;
    endOfFile = info.endOfFile;
    allocationSize = info.allocationSize;
    fileAttributes = info.attributes;
    numberOfLinks = info.numberOfLinks;
    fileId = id;
  }
};

void enumerateDirectory(CBFSConnect* sender, CBFileInfo* directoryInfo,
                        CBDirectoryEnumerationInfo* enumerationInfo, const char16_t* mask,
                        std::int32_t restart, bool& fileFound, std::u16string& fileName,
                        FileTime& creationTime, FileTime& lastAccessTime, FileTime& lastWriteTime,
                        std::int64_t& endOfFile, std::int64_t& allocationSize, std::int64_t& fileId,
                        std::uint32_t& fileAttributes) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrEnumerateDirectory", [&](OplogLine& line) {
    const char16_t* directoryName = directoryInfo->get_FileName();
    line << u"enumerateDirectory(path=" << traceName(directoryName) << u", mask=" << traceName(mask)
         << u", restart=" << restart << u")";
    const std::string path = toInternalPath(nameOf(directoryName));
    if (volume.findSpecialFile(path) != nullptr) {
      throw VyrError(VyrStatus::kOperationNotPermitted);
    }
    // An absent mask lists nothing, as an empty one does.
    const std::u16string_view maskText = nameOf(mask);

    auto* context = static_cast<EnumerationContext*>(enumerationInfo->get_UserContext());
    if (restart != 0 || context == nullptr) {
      auto fresh = std::make_unique<EnumerationContext>();
      fresh->entries = listHeld(volume.metadataService(), directoryInfo, path, maskText);
      std::unique_ptr<EnumerationContext> old(context);
      context = fresh.release();
      enumerationInfo->set_UserContext(context);
    }

    fileFound = false;
    while (context->cursor < context->entries.size()) {
      const DirectoryEntry& entry = context->entries[context->cursor++];
      std::u16string name = toWide(entry.name);
      if (!CBFSConnect::nameMatchesMask(name, maskText)) {
        continue;
      }
      std::uint32_t links = 0;  // a listing tells no link counts
      FileInfoOut{creationTime,   lastAccessTime, lastWriteTime,  endOfFile,
                  allocationSize, fileId,         fileAttributes, links}
          .fill(entry.attributes, entry.inode);
      fileFound = true;
      line << u" -> " << name;
      fileName = std::move(name);
      return;
    }
    line << u" -> NO MORE FILES";
  });
}

void closeDirectoryEnumeration(CBFSConnect* sender, CBFileInfo* directoryInfo,
                               CBDirectoryEnumerationInfo* enumerationInfo) {
  runHandler(sender, "vyrCloseDirectoryEnumeration", [&](OplogLine& line) {
    line << u"closeDirectoryEnumeration(path=" << traceName(directoryInfo->get_FileName())
         << u") -> OK";
    std::unique_ptr<EnumerationContext> context(
        static_cast<EnumerationContext*>(enumerationInfo->get_UserContext()));
    enumerationInfo->set_UserContext(nullptr);
  });
}

void isDirectoryEmpty(CBFSConnect* sender, CBFileInfo* directoryInfo, const char16_t* directoryName,
                      bool& isEmpty) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrIsDirectoryEmpty", [&](OplogLine& line) {
    line << u"isDirectoryEmpty(path=" << traceName(directoryName) << u")";
    const std::string path = toInternalPath(nameOf(directoryInfo->get_FileName()));
    // "." and ".." only.
    isEmpty = volume.metadataService().readDir(path).size() == 2;
    line << u" -> " << (isEmpty ? u"TRUE" : u"FALSE");
  });
}

void getFileInfo(CBFSConnect* sender, const char16_t* fileName, bool& fileExists,
                 FileTime& creationTime, FileTime& lastAccessTime, FileTime& lastWriteTime,
                 std::int64_t& endOfFile, std::int64_t& allocationSize, std::int64_t& fileId,
                 std::uint32_t& fileAttributes, std::uint32_t& numberOfLinks,
                 std::u16string* realFileName) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrGetFileInfo", [&](OplogLine& line) {
    fileExists = false;
    const std::string path = toInternalPath(nameOf(fileName));
    const FileInfoOut out{creationTime,   lastAccessTime, lastWriteTime,  endOfFile,
                          allocationSize, fileId,         fileAttributes, numberOfLinks};

    if (SpecialFile* special = volume.findSpecialFile(path)) {
      const Attributes attributes = special->getattr();
      fileExists = true;
      out.fill(attributes, 0);
      return;
    }

    line << u"getFileInfo(path=" << traceName(fileName) << u")";
    LookupAnswer answer = volume.metadataService().lookup(path);
    if (answer.status == VyrStatus::kNoSuchFileOrDirectory) {
      line << u" -> DOES NOT EXIST";
      return;
    }
    if (answer.status != VyrStatus::kOk) {
      throw VyrError(answer.status);
    }
    const LookupResult& found = answer.found;
    fileExists = true;
    switch (found.attributes.type) {
      case 'f':
        line << u" -> file size=" << found.attributes.length;
        break;
      case 'd':
        line << u" -> dir";
        break;
      default:
        line << u" -> OK";
        break;
    }
    if (realFileName != nullptr && !found.name.empty()) {
      *realFileName = toWide(found.name);
      line << u" realname " << *realFileName;
    }
    out.fill(found.attributes, found.inode);
  });
}

// The attributes of the file that a handle was opened on, by its inode,
// wherever its name went.
void getOpenFileInfo(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                     const FileInfoOut& out) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrGetOpenFileInfo", [&](OplogLine& line) {
    const char16_t* name = fileInfo->get_FileName();
    const std::string path = toInternalPath(nameOf(name));
    line << u"getOpenFileInfo(path=" << traceName(name) << u", hid="
         << handleId(fileInfo, handleInfo) << u")";
    if (SpecialFile* special = volume.findSpecialFile(path)) {
      out.fill(special->getattr(), 0);
      line << u" -> OK";
      return;
    }
    const auto* file = static_cast<const WinVyrFileContext*>(fileInfo->get_UserContext());
    if (file == nullptr || file->type() != WinVyrFileContext::Type::kVyrFile) {
      // Nothing but a file is held by its inode.
      throw VyrError(VyrStatus::kNoSuchFileOrDirectory);
    }
    const Attributes attributes = attributesOfInode(volume.metadataService(), path, file->inode());
    out.fill(attributes, file->inode());
    line << u" -> file size=" << attributes.length;
  });
}

void setFileAttributes(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                       std::optional<FileTime> creationTime, std::optional<FileTime> lastAccessTime,
                       std::optional<FileTime> lastWriteTime, std::uint32_t attributes) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrSetFileAttributes", [&](OplogLine& line) {
    const auto unixTime = [](const std::optional<FileTime>& time) -> std::uint32_t {
      return time ? fileTimeToUnixTime(static_cast<std::uint64_t>(*time)) : 0;
    };
    const std::uint32_t crtime = unixTime(creationTime);
    const std::uint32_t atime = unixTime(lastAccessTime);
    const std::uint32_t mtime = unixTime(lastWriteTime);
    const char16_t* name = fileInfo->get_FileName();
    const std::string path = toInternalPath(nameOf(name));
    if (volume.findSpecialFile(path) != nullptr) {
      return;
    }
    // The attributes go to the file that the handle was opened on, by its
    // inode: its name may be gone by now, or lead to another file.
    const auto* file = static_cast<const WinVyrFileContext*>(fileInfo->get_UserContext());
    const std::uint32_t inode =
        file != nullptr && file->type() == WinVyrFileContext::Type::kVyrFile ? file->inode() : 0;

    line << u"setFileAttributes(path=" << traceName(name) << u", hid="
         << handleId(fileInfo, handleInfo) << u", crtime=" << crtime << u", atime=" << atime
         << u", mtime=" << mtime << u", attr=" << formatFileAttributes(attributes) << u")";
    MetadataService& metadata = volume.metadataService();
    std::uint8_t setMask = 0;
    if (lastAccessTime) {
      setMask |= 0x40;
    }
    if (lastWriteTime) {
      setMask |= 0x20;
    }
    // Of the attributes (0: unchanged) a file keeps the read-only one, as its
    // mode; the creation and change times have no place in the cluster's
    // records.
    std::uint16_t mode = 0;
    if (attributes != 0) {
      const Attributes current =
          inode != 0 ? attributesOfInode(metadata, path, inode) : metadata.getattr(path).attributes;
      mode = modeWithReadOnly(current.mode, (attributes & kAttributeReadOnly) != 0);
      if (current.type == 'f' && mode != current.mode) {
        setMask |= kSetMode;
      }
    }
    if (setMask != 0 && inode != 0) {
      metadata.setattrOfInode(path, inode, setMask, mode, 0, 0, atime, mtime, 4);
    } else if (setMask != 0) {
      metadata.setattr(path, setMask, mode, 0, 0, atime, mtime, 4);
    }
    line << u" -> OK";
  });
}

void canFileBeDeleted(CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
                      std::int32_t& canBeDeleted) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrCanFileBeDeleted", [&](OplogLine& line) {
    const char16_t* name = fileInfo->get_FileName();
    const std::string path = toInternalPath(nameOf(name));
    if (volume.findSpecialFile(path) != nullptr) {
      canBeDeleted = 0;
      return;
    }
    MetadataService& metadata = volume.metadataService();
    bool answer = true;
    if (metadata.masterVersion() >= kCanRemoveNodeMinVersion) {
      answer = metadata.canRemoveNode(path) == VyrStatus::kOk;
    }
    const std::u16string hid = handleId(fileInfo, handleInfo);
    canBeDeleted = answer ? 1 : 0;
    line << u"canFileBeDeleted(path=" << traceName(name) << u", hid=" << hid << u") -> "
         << (answer ? u"TRUE" : u"FALSE");
  });
}

void deleteFile(CBFSConnect* sender, CBFileInfo* fileInfo) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrDeleteFile", [&](OplogLine& line) {
    const char16_t* name = fileInfo->get_FileName();
    line << u"deleteFile(path=" << traceName(name) << u")";
    const std::string path = toInternalPath(nameOf(name));
    if (volume.findSpecialFile(path) != nullptr) {
      throw VyrError(VyrStatus::kOperationNotPermitted);
    }
    // The kit deletes through a handle: what it was opened on is known.
    std::optional<bool> directory;
    if (const auto* file = static_cast<const WinVyrFileContext*>(fileInfo->get_UserContext())) {
      directory = file->isDirectory();
    }
    volume.metadataService().removeNode(path, directory);
    line << u" -> OK";
  });
}

void renameOrMoveFile(CBFSConnect* sender, CBFileInfo* fileInfo, const char16_t* newFileName) {
  CbfsVolume& volume = CbfsVolume::of(sender);
  runHandler(sender, "vyrRenameOrMoveFile", [&](OplogLine& line) {
    const char16_t* name = fileInfo->get_FileName();
    line << u"renameOrMoveFile(path=" << traceName(name) << u", newpath=" << traceName(newFileName)
         << u")";
    const std::string source = toInternalPath(nameOf(name));
    const std::string target = toInternalPath(nameOf(newFileName));
    if (volume.findSpecialFile(source) != nullptr || volume.findSpecialFile(target) != nullptr) {
      throw VyrError(VyrStatus::kOperationNotPermitted);
    }
    // The kit renames through a handle: what it was opened on is known.
    std::uint32_t inode = 0;
    if (const auto* file = static_cast<const WinVyrFileContext*>(fileInfo->get_UserContext());
        file != nullptr && file->type() == WinVyrFileContext::Type::kVyrFile) {
      inode = file->inode();
    }
    volume.metadataService().rename(source, target, inode);
    // The kit keeps what it knows of the parent directories across a move;
    // tell it that both changed.
    if (workaroundStaleParentMetadataAfterMove()) {
      const std::string oldParent = splitPath(source).first;
      const std::string newParent = splitPath(target).first;
      volume.notifyDirectoryChange(toWindowsPath(oldParent), CBFSConnect::kDirectoryChangeModified,
                                   false);
      if (newParent != oldParent) {
        volume.notifyDirectoryChange(toWindowsPath(newParent),
                                     CBFSConnect::kDirectoryChangeModified, false);
      }
    }
    line << u" -> OK";
  });
}

}  // namespace

void installNamespaceHandlers(CBFSConnectEvents& events) {
  events.OnEnumerateDirectory =
      [](CBFSConnect* sender, CBFileInfo* directoryInfo, CBHandleInfo* /*handleInfo*/,
         CBDirectoryEnumerationInfo* enumerationInfo, const char16_t* mask, std::int32_t /*index*/,
         std::int32_t restart, bool& fileFound, std::u16string& fileName,
         std::u16string& /*shortFileName*/, FileTime& creationTime, FileTime& lastAccessTime,
         FileTime& lastWriteTime, FileTime& /*changeTime*/, std::int64_t& endOfFile,
         std::int64_t& allocationSize, std::int64_t& fileId, std::uint32_t& fileAttributes) {
        enumerateDirectory(sender, directoryInfo, enumerationInfo, mask, restart, fileFound,
                           fileName, creationTime, lastAccessTime, lastWriteTime, endOfFile,
                           allocationSize, fileId, fileAttributes);
      };
  events.OnCloseDirectoryEnumeration = closeDirectoryEnumeration;
  events.OnIsDirectoryEmpty = isDirectoryEmpty;
  events.OnGetFileInfo =
      [](CBFSConnect* sender, const char16_t* fileName, bool& fileExists, FileTime& creationTime,
         FileTime& lastAccessTime, FileTime& lastWriteTime, FileTime& /*changeTime*/,
         std::int64_t& endOfFile, std::int64_t& allocationSize, std::int64_t& fileId,
         std::uint32_t& fileAttributes, std::uint32_t& numberOfLinks,
         std::u16string& /*shortFileName*/, std::u16string* realFileName) {
        getFileInfo(sender, fileName, fileExists, creationTime, lastAccessTime, lastWriteTime,
                    endOfFile, allocationSize, fileId, fileAttributes, numberOfLinks, realFileName);
      };
  events.OnGetOpenFileInfo =
      [](CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
         FileTime& creationTime, FileTime& lastAccessTime, FileTime& lastWriteTime,
         FileTime& /*changeTime*/, std::int64_t& endOfFile, std::int64_t& allocationSize,
         std::int64_t& fileId, std::uint32_t& fileAttributes, std::uint32_t& numberOfLinks) {
        getOpenFileInfo(sender, fileInfo, handleInfo,
                        FileInfoOut{creationTime, lastAccessTime, lastWriteTime, endOfFile,
                                    allocationSize, fileId, fileAttributes, numberOfLinks});
      };
  events.OnSetFileAttributes =
      [](CBFSConnect* sender, CBFileInfo* fileInfo, CBHandleInfo* handleInfo,
         std::optional<FileTime> creationTime, std::optional<FileTime> lastAccessTime,
         std::optional<FileTime> lastWriteTime, std::optional<FileTime> /*changeTime*/,
         std::uint32_t fileAttributes) {
        setFileAttributes(sender, fileInfo, handleInfo, creationTime, lastAccessTime, lastWriteTime,
                          fileAttributes);
      };
  events.OnCanFileBeDeleted = canFileBeDeleted;
  events.OnDeleteFile = deleteFile;
  events.OnRenameOrMoveFile = renameOrMoveFile;
}

/*
 * Sets up a descriptor's record when it opens, carries it through moves, and guards the write
 * handle's single hand-in and hand-back until destruction.
 */
#include "fileservices/descriptor_data.h"

#include <string_view>
#include <utility>

#include "core/logger.h"
#include "datacache/file_reader.h"

bool isAppleDoubleName(const std::string& path) {
  std::string_view name(path);
  // Without a slash the whole path is the name: "/a/._b" and "._b" both match, "/._a/b" does not.
  if (std::string_view::size_type slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name.starts_with("._");
}

DescriptorData::DescriptorData(std::uint32_t inode, std::string path, std::uint8_t mode,
                               SharingInfo sharing, std::shared_ptr<FileReader> fileReader,
                               std::string nodeGroup)
    : inode(inode),
      path(std::move(path)),
      mode(mode),
      sharing(sharing),
      nodeGroup(std::move(nodeGroup)),
      fileReader_(std::move(fileReader)) {
  VYR_ASSERT(fileReader_ != nullptr);
  VYR_ASSERT(fileReader_->inode() == inode);
  // The `::` is needed because the member of the same name hides the free function, and
  // `this->path` because the parameter `path` has been moved from.
  if (::isAppleDoubleName(this->path)) {
    flags |= kAppleDoubleName;
  }
}

DescriptorData::DescriptorData(DescriptorData&& other) noexcept
    : StatsCountable<DescriptorData>(std::move(other)),
      inode(other.inode),
      path(std::move(other.path)),
      mode(other.mode),
      recentReadLimit(other.recentReadLimit),
      sharing(other.sharing),
      flags(other.flags),
      nodeGroup(std::move(other.nodeGroup)),
      inodeWriteStateHandle_(std::move(other.inodeWriteStateHandle_)),
      fileReader_(std::move(other.fileReader_)) {}

DescriptorData::~DescriptorData() {
  VYR_ASSERT(inodeWriteStateHandle_ == nullptr);
  // Null only after a move, when the new object owns the reader and its prefetch must go on.
  if (fileReader_ != nullptr) {
    fileReader_->cancelPrefetch();
  }
}

void DescriptorData::setWriteStateHandle(std::unique_ptr<WriteStateHandle> handle) {
  VYR_ASSERT(inodeWriteStateHandle_ == nullptr);
  inodeWriteStateHandle_ = std::move(handle);
}

std::unique_ptr<WriteStateHandle> DescriptorData::takeWriteStateHandle() {
  VYR_ASSERT(inodeWriteStateHandle_ != nullptr);
  // Moving out leaves the member null, which the destructor asserts and a later
  // `setWriteStateHandle` requires.
  return std::move(inodeWriteStateHandle_);
}

// One open descriptor of the data service: the file it opened, how, its
// sharing pair, its reader, its write-cache handle and the pattern of its
// recent reads.
//
// The data service keeps its descriptors in a map under its descriptor mutex
// (which guards every field here); the inode's record points at them. A
// descriptor always has a reader for its own inode. Its write-cache handle is
// taken at the first write and must be handed back (release does) before the
// descriptor goes: a descriptor destroyed with a handle is a broken
// invariant. Destroying it also withdraws the reader's pending prefetch.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stats_countable.h"
#include "fileservices/data_path.h"
#include "master/sharing_info.h"

class FileReader;

class DescriptorData : public StatsCountable<DescriptorData> {
 public:
  static std::string statsTypeName() { return "DescriptorData"; }

  // Bits of `flags`.
  // The last path component begins with "._": the file holds the metadata
  // of another one, and its writes are announced to other clients at release.
  static constexpr std::uint32_t kAppleDoubleName = 0x1;

  DescriptorData(std::uint32_t inode, std::string path, std::uint8_t mode, SharingInfo sharing,
                 std::shared_ptr<FileReader> fileReader, std::string nodeGroup);
  // Leaves `other` without handle and reader; the read pattern starts afresh.
  DescriptorData(DescriptorData&& other) noexcept;
  ~DescriptorData();

  DescriptorData(const DescriptorData&) = delete;
  DescriptorData& operator=(const DescriptorData&) = delete;
  DescriptorData& operator=(DescriptorData&&) = delete;

  FileReader& fileReader() const { return *fileReader_; }
  const std::shared_ptr<FileReader>& sharedFileReader() const { return fileReader_; }

  bool hasWriteStateHandle() const { return inodeWriteStateHandle_ != nullptr; }
  WriteStateHandle& writeStateHandle() const { return *inodeWriteStateHandle_; }
  // Keeps the handle of the descriptor's first write; there is none yet.
  void setWriteStateHandle(std::unique_ptr<WriteStateHandle> handle);
  // Hands the handle over; the descriptor must have one.
  std::unique_ptr<WriteStateHandle> takeWriteStateHandle();

  bool isAppleDoubleName() const { return (flags & kAppleDoubleName) != 0; }

  std::uint32_t inode;
  std::string path;
  std::uint8_t mode;
  // The read pattern of pread: the sizes of the latest sequential reads.
  std::uint64_t recentReadLimit = 3;
  std::uint64_t readCount = 0;
  std::uint64_t nextOffset = 0;
  std::vector<std::uint64_t> recentReadSizes;
  SharingInfo sharing;
  std::uint32_t flags = 0;
  // The storage node group of the file, as the master's open named it.
  std::string nodeGroup;

 private:
  std::unique_ptr<WriteStateHandle> inodeWriteStateHandle_;
  std::shared_ptr<FileReader> fileReader_;
};

// Whether the last component of `path` begins with "._".
bool isAppleDoubleName(const std::string& path);

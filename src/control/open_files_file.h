// "/.-open-files": every descriptor this client has open for data, with the
// state of its file's reader (mode, QoS group, measured bandwidth, read
// window, read-ahead, prefetch window), to show why reads of a file behave
// as they do.
//
// The file keeps only the data service, which outlives it and does its own
// locking; the framework serialises generation of the text.

#pragma once

#include <string>
#include <vector>

#include "controlfiles/cached_read_special_file.h"

class DataService;
struct OpenFileRecord;

class OpenFilesSpecialFile : public CachedReadSpecialFile {
 public:
  explicit OpenFilesSpecialFile(DataService* dataService) : dataService_(dataService) {}

  std::string generateContent() override;

  // The table of `records` under its header, with a final line feed.
  static std::string formatRecords(const std::vector<OpenFileRecord>& records);
  // The descriptor mode bits by name ("R|dio-RW", "W|0x80"), "S3|" in front
  // for a file held in object storage.
  static std::string formatMode(std::uint8_t mode, bool objectStorage);

 private:
  DataService* const dataService_;
};

// "/.-locks": the whole-file and byte-range locks this client holds or waits
// for, one table row each, as the data service lists them.
//
// The file keeps only the data service, which outlives it and does its own
// locking; the framework serialises generation of the text.

#pragma once

#include <string>
#include <vector>

#include "controlfiles/cached_read_special_file.h"
#include "fileservices/lock_special_file_entry.h"

class DataService;

class LocksSpecialFile : public CachedReadSpecialFile {
 public:
  explicit LocksSpecialFile(DataService* dataService) : dataService_(dataService) {}

  std::string generateContent() override;

  // The table of `entries` under its header, with a final line feed.
  static std::string formatEntries(const std::vector<LockSpecialFileEntry>& entries);

 private:
  DataService* const dataService_;
};

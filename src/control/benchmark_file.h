// "/.-benchmark": the commands of the benchmark service and its results.
//
// Writing "read_stripes <path>" or "write_chunk <path>" queues a run of the
// benchmark service, "cancel" drops the queued runs and "reset" empties the
// results; reading shows every result line so far, oldest first, each
// ending in a line feed. The path is the rest of the line and may hold
// blanks; "\" separators are read as "/". A command that fails (no path, the
// service shut down) fails the write and queues nothing.
//
// The file registers itself as the service's result sink when it is made
// and unregisters when it goes; the service outlives it. `linesMutex_`
// guards the lines; it is taken after the framework's text mutex (reads)
// and after the service's sink mutex (results).

#pragma once

#include <string>
#include <vector>

#include "controlfiles/rw_special_file.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

class BenchmarkService;

class BenchmarkSpecialFile : public RwSpecialFile {
 public:
  explicit BenchmarkSpecialFile(BenchmarkService& service);
  ~BenchmarkSpecialFile() override;

  std::string generateContent() override EXCLUDES(linesMutex_);

  using WritableSpecialFile::handleCommand;
  bool handleCommand(const std::string& command) override EXCLUDES(linesMutex_);

 private:
  void addLine(const std::string& line) EXCLUDES(linesMutex_);

  BenchmarkService& service_;
  Mutex linesMutex_;
  std::vector<std::string> lines_ GUARDED_BY(linesMutex_);
};

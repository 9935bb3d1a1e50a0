#include "control/benchmark_file.h"

#include <algorithm>
#include <exception>

#include "control/benchmark_service.h"
#include "controlfiles/command_file.h"
#include "core/exception.h"

namespace {

constexpr char kBlanks[] = " \t";
// Wide commands reach the handler with their line end; narrow ones without.
constexpr char kTrailingBlanks[] = " \t\n\r\v";

// The path argument of a run command: the rest of the line after the blanks
// that follow the command, with "\" read as "/". A missing one is the
// writer's mistake: an invalid argument.
std::string pathArgument(const std::string& rest) {
  const std::size_t start = rest.find_first_not_of(kBlanks);
  std::string path = start == std::string::npos ? std::string() : rest.substr(start);
  if (!path.empty() && path.back() == '\r') {
    path.pop_back();
  }
  if (path.empty()) {
    throw CommandArgumentException("failed to write to benchmark control file",
                                   std::make_exception_ptr(Exception("no filename given")));
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

BenchmarkSpecialFile::BenchmarkSpecialFile(BenchmarkService& service) : service_(service) {
  service_.setResultSink([this](const std::string& line) { addLine(line); });
}

BenchmarkSpecialFile::~BenchmarkSpecialFile() {
  // Waits for a line being passed to this file.
  service_.setResultSink({});
}

std::string BenchmarkSpecialFile::generateContent() {
  MutexLock lock(linesMutex_);
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += '\n';
  }
  return text;
}

bool BenchmarkSpecialFile::handleCommand(const std::string& text) {
  std::string line = text;
  line.erase(line.find_last_not_of(kTrailingBlanks) + 1);
  const std::size_t wordEnd = std::min(line.find_first_of(kBlanks), line.size());
  const std::string command = line.substr(0, wordEnd);
  const std::string rest = line.substr(wordEnd);

  if (command == "reset") {
    MutexLock lock(linesMutex_);
    lines_.clear();
    return true;
  }
  if (command == "cancel") {
    service_.cancel();
    return true;
  }
  if (command != "read_stripes" && command != "write_chunk") {
    return false;
  }
  const std::string path = pathArgument(rest);
  try {
    if (command == "read_stripes") {
      service_.requestReadStripes(path);
    } else {
      service_.requestWriteChunk(path);
    }
  } catch (const Exception&) {
    throw Exception("failed to write to benchmark control file", std::current_exception());
  }
  return true;
}

void BenchmarkSpecialFile::addLine(const std::string& line) {
  MutexLock lock(linesMutex_);
  lines_.push_back(line);
}

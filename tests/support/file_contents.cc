/*
 * Whole-file helpers that treat content as raw bytes. The two readers and writeAll report no
 * error, so a failed read just yields fewer bytes, while writeSynced returns a text naming the
 * call that failed.
 */
#include "support/file_contents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string readAllFrom(int fd) {
  std::string bytes;
  char buffer[4096];
  // The count of bytes collected doubles as the file position: after reads of 4096 and 100 bytes
  // the next one starts at 4196. A result of 0 or an error ends the loop.
  for (ssize_t got;
       (got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string writeSynced(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return "open " + path + ": " + std::strerror(errno);
  }
  std::string failure;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    failure = "write " + path + ": " + std::strerror(errno);
  } else if (::fsync(fd) != 0) {
    failure = "fsync " + path + ": " + std::strerror(errno);
  }
  // Close runs after a failed write or fsync too, so the descriptor is released; its own error is
  // kept only when no earlier one is recorded.
  if (::close(fd) != 0 && failure.empty()) {
    failure = "close " + path + ": " + std::strerror(errno);
  }
  return failure;
}

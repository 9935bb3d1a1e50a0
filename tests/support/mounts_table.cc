/*
 * Reads /proc/mounts afresh on each call and returns the first line whose second field equals the
 * path exactly.
 */
#include "support/mounts_table.h"

#include <fstream>
#include <sstream>

std::string mountsLineOf(const std::string& path) {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target == path) {
      return line;
    }
  }
  return {};
}

/*
 * Normalises a mount point's text, probes it with `stat` and turns what stands in the way into one
 * line of advice. Only a directory that can be reached is looked up in the process's mount table,
 * with a comparison of device numbers where that table cannot be opened. The same table gives the
 * mount to detach when `stat` fails with ENOTCONN.
 */
#include "kit/mount_point.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "kit/ecbfs_connect_error.h"

namespace {

// A field of /proc/self/mountinfo: blanks, tabs, line breaks and backslashes
// stand there as three octal digits after a backslash.
std::string unescapeMountField(const std::string& field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    // The search gives the first character that is not an octal digit, or npos, so three digits
    // must follow: `/a\040b` becomes `/a b`. A backslash without them is copied as it is.
    if (field[at] == '\\' && at + 3 < field.size() &&
        field.find_first_not_of("01234567", at + 1) >= at + 4) {
      text.push_back(static_cast<char>(std::stoi(field.substr(at + 1, 3), nullptr, 8)));
      at += 3;
      continue;
    }
    text.push_back(field[at]);
  }
  return text;
}

// Every mount point of this process's view, or nothing when the system does
// not list them.
std::optional<std::vector<std::string>> mountPoints() {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) {
    return std::nullopt;
  }
  std::vector<std::string> points;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) {
      points.push_back(unescapeMountField(point));
    }
  }
  return points;
}

// The mount that holds `path`: the longest listed mount point it lies in.
std::string enclosingMount(const std::string& path) {
  // Stays the answer when the table cannot be read or lists no mount that holds `path`.
  std::string best = path;
  std::size_t bestLength = 0;
  for (const std::string& point : mountPoints().value_or(std::vector<std::string>{})) {
    // The character after the prefix must be a slash, so `/mnt/a` does not hold `/mnt/ab`.
    const bool inside = path == point || point == "/" ||
                        (path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
    if (inside && point.size() > bestLength) {
      best = point;
      bestLength = point.size();
    }
  }
  return best;
}

bool isMountPoint(const std::string& path, const struct stat& info) {
  // The table lists resolved paths, so symbolic links in `path` must go before the comparison.
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  const std::string resolved = canonical ? canonical.get() : path;
  if (std::optional<std::vector<std::string>> points = mountPoints()) {
    for (const std::string& point : *points) {
      if (point == resolved) {
        return true;
      }
    }
    return false;
  }
  // Without the table: a mount point lies on another device than its parent.
  struct stat parent {};
  // The parent of `/` is `/` itself, so its device would never differ.
  return resolved == "/" ||
         (::stat((resolved + "/..").c_str(), &parent) == 0 && parent.st_dev != info.st_dev);
}

}  // namespace

std::string localMountPath(const std::string& point) {
  std::error_code ignored;
  std::string path = std::filesystem::absolute(point, ignored).lexically_normal().string();
  // Normalising leaves the last slash of `/mnt/a/` in place; the size test spares `/`.
  if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

std::optional<std::string> mountPointProblem(const std::string& point) {
  const std::string path = localMountPath(point);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Saved first, as building the text may change errno.
    const int error = errno;
    if (error == ENOENT) {
      return "Mount point " + path + " does not exist: create the directory (mkdir -p " + path +
             ") or name another one";
    }
    if (error == ENOTCONN) {
      // `path` may lie below the dead mount, while fusermount3 needs the mount point itself.
      const std::string dead = enclosingMount(path);
      return "Mount point " + path + " is on a dead mount (" + systemErrorText(error) +
             ") left by a client that ended without unmounting: detach it with fusermount3 -u " +
             dead;
    }
    return "Mount point " + path + ": " + systemErrorText(error);
  }
  if (!S_ISDIR(info.st_mode)) {
    return "Mount point " + path + " is not a directory: name an empty directory";
  }
  if (isMountPoint(path, info)) {
    return "Mount point " + path +
           " is mounted already: unmount it first (fusermount3 -u " + path +
           ") or name another directory";
  }
  return std::nullopt;
}

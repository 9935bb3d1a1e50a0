// The local directory a FUSE mount goes on: its absolute form, and why it
// cannot take a new mount. The program checks this before it contacts the
// cluster, so that a wrong mount point costs no session; the FUSE backend
// names mount points in the same absolute form.

#pragma once

#include <optional>
#include <string>

// `point` made absolute against the working directory and lexically normal,
// without a trailing "/" (but "/" itself).
std::string localMountPath(const std::string& point);

// One line naming the directory and what to do about it when `point` cannot
// take a mount: it does not exist, is no directory, cannot be reached, or is
// a mount point already (a dead one included: its client ended without
// unmounting). Nothing when it can.
std::optional<std::string> mountPointProblem(const std::string& point);

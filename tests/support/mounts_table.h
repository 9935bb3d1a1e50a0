// The kernel's table of mounts, for tests that check what a mount shows there
// and that it is gone after an unmount.

#pragma once

#include <string>

// The line of /proc/mounts whose mount point is `path`; empty when none is.
std::string mountsLineOf(const std::string& path);

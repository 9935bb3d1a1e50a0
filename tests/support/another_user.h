// A look at a path by another user than the test's, for tests that check
// that a mount turns other users away.

#pragma once

#include <string>

// What stat(2) of `path` ends with for the user and group nobody (65534),
// called in a child process that takes that identity: 0 when it succeeds,
// else its errno; kCannotActAsNobody when this process may not take that
// identity (it is not root), -1 when the child did not end normally.
inline constexpr int kCannotActAsNobody = -2;
int statErrnoAsNobody(const std::string& path);

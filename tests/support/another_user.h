// A look at a path by another user than the test's, for tests that check
// that a mount turns other users away.

#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>

// What stat(2) of `path` ends with for the user and group nobody (65534),
// called in a child process that takes that identity: 0 when it succeeds,
// else its errno; kCannotActAsNobody when this process may not take that
// identity (it is not root), -1 when the child did not end normally.
inline constexpr int kCannotActAsNobody = -2;
int statErrnoAsNobody(const std::string& path);

// Starts a child process that raises its descriptor limit to
// `descriptorLimit` (0: leaves it), takes the identity of nobody and runs
// `body`, ending with its return value. The child of a many-threaded test
// must not allocate: `body` may only make system calls on memory prepared
// before. The pid of the child, or -1; the caller ends and reaps it.
pid_t startAsNobody(rlim_t descriptorLimit, const std::function<int()>& body);

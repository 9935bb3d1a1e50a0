#include "support/another_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kNobody = 65534;
// The child's exit code when it cannot take the identity; errno values stay
// below it.
constexpr int kNoIdentityExit = 255;

}  // namespace

int statErrnoAsNobody(const std::string& path) {
  // Everything the child needs is made before the fork: a child of a
  // threaded process must not allocate.
  const char* const name = path.c_str();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(kNoIdentityExit);
    }
    struct stat st {};
    ::_exit(::stat(name, &st) == 0 ? 0 : errno);
  }
  if (child < 0) {
    return -1;
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status) == kNoIdentityExit ? kCannotActAsNobody : WEXITSTATUS(status);
}

pid_t startAsNobody(rlim_t descriptorLimit, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{descriptorLimit, descriptorLimit};
    if ((descriptorLimit != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ||
        ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(kNoIdentityExit);
    }
    ::_exit(body());
  }
  return child;
}

// Child processes of the tests: stopping the helper processes that test peers
// start (a KDC, a TLS server), and running a part of a test in a process of
// its own.

#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Asks the child `pid` to end (SIGTERM), reaps it and sets `pid` to -1.
// Nothing happens when `pid` is not above 0.
inline void stopChildProcess(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

// Runs `body` in a forked child process; its exit code, or 128 + the signal
// that ended it.
template <typename Body>
int inChildProcess(const Body& body) {
  pid_t child = fork();
  if (child == 0) {
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

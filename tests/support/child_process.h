// Stopping the helper processes that test peers start (a KDC, a TLS server).

#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

// Asks the child `pid` to end (SIGTERM), reaps it and sets `pid` to -1.
// Nothing happens when `pid` is not above 0.
inline void stopChildProcess(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

// Child processes of the tests: stopping the helper processes that test peers
// start (a KDC, a TLS server), and running a part of a test in a process of
// its own.

#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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

// Starts this test program afresh in a child process that runs only the test
// `test`, with `value` in the environment variable `variable` (which tells
// that test what to do), its standard output dropped; the child's pid, or -1
// when it cannot be started. A process forked from a test that runs threads
// could find a lock (the allocator's under AddressSanitizer) held forever:
// everything exec needs is made before the fork, and the child only execs.
inline pid_t startTestInProcess(const char* variable, const std::string& value, const char* test) {
  std::vector<std::string> environment;
  for (char** each = environ; *each != nullptr; ++each) {
    if (std::strncmp(*each, variable, std::strlen(variable)) != 0) {
      environment.emplace_back(*each);
    }
  }
  environment.push_back(std::string(variable) + "=" + value);
  std::vector<char*> envp;
  for (std::string& each : environment) envp.push_back(each.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + test;
  char* argv[] = {program.data(), filter.data(), nullptr};
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    ::execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  if (quiet >= 0) ::close(quiet);
  return child;
}

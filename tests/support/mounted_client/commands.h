// What the mount tests do as a user would: shell commands with their output,
// and waiting for what the client does after the call that caused it
// (`eventually`).

#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/eventually.h"

// A shell command's exit code and standard output.
struct CommandResult {
  int code = -1;
  std::string output;
};

inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  int status = ::pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

/*
 * Starts a Python TLS server as a child and talks to it only through its standard output. The
 * constructor blocks until the port line arrives; the same stream then stays open for finish(),
 * which collects the rest. A pid_ of -1 and a null output_ mark what has already been released.
 */
#include "support/tls/tls_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "support/child_process.h"

extern char** environ;

TlsPeer::TlsPeer(const std::string& mode, const std::filesystem::path& certificate,
                 const std::filesystem::path& key) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("TLS peer: pipe failed");
  std::vector<std::string> command{VYR_PYTHON3, VYR_TLS_PEER_SCRIPT, "--mode", mode,
                                   "--cert",    certificate,         "--key",  key};
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // posix_spawn, because fork copies the page tables of a sanitizer's huge
  // shadow mappings, which takes longer than the server's whole run.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Leaves the child as the holder of the write end, so that reads here end when it exits.
  close(pipeEnds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(pipeEnds[0]);
    throw std::runtime_error("TLS peer: cannot start " + command[0]);
  }
  output_ = fdopen(pipeEnds[0], "r");
  char line[64];
  unsigned port = 0;
  // Expects a line such as "port 40123"; an early exit of the child gives end of file instead.
  if (output_ == nullptr || std::fgets(line, sizeof(line), output_) == nullptr ||
      std::sscanf(line, "port %u", &port) != 1 || port == 0) {
    // Needed here because the destructor does not run after a throwing constructor.
    stop();
    throw std::runtime_error("TLS peer: the server did not start");
  }
  port_ = static_cast<std::uint16_t>(port);
}

TlsPeer::~TlsPeer() { stop(); }

void TlsPeer::stop() {
  stopChildProcess(pid_);
  if (output_ != nullptr) {
    std::fclose(output_);
    output_ = nullptr;
  }
}

// Reads to the end of the output before waiting, so the child cannot block on a full pipe. Call it
// once: it reaps the child.
std::string TlsPeer::finish() {
  std::string text;
  char block[256];
  while (std::size_t count = std::fread(block, 1, sizeof(block), output_)) {
    text.append(block, count);
  }
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return text;
}

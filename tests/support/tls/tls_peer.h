// A TLS server of another implementation (Python's ssl module) on loopback,
// run as a child process for one connection; see tls_peer.py for its modes.
// The constructor returns once the server listens. The destructor stops the
// child if it still runs; one left behind by a crashed test ends by itself
// after 30 s without a connection or a byte. Used from the test's thread.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

class TlsPeer {
 public:
  TlsPeer(const std::string& mode, const std::filesystem::path& certificate,
          const std::filesystem::path& key);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Waits for the server to end and returns what it printed after its port.
  std::string finish();

 private:
  // Ends the server if it still runs and closes its output.
  void stop();

  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
  std::uint16_t port_ = 0;
};

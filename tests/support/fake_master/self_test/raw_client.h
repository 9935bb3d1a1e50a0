// A blocking loopback client of raw packets for the fake master's own tests.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/fake_master/wire.h"

namespace fake_master {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("raw client: connect failed");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  void send(const Bytes& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("raw client: send failed");
    }
  }

  // The next packet other than a NOP, or nothing when the server closed or
  // nothing came within `limitMs`.
  std::optional<Bytes> receive(int limitMs = 5000) {
    for (;;) {
      Bytes packet(8);
      if (!read(packet.data(), 8, limitMs)) return std::nullopt;
      packet.resize(8 + packetLength(packet));
      if (!read(packet.data() + 8, packet.size() - 8, limitMs)) return std::nullopt;
      if (packetType(packet) != 0) return packet;
    }
  }

  // True when the server closed the connection within `limitMs`.
  bool closedByPeer(int limitMs = 5000) {
    std::uint8_t byte;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, limitMs) <= 0) return false;
      if (::recv(fd_, &byte, 1, 0) <= 0) return true;
    }
  }

  bool read(std::uint8_t* buffer, std::size_t count, int limitMs) {
    std::size_t done = 0;
    while (done < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, limitMs) <= 0) return false;
      ssize_t n = ::recv(fd_, buffer + done, count - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// A password login (4400 v0) of `user` for the mount point "/mnt" of the
// root folder.
inline Bytes loginPacket(const std::string& user = "u", const std::string& password = "p") {
  Writer w;
  w.version(kDefaultVersion).string(user).string(password).string("/mnt").string("/");
  return makeVersioned(wire::cltoma::kRegisterClient, 0, w.bytes());
}

}  // namespace fake_master

// The far end of a loopback TCP connection, written on the plain POSIX socket
// calls so that it shares nothing with the code under test. All its calls
// block; tests use it from the test's own thread in lock-step.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

class LoopbackPeer {
 public:
  // A socket bound to 127.0.0.1 on a port the system chooses; it listens
  // unless `listen` is false, in which case connects to it are refused.
  explicit LoopbackPeer(bool listen = true) {
    listener_ = check(::socket(AF_INET, SOCK_STREAM, 0), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), "bind");
    socklen_t length = sizeof(address);
    check(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
    port_ = ntohs(address.sin_port);
    if (listen) {
      check(::listen(listener_, 16), "listen");
    }
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  ~LoopbackPeer() {
    closeConnection();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int connectionDescriptor() const { return connection_; }

  // Takes the next connection from the backlog.
  void acceptConnection() {
    closeConnection();
    connection_ = check(::accept(listener_, nullptr, nullptr), "accept");
  }

  // Connects to `port` on 127.0.0.1 as a client instead.
  void connectTo(std::uint16_t port) {
    closeConnection();
    connection_ = check(::socket(AF_INET, SOCK_STREAM, 0), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    check(::connect(connection_, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
          "connect");
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t sent = check(::send(connection_, data.data(), data.size(), MSG_NOSIGNAL), "send");
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Exactly `length` bytes, or fewer when the connection ends first.
  std::string receive(std::size_t length) {
    std::string data(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      ssize_t received = check(::recv(connection_, data.data() + done, length - done, 0), "recv");
      if (received == 0) {
        break;
      }
      done += static_cast<std::size_t>(received);
    }
    data.resize(done);
    return data;
  }

  // An orderly close: the other end reads what was sent, then the end.
  void closeConnection() {
    if (connection_ >= 0) {
      ::close(connection_);
      connection_ = -1;
    }
  }

  // An abortive close: the other end gets a reset.
  void resetConnection() {
    linger noLinger{1, 0};
    check(::setsockopt(connection_, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger)),
          "setsockopt");
    closeConnection();
  }

 private:
  template <typename T>
  static T check(T result, const char* call) {
    if (result < 0) {
      throw std::runtime_error(std::string("loopback peer: ") + call + " failed");
    }
    return result;
  }

  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
};

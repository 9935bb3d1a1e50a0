/*
 * Bounces messages of fixed sizes between two threads over a loopback TCP connection. The
 * constructor makes both ends and starts the answering thread, each round trip sends a request and
 * blocks until the whole answer is in, and the destructor ends the thread by shutting the
 * connection down. Messages carry no framing: both sides count bytes, using the sizes given to the
 * constructor.
 */
#include "support/loopback_ping_pong.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

int check(int result, const char* what) {
  if (result < 0) {
    throw std::runtime_error(std::string("loopback ") + what + " failed");
  }
  return result;
}

// Moves all `length` bytes; false when the connection ends or fails first.
bool transfer(int fd, std::uint8_t* data, std::size_t length, bool receiving) {
  while (length > 0) {
    // TCP may move fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a send to a closed
    // peer into an error instead of a SIGPIPE.
    const ssize_t moved =
        receiving ? ::recv(fd, data, length, 0) : ::send(fd, data, length, MSG_NOSIGNAL);
    if (moved <= 0) {
      return false;
    }
    data += moved;
    length -= static_cast<std::size_t>(moved);
  }
  return true;
}

}  // namespace

LoopbackPingPong::LoopbackPingPong(std::size_t requestBytes, std::size_t answerBytes)
    : request_(requestBytes, 0xa5), answer_(answerBytes) {
  const int listener = check(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  try {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    check(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), "bind");
    // The port was bound as 0, so the kernel chose one; this reads it back for the connect below.
    check(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
    check(::listen(listener, 1), "listen");
    client_ = check(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    // The listen backlog completes the connection before accept is called, so one thread can do
    // both.
    check(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), "connect");
    server_ = check(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), "accept");
  } catch (...) {
    ::close(listener);
    // No destructor runs when a constructor throws, so the client's socket is closed here. Accept
    // is the last step that can fail in this block, so there is no server socket to close.
    if (client_ >= 0) {
      ::close(client_);
    }
    throw;
  }
  ::close(listener);
  // Without TCP_NODELAY, small segments could wait for acknowledgements and add that delay to the
  // round trip.
  const int on = 1;
  ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // Started last, as the thread uses the server's socket from its first step.
  answerer_ = std::thread([this, requestBytes, answerBytes] { answer(requestBytes, answerBytes); });
}

LoopbackPingPong::~LoopbackPingPong() {
  ::shutdown(client_, SHUT_RDWR);
  // The shutdown makes the thread's blocked recv return 0, which ends its loop. The descriptors
  // are closed only after the join, so the thread cannot touch a closed or reused number.
  answerer_.join();
  ::close(client_);
  ::close(server_);
}

bool LoopbackPingPong::roundTrip() {
  return transfer(client_, request_.data(), request_.size(), false) &&
         transfer(client_, answer_.data(), answer_.size(), true);
}

// Runs on the answering thread and replies only once a whole request is in; it ends when either
// transfer fails.
void LoopbackPingPong::answer(std::size_t requestBytes, std::size_t answerBytes) {
  std::vector<std::uint8_t> request(requestBytes);
  std::vector<std::uint8_t> answer(answerBytes, 0x5a);
  while (transfer(server_, request.data(), request.size(), true) &&
         transfer(server_, answer.data(), answer.size(), false)) {
  }
}

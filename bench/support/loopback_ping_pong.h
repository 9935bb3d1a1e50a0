// The bare exchange that round-trip benchmarks measure against: a request of
// a fixed size answered with a fixed number of bytes by another thread over
// a loopback TCP connection (Nagle off), one at a time, with nothing of the
// project's code on the way.
//
// Connects in the constructor (std::runtime_error when it cannot); the
// answering thread runs until the destructor closes the connection. One
// thread at a time calls `roundTrip`.

#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

class LoopbackPingPong {
 public:
  LoopbackPingPong(std::size_t requestBytes, std::size_t answerBytes);
  ~LoopbackPingPong();
  LoopbackPingPong(const LoopbackPingPong&) = delete;
  LoopbackPingPong& operator=(const LoopbackPingPong&) = delete;

  // Sends a request and waits for its whole answer; false once the
  // connection is lost.
  bool roundTrip();

 private:
  void answer(std::size_t requestBytes, std::size_t answerBytes);

  int client_ = -1;
  int server_ = -1;
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> answer_;
  std::thread answerer_;
};

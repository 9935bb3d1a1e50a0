// Waiting in a test for what a peer or a background thread does after the
// call that caused it.

#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `done` until it holds or `limit` has passed; whether it held. The
// limit is generous: it only bounds a failing test on a loaded machine.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A `Socket` in memory whose behaviour the test scripts: the bytes that are
// readable now and the bytes that later polls make arrive, how much each send
// takes, and failures. It records what it was asked, so that a test sees the
// exact lengths a reader requests and the buffers a writer hands over.

#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "net/socket.h"

class ScriptedSocket : public Socket {
 public:
  // One call of `write` (one buffer) or `writev`.
  struct SendCall {
    bool gather;
    std::vector<std::uint32_t> lengths;
  };

  // Readable now.
  std::string incoming;
  // Each successful `pollForRead` moves the next one into `incoming`; with
  // none left the poll runs out.
  std::deque<std::string> arrivals;
  std::vector<std::uint32_t> readRequests;
  int readPolls = 0;
  bool failNextRead = false;

  // Every byte taken, in order.
  std::string sent;
  std::vector<SendCall> sendCalls;
  // How many bytes each next send takes; everything when none is left.
  std::deque<std::uint32_t> sendAllowances;
  // What `pollForWrite` answers.
  bool writable = true;
  int writePolls = 0;
  bool failNextSend = false;

  std::uint32_t read(void* buffer, std::uint32_t length) override {
    readRequests.push_back(length);
    if (std::exchange(failNextRead, false)) {
      throw SocketException("scripted read failure");
    }
    auto count = static_cast<std::uint32_t>(std::min<std::size_t>(length, incoming.size()));
    std::memcpy(buffer, incoming.data(), count);
    incoming.erase(0, count);
    return count;
  }

  std::uint32_t write(const void* data, std::uint32_t length) override {
    const IoBuffer buffer{data, length};
    return send(std::span(&buffer, 1), /*gather=*/false);
  }

  std::uint32_t writev(std::span<const IoBuffer> buffers) override {
    return send(buffers, /*gather=*/true);
  }

  bool pollForRead(std::int64_t) override {
    ++readPolls;
    if (arrivals.empty()) {
      return false;
    }
    incoming += arrivals.front();
    arrivals.pop_front();
    return true;
  }

  bool pollForWrite(std::int64_t) override {
    ++writePolls;
    return writable;
  }

 private:
  std::uint32_t send(std::span<const IoBuffer> buffers, bool gather) {
    SendCall call{gather, {}};
    for (const IoBuffer& buffer : buffers) {
      call.lengths.push_back(buffer.length);
    }
    sendCalls.push_back(call);
    if (std::exchange(failNextSend, false)) {
      throw SocketException("scripted send failure");
    }
    std::uint32_t allowance = UINT32_MAX;
    if (!sendAllowances.empty()) {
      allowance = sendAllowances.front();
      sendAllowances.pop_front();
    }
    std::uint32_t taken = 0;
    for (const IoBuffer& buffer : buffers) {
      std::uint32_t part = std::min(buffer.length, allowance - taken);
      sent.append(static_cast<const char*>(buffer.data), part);
      taken += part;
    }
    return taken;
  }
};

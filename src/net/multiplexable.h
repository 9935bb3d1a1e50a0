// `Multiplexable`: an object that a `Multiplexer` serves over its socket
// (a master connection, a chunkserver block reader or writer). The
// multiplexer asks for its wishes before every wait and calls it back when
// its socket is ready; every callback runs on the multiplexer's thread and
// must not block (the socket is non-blocking). A callback reports failure by
// throwing; the multiplexer names the object in the exception it raises.

#pragma once

#include <algorithm>
#include <cstdint>

#include "net/apr_socket.h"

class Multiplexable {
 public:
  virtual ~Multiplexable() = default;

  // The non-blocking connect of `socket` completed.
  virtual void onConnected() { socket().markConnected(); }

  virtual bool wantsToRead() const = 0;
  // Data can be read; consume it.
  virtual void receiveData() = 0;
  // Microseconds since data was last consumed.
  virtual std::int64_t timeSinceLastRead() const = 0;

  virtual bool wantsToWrite() const = 0;
  // The socket can take data; send.
  virtual void onWritable() = 0;
  // Microseconds since data was last sent.
  virtual std::int64_t timeSinceLastWrite() const = 0;

  virtual std::int64_t timeSinceLastActivity() const {
    return std::min(timeSinceLastWrite(), timeSinceLastRead());
  }

  virtual AprSocket& socket() = 0;
};

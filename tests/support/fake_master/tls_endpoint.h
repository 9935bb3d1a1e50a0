// The server side of the fake master's TLS phase on OpenSSL, over memory
// buffers: the socket's bytes are handed to OpenSSL one TLS record at a time
// (its 5-byte header, then its body), so OpenSSL never holds a byte that
// follows the record carrying the end-TLS request, and the plain text after
// it stays on the socket for the plain reader. Used by one connection's
// reading thread; not shared.

#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "support/fake_master/wire.h"

namespace fake_master {

// A TLS 1.2 server context with one certificate chain and key.
class TlsContext {
 public:
  // Throws std::runtime_error with OpenSSL's text when a file does not load.
  TlsContext(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return context_; }

 private:
  SSL_CTX* context_ = nullptr;
};

class TlsEndpoint {
 public:
  // `write` sends bytes on the socket (false when it is gone); `read` fills
  // exactly the given count from the socket (false at its end).
  using WriteFunction = std::function<bool(std::span<const std::uint8_t>)>;
  using ReadFunction = std::function<bool(std::uint8_t*, std::size_t)>;

  TlsEndpoint(const TlsContext& context, WriteFunction write, ReadFunction read);
  // Frees the session without a close_notify alert.
  ~TlsEndpoint();
  TlsEndpoint(const TlsEndpoint&) = delete;
  TlsEndpoint& operator=(const TlsEndpoint&) = delete;

  // The server handshake; throws std::runtime_error when it fails.
  void handshake();
  // One whole packet from the decrypted stream; throws when the stream ends,
  // TLS fails or the packet announces more than `maxLength` bytes.
  Bytes readPacket(std::uint32_t maxLength);
  // Encrypts and sends; throws when TLS or the socket fails.
  void write(std::span<const std::uint8_t> bytes);
  // Decrypted bytes read but not yet taken as a packet (OpenSSL's and ours).
  std::size_t buffered() const;

 private:
  // Hands OpenSSL one more record from the socket; false at its end.
  bool feedRecord();
  // Sends what OpenSSL has written into its output buffer.
  void flush();

  WriteFunction write_;
  ReadFunction read_;
  SSL* ssl_ = nullptr;
  BIO* input_ = nullptr;   // owned by ssl_
  BIO* output_ = nullptr;  // owned by ssl_
  Bytes plain_;            // decrypted bytes not yet taken
};

}  // namespace fake_master

/*
 * Runs the server side of a TLS session without giving OpenSSL the socket. Encrypted input is
 * fetched through the read callback one record at a time and put in a memory buffer; whatever
 * OpenSSL produces collects in a second buffer, which flush() sends through the write callback.
 * The handshake must finish before packets are read or written. Decrypted bytes gather in plain_,
 * from which whole packets are cut. Failures are reported as exceptions, with OpenSSL's queued
 * errors added where it has some.
 */
#include "support/fake_master/tls_endpoint.h"

#include <openssl/err.h>

#include <stdexcept>
#include <string>

namespace fake_master {

namespace {

// Empties the thread's OpenSSL error queue, oldest entry first, so that an entry reported here
// does not show up again in a later message.
std::string openSslErrors(const std::string& what) {
  std::string text = "fake master TLS: " + what;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += "; ";
    text += buffer;
  }
  return text;
}

}  // namespace

TlsContext::TlsContext(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr) throw std::runtime_error(openSslErrors("SSL_CTX_new failed"));
  // With both limits equal, TLS 1.2 is the one version accepted; a client that insists on another
  // fails in the handshake.
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so the context has to be released by
    // hand.
    SSL_CTX_free(context_);
    throw std::runtime_error(openSslErrors("cannot load " + certificate.string()));
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

TlsEndpoint::TlsEndpoint(const TlsContext& context, WriteFunction write, ReadFunction read)
    : write_(std::move(write)), read_(std::move(read)) {
  ssl_ = SSL_new(context.get());
  input_ = BIO_new(BIO_s_mem());
  output_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || input_ == nullptr || output_ == nullptr) {
    // The session does not own the buffers before SSL_set_bio, so all three are freed separately.
    // The free functions accept null, so it does not matter which one failed.
    BIO_free(input_);
    BIO_free(output_);
    SSL_free(ssl_);
    throw std::runtime_error(openSslErrors("cannot create a session"));
  }
  // An empty input buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(input_, -1);
  SSL_set_bio(ssl_, input_, output_);
  SSL_set_accept_state(ssl_);
}

TlsEndpoint::~TlsEndpoint() { SSL_free(ssl_); }

bool TlsEndpoint::feedRecord() {
  std::uint8_t header[5];
  if (!read_(header, sizeof header)) return false;
  // The last two header bytes are the body length, high byte first: 0x01 0x2C gives 300, so the
  // whole record is 305 bytes.
  const std::size_t length = static_cast<std::size_t>(header[3]) << 8 | header[4];
  Bytes record(header, header + sizeof header);
  record.resize(sizeof header + length);
  if (!read_(record.data() + sizeof header, length)) return false;
  BIO_write(input_, record.data(), static_cast<int>(record.size()));
  return true;
}

void TlsEndpoint::flush() {
  std::uint8_t buffer[16384];
  while (BIO_ctrl_pending(output_) > 0) {
    const int n = BIO_read(output_, buffer, sizeof buffer);
    if (n <= 0) break;
    if (!write_({buffer, static_cast<std::size_t>(n)})) {
      throw std::runtime_error("fake master TLS: cannot send to the client");
    }
  }
}

void TlsEndpoint::handshake() {
  for (;;) {
    const int result = SSL_do_handshake(ssl_);
    // Sent before the result is looked at: the client may be waiting for this output to continue,
    // and on a failure it may hold the alert.
    flush();
    if (result == 1) return;
    const int error = SSL_get_error(ssl_, result);
    // Wanting input just means that the memory buffer ran dry, so another record is fetched and
    // the handshake resumed. Other errors end it.
    if (error != SSL_ERROR_WANT_READ) throw std::runtime_error(openSslErrors("handshake failed"));
    if (!feedRecord())
      throw std::runtime_error("fake master TLS: the client left in the handshake");
  }
}

Bytes TlsEndpoint::readPacket(std::uint32_t maxLength) {
  // Decrypts until plain_ holds at least `count` bytes. It may end up with more, since one record
  // can carry several packets; the surplus stays for the next call.
  auto fill = [this](std::size_t count) {
    while (plain_.size() < count) {
      std::uint8_t buffer[16384];
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        plain_.insert(plain_.end(), buffer, buffer + n);
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      flush();
      if (error != SSL_ERROR_WANT_READ) throw std::runtime_error(openSslErrors("read failed"));
      if (!feedRecord()) throw std::runtime_error("fake master TLS: the client left");
    }
  };
  fill(8);
  const std::uint32_t length = packetLength(plain_);
  // Checked before the body is awaited, so an oversized announcement is refused after 8 bytes
  // instead of being collected.
  if (length > maxLength) throw std::runtime_error("fake master TLS: packet too long");
  fill(8 + static_cast<std::size_t>(length));
  Bytes packet(plain_.begin(), plain_.begin() + 8 + length);
  plain_.erase(plain_.begin(), plain_.begin() + 8 + length);
  return packet;
}

void TlsEndpoint::write(std::span<const std::uint8_t> bytes) {
  // SSL_write has no defined behaviour for a length of zero, so an empty span stops here.
  if (bytes.empty()) return;
  const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  flush();
  if (n <= 0 || static_cast<std::size_t>(n) != bytes.size()) {
    throw std::runtime_error(openSslErrors("write failed"));
  }
}

std::size_t TlsEndpoint::buffered() const {
  return plain_.size() + static_cast<std::size_t>(SSL_pending(ssl_));
}

}  // namespace fake_master

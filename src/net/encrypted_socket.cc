#include "net/encrypted_socket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/clock.h"
#include "core/exceptions.h"
#include "core/units.h"

namespace {

// Ciphertext is read from the inner socket in blocks of this size at most.
constexpr std::uint32_t kReceiveBlockSize = 4096;

// The I/O buffer the TLS client reserves (the library's default).
constexpr std::size_t kIoBufferSize = 10240;

// Called from a catch block: the inner socket's failures go on unchanged,
// any other failure becomes `TlsException` `message` with it as the cause.
[[noreturn]] void rethrowAsTlsFailure(const char* message) {
  try {
    throw;
  } catch (const TimeoutException&) {
    throw;
  } catch (const SocketException&) {
    throw;
  } catch (const Exception& failure) {
    throw TlsException(message, failure);
  } catch (const std::exception& failure) {
    throw TlsException(message, Exception(failure.what()));
  }
}

}  // namespace

EncryptedSocket::EncryptedSocket(Socket& inner, const std::string& caPath, bool caPathIsDirectory,
                                 std::int64_t timeoutUs, std::string expectedServerName)
    : inner_(inner), timeoutUs_(timeoutUs), expectedServerName_(std::move(expectedServerName)) {
  try {
    rng_.emplace();
    sessionManager_.emplace(*rng_, 1000, std::chrono::seconds(7200));
    credentials_.emplace(caPath, caPathIsDirectory);
    // No server name is offered; the certificate check knows the host.
    // The client sends its first handshake message from in here.
    client_.emplace(static_cast<Botan::TLS::Callbacks&>(*this), *sessionManager_, *credentials_,
                    policy_, *rng_, Botan::TLS::Server_Information(),
                    Botan::TLS::Protocol_Version(Botan::TLS::Protocol_Version::TLS_V12),
                    std::vector<std::string>{}, kIoBufferSize);
  } catch (...) {
    rethrowAsTlsFailure("Constructing TLS client failed");
  }
  closeNotify_ = true;
  try {
    // One limit for the whole exchange: each wait bounded alone would let a
    // server that trickles bytes, or sends warning alerts without end, hold
    // the registration forever.
    const Timeout handshake{std::chrono::microseconds(timeoutUs_)};
    const DeadlineScope scope(*this, handshake);
    while (!client_->is_active() && !client_->is_closed()) {
      receiveStep();
    }
    // A channel that ended after the handshake (a peer that answers and
    // closes at once) is no failure; one that never became active is.
    if (!activated_) {
      std::string reason = "the server closed the TLS channel during the handshake";
      if (!lastAlert_.empty()) {
        reason += " (alert: ";
        reason += lastAlert_;
        reason += ")";
      }
      throw Exception(reason);
    }
  } catch (...) {
    rethrowAsTlsFailure("TLS handshake failed");
  }
}

EncryptedSocket::~EncryptedSocket() {
  if (closeNotify_) {
    try {
      client_->close();
    } catch (...) {
      // The channel ends either way; the inner socket's owner sees any fault.
    }
  }
}

std::uint32_t EncryptedSocket::read(void* buffer, std::uint32_t length) {
  try {
    const Timeout limit{std::chrono::microseconds(timeoutUs_)};
    const DeadlineScope scope(*this, limit);
    while (plaintextStart_ == plaintext_.size() && !client_->is_closed()) {
      receiveStep();
    }
  } catch (...) {
    rethrowAsTlsFailure("TLS read failed");
  }
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(length, plaintext_.size() - plaintextStart_));
  if (count > 0) {
    std::memcpy(buffer, plaintext_.data() + plaintextStart_, count);
  }
  plaintextStart_ += count;
  if (plaintextStart_ == plaintext_.size()) {
    plaintext_.clear();
    plaintextStart_ = 0;
  }
  return count;
}

std::uint32_t EncryptedSocket::write(const void* data, std::uint32_t length) {
  try {
    const Timeout limit{std::chrono::microseconds(timeoutUs_)};
    const DeadlineScope scope(*this, limit);
    client_->send(static_cast<const std::uint8_t*>(data), length);
  } catch (...) {
    rethrowAsTlsFailure("TLS write failed");
  }
  return length;
}

std::uint32_t EncryptedSocket::writev(std::span<const IoBuffer> buffers) {
  const Timeout limit{std::chrono::microseconds(timeoutUs_)};
  const DeadlineScope scope(*this, limit);
  std::uint32_t total = 0;
  for (const IoBuffer& buffer : buffers) {
    total += write(buffer.data, buffer.length);
  }
  return total;
}

bool EncryptedSocket::pollForRead(std::int64_t timeoutUs) {
  return plaintextStart_ < plaintext_.size() || inner_.pollForRead(timeoutUs);
}

bool EncryptedSocket::pollForWrite(std::int64_t timeoutUs) {
  return inner_.pollForWrite(timeoutUs);
}

std::int64_t EncryptedSocket::remainingUs() const {
  return deadline_ != nullptr ? deadline_->remainingUs() : timeoutUs_;
}

void EncryptedSocket::receiveStep() {
  std::array<std::uint8_t, kReceiveBlockSize> block;
  const std::int64_t waitUs = remainingUs();
  if (waitUs == 0 || !inner_.pollForRead(waitUs)) {
    throw TimeoutException(timeoutText("receiving"));
  }
  const std::uint32_t received = inner_.read(block.data(), kReceiveBlockSize);
  client_->received_data(block.data(), received);
}

std::string EncryptedSocket::timeoutText(const char* direction) const {
  std::string text = "timeout (";
  text += formatDuration(timeoutUs_);
  text += ") while ";
  text += direction;
  text += " encrypted payload";
  return text;
}

void EncryptedSocket::tls_emit_data(const std::uint8_t data[], std::size_t size) {
  while (size > 0) {
    const std::int64_t waitUs = remainingUs();
    if (waitUs == 0 || !inner_.pollForWrite(waitUs)) {
      throw TimeoutException(timeoutText("sending"));
    }
    const auto chunk = static_cast<std::uint32_t>(
        std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t sent = inner_.write(data, chunk);
    data += sent;
    size -= sent;
  }
}

void EncryptedSocket::tls_record_received(std::uint64_t, const std::uint8_t data[],
                                          std::size_t size) {
  plaintext_.insert(plaintext_.end(), data, data + size);
}

void EncryptedSocket::tls_alert(Botan::TLS::Alert alert) { lastAlert_ = alert.type_string(); }

bool EncryptedSocket::tls_session_established(const Botan::TLS::Session&) { return true; }

void EncryptedSocket::tls_session_activated() { activated_ = true; }

void EncryptedSocket::tls_verify_cert_chain(
    const std::vector<Botan::X509_Certificate>& chain,
    const std::vector<std::shared_ptr<const Botan::OCSP::Response>>&,
    const std::vector<Botan::Certificate_Store*>&, Botan::Usage_Type, const std::string&,
    const Botan::TLS::Policy&) {
  // The library's host name is empty (none was offered): the check is made
  // against the host this connection was opened to.
  credentials_->verify_certificate_chain(expectedServerName_, chain);
}

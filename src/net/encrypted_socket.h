// `EncryptedSocket`: a TLS 1.2 client over another `Socket`, for the stretch
// of the master connection that carries the session registration.
//
// The constructor runs the whole handshake; the server's certificate must
// chain to the trust store (`VyrCredentialsManager`) and be issued for the
// master host. Unlike the plain socket, `read` waits for decrypted data. The
// time limit bounds the whole handshake, and each `read`, `write` and `writev`
// call as a whole: every wait on the inner socket gets what is left. After
// `skipCloseNotify` the object can be destroyed without a closing alert, and
// the connection goes on in plain text on the inner socket.
//
// The inner socket is referenced, not owned, and must outlive this object. An
// `EncryptedSocket` is used by one thread at a time; the TLS library calls
// the callbacks below on that thread, inside the constructor, `read`,
// `write` and `writev`. It takes no lock.

#pragma once

#include <botan/auto_rng.h>
#include <botan/tls_callbacks.h>
#include <botan/tls_client.h>
#include <botan/tls_policy.h>
#include <botan/tls_session_manager.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "net/socket.h"
#include "net/vyr_credentials_manager.h"

class EncryptedSocket : public Socket, private Botan::TLS::Callbacks {
 public:
  // Trusts the certificates of the directory `caPath` when `caPathIsDirectory`,
  // else the one certificate of the file `caPath`; `timeoutUs` bounds the
  // handshake as a whole; `expectedServerName` is the host that `inner` was
  // connected to. Throws `TlsException` when the client cannot be built or
  // the handshake fails, and lets `TimeoutException` and `SocketException` of
  // the inner socket pass.
  EncryptedSocket(Socket& inner, const std::string& caPath, bool caPathIsDirectory,
                  std::int64_t timeoutUs, std::string expectedServerName);
  EncryptedSocket(const EncryptedSocket&) = delete;
  EncryptedSocket& operator=(const EncryptedSocket&) = delete;
  // Sends a closing alert unless `skipCloseNotify` was called.
  ~EncryptedSocket() override;

  // Decrypted bytes: waits until some are there, at most the time limit in
  // all; 0 once the peer has closed the channel and everything received has
  // been read.
  std::uint32_t read(void* buffer, std::uint32_t length) override;
  // Encrypts and sends all of `data` within the time limit; returns `length`.
  std::uint32_t write(const void* data, std::uint32_t length) override;
  std::uint32_t writev(std::span<const IoBuffer> buffers) override;
  // True at once when decrypted bytes wait; else the inner socket's poll.
  bool pollForRead(std::int64_t timeoutUs) override;
  bool pollForWrite(std::int64_t timeoutUs) override;

  // Destruction will leave the channel without a closing alert.
  void skipCloseNotify() { closeNotify_ = false; }

 private:
  // Makes `deadline` the limit of every wait on the inner socket while it
  // lives, unless a call around it set one already; the waits of one call
  // share it.
  class DeadlineScope {
   public:
    DeadlineScope(EncryptedSocket& socket, const Timeout& deadline)
        : socket_(socket), previous_(socket.deadline_) {
      if (previous_ == nullptr) socket_.deadline_ = &deadline;
    }
    ~DeadlineScope() { socket_.deadline_ = previous_; }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

   private:
    EncryptedSocket& socket_;
    const Timeout* previous_;
  };

  // What is left of the current call's limit (the whole limit outside one).
  std::int64_t remainingUs() const;
  // Waits for ciphertext, reads one block of it and hands it to the client.
  void receiveStep();
  // The text of a wait on the inner socket that ran out; `direction` is
  // "receiving" or "sending".
  std::string timeoutText(const char* direction) const;

  void tls_emit_data(const std::uint8_t data[], std::size_t size) override;
  void tls_record_received(std::uint64_t sequence, const std::uint8_t data[],
                           std::size_t size) override;
  void tls_alert(Botan::TLS::Alert alert) override;
  bool tls_session_established(const Botan::TLS::Session& session) override;
  void tls_session_activated() override;
  void tls_verify_cert_chain(
      const std::vector<Botan::X509_Certificate>& chain,
      const std::vector<std::shared_ptr<const Botan::OCSP::Response>>& ocspResponses,
      const std::vector<Botan::Certificate_Store*>& trustedRoots, Botan::Usage_Type usage,
      const std::string& hostname, const Botan::TLS::Policy& policy) override;

  Socket& inner_;
  const std::int64_t timeoutUs_;
  // The limit of the call in progress, if any.
  const Timeout* deadline_ = nullptr;
  const std::string expectedServerName_;
  // Built in the constructor's body, where their failures can be reported as
  // the client's construction failing; destroyed in reverse order.
  std::optional<Botan::AutoSeeded_RNG> rng_;
  Botan::TLS::Policy policy_;
  std::optional<Botan::TLS::Session_Manager_In_Memory> sessionManager_;
  std::optional<VyrCredentialsManager> credentials_;
  // Decrypted bytes from `plaintextStart_` on are not read yet.
  std::vector<std::uint8_t> plaintext_;
  std::size_t plaintextStart_ = 0;
  std::optional<Botan::TLS::Client> client_;
  bool closeNotify_ = false;
  // Whether the handshake completed, and the last alert of the peer, to
  // explain a handshake that it ended.
  bool activated_ = false;
  std::string lastAlert_;
};

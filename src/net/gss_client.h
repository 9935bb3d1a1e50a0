// The client side of the Kerberos token exchange that registers a session
// with the master.
//
// The exchange is one request and one reply with mutual authentication: the
// client's initial token travels in the registration request, and the token
// of the reply proves the master's identity to `continueWith`. A client serves
// one registration attempt and is then destroyed; its context is not used for
// message protection. It belongs to the one thread that registers the session
// and is not shared, so it has no lock.
//
// `WindowsGssClient` runs the exchange over GSSAPI with the Kerberos mechanism,
// using the credentials in the user's default credential cache; the client
// never handles a password. The master's service principal is "vyr/" followed
// by its NetBIOS name exactly as configured: it is imported as a Kerberos
// principal name, so its case is kept and no host domain is added (the
// default realm completes it). Every failure is a `GssClientException`.

#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class GssClient {
 public:
  virtual ~GssClient() = default;

  // Starts a fresh security context and returns the token to send to the
  // server.
  virtual std::vector<std::uint8_t> initialToken() = 0;

  // Completes the context with the server's answer token; returns only once
  // the server has proved its identity.
  virtual void continueWith(const std::vector<std::uint8_t>& serverToken) = 0;
};

class WindowsGssClient final : public GssClient {
 public:
  // Acquires the outbound Kerberos credentials of the current user. Throws
  // `GssClientException` "AcquireCredentialsHandle failed: " + the status texts.
  static std::unique_ptr<GssClient> create(std::string masterNetbiosName);

  explicit WindowsGssClient(std::string masterNetbiosName);
  ~WindowsGssClient() override;

  WindowsGssClient(const WindowsGssClient&) = delete;
  WindowsGssClient& operator=(const WindowsGssClient&) = delete;

  std::vector<std::uint8_t> initialToken() override;
  void continueWith(const std::vector<std::uint8_t>& serverToken) override;

 private:
  // One context call on the current context, taking `input` (may be empty).
  OM_uint32 stepContext(gss_buffer_t input, OM_uint32* minor);
  void releaseOutput();
  void releaseContext();

  const std::string targetName_;
  // Owned handles, released by the destructor in reverse order.
  gss_buffer_desc output_ = GSS_C_EMPTY_BUFFER;
  gss_cred_id_t credentials_ = GSS_C_NO_CREDENTIAL;
  gss_name_t target_ = GSS_C_NO_NAME;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

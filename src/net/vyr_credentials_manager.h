// `VyrCredentialsManager`: the trusted certification authorities of the TLS
// client and the check of the server's certificate chain against them.
//
// The client offers no server name in its handshake, so the TLS library has no
// host name of its own to check; `verify_certificate_chain` is therefore given
// the master host that the connection was opened to and checks the
// end-entity certificate against it.
//
// Owned by the `EncryptedSocket` that it serves and used on that socket's
// thread only. The store is filled in the constructor and only read after.

#pragma once

#include <botan/certstor.h>
#include <botan/credentials_manager.h>
#include <botan/x509cert.h>

#include <string>
#include <string_view>
#include <vector>

class VyrCredentialsManager : public Botan::Credentials_Manager {
 public:
  // The trusted authorities: every certificate found in the directory
  // `caPath` (its files and subdirectories) when `caPathIsDirectory`, else
  // the one X.509 certificate (PEM or DER) of the file `caPath`. Throws the
  // library's exception when the file cannot be read, and `Exception` when
  // the directory yields no certificate.
  VyrCredentialsManager(const std::string& caPath, bool caPathIsDirectory);

  // The one trust store, whatever the type and context.
  std::vector<Botan::Certificate_Store*> trusted_certificate_authorities(
      const std::string& type, const std::string& context) override;

  // Validates `chain` (end-entity certificate first) for server
  // authentication at the current time, against the trust store, and checks
  // that it was issued for `hostname`. Throws `TlsException` when it does
  // not hold.
  void verify_certificate_chain(const std::string& hostname,
                                const std::vector<Botan::X509_Certificate>& chain);

 private:
  Botan::Certificate_Store_In_Memory store_;
};

// Whether the certificate is the one of `host`: for a dotted-quad address, an
// IP-address entry of the subject alternative names holds that address; for a
// name, a DNS-name entry matches it (`dnsNameMatches`). The subject's common
// name is not consulted.
bool certificateMatchesHost(const Botan::X509_Certificate& certificate, const std::string& host);

// Whether the DNS name `presented` of a certificate names `host`: equal
// ignoring ASCII case, or, when its left-most label is exactly "*" and at
// least two labels follow, equal in all labels but the first and with a
// non-empty first label in `host`.
bool dnsNameMatches(std::string_view presented, std::string_view host);

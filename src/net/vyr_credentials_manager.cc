#include "net/vyr_credentials_manager.h"

#include <arpa/inet.h>
#include <botan/pkix_enums.h>
#include <botan/pkix_types.h>
#include <botan/x509path.h>

#include <chrono>
#include <set>

#include "core/exceptions.h"

namespace {

// Path validation settings: no revocation information required, signatures
// of at least 80 bits of strength over these hashes only. SHA-1 (which the
// library also names "SHA-160") is left out: its collisions can be made, so a
// certificate signed with it proves nothing; a chain that uses it fails with
// the library's "Hash function used is considered too weak for security".
const Botan::Path_Validation_Restrictions& pathRestrictions() {
  static const Botan::Path_Validation_Restrictions restrictions(
      false, 80, false, std::set<std::string>{"SHA-224", "SHA-256", "SHA-384", "SHA-512"});
  return restrictions;
}

std::string validationFailure(const std::string& resultText) {
  std::string text = "TLS certificate validation failure: ";
  text += resultText;
  return text;
}

std::vector<std::string_view> labelsOf(std::string_view name) {
  std::vector<std::string_view> labels;
  for (std::size_t dot; (dot = name.find('.')) != std::string_view::npos;) {
    labels.push_back(name.substr(0, dot));
    name.remove_prefix(dot + 1);
  }
  labels.push_back(name);
  return labels;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The address of a dotted quad ("10.0.0.1"; no leading zeros, no short
// forms), or false when `text` is none.
bool parseDottedQuad(const std::string& text, in_addr& address) {
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

Botan::Certificate_Store_In_Memory loadStore(const std::string& caPath, bool caPathIsDirectory) {
  if (!caPathIsDirectory) {
    return Botan::Certificate_Store_In_Memory(Botan::X509_Certificate(caPath));
  }
  // The library skips what it cannot read or parse, and a directory that
  // does not exist reads as an empty one: an empty store would only show as
  // a failed handshake with nothing pointing at the directory.
  Botan::Certificate_Store_In_Memory store(caPath);
  if (store.all_subjects().empty()) {
    std::string message = "no certificate found in CA directory ";
    message += caPath;
    throw Exception(message);
  }
  return store;
}

}  // namespace

VyrCredentialsManager::VyrCredentialsManager(const std::string& caPath, bool caPathIsDirectory)
    : store_(loadStore(caPath, caPathIsDirectory)) {}

std::vector<Botan::Certificate_Store*> VyrCredentialsManager::trusted_certificate_authorities(
    const std::string&, const std::string&) {
  return {&store_};
}

void VyrCredentialsManager::verify_certificate_chain(
    const std::string& hostname, const std::vector<Botan::X509_Certificate>& chain) {
  if (chain.empty()) {
    throw TlsException("TLS certificate chain is empty");
  }
  const std::vector<Botan::Certificate_Store*> trusted =
      trusted_certificate_authorities("tls-client", hostname);
  // The host is checked below rather than by the library, whose name rules
  // are looser (partial wildcards, the common name) and know no IP entries.
  const Botan::Path_Validation_Result result = Botan::x509_path_validate(
      chain, pathRestrictions(), trusted, "", Botan::Usage_Type::TLS_SERVER_AUTH,
      std::chrono::system_clock::now(), std::chrono::milliseconds(0));
  if (!result.successful_validation()) {
    throw TlsException(validationFailure(result.result_string()));
  }
  if (!certificateMatchesHost(chain.front(), hostname)) {
    throw TlsException(validationFailure(Botan::Path_Validation_Result::status_string(
        Botan::Certificate_Status_Code::CERT_NAME_NOMATCH)));
  }
  const Botan::X509_Certificate& root = result.trust_root();
  for (const Botan::Certificate_Store* store : trusted) {
    if (store->find_cert(root.subject_dn(), root.subject_key_id())) {
      return;
    }
  }
  throw TlsException("TLS certificate chain results in unknown/untrusted CA");
}

bool certificateMatchesHost(const Botan::X509_Certificate& certificate, const std::string& host) {
  const Botan::AlternativeName& names = certificate.subject_alt_name();
  in_addr hostAddress;
  if (parseDottedQuad(host, hostAddress)) {
    for (const std::string& entry : names.get_attribute("IP")) {
      in_addr entryAddress;
      if (parseDottedQuad(entry, entryAddress) && entryAddress.s_addr == hostAddress.s_addr) {
        return true;
      }
    }
    return false;
  }
  for (const std::string& entry : names.get_attribute("DNS")) {
    if (dnsNameMatches(entry, host)) {
      return true;
    }
  }
  return false;
}

bool dnsNameMatches(std::string_view presented, std::string_view host) {
  if (presented.empty() || host.empty() || host.find('*') != std::string_view::npos) {
    return false;
  }
  const std::vector<std::string_view> wanted = labelsOf(presented);
  const std::vector<std::string_view> given = labelsOf(host);
  if (wanted.size() != given.size()) {
    return false;
  }
  // A wildcard stands for one whole label, and never for a label right
  // below the top level ("*.com").
  const bool wildcard = wanted.size() >= 3 && wanted[0] == "*";
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i == 0 && wildcard) {
      if (given[0].empty()) return false;
    } else if (!equalsIgnoringCase(wanted[i], given[i])) {
      return false;
    }
  }
  return true;
}

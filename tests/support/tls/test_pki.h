// Throw-away certification authorities and server certificates, made with
// the openssl command in a fresh temporary folder that the destructor
// removes. Keys are P-256 EC keys; certificates are valid for a day from now
// on and signed with SHA-256 unless a test asks for another digest. Used from
// the test's thread.

#pragma once

#include <filesystem>
#include <string>
#include <vector>

class TestPki {
 public:
  struct ServerCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };

  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // A self-signed authority with common name `name`; the path of its
  // certificate (PEM).
  std::filesystem::path createAuthority(const std::string& name);

  // A certificate for server authentication issued by the authority `authority`
  // (created before), with common name `commonName` and the subject
  // alternative names `altNames` in openssl's form, such as
  // "DNS:master.vyr.test,IP:127.0.0.1" (none when empty), signed with
  // `digest` (openssl's name).
  ServerCertificate issue(const std::string& authority, const std::string& commonName,
                          const std::string& altNames, const std::string& digest = "sha256");

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // Runs openssl with `arguments`; throws std::runtime_error with its output
  // when it fails.
  void openssl(const std::vector<std::string>& arguments);

  std::filesystem::path folder_;
  int serial_ = 0;
};

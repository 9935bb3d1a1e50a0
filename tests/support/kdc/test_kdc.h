// A throw-away Kerberos realm on loopback for tests that need a real KDC.
//
// The constructor builds the realm in a fresh temporary folder (database with
// a random master password, a user principal with a random key in its own
// keytab, the given service principals with random keys in the service
// keytab), starts krb5kdc in the foreground as a child process on a free
// loopback port and points this process at it through KRB5_CONFIG,
// KRB5_KDC_PROFILE, KRB5CCNAME (a cache in the folder, empty until
// `obtainTicket`), KRB5_KTNAME (the service keytab) and KRB5RCACHEDIR. The
// destructor stops the KDC, removes the folder and restores the environment.
// One instance at a time per process, used from the test's thread.

#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

class TestKdc {
 public:
  static constexpr const char* kRealm = "VYR.TEST";
  static constexpr const char* kUser = "user";

  // The first Kerberos tool that is not installed, or empty when all are.
  static std::string missingTool();

  // `services`: principals without realm, such as "vyr/master".
  explicit TestKdc(const std::vector<std::string>& services);
  ~TestKdc();
  TestKdc(const TestKdc&) = delete;
  TestKdc& operator=(const TestKdc&) = delete;

  // Puts a ticket-granting ticket of the user into the credential cache.
  void obtainTicket();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  // Runs a tool to its end with `input` on its standard input and returns its
  // output; throws std::runtime_error with the output when it fails.
  std::string run(const std::vector<std::string>& argv, const std::string& input = {});
  void createPrincipals(const std::vector<std::string>& services);
  void startKdc();
  void writeConfiguration(int port);
  void tearDown();
  void setEnvironment(const char* name, const std::string& value);

  std::filesystem::path folder_;
  pid_t kdc_ = -1;
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

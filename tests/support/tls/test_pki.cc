/*
 * Makes test certificates by running the openssl command on files in one temporary folder.
 * createAuthority leaves a key and a certificate named after the authority, and issue finds them
 * again by that name, so the authority has to be created first. Both go through openssl(), which
 * waits for the command and turns a failure into an exception with the logged output.
 */
#include "support/tls/test_pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

TestPki::TestPki() {
  std::string pattern = (fs::temp_directory_path() / "vyr-pki-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path only
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test PKI: mkdtemp failed");
  folder_ = pattern;
}

TestPki::~TestPki() {
  // The overload with an error code keeps the destructor from throwing when the removal fails.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

fs::path TestPki::createAuthority(const std::string& name) {
  const fs::path certificate = folder_ / (name + ".pem");
  const fs::path config = folder_ / (name + ".cnf");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before openssl reads it.
  std::ofstream(config) << "[req]\n"
                        << "distinguished_name = subject\n"
                        << "x509_extensions = authority\n"
                        << "prompt = no\n"
                        << "[subject]\n"
                        << "CN = " << name << "\n"
                        << "[authority]\n"
                        << "basicConstraints = critical,CA:TRUE\n"
                        << "keyUsage = critical,keyCertSign,cRLSign\n"
                        << "subjectKeyIdentifier = hash\n";
  // "-nodes" leaves the key unencrypted, so no passphrase is asked for.
  openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-sha256", "-days", "1", "-config", config, "-keyout", folder_ / (name + ".key"), "-out",
           certificate});
  return certificate;
}

TestPki::ServerCertificate TestPki::issue(const std::string& authority,
                                          const std::string& commonName,
                                          const std::string& altNames, const std::string& digest) {
  // Counting up first gives each certificate its own files and serial number: the first is server1
  // with 1001, the second server2 with 1002.
  const std::string stem = "server" + std::to_string(++serial_);
  const ServerCertificate issued{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  const fs::path request = folder_ / (stem + ".csr");
  const fs::path extensions = folder_ / (stem + ".ext");
  {
    // The enclosing block closes the stream, and so writes the file out, before openssl needs it.
    std::ofstream out(extensions);
    out << "basicConstraints=CA:FALSE\n"
        << "keyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n"
        << "subjectKeyIdentifier=hash\n"
        << "authorityKeyIdentifier=keyid\n";
    if (!altNames.empty()) out << "subjectAltName=" << altNames << "\n";
  }
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
           "/CN=" + commonName, "-keyout", issued.key, "-out", request});
  // The extensions are given at signing, as the request made above does not carry them.
  openssl({"x509", "-req", "-in", request, "-CA", folder_ / (authority + ".pem"), "-CAkey",
           folder_ / (authority + ".key"), "-set_serial", std::to_string(1000 + serial_), "-days",
           "1", "-" + digest, "-extfile", extensions, "-out", issued.certificate});
  return issued;
}

void TestPki::openssl(const std::vector<std::string>& arguments) {
  const fs::path log = folder_ / "openssl.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no input to read, openssl cannot stop to wait for an answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of 1, so that error messages land in the same log. The log is
  // truncated on each run and holds only the latest command's output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> command{"openssl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: pid is waited for only if the spawn succeeded, and status is read only once
  // waitpid has filled it.
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::stringstream output;
    output << std::ifstream(log).rdbuf();
    throw std::runtime_error("test PKI: openssl " + arguments.front() + " failed: " + output.str());
  }
}

/*
 * Builds a private Kerberos realm by running the installed command-line tools and keeps krb5kdc
 * alive as a child process. The constructor first redirects the KRB5 environment variables into
 * the temporary folder, because the tools inherit them, then writes the configuration, creates the
 * database and principals and starts the KDC. Short-lived tools go through run, which waits and
 * checks the exit status; the KDC is spawned directly and watched through its log. tearDown undoes
 * it all, both for the destructor and for a constructor that fails halfway.
 */
#include "support/kdc/test_kdc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char* const kTools[] = {"kdb5_util", "kadmin.local", "krb5kdc", "kinit"};

std::string findTool(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Administration tools often sit in sbin directories that a user's PATH lacks, so these are
  // searched last. When no directory has the tool, the result is empty.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string randomSecret() {
  std::random_device random;
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += "0123456789abcdef"[random() % 16];
  return secret;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port that was free a moment ago; the KDC start retries when
// another process takes it first.
int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel choose one and getsockname reads the choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("test KDC: no free loopback port");
  }
  // The socket has to be closed before the KDC can bind the same port.
  close(fd);
  return ntohs(address.sin_port);
}

// Starts `argv` reading `input` and appending its output to `log`; the child
// dies with this thread, so a crashed test leaves no KDC behind.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& input, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    // A forked child does not inherit this setting, so it is made here, before execve.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The duplicates lack the close-on-exec flag of the originals, so the tool keeps just its
    // three standard streams from these files.
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(args[0], args.data(), environ);
    // Reached only when execve fails, for example on the empty path of a tool that was not found;
    // run then sees status 127 and throws.
    _exit(127);
  }
  close(in);
  close(out);
  if (pid < 0) throw std::runtime_error("test KDC: fork failed");
  return pid;
}

}  // namespace

std::string TestKdc::missingTool() {
  for (const char* tool : kTools) {
    if (findTool(tool).empty()) return tool;
  }
  return {};
}

TestKdc::TestKdc(const std::vector<std::string>& services) {
  // mkdtemp replaces the X characters in place, so afterwards the string holds the real folder
  // name.
  std::string pattern = (fs::temp_directory_path() / "vyr-kdc-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test KDC: mkdtemp failed");
  folder_ = pattern;
  try {
    setEnvironment("KRB5_CONFIG", folder_ / "krb5.conf");
    setEnvironment("KRB5_KDC_PROFILE", folder_ / "kdc.conf");
    setEnvironment("KRB5CCNAME", "FILE:" + (folder_ / "ccache").string());
    setEnvironment("KRB5_KTNAME", "FILE:" + (folder_ / "service.keytab").string());
    setEnvironment("KRB5RCACHEDIR", folder_);
    // Port 0 is a placeholder: the database tools need the realm and the file paths but no KDC.
    // startKdc writes both files again with the real port.
    writeConfiguration(0);
    // With -s the master key goes into the stash file, which lets kadmin.local and krb5kdc open
    // the database without asking for the password.
    run({"kdb5_util", "-r", kRealm, "create", "-s", "-P", randomSecret()});
    createPrincipals(services);
    startKdc();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the folder and the
    // environment are cleaned up here.
    tearDown();
    throw;
  }
}

TestKdc::~TestKdc() { tearDown(); }

void TestKdc::tearDown() {
  // The KDC goes first, since it works on files in the folder that is removed next.
  stopChildProcess(kdc_);
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
  folder_.clear();
  for (const auto& [name, value] : savedEnvironment_) {
    if (value) {
      // An empty optional marks a variable that did not exist before; it is removed again, not set
      // to an empty text.
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  savedEnvironment_.clear();
}

void TestKdc::createPrincipals(const std::vector<std::string>& services) {
  // One kadmin.local run for all of them; it reports failed commands only in
  // its output, so every principal's confirmation is checked.
  std::string script = std::string("addprinc -randkey ") + kUser + "\nktadd -k " +
                       (folder_ / "user.keytab").string() + " " + kUser + "\n";
  for (const auto& service : services) {
    script += "addprinc -randkey " + service + "\nktadd -k " +
              (folder_ / "service.keytab").string() + " " + service + "\n";
  }
  std::string output = run({"kadmin.local", "-r", kRealm}, script);
  std::vector<std::string> principals = services;
  principals.push_back(kUser);
  for (const auto& principal : principals) {
    // This is the line ktadd prints for a stored key. The trailing " with" keeps a name from
    // matching a longer one that starts with it, as "user" would match "user2".
    if (output.find("Entry for principal " + principal + " with") == std::string::npos) {
      throw std::runtime_error("test KDC: kadmin.local did not create " + principal + ": " +
                               output);
    }
  }
}

void TestKdc::obtainTicket() {
  run({"kinit", "-k", "-t", folder_ / "user.keytab", std::string(kUser) + "@" + kRealm});
}

std::string TestKdc::run(const std::vector<std::string>& argv, const std::string& input) {
  std::vector<std::string> command = argv;
  command[0] = findTool(argv[0]);
  const fs::path in = folder_ / "tool.in";
  const fs::path out = folder_ / "tool.out";
  // The temporary stream is destroyed at the end of the statement, so the input is flushed and
  // closed before the tool opens it.
  std::ofstream(in) << input;
  // spawn appends to its log, so the previous tool's output would otherwise show up in this one's
  // result.
  fs::remove(out);
  int status = 0;
  waitpid(spawn(command, in, out), &status, 0);
  std::string output = readFile(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("test KDC: " + argv[0] + " failed: " + output);
  }
  return output;
}

// Makes up to five attempts, each with a new port and up to ten seconds for the KDC to log that it
// is running. The text of the exception comes from the logs.
void TestKdc::startKdc() {
  using Clock = std::chrono::steady_clock;
  const fs::path log = folder_ / "kdc.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    writeConfiguration(freeLoopbackPort());
    // A start message left by an earlier attempt could otherwise be taken for this one's.
    fs::remove(log);
    kdc_ = spawn({findTool("krb5kdc"), "-n", "-r", kRealm}, "/dev/null", folder_ / "kdc.out");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (!exited && Clock::now() < deadline) {
      if (readFile(log).find("commencing operation") != std::string::npos) return;
      // With WNOHANG the call gives 0 while the child runs and its pid once it has ended. That
      // also reaps it, so the kill below must be skipped: the pid may by then belong to another
      // process.
      exited = waitpid(kdc_, nullptr, WNOHANG) == kdc_;  // port taken: try another
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
      kill(kdc_, SIGKILL);
      waitpid(kdc_, nullptr, 0);
    }
    // The child is reaped on either path, so tearDown must not be handed its old pid.
    kdc_ = -1;
  }
  throw std::runtime_error("test KDC: krb5kdc did not start: " + readFile(log) +
                           readFile(folder_ / "kdc.out"));
}

void TestKdc::writeConfiguration(int port) {
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::ofstream(folder_ / "kdc.conf")
      << "[kdcdefaults]\n"
      << " kdc_listen = " << listen << "\n"
      << " kdc_tcp_listen = " << listen << "\n"
      << "[realms]\n " << kRealm << " = {\n"
      << "  database_name = " << (folder_ / "principal").string()
      << "\n  key_stash_file = " << (folder_ / "stash").string() << "\n }\n"
      << "[logging]\n kdc = FILE:" << (folder_ / "kdc.log").string() << "\n";
  std::ofstream(folder_ / "krb5.conf") << "[libdefaults]\n"
                                       << " default_realm = " << kRealm << "\n"
                                       << " dns_lookup_kdc = false\n"
                                       << " dns_lookup_realm = false\n"
                                       << " dns_canonicalize_hostname = false\n"
                                       << " rdns = false\n"
                                       << "[realms]\n " << kRealm << " = {\n"
                                       << "  kdc = " << listen << "\n }\n";
}

void TestKdc::setEnvironment(const char* name, const std::string& value) {
  // Only the value from before the first change is kept; saving again would record this object's
  // own setting and restore that at the end.
  if (!savedEnvironment_.contains(name)) {
    const char* previous = std::getenv(name);
    savedEnvironment_[name] =
        previous ? std::optional<std::string>(previous) : std::optional<std::string>();
  }
  setenv(name, value.c_str(), 1);
}

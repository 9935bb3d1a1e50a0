// vyr-minicluster: a test cluster on 127.0.0.1 (a fake master and fake
// chunkservers with an in-memory namespace) that runs until SIGINT or SIGTERM.
// Made to be started from scripts: it prints its login and then
// "minicluster: master 127.0.0.1:<port>" once it serves, and exits 0 when
// told to stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "support/minicluster/minicluster.h"

namespace {

constexpr const char* kUsage =
    "usage: vyr-minicluster [options]\n"
    "  --port N               master port on 127.0.0.1 (default: one the system picks)\n"
    "  --chunkservers N       number of chunkservers (default 3)\n"
    "  --chunk-size-bits N    chunk size is 2^N bytes, 16 to 26 (default 20: 1 MiB)\n"
    "  --goal G               N standard copies (default 2), or ec:K+P\n"
    "  --total-space SIZE     space reported by the master, bytes or with KiB, MiB,\n"
    "                         GiB or TiB (default 1TiB)\n"
    "  --user NAME            user of the password login (default vyr)\n"
    "  --password-file PATH   the login's password (first line of the file); without\n"
    "                         it (and without --password) a random password is made\n"
    "                         and written to a new file readable by you alone\n"
    "  --password SECRET      the password itself (visible to other users of the\n"
    "                         machine: prefer --password-file)\n"
    "  --seed                 create /welcome.txt, /data and /data/two-chunks.bin\n"
    "Prints \"minicluster: user <name> password-file <path>\" (when the password is\n"
    "in a file) and then \"minicluster: master 127.0.0.1:<port>\" once ready; SIGINT\n"
    "or SIGTERM stops it with exit code 0.\n";

// Thrown by the parsers below and by main itself. It has no std::exception base, so only the
// handler that names it catches it: main prints the text, then the usage, and exits 2.
struct UsageError {
  std::string text;
};

// strtoul takes a leading minus and wraps the number, so a minus is refused first. "12x" leaves
// `end` at the x, an empty value would look like a clean end, and an overflow shows only in errno,
// which is why it is cleared before the call. `limit` has to fit an unsigned, because the result
// is narrowed to one.
unsigned parseUnsigned(const std::string& name, const std::string& value, unsigned long limit) {
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(value.c_str(), &end, 10);
  if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || parsed > limit) {
    throw UsageError{"bad value for --" + name + ": '" + value + "'"};
  }
  return static_cast<unsigned>(parsed);
}

// "16 MiB" is read as 16 with `used` at 2; one space is dropped, the unit gives shift 20 and the
// result is 16777216. No digits and a number past 64 bits are both exceptions of stoull and end in
// the same message.
std::uint64_t parseSize(const std::string& value) {
  std::size_t used = 0;
  unsigned long long number = 0;
  try {
    if (value.empty() || value[0] == '-') throw std::invalid_argument(value);
    number = std::stoull(value, &used);
  } catch (const std::exception&) {
    throw UsageError{"bad value for --total-space: '" + value + "'"};
  }
  std::string unit = value.substr(used);
  if (!unit.empty() && unit[0] == ' ') unit.erase(0, 1);
  int shift = -1;
  if (unit.empty() || unit == "B") shift = 0;
  if (unit == "KiB") shift = 10;
  if (unit == "MiB") shift = 20;
  if (unit == "GiB") shift = 30;
  if (unit == "TiB") shift = 40;
  // A shift still at -1 means an unknown unit and is tested first, so no negative shift is
  // evaluated. The second test keeps the product within 64 bits: for TiB the largest number is
  // 2^24 - 1, since 2^24 shifted by 40 would wrap to 0.
  if (shift < 0 || (shift > 0 && number > (~0ull >> shift))) {
    throw UsageError{"bad value for --total-space: '" + value + "'"};
  }
  return static_cast<std::uint64_t>(number) << shift;
}

// For "ec:2+1" the plus is at index 4, so the data count is the one character from index 3 and the
// parity count is the rest from index 5. Whether the goal fits the chunkservers is left to the
// validation after the loop, as --chunkservers may follow --goal.
void parseGoal(const std::string& value, MiniclusterOptions& options) {
  if (value.rfind("ec:", 0) == 0) {
    const std::size_t plus = value.find('+');
    if (plus == std::string::npos) throw UsageError{"bad value for --goal: '" + value + "'"};
    options.ecData = parseUnsigned("goal", value.substr(3, plus - 3), 255);
    options.ecParity = parseUnsigned("goal", value.substr(plus + 1), 255);
    options.copies = 0;
  } else {
    options.copies = parseUnsigned("goal", value, 255);
  }
}

// Only the first line counts. Trailing carriage returns go too, so a file with CRLF line ends
// gives the same password. An empty file gives an empty password; only a file that cannot be
// opened is an error.
std::string readPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read the password file " + path};
  std::string password;
  std::getline(in, password);
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
    password.pop_back();
  }
  return password;
}

// A fresh password in a new private folder; returns the file's path.
std::filesystem::path writeRandomPassword(std::string& password) {
  std::random_device device;
  static constexpr char kDigits[] = "0123456789abcdef";
  password.clear();
  // 32 hex digits carry 128 random bits. The range of random_device is that of unsigned int, a
  // multiple of 16, so the remainder favours no digit.
  for (int i = 0; i < 32; ++i) password += kDigits[device() % 16];
  std::string folder = (std::filesystem::temp_directory_path() / "vyr-minicluster-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so `folder` must be a mutable string, and
  // it names the new folder afterwards.
  if (::mkdtemp(folder.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot make a folder for the password: ") +
                             std::strerror(errno));
  }
  const std::filesystem::path file = std::filesystem::path(folder) / "password";
  // O_EXCL makes the open fail rather than reuse an existing file, and the mode is given at
  // creation so that there is no moment with wider permissions.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 ||
      ::write(fd, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot write the password file " + file.string());
  }
  ::close(fd);
  return file;
}

}  // namespace

// Exit codes: 0 after the help or a stop signal, 2 for arguments that are refused, 1 when the
// cluster cannot be started. Arguments are all read and validated before anything is created, so a
// refusal leaves no file behind.
int main(int argc, char** argv) {
  MiniclusterOptions options;
  options.user = "vyr";
  options.record = false;
  std::string passwordFile;
  bool passwordGiven = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string argument = argv[i];
      if (argument == "-h" || argument == "--help") {
        std::cout << kUsage;
        return 0;
      }
      if (argument == "--seed") {
        options.seed = true;
        continue;
      }
      if (argument.rfind("--", 0) != 0) throw UsageError{"unexpected argument '" + argument + "'"};
      std::string name = argument.substr(2);
      std::string value;
      // Both "--port=9000" and "--port 9000" are taken. Only the first equals sign splits, so a
      // value may contain more of them; in the second form the next argument is the value even if
      // it starts with dashes.
      if (const std::size_t equals = name.find('='); equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.erase(equals);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        throw UsageError{"--" + name + " needs a value"};
      }
      if (name == "port") {
        options.port = static_cast<std::uint16_t>(parseUnsigned(name, value, 65535));
      } else if (name == "chunkservers") {
        options.chunkservers = parseUnsigned(name, value, 1000);
      } else if (name == "chunk-size-bits") {
        options.chunkSizeBits = parseUnsigned(name, value, 64);
      } else if (name == "goal") {
        parseGoal(value, options);
      } else if (name == "total-space") {
        options.totalSpace = parseSize(value);
      } else if (name == "user") {
        options.user = value;
      } else if (name == "password") {
        options.password = value;
        // A flag, not a test for an empty string: a password given as empty still counts as given
        // and no random one is made.
        passwordGiven = true;
      } else if (name == "password-file") {
        passwordFile = value;
      } else {
        throw UsageError{"unknown option --" + name};
      }
    }
    // Done after the loop so that the order of the two password options does not matter.
    if (!passwordFile.empty()) {
      if (passwordGiven) throw UsageError{"give --password or --password-file, not both"};
      options.password = readPasswordFile(passwordFile);
      passwordGiven = true;
    }
    validateMiniclusterOptions(options);
  } catch (const UsageError& e) {
    std::cerr << "vyr-minicluster: " << e.text << "\n" << kUsage;
    return 2;
  } catch (const std::invalid_argument& e) {
    std::cerr << "vyr-minicluster: " << e.what() << "\n";
    return 2;
  }

  // The signals are taken by sigwait below; every thread the peers start
  // inherits the mask, so none of them is interrupted by a stop request.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Set only when the program made the password file itself, so the clean-up never touches the
  // folder of a file the user named.
  std::filesystem::path madePassword;
  try {
    if (!passwordGiven) {
      madePassword = writeRandomPassword(options.password);
      passwordFile = madePassword.string();
    }
    Minicluster cluster(options);
    if (!passwordFile.empty()) {
      std::cout << "minicluster: user " << options.user << " password-file "
                << std::filesystem::absolute(passwordFile).string() << "\n";
    }
    // The flush matters: a script reading a pipe waits for this line, and the login line before it
    // goes out with it.
    std::cout << "minicluster: master 127.0.0.1:" << cluster.port() << std::endl;
    int signal = 0;
    // A stop signal that came during the start was blocked and is still pending, so it is taken
    // here at once. The cluster is destroyed at the end of this block, before the password folder
    // is removed.
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "vyr-minicluster: " << e.what() << "\n";
    if (!madePassword.empty()) std::filesystem::remove_all(madePassword.parent_path());
    return 1;
  }
  if (!madePassword.empty()) std::filesystem::remove_all(madePassword.parent_path());
  return 0;
}

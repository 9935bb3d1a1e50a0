// The tools that developers run on a shared folder, run on the mount: git,
// rsync, cp -a, tar, cmake and a compiler exit 0 and leave the tree they
// were given byte for byte; and the mode policy that lets them (chmod and
// chown succeed, the write bits are the read-only attribute that every mount
// of the cluster sees, files run).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/mounted_client/commands.h"
#include "support/mounted_client/mount_fixture.h"
#include "support/mounted_client/mounted_client.h"
#include "support/temp_dir.h"

namespace {

// A tree with nested folders, binary data and the modes that copies keep:
// a read-only file, an executable script and a private file.
void makeSourceTree(const TempDir& dir) {
  const std::string tree = dir.path("tree");
  const CommandResult made = runCommand(
      "set -e; mkdir -p " + quoted(tree) + "/a/b/c " + quoted(tree) + "/empty; cd " + quoted(tree) +
      "; echo top > top.txt; head -c 300000 /dev/urandom > a/data.bin;"
      " printf '#!/bin/sh\\necho ran\\n' > a/b/script.sh; chmod 0755 a/b/script.sh;"
      " echo frozen > a/b/c/frozen.txt; chmod 0444 a/b/c/frozen.txt;"
      " echo secret > a/private.txt; chmod 0600 a/private.txt;"
      " touch -d '2001-02-03 04:05:06' top.txt 2>&1");
  ASSERT_EQ(made.code, 0) << made.output;
}

const char* const kCmakeProject =
    "cmake_minimum_required(VERSION 3.13)\n"
    "project(hello C)\n"
    "configure_file(greeting.h.in greeting.h)\n"
    "add_executable(hello hello.c)\n"
    "target_include_directories(hello PRIVATE ${CMAKE_CURRENT_BINARY_DIR})\n";
const char* const kGreeting = "#define GREETING \"@PROJECT_NAME@\"\n";
const char* const kGreetingProgram = "#include \"greeting.h\"\n";
const char* const kProgram =
    "#include <stdio.h>\n"
    "#ifndef GREETING\n#define GREETING \"compiled\"\n#endif\n"
    "int main(void) { puts(GREETING); return 0; }\n";

class LinuxTools : public MountFixture {};

// One pass of what a developer does, in order: each step exits 0, and what a
// copy made is the source byte for byte.
TEST_F(LinuxTools, GitRsyncCpTarCmakeAndACompilerWorkOnTheMount) {
  TempDir local;
  makeSourceTree(local);
  const std::string src = quoted(local.path("tree"));
  const std::string mnt = quoted(client_->mountPoint());
  // The archive holds the running user's files: root's tar gives other
  // owners' to their owners, which the mount refuses.
  const std::string archive = quoted(local.path("tree.tar"));
  ASSERT_EQ(runCommand("tar -C " + src + " -cf " + archive + " .").code, 0);
  std::filesystem::create_directory(local.path("cmake"));
  local.write("cmake/CMakeLists.txt", kCmakeProject);
  local.write("cmake/greeting.h.in", kGreeting);
  local.write("cmake/hello.c", std::string(kGreetingProgram) + kProgram);
  local.write("prog.c", kProgram);
  // git with no configuration but its author's name.
  const std::string environment = "export HOME=" + quoted(local.root().string()) +
                                  " GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Test"
                                  " GIT_AUTHOR_EMAIL=test@example.com GIT_COMMITTER_NAME=Test"
                                  " GIT_COMMITTER_EMAIL=test@example.com; ";

  // rsync lists what it does again: modes, which are not kept, but no data
  // (lines that start with ".").
  const std::string kOnlyModes = "! echo \"$out\" | grep -q '^[^.]'";
  struct Step {
    const char* what;
    std::string command;
  };
  const std::vector<Step> steps = {
      {"git init", "git init -q " + mnt + "/repo"},
      {"git add", "cp -r " + src + "/. " + mnt + "/repo && git -C " + mnt + "/repo add -A"},
      {"git commit", "git -C " + mnt + "/repo commit -q -m first"},
      {"git clone", "git clone -q " + mnt + "/repo " + mnt + "/clone"},
      {"git fsck --full", "git -C " + mnt + "/clone fsck --full --no-progress"},
      {"git gc", "git -C " + mnt + "/repo gc -q"},
      {"git status clean", "test -z \"$(git -C " + mnt +
                               "/repo status --porcelain)\" && test -z \"$(git -C " + mnt +
                               "/clone status --porcelain)\""},
      {"rsync -a as root", "rsync -a " + src + "/ " + mnt + "/rsync-root/"},
      {"rsync -a as root again transfers no data",
       "out=$(rsync -a --itemize-changes " + src + "/ " + mnt +
           "/rsync-root/) && echo \"$out\" && " + kOnlyModes},
      {"rsync -a as the mounting user", "rsync -a --no-super " + src + "/ " + mnt + "/rsync-user/"},
      {"rsync -a as the mounting user again transfers no data",
       "out=$(rsync -a --no-super --itemize-changes " + src + "/ " + mnt +
           "/rsync-user/) && echo \"$out\" && " + kOnlyModes},
      {"cp -a", "cp -a " + src + " " + mnt + "/cp"},
      {"tar -x as root", "mkdir " + mnt + "/tar && tar -C " + mnt + "/tar -xf " + archive},
      {"cmake configure", "cp -r " + quoted(local.path("cmake")) + " " + mnt +
                              "/cmake && cmake -S " + mnt + "/cmake -B " + mnt + "/cmake/build"},
      {"cmake build and run", "cmake --build " + mnt + "/cmake/build && test \"$(" + mnt +
                                  "/cmake/build/hello)\" = hello"},
      {"C program compiled onto the mount runs", "cc -o " + mnt + "/prog " +
                                                     quoted(local.path("prog.c")) +
                                                     " && test \"$(" + mnt + "/prog)\" = compiled"},
      {"the script runs", mnt + "/cp/a/b/script.sh"},
  };
  for (const Step& step : steps) {
    const CommandResult result = runCommand(environment + "(" + step.command + ") 2>&1");
    EXPECT_EQ(result.code, 0) << step.what << ":\n" << result.output;
  }

  // git keeps no empty folders.
  for (const std::string copy : {"rsync-root", "rsync-user", "cp", "tar", "clone -x .git -x empty",
                                 "repo -x .git -x empty"}) {
    const CommandResult same = runCommand("diff -r " + src + " " + mnt + "/" + copy + " 2>&1");
    EXPECT_EQ(same.code, 0) << copy << ":\n" << same.output;
  }
}

std::string appendError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) {
    return std::strerror(errno);
  }
  const bool wrote = ::write(fd, "more\n", 5) == 5;
  ::close(fd);
  return wrote ? "" : std::strerror(errno);
}

// chmod a-w is the cluster's read-only mark, which every mount sees (once
// its cached attributes expire) and which refuses writes, root's too; chmod
// u+w takes it away.
TEST_F(LinuxTools, ChmodWithoutWriteBitsMakesAFileReadOnlyForEveryMount) {
  MountedClientOptions second;
  second.sharedCluster = &client_->cluster();
  second.arguments = {"--file-attributes-cache-timeout=1s"};
  MountedClient other(second);
  const std::string file = client_->path("data/notes.txt");
  const std::string seen = other.path("data/notes.txt");
  ASSERT_EQ(runCommand("echo notes > " + quoted(file)).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ASSERT_EQ(runCommand("chmod a-w " + quoted(file)).code, 0);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(appendError(file), std::strerror(EACCES));
  EXPECT_TRUE(eventually([&] { return appendError(seen) == std::strerror(EACCES); }))
      << appendError(seen);
  EXPECT_TRUE(eventually([&] {
    return ::stat(seen.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
  })) << std::oct
      << st.st_mode;

  ASSERT_EQ(runCommand("chmod u+w " + quoted(file)).code, 0);
  EXPECT_EQ(appendError(file), "");
  EXPECT_TRUE(eventually([&] { return appendError(seen).empty(); })) << appendError(seen);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Owners: the mount's own (or unchanged) succeed, any other is EPERM.
  struct Chown {
    uid_t uid;
    gid_t gid;
    int error;
  };
  for (const Chown& c :
       {Chown{::getuid(), ::getgid(), 0}, Chown{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0},
        Chown{::getuid() + 1, static_cast<gid_t>(-1), EPERM},
        Chown{static_cast<uid_t>(-1), ::getgid() + 1, EPERM}}) {
    errno = 0;
    EXPECT_EQ(::chown(file.c_str(), c.uid, c.gid) == 0 ? 0 : errno, c.error)
        << c.uid << ":" << c.gid;
  }
  EXPECT_FALSE(other.hung());
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

}  // namespace

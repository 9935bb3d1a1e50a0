// The client mounted for real: what users do on the mount (list, stat, read,
// copy, write, create, truncate, df) reaches the cluster, and the ways the
// mount ends (fusermount3 -u, SIGTERM, Ctrl-C on the demo) tear it down in
// order.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "mount_test_paths.h"
#include "support/another_user.h"
#include "support/eventually.h"
#include "support/file_contents.h"
#include "support/mounted_client/commands.h"
#include "support/mounted_client/mount_fixture.h"
#include "support/mounted_client/mounted_client.h"
#include "support/mounts_table.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

std::string asText(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class Mount : public MountFixture {
 protected:
  std::uint32_t inodeOf(const std::string& path) {
    auto inode = client_->cluster().metadata().find(path);
    EXPECT_TRUE(inode.has_value()) << path;
    return inode.value_or(0);
  }
};

TEST_F(Mount, ShowsInProcMountsForTheMountingUserOnly) {
  std::istringstream fields(client_->mountsLine());
  std::string source, target, type, flags;
  fields >> source >> target >> type >> flags;
  EXPECT_EQ(source, "VYR-127.0.0.1:VYR");
  EXPECT_EQ(target, client_->mountPoint());
  EXPECT_EQ(type, "fuse.VYR");
  EXPECT_EQ(flags.find("allow_other"), std::string::npos) << flags;

  // Another user is turned away by the kernel before the volume sees it.
  const int refusal = statErrnoAsNobody(client_->path("welcome.txt"));
  if (refusal == kCannotActAsNobody) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  EXPECT_EQ(refusal, EACCES) << "uid 65534 was not refused with EACCES";
}

TEST_F(Mount, ListsStatsAndReadsTheSeededTree) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(client_->mountPoint())) {
    names.insert(entry.path().filename().string());
  }
  // Control files are never listed.
  EXPECT_EQ(names, (std::set<std::string>{"data", "welcome.txt"}));

  CommandResult ls =
      runCommand("ls -la " + quoted(client_->mountPoint()) + " " + quoted(client_->path("data")));
  EXPECT_EQ(ls.code, 0) << ls.output;
  for (const char* name : {" .\n", " ..\n", " welcome.txt\n", " data\n", " two-chunks.bin\n"}) {
    EXPECT_NE(ls.output.find(name), std::string::npos) << name << " in\n" << ls.output;
  }

  struct stat st {};
  ASSERT_EQ(::stat(client_->path("welcome.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inodeOf(kMiniclusterWelcomePath));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen(kMiniclusterWelcomeText)));
  ASSERT_EQ(::stat(client_->path("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inodeOf(kMiniclusterDataDirectory));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  CommandResult statCommand =
      runCommand("stat -c %i " + quoted(client_->path("data/two-chunks.bin")));
  EXPECT_EQ(statCommand.output, std::to_string(inodeOf(kMiniclusterTwoChunkPath)) + "\n");

  EXPECT_EQ(runCommand("cat " + quoted(client_->path("welcome.txt"))).output,
            kMiniclusterWelcomeText);
  const std::size_t length = client_->cluster().chunkSize() * 3 / 2;
  EXPECT_EQ(readAll(client_->path("data/two-chunks.bin")), asText(miniclusterPattern(length)));

  struct stat missing {};
  EXPECT_NE(::stat(client_->path("no-such-name").c_str(), &missing), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Mount, CopiesAFileOfFourChunksInAndOut) {
  TempDir local;
  const std::vector<std::uint8_t> data = randomBytes(client_->cluster().chunkSize() * 7 / 2, 68);
  const std::string source = local.write("source.bin", asText(data));
  const std::string copy = local.path("copy.bin");

  CommandResult in =
      runCommand("cp " + quoted(source) + " " + quoted(client_->path("data/big.bin")));
  ASSERT_EQ(in.code, 0) << in.output;
  CommandResult out =
      runCommand("cp " + quoted(client_->path("data/big.bin")) + " " + quoted(copy));
  ASSERT_EQ(out.code, 0) << out.output;
  CommandResult sums =
      runCommand("sha256sum < " + quoted(source) + "; sha256sum < " + quoted(copy));
  std::istringstream lines(sums.output);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_EQ(readAll(copy), asText(data));

  struct stat st {};
  ASSERT_EQ(::stat(client_->path("data/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  // The chunkservers hold it all once it is written back.
  const std::uint32_t inode = inodeOf("/data/big.bin");
  EXPECT_TRUE(eventually([&] { return client_->cluster().fileData(inode) == data; }));
}

TEST_F(Mount, WritesCreatesTouchesMakesDirectoriesAndTruncates) {
  const std::string note = client_->path("note.txt");
  ASSERT_EQ(runCommand("echo hello > " + quoted(note)).code, 0);
  EXPECT_EQ(runCommand("cat " + quoted(note)).output, "hello\n");
  ASSERT_EQ(runCommand("echo again > " + quoted(note)).code, 0);
  EXPECT_EQ(readAll(note), "again\n");

  ASSERT_EQ(runCommand("mkdir " + quoted(client_->path("made"))).code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(client_->path("made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_ino, inodeOf("/made"));
  EXPECT_NE(runCommand("mkdir " + quoted(client_->path("made")) + " 2>/dev/null").code, 0);

  // touch of a new name creates it; of an existing one sets its times.
  ASSERT_EQ(runCommand("touch " + quoted(client_->path("made/new"))).code, 0);
  ASSERT_EQ(::stat(client_->path("made/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(runCommand("touch -d @1000000000 " + quoted(client_->path("welcome.txt"))).code, 0);
  ASSERT_EQ(::stat(client_->path("welcome.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(client_->cluster().metadata().node(inodeOf(kMiniclusterWelcomePath))->mtime,
            1000000000u);

  const std::string welcome = kMiniclusterWelcomeText;
  ASSERT_EQ(runCommand("truncate -s 100 " + quoted(client_->path("welcome.txt"))).code, 0);
  ASSERT_EQ(::stat(client_->path("welcome.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100);
  EXPECT_EQ(readAll(client_->path("welcome.txt")),
            welcome + std::string(100 - welcome.size(), '\0'));
  ASSERT_EQ(runCommand("truncate -s 5M " + quoted(client_->path("welcome.txt"))).code, 0);
  ASSERT_EQ(::stat(client_->path("welcome.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5 << 20);
  std::string grown = readAll(client_->path("welcome.txt"));
  ASSERT_EQ(grown.size(), std::size_t{5} << 20);
  EXPECT_EQ(grown.substr(0, welcome.size()), welcome);
  EXPECT_EQ(grown.find_first_not_of('\0', welcome.size()), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return client_->cluster().metadata().node(inodeOf(kMiniclusterWelcomePath))->length ==
           std::uint64_t{5} << 20;
  }));
}

// Each name that a listing hands the kernel counts one look-up of its node,
// as a look-up does, and the kernel's FORGET of them lets the nodes go: once
// the kernel has dropped what it kept of a big folder listed twice, the
// client's table of nodes is back to its size before.
TEST_F(Mount, TheNodesOfAListedFolderGoWhenTheKernelForgetsThem) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "dropping the kernel's caches needs root";
  }
  constexpr int kFiles = 2000;
  const std::string folder = client_->path("data/big");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::uint32_t parent = inodeOf("/data/big");
  for (int i = 0; i < kFiles; ++i) {
    client_->cluster().addFile(parent, std::string("f").append(std::to_string(i)), {});
  }
  const long long before = client_->statistic("objects.FuseNode");
  ASSERT_GT(before, 0);
  for (int listing = 0; listing < 2; ++listing) {
    std::size_t listed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      listed += entry.is_regular_file() ? 1 : 0;
    }
    ASSERT_EQ(listed, static_cast<std::size_t>(kFiles));
  }
  EXPECT_GE(client_->statistic("objects.FuseNode"), before + kFiles);

  // The kernel forgets every entry that nothing uses.
  std::ofstream("/proc/sys/vm/drop_caches") << "2" << std::flush;
  EXPECT_TRUE(eventually([&] { return client_->statistic("objects.FuseNode") <= before; }))
      << client_->statistic("objects.FuseNode") << " nodes, " << before << " before";
  // What the kernel looks up again still answers.
  struct stat st {};
  EXPECT_EQ(::stat((folder + "/f7").c_str(), &st), 0) << std::strerror(errno);
}

TEST_F(Mount, DfShowsTheClustersSpace) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(client_->mountPoint().c_str(), &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_frsize, 512u);
  EXPECT_EQ(st.f_namemax, 255u);
  EXPECT_GT(st.f_blocks, 0u);
  EXPECT_LE(st.f_bavail, st.f_blocks);
  CommandResult df = runCommand("df -P " + quoted(client_->mountPoint()));
  EXPECT_EQ(df.code, 0) << df.output;
  EXPECT_NE(df.output.find("VYR-127.0.0.1:VYR"), std::string::npos) << df.output;
}

TEST_F(Mount, TheCallbackTraceShowsReads) {
  const std::string oplog = client_->path(".-oplog.txt");
  // The first open starts the trace in memory.
  readAll(oplog);
  ASSERT_EQ(readAll(client_->path("welcome.txt")), kMiniclusterWelcomeText);
  // The trace is UTF-16LE text.
  std::string raw = readAll(oplog);
  std::string trace;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    trace += raw[i + 1] == '\0' ? raw[i] : '?';
  }
  EXPECT_NE(trace.find("readFile(path=\\welcome.txt, hid="), std::string::npos) << trace;
}

TEST_F(Mount, FusermountEndsTheClientInOrder) {
  ASSERT_EQ(client_->unmountFromOutside(), 0);
  EXPECT_EQ(client_->stop(0), 0) << client_->log();
  EXPECT_NE(client_->log().find("Storage tear-down complete."), std::string::npos)
      << client_->log();
  EXPECT_EQ(client_->mountsLine(), "");
}

TEST_F(Mount, SigtermEndsTheClientInOrder) {
  EXPECT_EQ(client_->stop(SIGTERM), 0) << client_->log();
  EXPECT_NE(client_->log().find("Storage tear-down complete."), std::string::npos)
      << client_->log();
  EXPECT_EQ(client_->mountsLine(), "");
}

// A second mount of the same cluster holds a directory open, which subscribes
// it to the master's change notices: a name it looked up in vain and then
// created through the first mount shows at once, although the second mount
// keeps negative look-ups for a minute.
TEST_F(Mount, ANameCreatedThroughAnotherMountShowsInAWatchedDirectory) {
  MountedClientOptions second;
  second.sharedCluster = &client_->cluster();
  second.arguments = {"--negative-lookup-cache-timeout=60s"};
  MountedClient other(second);
  struct stat st {};

  // Not watched: the cached miss stands.
  ASSERT_NE(::stat(other.path("data/unwatched.txt").c_str(), &st), 0);
  ASSERT_EQ(runCommand("echo one > " + quoted(client_->path("data/unwatched.txt"))).code, 0);
  EXPECT_NE(::stat(other.path("data/unwatched.txt").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);

  DIR* watched = ::opendir(other.path("data").c_str());
  ASSERT_NE(watched, nullptr) << std::strerror(errno);
  ASSERT_NE(::stat(other.path("data/late.txt").c_str(), &st), 0);
  ASSERT_EQ(errno, ENOENT);
  ASSERT_EQ(runCommand("echo late > " + quoted(client_->path("data/late.txt"))).code, 0);
  EXPECT_TRUE(eventually([&] { return ::stat(other.path("data/late.txt").c_str(), &st) == 0; },
                         std::chrono::seconds(30)))
      << other.log();
  EXPECT_EQ(st.st_ino, inodeOf("/data/late.txt"));
  ::closedir(watched);
  // It came as the master's change notice of a creation.
  EXPECT_EQ(other.statistic("metawatch.create"), 1);

  EXPECT_FALSE(other.hung());
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// The kernel of the second mount keeps the name it looked up (for as long as
// the metadata cache would), and lets go of it when the watched directory
// says that the first mount removed it: stat finds nothing at once, and an
// open with O_CREAT but without O_EXCL makes the file anew instead of
// failing on the name the kernel still held.
TEST_F(Mount, AKeptNameGoesWhenAnotherMountRemovesItInAWatchedDirectory) {
  MountedClientOptions second;
  second.sharedCluster = &client_->cluster();
  MountedClient other(second);
  const std::string seen = other.path("data/shared.txt");
  ASSERT_EQ(runCommand("touch " + quoted(client_->path("data/shared.txt"))).code, 0);
  DIR* watched = ::opendir(other.path("data").c_str());
  ASSERT_NE(watched, nullptr) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(seen.c_str(), &st), 0);

  ASSERT_EQ(::unlink(client_->path("data/shared.txt").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return ::stat(seen.c_str(), &st) != 0 && errno == ENOENT; },
                         std::chrono::seconds(10)))
      << other.log();
  int fd = ::open(seen.c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_TRUE(client_->cluster().metadata().find("/data/shared.txt").has_value());
  ::closedir(watched);

  EXPECT_FALSE(other.hung());
  EXPECT_EQ(other.stop(SIGTERM), 0) << other.log();
}

// The demo script as a user runs it from a terminal: its own process group,
// which the terminal's Ctrl-C signals as a whole.
TEST(Demo, CtrlCUnmountsAndStopsTheCluster) {
  if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  TempDir dir;
  const std::string mnt = (std::filesystem::canonical(dir.root()) / "mnt").string();
  const std::string script = std::string(VYR_SOURCE_DIR) + "/scripts/demo";
  const std::string out = dir.path("demo.out");
  std::vector<std::string> env;
  for (char** each = environ; *each != nullptr; ++each) {
    env.emplace_back(*each);
  }
  env.push_back(std::string("VYR_RUN_BUILD=") + VYR_BUILD_DIR);
  std::vector<char*> envp;
  for (auto& each : env) envp.push_back(each.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.root().c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, script.c_str(), &actions, &attributes, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  auto mounted = [&] { return mountsLineOf(mnt).find(" fuse.VYR ") != std::string::npos; };
  // The processes of the demo: the script's children (client and cluster).
  auto children = [&] {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pidText, comm, state;
      pid_t parent = 0;
      if (stat >> pidText >> comm >> state >> parent && parent == pid) {
        found.push_back(std::stoi(pidText));
      }
    }
    return found;
  };
  int status = -1;
  bool ended = false;
  const bool up = eventually(
      [&] {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        return ended || mounted();
      },
      std::chrono::seconds(60));
  if (ended) {
    FAIL() << "the demo ended before mounting\n" << readAll(out);
  }
  if (!up) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the demo did not mount within 60 s\n" << readAll(out);
  }
  EXPECT_EQ(readAll(mnt + "/welcome.txt"), kMiniclusterWelcomeText);
  std::vector<pid_t> demo = children();
  EXPECT_EQ(demo.size(), 2u) << readAll(out);

  ::kill(-pid, SIGINT);
  const bool stopped =
      eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!stopped || !WIFEXITED(status)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::umount2(mnt.c_str(), MNT_DETACH);
    FAIL() << "the demo did not end on Ctrl-C\n" << readAll(out);
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << readAll(out);
  EXPECT_NE(readAll(out).find("Storage tear-down complete."), std::string::npos) << readAll(out);
  EXPECT_FALSE(mounted());
  for (pid_t each : demo) {
    EXPECT_NE(::kill(each, 0), 0) << "process " << each << " of the demo is still there";
  }
}

}  // namespace

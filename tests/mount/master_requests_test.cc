// What each system call on the mount costs at the master: the requests that
// reach the cluster for one create, stat, open and close, unlink, mkdir,
// rmdir and rename, counted by the cluster itself. The platform layer must
// not ask what an answer just carried (the attributes that a create or an
// open returned, the length that a read already met the end of), nor raise
// several of the volume's events where one serves.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/master_messages_files.h"
#include "protocol/master_messages_session.h"
#include "support/eventually.h"
#include "support/mounted_client/mounted_client.h"

namespace {

// Packets that the client sends whatever it is asked: the answer to the
// master's keep-alive.
constexpr std::uint32_t kNop = kNopPacketType;
// The notice that the client no longer holds a file open; the kernel sends
// the release that causes it after close(2) has returned.
constexpr std::uint32_t kRelease = cltoma::release::kType;

class MasterRequests : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = MountedClient::unusableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    client_ = std::make_unique<MountedClient>();
  }

  void TearDown() override {
    if (client_) {
      EXPECT_FALSE(client_->hung()) << client_->log();
      EXPECT_EQ(client_->stop(SIGTERM), 0) << client_->log();
    }
  }

  fake_master::FakeCluster& master() { return client_->cluster().cluster(); }

  // The master's requests that `call` caused, by type, once the releases
  // that it caused (`releases` of them) have arrived.
  std::map<std::uint32_t, int> requestsOf(const std::function<void()>& call, int releases = 0) {
    const std::size_t before = master().received().size();
    const std::size_t releasedBefore = master().count(kRelease);
    call();
    EXPECT_TRUE(eventually([&] { return master().count(kRelease) >= releasedBefore + releases; }));
    std::map<std::uint32_t, int> types;
    const auto received = master().received();
    for (std::size_t i = before; i < received.size(); ++i) {
      if (received[i].type != kNop) {
        ++types[received[i].type];
      }
    }
    return types;
  }

  static int total(const std::map<std::uint32_t, int>& types) {
    int sum = 0;
    for (const auto& [type, count] : types) {
      sum += count;
    }
    return sum;
  }

  static std::string describe(const std::map<std::uint32_t, int>& types) {
    std::ostringstream text;
    for (const auto& [type, count] : types) {
      text << " " << type << "x" << count;
    }
    return text.str();
  }

  std::unique_ptr<MountedClient> client_;
};

TEST_F(MasterRequests, EachCallAsksTheMasterOnlyWhatItMust) {
  const std::string file = client_->path("data/new.txt");
  const std::string directory = client_->path("data/folder");
  const std::string renamed = client_->path("data/renamed.txt");
  const std::string other = client_->path("data/other.txt");
  struct stat st {};
  // The parent is known before the counting starts, as in a working tree.
  ASSERT_EQ(::stat(client_->path("data").c_str(), &st), 0);

  const auto create = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
  };
  struct Case {
    const char* call;
    std::function<void()> run;
    int releases;
    int most;
  };
  // Opening a file at the master, the end of its sharing claim at close(2)
  // and its release count three wherever a program opens a file; a handle
  // that the backend opens for itself ends with its release.
  const Case cases[] = {
      // A look-up that finds nothing, the creation and the open; not the
      // look-up of what the creation answered.
      {"create", [&] { create(file); }, 1, 5},
      // Nor the parent's look-up again: the creation changed its entries,
      // not what it is.
      {"create beside it", [&] { create(other); }, 1, 5},
      // Answered by the kernel.
      {"stat", [&] { ASSERT_EQ(::stat(file.c_str(), &st), 0); }, 0, 0},
      // The open alone: the node is known from its creation, and the read
      // that meets the end of the file asks no more.
      {"open, read and close",
       [&] {
         int fd = ::open(file.c_str(), O_RDONLY);
         ASSERT_GE(fd, 0);
         char byte;
         ASSERT_EQ(::read(fd, &byte, 1), 0);
         ASSERT_EQ(::close(fd), 0);
       },
       1, 3},
      // A file with data read to its end as cat reads it: the look-up, the
      // open, the chunk's place; the length that the first read met is not
      // asked for again.
      {"cat",
       [&] {
         int fd = ::open(client_->path("welcome.txt").c_str(), O_RDONLY);
         ASSERT_GE(fd, 0);
         char buffer[4096];
         ASSERT_GT(::read(fd, buffer, sizeof(buffer)), 0);
         ASSERT_EQ(::read(fd, buffer, sizeof(buffer)), 0);
         ASSERT_EQ(::close(fd), 0);
       },
       1, 5},
      // The new name's look-up, the rename, and the old name's handle (open
      // and release).
      {"rename", [&] { ASSERT_EQ(::rename(file.c_str(), renamed.c_str()), 0); }, 1, 4},
      // The unlink and the handle: the node is known from the rename's
      // answer, and what it is from its handle.
      {"unlink", [&] { ASSERT_EQ(::unlink(renamed.c_str()), 0); }, 1, 3},
      // A look-up that finds nothing and the creation: a handle that only
      // makes the directory neither watches it nor checks that it may be
      // listed.
      {"mkdir", [&] { ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0); }, 0, 2},
      // The listing that tells it empty and the removal.
      {"rmdir", [&] { ASSERT_EQ(::rmdir(directory.c_str()), 0); }, 0, 2},
  };
  for (const Case& each : cases) {
    const auto types = requestsOf(each.run, each.releases);
    EXPECT_LE(total(types), each.most) << each.call << ":" << describe(types);
  }
}

// A file that a program holds open is opened again and again, as a build
// opens what it just wrote (`echo x > f; cat f`) or an editor the file it
// shows, in a folder that another program here holds open and has listed,
// as it does the folders above it (a file manager's tree): the master tells
// this mount of every change of the names on the file's path, so each open
// is the open's request alone, without a look-up of its name besides. (Where
// a folder above is not watched, another client's move of it would not be
// told, and each open asks for the name too.)
TEST_F(MasterRequests, AnOpenOfAHeldFileInAWatchedFolderIsTheOpenAlone) {
  constexpr int kOpens = 100;
  const std::string folder = client_->path("data/watched");
  const std::string file = folder + "/held.txt";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "held", 4), 4);
    ASSERT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::close(fd), 0);
  }
  std::vector<DIR*> above;
  for (const std::string& name : {std::string(""), std::string("data")}) {
    above.push_back(::opendir(client_->path(name).c_str()));
    ASSERT_NE(above.back(), nullptr) << name;
    while (::readdir(above.back()) != nullptr) {
    }
  }
  DIR* listed = ::opendir(folder.c_str());
  ASSERT_NE(listed, nullptr);
  int names = 0;
  while (::readdir(listed) != nullptr) {
    ++names;
  }
  EXPECT_EQ(names, 3);
  const int held = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // Where the data is, asked once for every descriptor to come.
  char bytes[8];
  ASSERT_EQ(::read(held, bytes, sizeof(bytes)), 4);

  const auto types = requestsOf([&] {
    for (int i = 0; i < kOpens; ++i) {
      const int fd = ::open(file.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::read(fd, bytes, sizeof(bytes)), 4);
      ASSERT_EQ(::close(fd), 0);
    }
  });
  EXPECT_EQ(total(types), kOpens) << describe(types);
  EXPECT_EQ(::close(held), 0);
  EXPECT_EQ(::closedir(listed), 0);
  for (DIR* folderAbove : above) {
    EXPECT_EQ(::closedir(folderAbove), 0);
  }
}

// ls -l, find and du stat each name that a listing gave them. The listing
// handed the kernel every name's attributes: the stats reach neither the
// master nor the client, where each used to be a look-up of its own.
TEST_F(MasterRequests, TheNamesOfAListingAnswerStatsWithoutARequest) {
  constexpr int kFiles = 300;
  const std::string folder = client_->path("data/listed");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // Made in the cluster as by another client: the mount knows nothing of them.
  const std::uint32_t parent = client_->cluster().metadata().find("/data/listed").value_or(0);
  ASSERT_NE(parent, 0u);
  for (int i = 0; i < kFiles; ++i) {
    client_->cluster().addFile(parent, std::string("f").append(std::to_string(i)),
                               std::vector<std::uint8_t>(static_cast<std::size_t>(i), 'x'));
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kFiles));

  const long long lookUps = client_->statistic("requests.total.vyrGetFileInfo");
  const auto types = requestsOf([&] {
    for (const std::string& name : names) {
      struct stat st {};
      ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_size, std::stoi(name.substr(1))) << name;
    }
  });
  EXPECT_EQ(total(types), 0) << describe(types);
  // Reading the statistics may look up their own control file.
  EXPECT_LE(client_->statistic("requests.total.vyrGetFileInfo"), lookUps + 2);
}

// git status stats every file of its index, from several threads at once,
// before it lists any directory: each stat is the kernel's look-up of a name
// it never saw. Those of a directory that is stat'ed file by file must not
// each cost the master a request of their own.
TEST_F(MasterRequests, StatsOfTheFilesOfUnlistedDirectoriesCostFarFewerRequestsThanFiles) {
  constexpr int kFolders = 4;
  constexpr int kFilesPerFolder = 60;
  constexpr int kStatters = 4;
  // Made in the cluster as by another client: the mount knows nothing of them.
  fake_master::MetadataModel& metadata = client_->cluster().metadata();
  const std::uint32_t data = metadata.find("/data").value_or(0);
  ASSERT_NE(data, 0u);
  std::vector<std::pair<std::string, off_t>> files;
  for (int folder = 0; folder < kFolders; ++folder) {
    const std::string name = "tree" + std::to_string(folder);
    const std::uint32_t parent = metadata.addDirectory(data, name);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      metadata.addFile(parent, std::string("f").append(std::to_string(i)),
                       static_cast<std::uint64_t>(i));
      files.emplace_back(client_->path("data/" + name + "/f" + std::to_string(i)), i);
    }
  }
  std::sort(files.begin(), files.end());

  const auto types = requestsOf([&] {
    // In index order, each process from a folder of its own on, as git's
    // threads take slices of the index.
    std::vector<pid_t> statters;
    for (int p = 0; p < kStatters; ++p) {
      const pid_t child = ::fork();
      if (child == 0) {
        for (std::size_t k = 0; k < files.size(); ++k) {
          const auto& [path, size] = files[(k + p * files.size() / kStatters) % files.size()];
          struct stat st {};
          if (::lstat(path.c_str(), &st) != 0 || st.st_size != size) {
            _exit(1);
          }
        }
        _exit(0);
      }
      ASSERT_GT(child, 0);
      statters.push_back(child);
    }
    for (pid_t child : statters) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a stat failed or was wrong";
    }
  });
  EXPECT_LE(total(types), static_cast<int>(files.size()) / 10) << describe(types);
}

}  // namespace

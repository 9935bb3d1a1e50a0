/*
 * Checks the table that LocksSpecialFile::formatEntries makes of lock entries: the header alone
 * without locks, otherwise one row per entry, with columns as wide as their longest cell plus two
 * blanks. Times print in the local zone, so the tests with rows hold a UtcZone while they format.
 */
#include "control/locks_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

// Local times print in UTC for the life of the object.
class UtcZone {
 public:
  UtcZone() {
    const char* zone = std::getenv("TZ");
    if (zone != nullptr) {
      // Copied at once, because the setenv below may invalidate the pointer from getenv.
      previous_ = zone;
      hadZone_ = true;
    }
    setenv("TZ", "UTC", 1);
    // Makes the C library take over the changed TZ.
    tzset();
  }
  ~UtcZone() {
    if (hadZone_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string previous_;
  // Tells an unset TZ from a set one, so that the destructor restores the right state.
  bool hadZone_ = false;
};

const char kHeader[] =
    "Inode   PID     Mode    Range/Flock  Status  Requested time  Acquired time  Path    ";

TEST(LocksSpecialFileTest, NoLocksGiveTheHeaderAlone) {
  EXPECT_EQ(LocksSpecialFile::formatEntries({}), std::string(kHeader) + "\n");
}

TEST(LocksSpecialFileTest, RowsShowRangesModesStatesAndTimes) {
  UtcZone utc;
  LockSpecialFileEntry toEnd{7,
                             "/a.txt",
                             LockSpecialFileEntry::kShared,
                             100,
                             UINT64_MAX,
                             4242,
                             1,
                             {1781481600, 123456},
                             {1781481601, 999}};
  LockSpecialFileEntry whole{7, "/a.txt", 0, 0, 0, 17, 1, {1781481600, 0}, {1781481600, 5000}};
  LockSpecialFileEntry pending{9, "/dir/b", 0, 10, 20, -1, 0, {1781481602, 1999}, {}};
  const std::string text = LocksSpecialFile::formatEntries({toEnd, whole, pending});
  // An end of UINT64_MAX shows as EOF, and start and end both 0 as FLOCK. Microseconds are cut,
  // not rounded: 123456 gives .123 and 999 gives .000.
  EXPECT_EQ(text,
            "Inode   PID     Mode    Range/Flock  Status    Requested time           "
            "Acquired time            Path    \n"
            "7       4242    sh      100:EOF      acquired  2026-06-15 00:00:00.123  "
            "2026-06-15 00:00:01.000  /a.txt  \n"
            "7       17      excl    FLOCK        acquired  2026-06-15 00:00:00.000  "
            "2026-06-15 00:00:00.005  /a.txt  \n"
            "9       -1      excl    10:20        pending   2026-06-15 00:00:02.001  "
            "-                        /dir/b  \n");
}

TEST(LocksSpecialFileTest, ALongPathWidensOnlyItsColumn) {
  UtcZone utc;
  auto lines = [](const std::string& path) {
    LockSpecialFileEntry entry{1, path, 0, 0, 5, 2, 0, {0, 0}, {}};
    std::string text = LocksSpecialFile::formatEntries({entry});
    return std::make_pair(text.substr(0, text.find('\n')), text.substr(text.find('\n') + 1));
  };
  const std::string path = "/" + std::string(40, 'p');
  auto [shortHeader, shortRow] = lines("/a");
  auto [longHeader, longRow] = lines(path);
  const std::size_t pathColumn = shortHeader.find("Path");
  EXPECT_EQ(longHeader.substr(0, pathColumn), shortHeader.substr(0, pathColumn));
  // The path has 41 characters and the title 4, so 41 - 4 + 2 = 39 blanks follow "Path".
  EXPECT_EQ(longHeader.substr(pathColumn), "Path" + std::string(path.size() - 4 + 2, ' '));
  EXPECT_EQ(longRow, shortRow.substr(0, pathColumn) + path + "  \n");
}

}  // namespace

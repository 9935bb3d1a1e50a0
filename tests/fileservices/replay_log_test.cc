/*
 * Writes real replay logs into a temporary directory and compares the lines read back. A replay::
 * routine begins a ReplayLogEntry with the operation's name and arguments; an outcome call, or
 * destruction without one, ends it as one line of the log file. The uid, gid and pid of a line
 * come from the calling thread's RequestContext, which the fixture fills before each test. start()
 * and stop() switch the log between its two states. To be written, an entry must begin while
 * logging is on and also find a file open when it ends.
 */
#include "fileservices/replay_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/log_timestamp.h"
#include "core/request_context.h"
#include "fileservices/replay_log_operations.h"
#include "support/failure_text.h"
#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// A file that can't be opened gives an empty list, just as an empty file does. The newline that
// ends the last line adds no extra element.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The request context of the test thread for the lifetime of the fixture.
class ReplayLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity packs the gid into the upper 32 bits and the uid into the lower. Read as signed
    // numbers, 0xFFFFFFFE and 0xFFFFFFFF show up in the log as gid=-2 and uid=-1.
    RequestContext::current().identity = (std::uint64_t{0xFFFFFFFE} << 32) | 0xFFFFFFFF;
    RequestContext::current().originator = 4242;
  }
  // The context belongs to the thread and outlives the fixture, so without this reset the next
  // test on the thread would start with this identity.
  void TearDown() override { RequestContext::current() = RequestContext{}; }

  // Declared before the log so that it is destroyed after it: the log goes while its directory
  // still exists.
  TempDir dir_;
  ReplayLog log_;
};

struct EscapeCase {
  std::string value;
  std::string escaped;
};

// A space, comma, equals sign, parenthesis, percent sign or control byte (below 0x20, and 0x7F)
// becomes % and two upper-case hex digits. Bytes from 0x80 up pass unchanged, whether or not they
// form valid UTF-8. The row with a NUL byte passes its length, since the string would otherwise
// end at that byte.
TEST(ReplayLogEntry, EscapesSeparatorsAndControlBytesOnly) {
  const std::vector<EscapeCase> cases = {
      {"/a b,c=(d)%", "/a%20b%2Cc%3D%28d%29%25"},
      {"line\nbreak", "line%0Abreak"},
      {std::string("\0\x1F\x7F\t", 4), "%00%1F%7F%09"},
      {"/\xC5\xBC\xC3\xB3\xC5\x82w.txt", "/\xC5\xBC\xC3\xB3\xC5\x82w.txt"},
      {"\xFF\x80", "\xFF\x80"},
      {"plain-name_1.~!@#$^&*[]{};:'\"<>?/\\", "plain-name_1.~!@#$^&*[]{};:'\"<>?/\\"},
      {"", ""},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(ReplayLogEntry::escapeValue(c.value), c.escaped) << c.value;
  }
}

// Covers the four endings of a line: OK, an error with its status number, a named result, and
// EXCEPTION.
TEST_F(ReplayLogTest, WritesOneGoldenLinePerOutcome) {
  const std::string path = dir_.path("replay.log");
  log_.start(path);
  const WallClockTime before = wallClockNow();
  replay::getattr(log_, "/a b").finishOk();
  replay::removeNode(log_, "/gone").finishWithError(VyrStatus::kNoSuchFileOrDirectory);
  // setResult() is an outcome by itself, so its pair stands where OK would. Numbers are logged in
  // decimal: mode 0x83 becomes 131 and the access mask 0x12019F becomes 1180063.
  replay::open(log_, "/f", 0x83, 0x12019F, 7).setResult("descriptor", std::uint64_t{7});
  try {
    // The throw unwinds this entry before it was given an outcome, and its destruction writes the
    // EXCEPTION line.
    auto entry = replay::rename(log_, "/x", "/y=z");
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  // The octal mode 0644 is logged as 420, the umask 022 as 18 and the character 'f' as its code,
  // 102.
  replay::mknod(log_, "/n", 0644, 022, 'f', 0).finishOk();
  replay::mkdir(log_, "", 0777, 0, true).finishOk();
  replay::lockFileRange(log_, 5, 0, 1, 1, 0, UINT64_MAX).finishOk();
  const WallClockTime after = wallClockNow();

  const std::string header = "thr=0x[0-9a-f]+ begts=[0-9]+ uid=-1 gid=-2 pid=4242: ";
  // The log is still open here, so each line has to reach the file when its entry ends and must
  // not wait in a buffer for stop().
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_THAT(lines[0], MatchesRegex(header + "getattr\\(path=/a%20b\\) -> OK"));
  EXPECT_THAT(lines[1], MatchesRegex(header + "removeNode\\(path=/gone\\) -> ERROR status=3"));
  EXPECT_THAT(lines[2], MatchesRegex(header + "open\\(path=/f, mode=131, accessMask=1180063, "
                                              "shareMode=7\\) -> descriptor=7"));
  EXPECT_THAT(lines[3], MatchesRegex(header + "rename\\(source=/x, target=/y%3Dz\\) -> EXCEPTION"));
  EXPECT_THAT(lines[4], MatchesRegex(header + "mknod\\(path=/n, mode=420, umask=18, type=102, "
                                              "rdev=0\\) -> OK"));
  EXPECT_THAT(lines[5],
              MatchesRegex(header + "mkdir\\(path=, mode=511, umask=0, copySetGid=true\\) -> OK"));
  EXPECT_THAT(lines[6],
              MatchesRegex(header + "lockFileRange\\(descriptor=5, owner=0, mode=1, "
                                    "blockingMode=1, start=0, end=18446744073709551615\\) -> OK"));

  // The thread is the caller's Linux thread; begts is the wall clock in us.
  std::ostringstream thread;
  thread << "thr=0x" << std::hex << static_cast<std::uint32_t>(::gettid()) << " ";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(lines[0].rfind(thread.str(), 0), 0u) << lines[0];
  // Skips the six characters of "begts="; the conversion then stops at the space after the digits.
  const std::uint64_t begts = std::stoull(lines[0].substr(lines[0].find("begts=") + 6));
  // Seconds are widened to 64 bits before the multiplication, as a present-day time in
  // microseconds does not fit into 32.
  EXPECT_GE(begts, std::uint64_t{before.seconds} * 1000000 + before.microseconds);
  EXPECT_LE(begts, std::uint64_t{after.seconds} * 1000000 + after.microseconds);
}

// The upper half, 100, is the gid and the lower half, 1000, the uid. An originator with all 64
// bits set is logged as pid=-1.
TEST_F(ReplayLogTest, IdentityFieldsAreSignedAsTheContextHoldsThem) {
  RequestContext::current().identity = (std::uint64_t{100} << 32) | 1000;
  RequestContext::current().originator = 0xFFFFFFFFFFFFFFFF;
  const std::string path = dir_.path("replay.log");
  log_.start(path);
  replay::close(log_, 3).finishOk();
  EXPECT_THAT(
      readLines(path),
      ElementsAre(MatchesRegex(".* uid=1000 gid=100 pid=-1: close\\(descriptor=3\\) -> OK")));
}

// A call that does not fit the current state throws and changes nothing: after the refused second
// start() the log still writes to the first file, and the second file was never created.
TEST_F(ReplayLogTest, StartAndStopFollowTheTwoStates) {
  const std::string first = dir_.path("first.log");
  const std::string second = dir_.path("second.log");
  EXPECT_EQ(log_.status(), "not logging");
  EXPECT_FALSE(log_.isLogging());
  EXPECT_EQ(exceptionText([&] { log_.stop(); }), "logging not started");

  log_.start(first);
  EXPECT_TRUE(log_.isLogging());
  EXPECT_EQ(log_.status(), "logging to " + first);
  EXPECT_EQ(exceptionText([&] { log_.start(second); }), "logging already in progress");
  EXPECT_EQ(log_.status(), "logging to " + first);
  replay::readDir(log_, "/d").finishOk();
  EXPECT_EQ(readLines(first).size(), 1u);
  EXPECT_FALSE(std::ifstream(second).good());

  log_.stop();
  EXPECT_EQ(log_.status(), "not logging");
  EXPECT_EQ(exceptionText([&] { log_.stop(); }), "logging not started");
}

TEST_F(ReplayLogTest, UnopenableNameLeavesTheLogOff) {
  // The parent folder does not exist, so the file can't be created. The failed start() must leave
  // the state at not logging, or the start() below would be refused as already in progress.
  const std::string name = dir_.path("missing-folder/replay.log");
  EXPECT_EQ(exceptionText([&] { log_.start(name); }),
            "could not open " + name + " for writing the replay log");
  EXPECT_EQ(log_.status(), "not logging");
  EXPECT_FALSE(log_.isLogging());
  // Still usable afterwards.
  log_.start(dir_.path("replay.log"));
  EXPECT_TRUE(log_.isLogging());
}

// Both starts open the same path and neither truncates it, so the earlier line and the one from
// the first run survive in order.
TEST_F(ReplayLogTest, AppendsToAnExistingFile) {
  const std::string path = dir_.write("replay.log", "earlier line\n");
  log_.start(path);
  replay::getStatistics(log_, "/").finishOk();
  log_.stop();
  log_.start(path);
  replay::canRemoveNode(log_, "/x").finishOk();
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_THAT(lines[1], MatchesRegex(".*getStatistics\\(path=/\\) -> OK"));
  EXPECT_THAT(lines[2], MatchesRegex(".*canRemoveNode\\(path=/x\\) -> OK"));
}

TEST_F(ReplayLogTest, Utf16NameIsOpenedAndShownAsUtf8) {
  const std::string utf8Name = dir_.path("\xC5\xBC\xC3\xB3\xC5\x82w.log");
  const std::string root = dir_.root().string();  // ASCII
  // Copying byte by byte into UTF-16 units is right only for ASCII. The other letters are
  // therefore appended as UTF-16 text: U+017C has to come out as the bytes C5 BC in the file name.
  std::u16string wideName(root.begin(), root.end());
  wideName += u"/\u017C\u00F3\u0142w.log";
  log_.start(std::u16string_view(wideName));
  EXPECT_EQ(log_.status(), "logging to " + utf8Name);
  replay::access(log_, "/a", 4).finishOk();
  EXPECT_THAT(readLines(utf8Name),
              ElementsAre(MatchesRegex(".*access\\(path=/a, mask=4\\) -> OK")));
}

TEST_F(ReplayLogTest, AnEntryIsDecidedWhenItBegins) {
  const std::string first = dir_.path("first.log");
  const std::string second = dir_.path("second.log");
  {
    // Begun while the log is off, so it stays silent although logging is on by the time it ends.
    ReplayLogEntry beforeStart = replay::pread(log_, 1, 0, 10);
    log_.start(first);
    beforeStart.finishOk();
  }
  {
    // Begun while logging, but no file is open when it ends: the line is dropped without an error.
    ReplayLogEntry acrossStop = replay::pwrite(log_, 2, 0, 10);
    log_.stop();
    acrossStop.finishOk();
  }
  {
    // Begun while logging, ended after a restart: goes to the file then open.
    log_.start(first);
    ReplayLogEntry acrossRestart = replay::ftruncate(log_, 3, 0);
    log_.stop();
    log_.start(second);
    acrossRestart.finishOk();
  }
  // This file was opened twice and is still empty, so neither of the first two entries left a line
  // and the third did not go back to the file it began under.
  EXPECT_THAT(readLines(first), IsEmpty());
  EXPECT_THAT(readLines(second),
              ElementsAre(MatchesRegex(".*ftruncate\\(descriptor=3, length=0\\) -> OK")));
}

TEST_F(ReplayLogTest, InertEntryWritesNothingEvenWithoutAnOutcome) {
  // With logging on, an entry destroyed without an outcome would write an EXCEPTION line. This one
  // began with the log off and has nothing to write.
  const std::string path = dir_.path("replay.log");
  { ReplayLogEntry entry = replay::release(log_, 1); }
  log_.start(path);
  log_.stop();
  EXPECT_THAT(readLines(path), IsEmpty());
}

TEST_F(ReplayLogTest, StartListenersWriteFirstInListOrder) {
  const std::string path = dir_.path("replay.log");
  // Listeners run inside start(), once the log counts as logging, so the entries they make are
  // written ahead of those of later callers. Here that puts the open of descriptor 11 before the
  // fdatasync that uses it.
  log_.addStartListener([&] { replay::open(log_, "/open1", 1).setResult("descriptor", 11u); });
  log_.addStartListener([&] {
    EXPECT_TRUE(log_.isLogging());
    replay::open(log_, "/open2", 3).setResult("descriptor", 12u);
  });
  log_.start(path);
  replay::fdatasync(log_, 11, 1).finishOk();
  log_.stop();
  // The listeners stay registered and run again: two lines from the first start, one fdatasync and
  // two more from this start make five.
  log_.start(path);
  EXPECT_THAT(readLines(path),
              ElementsAre(MatchesRegex(".*: open\\(path=/open1, mode=1\\) -> descriptor=11"),
                          MatchesRegex(".*: open\\(path=/open2, mode=3\\) -> descriptor=12"),
                          MatchesRegex(".*: fdatasync\\(descriptor=11, syncMode=1\\) -> OK"),
                          MatchesRegex(".*: open\\(path=/open1, mode=1\\) -> descriptor=11"),
                          MatchesRegex(".*: open\\(path=/open2, mode=3\\) -> descriptor=12")));
}

// Eight threads with 300 lines each must give 2400 whole lines. The 500-character name makes every
// line long, so that a write done in pieces would have more chance to be torn.
TEST_F(ReplayLogTest, ConcurrentLinesNeverInterleave) {
  const std::string path = dir_.path("replay.log");
  log_.start(path);
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 300;
  const std::string longName(500, 'n');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each new thread has a context of its own, in which the fixture's identity is not set; the
      // lines therefore show uid=0 and gid=0, and the thread's index as pid.
      RequestContext::current().originator = static_cast<std::uint64_t>(t);
      for (int i = 0; i < kLinesPerThread; ++i) {
        replay::exchangeData(log_, "/" + longName, std::string("/").append(std::to_string(i)))
            .finishOk();
      }
    });
  }
  // All threads have to end before stop(), since an entry that ends with no file open is dropped
  // and the count would fall short.
  for (std::thread& thread : threads) {
    thread.join();
  }
  log_.stop();
  const std::vector<std::string> lines = readLines(path);
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLinesPerThread});
  const std::string whole =
      "thr=0x[0-9a-f]+ begts=[0-9]+ uid=0 gid=0 pid=[0-7]: "
      "exchangeData\\(lhsPath=/" +
      longName + ", rhsPath=/[0-9]+\\) -> OK";
  for (const std::string& line : lines) {
    ASSERT_THAT(line, MatchesRegex(whole));
  }
}

using ReplayLogDeathTest = ReplayLogTest;

// A second outcome aborts whether or not the log is on: the first check runs with it off, the
// second with it on. setResult() counts as an outcome just as finishOk() does, so the two can't be
// combined.
TEST_F(ReplayLogDeathTest, SecondOutcomeIsAProgrammingError) {
  EXPECT_DEATH(
      {
        ReplayLogEntry entry = replay::getattr(log_, "/a");
        entry.finishOk();
        entry.finishWithError(VyrStatus::kIoError);
      },
      "assertion failed: !result_");
  log_.start(dir_.path("replay.log"));
  EXPECT_DEATH(
      {
        ReplayLogEntry entry = replay::getattr(log_, "/a");
        entry.setResult("descriptor", 1u);
        entry.finishOk();
      },
      "assertion failed: !result_");
}

}  // namespace

/*
 * Checks a log whose lines go to an in-memory ring, read through a virtual file, and to an
 * optional copy on disk. Opening the virtual file creates the ring, which outlives its readers. A
 * descriptor fixes its start when it opens, at most one limit before the end of the stream, and
 * shows no more than the limit from there. Most tests write lines of a known byte length, so
 * window edges, lost bytes and short reads fall on positions that can be worked out by hand.
 */
#include "controlfiles/oplog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/captured_log.h"
#include "core/exception.h"
#include "core/text_conversion.h"
#include "core/version.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"
#include "support/timestamp_shape.h"

namespace {

namespace fs = std::filesystem;

// Bytes of a ring line before its text: the timestamp with microseconds and a
// blank.
constexpr std::size_t kStampLength = 27;

// The text starts as '?' and is cut to the count the descriptor returns: a short read gives a
// short string, and a byte that was counted but not written stays visible as '?'.
std::string readAt(SpecialFile::Descriptor& descriptor, std::uint64_t offset, std::uint64_t size) {
  std::string text(size, '?');
  text.resize(static_cast<std::size_t>(descriptor.read(text.data(), offset, size)));
  return text;
}

// The ring lines of `bytes` (narrow), each checked for its timestamp and
// given without it.
std::vector<std::string> ringLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = bytes.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
    lines.push_back(vyr_test::afterTimestamp(bytes.substr(begin, end - begin), true));
  }
  // Bytes after the last line end become an extra, marked entry, so a cut line fails the
  // comparison instead of dropping out unseen.
  if (begin != bytes.size()) {
    lines.push_back("<unfinished> " + bytes.substr(begin));
  }
  return lines;
}

// Lines of a file copy, the session header as it stands, other lines without
// their timestamps.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readAll(path));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.rfind("-----", 0) == 0 ? line : vyr_test::afterTimestamp(line, true));
  }
  return lines;
}

std::string header() { return "----- NEW SESSION (" + versionText() + ") -----"; }

// A text that makes a ring line of exactly `lineLength` bytes.
std::string textForLine(char fill, std::size_t lineLength) {
  // Takes off 27 bytes of stamp and 2 of line end: a length of 40 leaves 11 fill characters. The
  // length must be at least 29, or the unsigned difference wraps around.
  return std::string(lineLength - kStampLength - 2, fill);
}

TEST(OplogTest, LinesBeforeTheFirstOpenAreNotKept) {
  Oplog<char> oplog(1000);
  Oplog<char>::OplogFile file(oplog, 1000);
  EXPECT_FALSE(oplog.isActive());
  oplog.log("before");
  EXPECT_EQ(file.getattr().length, 0u);
  EXPECT_EQ(file.getattr().mode, 0444);

  {
    auto descriptor = file.open();
    EXPECT_TRUE(oplog.isActive());
    EXPECT_EQ(file.getattr().length, 0u);
    oplog.log("after");
    EXPECT_EQ(ringLines(readAt(*descriptor, 0, 1000)), (std::vector<std::string>{"after"}));
    // 27 bytes of stamp, 5 of text and 2 of line end make 34.
    EXPECT_EQ(file.getattr().length, kStampLength + 5 + 2);
    char byte = 0;
    EXPECT_THROW(descriptor->write(&byte, 0, 1), VyrError);
  }
  // The ring stays after its last reader.
  EXPECT_TRUE(oplog.isActive());
  oplog.log("later");
  auto descriptor = file.open();
  EXPECT_EQ(ringLines(readAt(*descriptor, 0, 1000)), (std::vector<std::string>{"after", "later"}));
}

TEST(OplogTest, ADescriptorShowsAWindowOfTheLimitFromItsOpen) {
  // Ring of 128 bytes, window of 40: one line of 40 bytes fills a window.
  Oplog<char> oplog(64);
  Oplog<char>::OplogFile file(oplog, 40);
  auto first = file.open();  // at total 0: starts at 0
  oplog.log(textForLine('a', 40));
  EXPECT_EQ(file.getattr().length, 40u);
  auto second = file.open();  // at total 40, the limit: still at 0
  oplog.log(textForLine('b', 40));
  // 80 bytes are written by now, but the reported length stops at the limit.
  EXPECT_EQ(file.getattr().length, 40u);
  auto third = file.open();  // at total 80: starts at 40

  // The start stays at 0 although the stream went on, so the 40 bytes of this window end just
  // before the 'b' line.
  EXPECT_EQ(ringLines(readAt(*first, 0, 1000)), (std::vector<std::string>{textForLine('a', 40)}));
  EXPECT_EQ(readAt(*second, 0, 40), readAt(*first, 0, 40));
  EXPECT_EQ(ringLines(readAt(*third, 0, 1000)), (std::vector<std::string>{textForLine('b', 40)}));
  // A read crossing the limit is cut at it; at or past it nothing comes.
  EXPECT_EQ(readAt(*third, 30, 20), textForLine('b', 40).substr(3) + "\r\n");
  EXPECT_EQ(readAt(*third, 40, 20), "");
  EXPECT_EQ(readAt(*third, 1000, 20), "");
}

TEST(OplogTest, AReadPastTheWrittenStreamGivesWhatExists) {
  Oplog<char> oplog(64);
  Oplog<char>::OplogFile file(oplog, 1000);
  auto descriptor = file.open();
  oplog.log(textForLine('a', 40));
  // Here the end of the written stream, byte 40, cuts the read, far below the limit of 1000.
  EXPECT_EQ(readAt(*descriptor, 30, 100), std::string(8, 'a') + "\r\n");
  EXPECT_EQ(readAt(*descriptor, 40, 100), "");
}

TEST(OplogTest, BytesTheRingLostReadAsZerosWithOneWarningPerRead) {
  vyr_test::CapturedLog log;
  Oplog<char> oplog(64);  // a ring of 128 bytes
  Oplog<char>::OplogFile file(oplog, 1000);
  auto descriptor = file.open();
  // Four lines of 40 bytes put 160 into a ring of 128, which pushes out the first 32.
  for (char fill : {'a', 'b', 'c', 'd'}) {
    oplog.log(textForLine(fill, 40));
  }
  // The length follows the total and the limit, so it still counts the lost bytes.
  EXPECT_EQ(file.getattr().length, 160u);
  // Bytes 0 to 31 are gone.
  std::string window = readAt(*descriptor, 0, 1000);
  ASSERT_EQ(window.size(), 160u);
  EXPECT_EQ(window.substr(0, 32), std::string(32, '\0'));
  // The first line's text covers bytes 27 to 37: 6 of its 11 characters and the line end outlive
  // the loss.
  EXPECT_EQ(window.substr(32, 8), std::string(6, 'a') + "\r\n");
  EXPECT_EQ(
      ringLines(window.substr(40)),
      (std::vector<std::string>{textForLine('b', 40), textForLine('c', 40), textForLine('d', 40)}));
  // Bytes 30 and 31 are lost, 32 and 33 are held; the warning counts just the lost bytes inside
  // the read.
  EXPECT_EQ(readAt(*descriptor, 30, 4), std::string(2, '\0') + "aa");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WARNING] TailBuffer overflow: lost 32 bytes",
                                                   "[WARNING] TailBuffer overflow: lost 2 bytes"}));
}

TEST(OplogTest, TheWideLogKeepsUtf16LittleEndianLines) {
  Oplog<char16_t> oplog(64);
  Oplog<char16_t>::OplogFile file(oplog, 64);
  auto descriptor = file.open();
  oplog.log(u"h\u00e9");
  std::uint64_t length = file.getattr().length;
  // 27 characters of stamp, 2 of text and 2 of line end, at two bytes each, make 62.
  EXPECT_EQ(length, 2 * (kStampLength + 2 + 2));
  std::string bytes = readAt(*descriptor, 0, 1000);
  ASSERT_EQ(bytes.size(), length);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Low byte first. Without the casts to unsigned char, a byte such as 0xE9 could be
    // sign-extended and spoil the high half.
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  EXPECT_EQ(text.substr(kStampLength), u"h\u00e9\r\n");
  EXPECT_TRUE(vyr_test::isLogTimestamp(std::string(text.begin(), text.begin() + 26), true));

  // Past the limit of 64 bytes the window starts later, on a character
  // boundary, because every count is even.
  oplog.log(u"x");
  // The second line adds 60 bytes, 122 in all, so a window opened now begins at 122 - 64 = 58.
  EXPECT_EQ(file.getattr().length, 64u);
  auto later = file.open();
  EXPECT_EQ(readAt(*later, 0, 100).size(), 64u);
  EXPECT_EQ(readAt(*later, 60, 100), std::string("\r\0\n\0", 4));
}

TEST(OplogTest, FileCopyStartsReplacesAndStops) {
  TempDir dir;
  std::string first = dir.path("first.log");
  std::string second = dir.path("second.log");
  Oplog<char16_t> oplog(64);
  EXPECT_EQ(oplog.status(), "not logging");

  oplog.startLogging(first);
  EXPECT_EQ(oplog.status(), "logging to " + first);
  // A file copy alone makes the log active: no descriptor was opened, so there is no ring in this
  // test.
  EXPECT_TRUE(oplog.isActive());
  oplog.log(u"\u00e9t\u00e9");

  oplog.startLogging(toWide(second));
  EXPECT_EQ(oplog.status(), "logging to " + second);
  oplog.log(u"two");

  std::string missing = dir.path("missing/third.log");
  try {
    // The parent directory does not exist, so the open fails. The copy in progress must go on,
    // which "three" landing in the second file shows.
    oplog.startLogging(missing);
    FAIL() << "opened " << missing;
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), "could not open file '" + missing + "' for logging");
  }
  EXPECT_EQ(oplog.status(), "logging to " + second);
  oplog.log(u"three");

  oplog.stopLogging();
  EXPECT_EQ(oplog.status(), "not logging");
  EXPECT_FALSE(oplog.isActive());
  oplog.stopLogging();
  oplog.log(u"unseen");

  EXPECT_EQ(fileLines(first), (std::vector<std::string>{header(), "\u00e9t\u00e9"}));
  EXPECT_EQ(fileLines(second), (std::vector<std::string>{header(), "two", "three"}));
  // Masking with perms::all leaves the nine read, write and execute bits; the expected mode is
  // 0600.
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(OplogTest, ALineGoesToTheRingAndTheFileCopy) {
  TempDir dir;
  Oplog<char> oplog(1000);
  Oplog<char>::OplogFile file(oplog, 1000);
  auto descriptor = file.open();
  oplog.startLogging(dir.path("copy.log"));
  oplog.log("both");
  EXPECT_EQ(ringLines(readAt(*descriptor, 0, 1000)), (std::vector<std::string>{"both"}));
  EXPECT_EQ(fileLines(dir.path("copy.log")), (std::vector<std::string>{header(), "both"}));
}

TEST(OplogDeathTest, AReadWithoutRingIsABrokenInvariant) {
  Oplog<char> oplog(64);
  Oplog<char>::OplogFile file(oplog, 64);
  // Built directly instead of through `open`, which would have created the ring, so `contents_` is
  // still null when the read runs.
  Oplog<char>::OplogFile::OplogDescriptor descriptor(file, 0);
  char byte = 0;
  EXPECT_DEATH(descriptor.read(&byte, 0, 1),
               "oplog\\.cc:[0-9]+ assertion failed: this->file\\(\\)\\.oplog_\\.contents_ != "
               "nullptr");
}

}  // namespace

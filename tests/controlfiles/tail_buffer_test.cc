/*
 * Checks a byte ring that keeps the tail of a stream and is addressed by position in the whole
 * stream, not by place in the ring. `segment` gives one contiguous run from a position, while
 * `read` joins runs into a copy, puts zeros for overwritten bytes and logs how many were lost.
 * Most tests use a ring of 8 bytes, so that wraps and losses can be followed by hand.
 */
#include "controlfiles/tail_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/captured_log.h"

namespace {

std::string readText(const TailBuffer& buffer, std::uint64_t position, std::uint64_t count) {
  std::string text(count, '?');
  text.resize(buffer.read(position, count, text.data()));
  return text;
}

std::string segmentText(const TailBuffer& buffer, std::uint64_t position) {
  TailBuffer::Segment run = buffer.segment(position);
  // A null pointer marks a run without data: its length is the number of overwritten bytes up to
  // the oldest one held, or 0 at the end of the stream.
  if (run.data == nullptr) {
    return "lost " + std::to_string(run.length);
  }
  return std::string(reinterpret_cast<const char*>(run.data), run.length);
}

void append(TailBuffer& buffer, const std::string& text) {
  buffer.append(text.data(), text.size());
}

TEST(TailBufferTest, BelowAndAtItsLengthEverythingIsHeld) {
  TailBuffer buffer(8);
  EXPECT_EQ(segmentText(buffer, 0), "lost 0");
  append(buffer, "abcde");
  EXPECT_EQ(buffer.totalWritten(), 5u);
  EXPECT_EQ(segmentText(buffer, 0), "abcde");
  EXPECT_EQ(segmentText(buffer, 4), "e");
  EXPECT_EQ(segmentText(buffer, 5), "lost 0");
  EXPECT_EQ(readText(buffer, 2, 10), "cde");

  append(buffer, "fgh");
  EXPECT_EQ(segmentText(buffer, 0), "abcdefgh");
  EXPECT_EQ(readText(buffer, 0, 0), "");
  EXPECT_EQ(readText(buffer, 8, 4), "");
}

TEST(TailBufferTest, AboveItsLengthTheOldestBytesAreLost) {
  vyr_test::CapturedLog log;
  TailBuffer buffer(8);
  append(buffer, "abcdefgh");
  // Positions 8 to 10 take the places of 0 to 2, so the ring's memory now reads "XYZdefgh".
  append(buffer, "XYZ");
  EXPECT_EQ(buffer.totalWritten(), 11u);
  // The lost run, the older part at the ring's end, the newer part at its
  // start, the end.
  EXPECT_EQ(segmentText(buffer, 0), "lost 3");
  EXPECT_EQ(segmentText(buffer, 2), "lost 1");
  EXPECT_EQ(segmentText(buffer, 3), "defgh");
  EXPECT_EQ(segmentText(buffer, 7), "h");
  EXPECT_EQ(segmentText(buffer, 8), "XYZ");
  EXPECT_EQ(segmentText(buffer, 10), "Z");
  EXPECT_EQ(segmentText(buffer, 11), "lost 0");

  // Crosses from the ring's end back to its start. It must come before the lossy reads below,
  // since the next line expects an empty log.
  EXPECT_EQ(readText(buffer, 5, 100), "fghXYZ");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(readText(buffer, 1, 6), std::string(2, '\0') + "defg");
  EXPECT_EQ(readText(buffer, 0, 100), std::string(3, '\0') + "defghXYZ");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[WARNING] TailBuffer overflow: lost 2 bytes",
                                                   "[WARNING] TailBuffer overflow: lost 3 bytes"}));
}

TEST(TailBufferTest, AnAppendLongerThanTwiceTheLengthKeepsItsLastBytes) {
  TailBuffer buffer(8);
  append(buffer, "123");
  append(buffer, "abcdefghijklmnopqrs");
  // 3 + 19 = 22 bytes written, so the oldest one held is at 22 - 8 = 14.
  EXPECT_EQ(buffer.totalWritten(), 22u);
  EXPECT_EQ(readText(buffer, 14, 100), "lmnopqrs");
  append(buffer, "T");
  EXPECT_EQ(readText(buffer, 15, 100), "mnopqrsT");
}

TEST(TailBufferTest, HoldsTheTailOfTheStreamThroughEveryKindOfAppend) {
  vyr_test::CapturedLog log;
  TailBuffer buffer(8);
  std::string stream;
  char next = 'a';
  // Sizes below, at and above the ring's length, multiples of it, and nothing at all, met at
  // varying write places.
  for (std::size_t size : {0, 3, 8, 5, 17, 1, 16, 2, 7, 9, 24}) {
    std::string piece;
    for (std::size_t i = 0; i < size; ++i) {
      piece += next;
      // The alphabet's 26 letters are no multiple of 8, so a byte left from an earlier turn of the
      // ring differs from the expected one.
      next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    }
    append(buffer, piece);
    stream += piece;
    ASSERT_EQ(buffer.totalWritten(), stream.size());
    std::size_t held = std::min<std::size_t>(stream.size(), 8);
    EXPECT_EQ(readText(buffer, stream.size() - held, 100), stream.substr(stream.size() - held))
        << "after an append of " << size;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(TailBufferTest, ARingOfNothingOnlyCounts) {
  vyr_test::CapturedLog log;
  TailBuffer buffer(0);
  append(buffer, "abc");
  EXPECT_EQ(buffer.totalWritten(), 3u);
  // Positions 1 and 2 were written but not held, so they read as zeros; the count stops at the
  // total of 3.
  EXPECT_EQ(readText(buffer, 1, 10), std::string(2, '\0'));
}

}  // namespace

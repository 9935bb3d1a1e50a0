/*
 * Checks MessageStream as a text builder and as a one-shot message that hands its text to a
 * callback on destruction. Manipulators and inserters work as on a standard stream, except that
 * null character pointers give "(null)".
 */
#include "core/message_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(MessageStream, Inserters) {
  const char* nullText = nullptr;
  char* nullMutableText = nullptr;
  std::string text = "str";
  EXPECT_EQ((MessageStream() << nullText << "|" << nullMutableText).str(), "(null)|(null)");
  EXPECT_EQ((MessageStream() << text << ' ' << std::int32_t{-7} << ' '
                             << std::numeric_limits<std::uint32_t>::max() << ' ' << std::int64_t{-1}
                             << 40)
                .str(),
            "str -7 4294967295 -140");
  // std::hex stays in force for later insertions, so 4096 comes out as 1000.
  EXPECT_EQ((MessageStream() << "0x" << std::hex << 255u << " " << 4096).str(), "0xff 1000");
  EXPECT_EQ((MessageStream() << std::setw(4) << std::setfill('0') << 7 << std::endl).str(),
            "0007\n");
}

TEST(MessageStream, BuilderKeepsEverythingInserted) {
  MessageStream builder;
  builder << "a" << 1;
  EXPECT_EQ(builder.str(), "a1");
  builder << "b";
  EXPECT_EQ(builder.str(), "a1b");
}

TEST(MessageStream, CompletionRunsOnceWithTheTextAtDestruction) {
  std::vector<std::string> completed;
  {
    MessageStream first([&](const std::string& text) { completed.push_back(text); });
    first << "moved " << 1;
    // The callback moves along with the text, so the emptied first stream must not report when it
    // is destroyed too.
    MessageStream second(std::move(first));
    second << " along";
    EXPECT_TRUE(completed.empty());
  }
  EXPECT_EQ(completed, std::vector<std::string>{"moved 1 along"});

  completed.clear();
  {
    MessageStream target([&](const std::string& text) { completed.push_back("target:" + text); });
    target << "old";
    MessageStream source([&](const std::string& text) { completed.push_back("source:" + text); });
    source << "new";
    // Assignment completes the target's own line first, then takes over the source's text and
    // callback; hence "source:new" appears once, at the end of the block.
    target = std::move(source);
    EXPECT_EQ(completed, std::vector<std::string>{"target:old"});
  }
  EXPECT_EQ(completed, (std::vector<std::string>{"target:old", "source:new"}));
}

}  // namespace

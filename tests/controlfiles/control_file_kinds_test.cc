/*
 * Exercises the special file base classes through small test files: one that only reads, one that
 * only takes commands and one that does both. Reads go through a descriptor to a text that the
 * file generates and keeps for a while, and writes go through trimming to a narrow or wide
 * handleCommand. The text belongs to the file and not to the descriptor, so closing one handle or
 * running a command changes what the other handles read. A hand-moved clock decides when the text
 * is too old.
 */
#include "controlfiles/special_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controlfiles/cached_read_special_file.h"
#include "controlfiles/command_file.h"
#include "controlfiles/rw_special_file.h"
#include "core/exception.h"
#include "support/failure_text.h"
#include "support/utf16le_bytes.h"

namespace {

// Clock values are nanoseconds, so 1000 * kMs is the one second for which a text is kept.
constexpr std::int64_t kMs = 1'000'000;

// The returned function points back at this object, so a FakeClock has to outlive the files that
// use it and must not be moved or copied in its place.
struct FakeClock {
  // Less than a second from 0: a new file must still generate on its first read, and not take its
  // empty text for one made at time 0.
  std::int64_t now = 5 * kMs;
  CachedReadSpecialFile::Clock clock() {
    return [this] { return now; };
  }
};

// A read-only file showing a counter that the test changes behind its back.
class CounterFile : public CachedReadSpecialFile {
 public:
  explicit CounterFile(Clock clock) : CachedReadSpecialFile(std::move(clock)) {}

  std::string generateContent() override {
    // Throws before counting, so generations holds only the successful runs.
    if (failGeneration) {
      throw Exception("cannot count");
    }
    ++generations;
    return "value " + std::to_string(value) + "\n";
  }

  int value = 1;
  int generations = 0;
  bool failGeneration = false;
};

// A read-write file with narrow commands only: "reset" and "set <n>".
class ResetFile : public RwSpecialFile {
 public:
  // CachedReadSpecialFile is a virtual base, so the most derived class has to pass it the clock;
  // RwSpecialFile cannot do it on its behalf.
  explicit ResetFile(Clock clock) : CachedReadSpecialFile(std::move(clock)) {}

  std::string generateContent() override { return "value " + std::to_string(value) + "\n"; }

  using WritableSpecialFile::handleCommand;
  // Records the command before matching it, so tests also see the attempts that were refused. The
  // using declaration keeps the wide overload visible, which this override would otherwise hide.
  bool handleCommand(const std::string& command) override {
    commands.push_back(command);
    if (command == "reset") {
      value = 0;
      return true;
    }
    if (command.rfind("set ", 0) == 0) {
      // Skips the four characters of the prefix: "set 42" leaves "42". Text that is no number
      // makes std::stoi throw.
      value = std::stoi(command.substr(4));
      return true;
    }
    // False means not understood; when no handler accepts the text, the write fails with a parse
    // error.
    return false;
  }

  int value = 7;
  std::vector<std::string> commands;
};

// A command file that understands UTF-16 text only.
class WideFile : public WritableSpecialFile {
 public:
  using WritableSpecialFile::handleCommand;
  bool handleCommand(const std::u16string& command) override {
    commands.push_back(command);
    return command == u"go";
  }

  std::vector<std::u16string> commands;
};

// Makes a single read from offset 0, so a text longer than 4096 bytes would come back cut.
// Exceptions from the read pass through to the test.
std::string readAll(SpecialFile::Descriptor& descriptor) {
  std::string text(4096, '\0');
  std::int64_t n = descriptor.read(text.data(), 0, text.size());
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Hands over the whole text in one write and returns the number of bytes that the file reports as
// taken.
std::uint64_t writeText(SpecialFile::Descriptor& descriptor, const std::string& text,
                        std::uint64_t offset = 0) {
  return descriptor.write(text.data(), offset, text.size());
}

TEST(SpecialFileTest, DefaultsRefuseWithTheirStatuses) {
  // The plain descriptor of a file that reads and writes nothing of its own.
  struct Bare : SpecialFile {
    std::unique_ptr<Descriptor> open() override { return std::make_unique<Descriptor>(); }
  } bare;
  auto descriptor = bare.open();
  char byte = 0;
  // The base descriptor denies permission, while the cached and command files below report an
  // unsupported operation; callers can tell the two apart.
  EXPECT_EQ(statusOf([&] { descriptor->read(&byte, 0, 1); }), VyrStatus::kPermissionDenied);
  EXPECT_EQ(statusOf([&] { descriptor->write(&byte, 0, 1); }), VyrStatus::kPermissionDenied);
  Attributes attributes = bare.getattr();
  EXPECT_EQ(attributes.type, 'f');
  EXPECT_EQ(attributes.mode, 0444);
  EXPECT_EQ(attributes.nlink, 1u);
  EXPECT_EQ(attributes.length, 0u);

  // A cached file does not take writes, a command file does not read.
  FakeClock clock;
  CounterFile counter(clock.clock());
  auto counterDescriptor = counter.open();
  EXPECT_EQ(statusOf([&] { writeText(*counterDescriptor, "x"); }),
            VyrStatus::kOperationNotSupported);
  WideFile wide;
  auto wideDescriptor = wide.open();
  EXPECT_EQ(statusOf([&] { wideDescriptor->read(&byte, 0, 1); }),
            VyrStatus::kOperationNotSupported);
}

TEST(SpecialFileTest, AttributesOfTheCachedAndCommandFiles) {
  FakeClock clock;
  CounterFile counter(clock.clock());
  Attributes attributes = counter.getattr();
  EXPECT_EQ(attributes.mode, 0444);
  // Nothing has been opened or read yet, so getattr itself has to generate the text to know its
  // length.
  EXPECT_EQ(attributes.length, std::string("value 1\n").size());
  EXPECT_EQ(attributes.nlink, 1u);
  EXPECT_EQ(attributes.mtime, 0u);

  WideFile wide;
  EXPECT_EQ(wide.getattr().mode, 0666);
  EXPECT_EQ(wide.getattr().length, 0u);

  ResetFile rw(clock.clock());
  // The combined file takes its mode from the writable side and its length from the cached text.
  EXPECT_EQ(rw.getattr().mode, 0666);
  EXPECT_EQ(rw.getattr().length, std::string("value 7\n").size());
}

TEST(CachedReadSpecialFileTest, TextIsKeptForOneSecondThenGeneratedAnew) {
  FakeClock clock;
  CounterFile file(clock.clock());
  auto descriptor = file.open();
  EXPECT_EQ(readAll(*descriptor), "value 1\n");

  file.value = 2;
  // Exactly one second old still counts as fresh; the single nanosecond added further down makes
  // the text expire.
  clock.now += 1000 * kMs;
  EXPECT_EQ(readAll(*descriptor), "value 1\n");
  EXPECT_EQ(file.getattr().length, 8u);

  clock.now += 1;
  EXPECT_EQ(readAll(*descriptor), "value 2\n");
  // One generation for the first read and one after the expiry; the getattr in between used the
  // kept text.
  EXPECT_EQ(file.generations, 2);
}

TEST(CachedReadSpecialFileTest, ReadsAtOffsets) {
  FakeClock clock;
  CounterFile file(clock.clock());
  auto descriptor = file.open();
  char buffer[16] = {};
  // The text has 8 bytes, so 16 asked for at offset 6 yield the last 2. At offset 8 or beyond, a
  // read returns 0 and no error.
  EXPECT_EQ(descriptor->read(buffer, 6, 16), 2);
  EXPECT_EQ(std::string(buffer, 2), "1\n");
  EXPECT_EQ(descriptor->read(buffer, 2, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "lue");
  EXPECT_EQ(descriptor->read(buffer, 8, 16), 0);
  EXPECT_EQ(descriptor->read(buffer, 1000, 16), 0);
}

TEST(CachedReadSpecialFileTest, ClosingAnyHandleEmptiesTheTextForAll) {
  FakeClock clock;
  CounterFile file(clock.clock());
  auto first = file.open();
  auto second = file.open();
  EXPECT_EQ(readAll(*first), "value 1\n");
  file.value = 2;
  EXPECT_EQ(readAll(*second), "value 1\n");
  // The clock has not moved and the first handle is still open, so only this close can explain the
  // new value read next.
  second.reset();
  EXPECT_EQ(readAll(*first), "value 2\n");
}

TEST(CachedReadSpecialFileTest, FailedGenerationPropagatesAndKeepsTheText) {
  FakeClock clock;
  CounterFile file(clock.clock());
  auto descriptor = file.open();
  EXPECT_EQ(readAll(*descriptor), "value 1\n");
  file.value = 2;
  file.failGeneration = true;
  // Past the one second, so both the read and getattr have to generate and meet the failure.
  clock.now += 2000 * kMs;
  EXPECT_THROW(readAll(*descriptor), Exception);
  EXPECT_THROW(file.getattr(), Exception);
  // The clock stands still from here. Had the failed attempts renewed the age of the text, the old
  // value would be returned now.
  file.failGeneration = false;
  // Still the old text, now too old: the next read generates.
  EXPECT_EQ(file.getContent(), "value 2\n");
}

TEST(WritableSpecialFileTest, CommandsAreTrimmedAndWrittenAtOffsetZero) {
  FakeClock clock;
  ResetFile file(clock.clock());
  auto descriptor = file.open();
  // The count covers the trimmed characters too, so the writer sees its whole buffer taken: 5
  // letters and the newline make 6.
  EXPECT_EQ(writeText(*descriptor, "reset\n"), 6u);
  EXPECT_EQ(file.value, 0);
  EXPECT_EQ(writeText(*descriptor, "set 3 \t\r\n\v"), 10u);
  EXPECT_EQ(file.value, 3);
  // Form feed is not trimmed.
  EXPECT_THROW(writeText(*descriptor, "reset\f"), Exception);
  // Emptied so that the next check proves a write at offset 1 is refused before it reaches a
  // handler.
  file.commands.clear();

  EXPECT_EQ(statusOf([&] { writeText(*descriptor, "reset", 1); }), VyrStatus::kInvalidArgument);
  EXPECT_TRUE(file.commands.empty());
  EXPECT_EQ(file.value, 3);

  // Only blanks: the handlers see an empty command (narrow, then through the
  // wide default again).
  EXPECT_THROW(writeText(*descriptor, " \n \r\n"), Exception);
  EXPECT_EQ(file.commands, (std::vector<std::string>{"", ""}));
}

TEST(WritableSpecialFileTest, Utf16TextReachesANarrowHandlerAsUtf8) {
  FakeClock clock;
  ResetFile file(clock.clock());
  auto descriptor = file.open();
  std::string command = utf16le(u"set 42");
  EXPECT_EQ(writeText(*descriptor, command), command.size());
  EXPECT_EQ(file.value, 42);
  // The narrow handler is tried first with the raw 12 bytes and refuses them; the default wide
  // handler then converts the text to UTF-8 and calls the narrow one again.
  ASSERT_EQ(file.commands.size(), 2u);
  EXPECT_EQ(file.commands[0], command);
  EXPECT_EQ(file.commands[1], "set 42");

  // An odd last byte is no code unit.
  file.commands.clear();
  // Five code units are 10 bytes and the stray one makes 11. It is left out of the command but
  // still counted as written.
  EXPECT_EQ(writeText(*descriptor, utf16le(u"reset") + "x"), 11u);
  EXPECT_EQ(file.value, 0);
}

TEST(WritableSpecialFileTest, AWideHandlerSeesUtf16Text) {
  WideFile file;
  auto descriptor = file.open();
  // Only the wide overload is overridden here, so the text arrives as UTF-16 without a conversion
  // to UTF-8.
  EXPECT_EQ(writeText(*descriptor, utf16le(u"go")), 4u);
  EXPECT_EQ(file.commands, (std::vector<std::u16string>{u"go"}));
}

TEST(WritableSpecialFileTest, UnparsableTextFailsWithItsMessage) {
  FakeClock clock;
  ResetFile file(clock.clock());
  auto descriptor = file.open();
  try {
    writeText(*descriptor, "frobnicate now\r\n");
    FAIL() << "accepted";
  } catch (const Exception& e) {
    // The message quotes the command after trimming, so the line end does not show up in it.
    EXPECT_STREQ(e.what(), "special file: could not parse 'frobnicate now'");
    EXPECT_EQ(e.status(), VyrStatus::kIoError);
  }
}

TEST(RwSpecialFileTest, ACommandEmptiesTheTextAndAFailedOneKeepsIt) {
  FakeClock clock;
  ResetFile file(clock.clock());
  // Two handles on one file: the write goes through one and its effect is read through the other.
  auto reader = file.open();
  auto writer = file.open();
  EXPECT_EQ(readAll(*reader), "value 7\n");

  file.value = 8;  // changed behind the file's back: not seen yet
  EXPECT_THROW(writeText(*writer, "nonsense"), Exception);
  EXPECT_EQ(readAll(*reader), "value 7\n");

  // The clock has not moved, so the new value shows that an accepted command dropped the kept
  // text.
  writeText(*writer, "set 9");
  EXPECT_EQ(readAll(*reader), "value 9\n");
  EXPECT_EQ(file.getattr().length, 8u);
}

}  // namespace

/*
 * Checks the conversions between the Windows side's values and the cluster's, covering paths,
 * times, access and share bits, file information, watched change events and read-only modes. The
 * tests call the functions directly with literal values, most of them looping over a table of
 * cases that pairs inputs with expected results. No volume or cluster is set up and no state
 * passes from one test to another, so a failure points at the conversion itself.
 */
#include "volume/conversions.h"

#include <gtest/gtest.h>

#include <string>


namespace {

TEST(ConversionsTest, PathsSwapTheirSeparatorsAndNothingElse) {
  EXPECT_EQ(toInternalPath(u"\\"), "/");
  EXPECT_EQ(toInternalPath(u"\\Dir\\File.TXT"), "/Dir/File.TXT");
  EXPECT_EQ(toInternalPath(u"\\a/b\\"), "/a/b/");
  EXPECT_EQ(toInternalPath(u"\\\u00e9t\u00e9"), "/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(toInternalPath(u""), "");

  EXPECT_EQ(toWindowsPath("/"), u"\\");
  EXPECT_EQ(toWindowsPath("/Dir/File.TXT"), u"\\Dir\\File.TXT");
  EXPECT_EQ(toWindowsPath("/a\\b/"), u"\\a\\b\\");
  EXPECT_EQ(toWindowsPath("/\xC3\xA9t\xC3\xA9"), u"\\\u00e9t\u00e9");
}

TEST(ConversionsTest, UnixSecondsAndFileTimes) {
  EXPECT_EQ(unixTimeToFileTime(0), 116444736000000000u);
  EXPECT_EQ(fileTimeToUnixTime(116444736000000000u), 0u);
  EXPECT_EQ(unixTimeToFileTime(0xFFFFFFFF), (0xFFFFFFFFull + 11644473600ull) * 10000000u);
  // 9999999 ticks of 100 ns are one short of a second, so the division must round down to the same
  // second.
  EXPECT_EQ(fileTimeToUnixTime(unixTimeToFileTime(1700000000) + 9999999), 1700000000u);
  // Outside 1970 to 2106 the seconds wrap.
  EXPECT_EQ(fileTimeToUnixTime(116444736000000000u - 10000000), 0xFFFFFFFFu);
  EXPECT_EQ(fileTimeToUnixTime(unixTimeToFileTime(0xFFFFFFFF) + 10000000), 0u);
}

TEST(ConversionsTest, SharingModesCountOnlyTheirBits) {
  struct Case {
    std::uint32_t desiredAccess;
    std::uint32_t shareMode;
    std::uint32_t access;
    std::uint32_t share;
  };
  // The results combine bits: 0x12019F contains both 0x1 and 0x2 and gives 1 + 2 = 3, while
  // 0xFFFFFFF8 has its low three bits clear and gives share 0.
  const Case cases[] = {
      {0x80, 0, 0, 0},              // read attributes only
      {0x1, 0x1, 1, 1},             // read data
      {0x20, 0x2, 1, 2},            // execute
      {0x2, 0x4, 2, 4},             // write data
      {0x4, 0x7, 2, 7},             // append data
      {0x10000, 0, 4, 0},           // delete
      {0x12019F, 0x3, 3, 3},        // generic read and write
      {0x1F01FF, 0xFFFFFFF8, 7, 0}  // every right; no share bit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toSharingModes(c.desiredAccess, c.shareMode), std::make_pair(c.access, c.share))
        << std::hex << c.desiredAccess << " " << c.shareMode;
  }
}

TEST(ConversionsTest, FileInfoByTypeAndOption) {
  Attributes attributes;
  attributes.atime = 100;
  attributes.mtime = 200;
  attributes.word5 = 300;
  attributes.nlink = 3;
  attributes.length = 12345;

  struct Case {
    std::uint8_t type;
    bool mtimeForCrtime;
    std::uint32_t windowsAttributes;
    std::uint32_t linkCount;
  };
  // A directory reports one link although nlink is 3, and a symlink adds 0x1000 to the 0x80 of a
  // plain file.
  const Case cases[] = {
      {'f', false, 0x80, 3},
      {'f', true, 0x80, 3},
      {'d', false, 0x10, 1},
      {'l', true, 0x1080, 3},
  };
  for (const Case& c : cases) {
    attributes.type = c.type;
    KitFileInformation info = toCbfsFileInfo(attributes, c.mtimeForCrtime);
    // An mtime of 200 s adds 200 * 10000000 ticks to 116444736000000000. The 300 in word5 must
    // show up nowhere.
    KitFileInformation expected{
        .creationTime = c.mtimeForCrtime ? 116444738000000000 : 0,
        .lastAccessTime = 116444737000000000,
        .lastWriteTime = 116444738000000000,
        .endOfFile = 12345,
        .allocationSize = 12345,
        .attributes = c.windowsAttributes,
        .numberOfLinks = c.linkCount,
    };
    EXPECT_EQ(info, expected) << c.type << " " << c.mtimeForCrtime;
  }
}

TEST(ConversionsTest, WatchingNamesMadeOrRemovedWatchesRenamesToo) {
  // Asking for 0x01 or 0x02 adds 0x30, so 0x01 becomes 0x31; masks without those two bits stay as
  // they are.
  const struct {
    std::uint16_t asked;
    std::uint16_t watched;
  } cases[] = {
      {0x03, 0x33}, {0x01, 0x31}, {0x02, 0x32}, {0x7F, 0x7F},
      {0x04, 0x04}, {0x48, 0x48}, {0x00, 0x00}, {0x10, 0x10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchedChangeEvents(c.asked), c.watched) << c.asked;
  }
}

TEST(ConversionsTest, AFileIsReadOnlyWhenSomeoneMayReadItAndNobodyWrite) {
  struct Case {
    std::uint16_t mode;
    bool readOnly;
    std::uint16_t set;
    std::uint16_t cleared;
  };
  // Setting read-only drops the write bits (04755 to 04555). Clearing it gives write to those who
  // may read (0440 to 0660), but leaves a mode alone that was not read-only, so 0644 does not
  // become 0666.
  const Case cases[] = {
      {0644, false, 0444, 0644}, {0444, true, 0444, 0666},     {0400, true, 0400, 0600},
      {0555, true, 0555, 0777},  {04755, false, 04555, 04755}, {0200, false, 0, 0200},
      {0, false, 0, 0},          {0440, true, 0440, 0660},
  };
  Attributes attributes;
  for (const Case& c : cases) {
    EXPECT_EQ(isReadOnlyMode(c.mode), c.readOnly) << std::oct << c.mode;
    EXPECT_EQ(modeWithReadOnly(c.mode, true), c.set) << std::oct << c.mode;
    EXPECT_EQ(modeWithReadOnly(c.mode, false), c.cleared) << std::oct << c.mode;
    attributes.mode = c.mode;
    EXPECT_EQ(toCbfsFileInfo(attributes, true).attributes, c.readOnly ? 0x1u : 0x80u);
  }
}

}  // namespace

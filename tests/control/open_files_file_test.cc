/*
 * Checks the text of the open-files table without a running service, since the formatting
 * functions are static and work on plain values. One test names the bits of an open mode, one
 * prints a table without rows, and the last prints two records: one with its reader figures filled
 * in, one left mostly at its defaults.
 */
#include "control/open_files_file.h"

#include <gtest/gtest.h>

#include <string>

#include "fileservices/data_service.h"

namespace {

TEST(OpenFilesSpecialFileTest, ModesAreNamedInTableOrder) {
  struct Case {
    std::uint8_t mode;
    bool objectStorage;
    const char* text;
  };
  // Bits are named from the low end and joined with "|": 0x31 is 0x01 (R) plus 0x30 (dio-RW), and
  // 0x0B is 0x03 (RW) plus 0x08 (rnd). A bit without a name stays in hex, as 0x80 does, and a mode
  // with no bits gives "0".
  const Case cases[] = {
      {0x31, false, "R|dio-RW"}, {0x0B, false, "RW|rnd"}, {0x01, true, "S3|R"},
      {0x82, false, "W|0x80"},   {0x00, false, "0"},      {0x14, false, "create|dio-R"},
      {0x22, false, "W|dio-W"},  {0x80, true, "S3|0x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OpenFilesSpecialFile::formatMode(c.mode, c.objectStorage), c.text);
  }
}

TEST(OpenFilesSpecialFileTest, NoOpenFilesGiveTheHeaderAlone) {
  EXPECT_EQ(OpenFilesSpecialFile::formatRecords({}),
            "descriptor  inode   mode    node-group  read-bandwidth  read-window  caching  "
            "read-ahead  size    streams  ready-blocks  last-cleanup  prf-offset  prf-size  "
            "req-blocks  path    \n");
}

TEST(OpenFilesSpecialFileTest, RowShowsTheReaderState) {
  OpenFileRecord reading{3, 12, "/data/big.bin", "ssd", 0x01, {}};
  // Bytes per second: 1572864 / 1048576 gives "1.5 MiB/s".
  reading.readerStatus.throughput = 1572864;
  reading.readerStatus.readWindow = 4;
  reading.readerStatus.cachingEnabled = true;
  reading.readerStatus.fileLength = 3 << 20;
  reading.readerStatus.streamCount = 2;
  reading.readerStatus.readyBlocks = 5;
  // Nanoseconds, so this prints as "1500 ms".
  reading.readerStatus.sinceCleanup = 1'500'000'000;
  reading.readerStatus.prefetchOffset = 1 << 20;
  reading.readerStatus.prefetchSize = 65536;
  // A negative count prints as "-".
  reading.readerStatus.requestedBlocks = -1;
  // The file length stays unset here and prints as "?".
  OpenFileRecord fresh{4, 13, "/s3.obj", "", 0x01, {}};
  fresh.readerStatus.kind = FileReaderStatus::kObjectStorage;
  fresh.readerStatus.requestedBlocks = 7;

  const std::string text = OpenFilesSpecialFile::formatRecords({reading, fresh});
  const std::string rows = text.substr(text.find('\n') + 1);
  EXPECT_EQ(rows,
            "3           12      R       ssd           1.5 MiB/s     4            yes      no    "
            "      3 MiB   2        5             1500 ms       1 MiB       64 KiB    -           "
            "/data/big.bin  \n"
            "4           13      S3|R                  0.0 MiB/s     0            no       no    "
            "      ?       0        0             0 us          0 KiB       0 KiB     7           "
            "/s3.obj        \n");
}

}  // namespace

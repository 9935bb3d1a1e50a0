#include "core/file_operation_names.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace {

struct NamingCase {
  const char* table;
  std::function<std::u16string(std::uint32_t)> format;
  std::uint32_t value;
  std::u16string expected;
};

TEST(FileOperationNames, NamesCompositesFirstThenSingleBitsThenLeftovers) {
  const auto access = formatAccessMask;
  const auto attributes = formatFileAttributes;
  const auto share = formatShareMode;
  // Binds the general formatter to the change flag table, which gives it the one-argument shape
  // that the format field needs.
  const auto change = [](std::uint32_t value) { return formatFlagNames(value, changeFlagNames()); };
  // 0x1F01FF passes through all the stages: GEN_RWX takes 0x1201BF and leaves 0xD0040, then DEL,
  // DAC_W and OWNR_W take 0xD0000, and 0x40 stays as hex. A composite needs its full set of bits,
  // so 0x1BF is spelled out singly. Names need not follow bit value: WRITETHRU (0x80000000) comes
  // before NOBUFFER (0x20000000).
  const NamingCase cases[] = {
      {"access", access, 0, u"0"},
      {"access", access, 0x120089, u"GEN_READ"},
      {"access", access, 0x120089 | 0x10000, u"GEN_READ|DEL"},
      {"access", access, 0x12019F | 0x10000, u"GEN_RW|DEL"},
      {"access", access, 0x1201BF, u"GEN_RWX"},
      {"access", access, 0x120116 | 0x1, u"GEN_WRITE|DATA_R"},
      {"access", access, 0x3, u"DATA_R|DATA_W"},
      {"access", access, 0x1200A9, u"GEN_RX"},
      {"access", access, 0x1200A0 | 0x2, u"GEN_EXEC|DATA_W"},
      {"access", access, 0x1F01FF, u"GEN_RWX|DEL|DAC_W|OWNR_W|0x40"},
      {"access", access, 0x1BF, u"DATA_R|ATTR_R|EA_R|DATA_W|ATTR_W|EA_W|APPEND|EXEC"},
      {"access", access, 0x1F0000, u"DEL|CTRL_R|DAC_W|OWNR_W|SYNC"},
      {"access", access, 0x40, u"0x40"},
      {"access", access, 0x1 | 0x200000, u"DATA_R|0x200000"},
      {"access", access, 0xFFE00000, u"0xffe00000"},
      {"attributes", attributes, 0x20 | 0x80000000, u"ARCHIVE|WRITETHRU"},
      {"attributes", attributes, 0x20000080, u"NORMAL|NOBUFFER"},
      {"attributes", attributes, 0x10, u"DIR"},
      {"attributes", attributes, 0x400000 | 0x1, u"READONLY|0x400000"},
      {"attributes", attributes, 0x8, u"0x8"},
      {"attributes", attributes, 0xFFFFFFFF,
       u"READONLY|HIDDEN|SYSTEM|DIR|ARCHIVE|DEVICE|NORMAL|TEMPORARY|SPARSE|REPARSE|COMPRESSED|"
       u"OFFLINE|NOINDEX|ENCRYPTED|INTEGRITY|VIRTUAL|NOSCRUB|EA|WRITETHRU|OVERLAPPED|NOBUFFER|"
       u"RANDOMACC|SEQSCAN|DELONCLOSE|BACKUP|POSIX|SESSAWARE|OPENREPARSE|NORECALL|FIRSTPIPE|"
       u"0x400008"},
      {"share", share, 7, u"R|W|D"},
      {"share", share, 0, u"0"},
      {"share", share, 0x4, u"D"},
      {"share", share, 0x18, u"0x18"},
      {"share", share, 0xA, u"W|0x8"},
      {"change", change, 0x1, u"C"},
      {"change", change, 0x7F, u"C|D|P|L|MF|MT|W"},
      {"change", change, 0x30, u"MF|MT"},
      {"change", change, 0x88, u"L|0x80"},
  };
  for (const NamingCase& c : cases) {
    EXPECT_EQ(c.format(c.value), c.expected) << c.table << " 0x" << std::hex << c.value;
  }
}

TEST(FileOperationNames, CreateDispositions) {
  // The values are not flags: 3 is OPEN_IF, not a join of 1 and 2. A number without a name comes
  // out as unpadded lower-case hex.
  const std::pair<std::uint32_t, std::u16string> cases[] = {
      {0, u"SUPERSEDE"}, {1, u"OPEN"},         {2, u"CREATE"}, {3, u"OPEN_IF"},
      {4, u"OVERWRITE"}, {5, u"OVERWRITE_IF"}, {6, u"0x6"},    {0xFFFFFFFF, u"0xffffffff"},
  };
  for (const auto& [disposition, name] : cases) {
    EXPECT_EQ(createDispositionName(disposition), name) << disposition;
  }
}

}  // namespace

/*
 * Turns numeric file-operation values into short text by matching them against constant tables.
 * The format functions pass their table to one shared walker, which strips each matched mask from
 * the value and prints the remainder in hexadecimal. Create dispositions are the exception: they
 * are numbers, not bit sets, and index their table directly.
 */
#include "core/file_operation_names.h"

#include <array>

namespace {

// The composites share the bits 0x120000, so once one is taken out no other can match; unions
// therefore need entries of their own, listed first. For 0x12019F, GEN_RWX fails for want of 0x20
// and GEN_RW takes everything. Without that entry, GEN_READ would leave 0x116, which GEN_WRITE no
// longer matches.
constexpr std::array<FlagName, 19> kAccessMaskNames = {{
    // Generic rights, composite, before the single rights they consist of.
    {0x1201BF, u"GEN_RWX"},  {0x12019F, u"GEN_RW"},    {0x1200A9, u"GEN_RX"},
    {0x120089, u"GEN_READ"}, {0x120116, u"GEN_WRITE"}, {0x1200A0, u"GEN_EXEC"},
    {0x1, u"DATA_R"},        {0x80, u"ATTR_R"},        {0x8, u"EA_R"},
    {0x2, u"DATA_W"},        {0x100, u"ATTR_W"},       {0x10, u"EA_W"},
    {0x4, u"APPEND"},        {0x20, u"EXEC"},          {0x10000, u"DEL"},
    {0x20000, u"CTRL_R"},    {0x40000, u"DAC_W"},      {0x80000, u"OWNR_W"},
    {0x100000, u"SYNC"},
}};

// No two masks overlap here, so the order only sets the order of the output: 0x80000020 gives
// "ARCHIVE|WRITETHRU".
constexpr std::array<FlagName, 30> kFileAttributeNames = {{
    // Attributes.
    {0x1, u"READONLY"},
    {0x2, u"HIDDEN"},
    {0x4, u"SYSTEM"},
    {0x10, u"DIR"},
    {0x20, u"ARCHIVE"},
    {0x40, u"DEVICE"},
    {0x80, u"NORMAL"},
    {0x100, u"TEMPORARY"},
    {0x200, u"SPARSE"},
    {0x400, u"REPARSE"},
    {0x800, u"COMPRESSED"},
    {0x1000, u"OFFLINE"},
    {0x2000, u"NOINDEX"},
    {0x4000, u"ENCRYPTED"},
    {0x8000, u"INTEGRITY"},
    {0x10000, u"VIRTUAL"},
    {0x20000, u"NOSCRUB"},
    {0x40000, u"EA"},
    // Flags of the open.
    {0x80000000, u"WRITETHRU"},
    {0x40000000, u"OVERLAPPED"},
    {0x20000000, u"NOBUFFER"},
    {0x10000000, u"RANDOMACC"},
    {0x8000000, u"SEQSCAN"},
    {0x4000000, u"DELONCLOSE"},
    {0x2000000, u"BACKUP"},
    {0x1000000, u"POSIX"},
    {0x800000, u"SESSAWARE"},
    {0x200000, u"OPENREPARSE"},
    {0x100000, u"NORECALL"},
    {0x80000, u"FIRSTPIPE"},
}};

constexpr std::array<FlagName, 3> kShareModeNames = {{
    {0x1, u"R"},
    {0x2, u"W"},
    {0x4, u"D"},
}};

constexpr std::array<FlagName, 7> kChangeFlagNames = {{
    {0x1, u"C"},
    {0x2, u"D"},
    {0x4, u"P"},
    {0x8, u"L"},
    {0x10, u"MF"},
    {0x20, u"MT"},
    {0x40, u"W"},
}};

// The position is the disposition's value, so entries must not be reordered.
constexpr std::array<const char16_t*, 6> kCreateDispositionNames = {
    u"SUPERSEDE", u"OPEN", u"CREATE", u"OPEN_IF", u"OVERWRITE", u"OVERWRITE_IF",
};

void appendHex(std::u16string& text, std::uint32_t value) {
  constexpr char16_t kDigits[] = u"0123456789abcdef";
  // Eight digits hold any 32-bit value at four bits each. They are collected lowest first and
  // appended backwards: 0x1a stores 'a', '1' and yields "1a".
  char16_t digits[8];
  int count = 0;
  do {
    digits[count++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0) {
    text += digits[--count];
  }
}

}  // namespace

std::span<const FlagName> accessMaskNames() { return kAccessMaskNames; }
std::span<const FlagName> fileAttributeNames() { return kFileAttributeNames; }
std::span<const FlagName> shareModeNames() { return kShareModeNames; }
std::span<const FlagName> changeFlagNames() { return kChangeFlagNames; }

std::u16string formatFlagNames(std::uint32_t value, std::span<const FlagName> table) {
  if (value == 0) {
    return u"0";
  }
  std::u16string text;
  for (const FlagName& entry : table) {
    // Comparing with the whole mask keeps a composite from matching on only some of its bits.
    if ((value & entry.mask) == entry.mask) {
      text += entry.name;
      text += u'|';
      value &= ~entry.mask;
      if (value == 0) {
        // Drops the separator after the last name; when bits remain, it stays to precede the
        // hexadecimal part, as in share mode 0x9, "R|0x8".
        text.pop_back();
        return text;
      }
    }
  }
  text += u"0x";
  appendHex(text, value);
  return text;
}

std::u16string formatAccessMask(std::uint32_t mask) {
  return formatFlagNames(mask, kAccessMaskNames);
}

std::u16string formatFileAttributes(std::uint32_t attributes) {
  return formatFlagNames(attributes, kFileAttributeNames);
}

std::u16string formatShareMode(std::uint32_t shareMode) {
  return formatFlagNames(shareMode, kShareModeNames);
}

std::u16string createDispositionName(std::uint32_t disposition) {
  if (disposition < kCreateDispositionNames.size()) {
    return kCreateDispositionNames[disposition];
  }
  // The kit has no other disposition; whatever comes is shown, not indexed.
  return formatFlagNames(disposition, {});
}

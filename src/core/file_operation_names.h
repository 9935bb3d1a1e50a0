// Readable names of the bit sets of file operations (access masks, file
// attributes and flags, share modes, directory-change flags) and of the
// create dispositions, as the callback trace prints them.
//
// A value is named by walking a table in order: each entry whose bits are all
// present names them and takes them out, so composite entries placed first
// win over their single bits ("GEN_READ", not five single rights). Bits that
// no entry names are appended in hexadecimal. The tables are constant; every
// function may be called from any thread.

#pragma once

#include <cstdint>
#include <span>
#include <string>

struct FlagName {
  std::uint32_t mask;
  const char16_t* name;
};

std::span<const FlagName> accessMaskNames();
std::span<const FlagName> fileAttributeNames();
std::span<const FlagName> shareModeNames();
// The flags of a directory-change notification: created, deleted,
// permissions, length, moved away, moved here, metadata file written.
std::span<const FlagName> changeFlagNames();

// The names of the entries of `table` found in `value`, joined by "|"; bits
// left over follow as "0x" and lower-case hexadecimal ("DEL|0x40"), alone when
// no entry matched ("0x40"). A value of 0 is "0".
std::u16string formatFlagNames(std::uint32_t value, std::span<const FlagName> table);

std::u16string formatAccessMask(std::uint32_t mask);
std::u16string formatFileAttributes(std::uint32_t attributes);
std::u16string formatShareMode(std::uint32_t shareMode);

// "SUPERSEDE", "OPEN", "CREATE", "OPEN_IF", "OVERWRITE", "OVERWRITE_IF" for
// 0 to 5; any other value in hexadecimal as `formatFlagNames` writes it
// ("0x6").
std::u16string createDispositionName(std::uint32_t disposition);

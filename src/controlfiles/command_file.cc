/*
 * Turns a write at offset 0 into one command, tried as narrow text and then as UTF-16LE. Since the
 * wide default asks the narrow handler again, that handler may be called twice for one write, so
 * returning false should leave nothing changed.
 */
#include "controlfiles/command_file.h"

#include "core/exception.h"
#include "core/text_conversion.h"

namespace {

// Blank, tab, line feed, carriage return and vertical tab; not form feed.
constexpr char kTrailingBlanks[] = " \t\n\r\v";

// Bytes 41 00 become 0x0041; an odd last byte is dropped, and the unsigned casts keep bytes above
// 0x7F from sign-extending into the other half.
std::u16string fromUtf16Le(const std::string& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return text;
}

}  // namespace

bool WritableSpecialFile::handleCommand(const std::u16string& command) {
  return handleCommand(toNarrow(command));
}

bool WritableSpecialFile::handleCommand(const std::string&) { return false; }

std::uint64_t WritableSpecialFile::write(const char* buffer, std::uint64_t offset,
                                         std::uint64_t size) {
  if (offset != 0) {
    throw VyrError(VyrStatus::kInvalidArgument);
  }
  std::string command(buffer, size);
  // For all-blank input the search gives npos, npos + 1 wraps to 0, and the whole text is erased.
  command.erase(command.find_last_not_of(kTrailingBlanks) + 1);
  if (!handleCommand(command) && !handleCommand(fromUtf16Le(command))) {
    throw UnknownCommandException(command);
  }
  return size;
}

Attributes WritableSpecialFile::getattr() {
  Attributes attributes = defaultAttributes();
  attributes.mode = 0666;
  return attributes;
}

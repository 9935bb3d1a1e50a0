/*
 * Turns option text into an event mask, a set of paths or a mode number, and throws on the first
 * piece that does not fit. The two list parsers split the text with tokenize(), asking it to skip
 * empty pieces, and return a result only when every piece has passed.
 */
#include "config/option_list_parsers.h"

#include <utility>
#include <vector>

#include "config/tokenize.h"
#include "core/exceptions.h"

namespace {

struct MetawatchEvent {
  const char* name;
  std::uint16_t bits;
};

// The order here is also the order of names in the error message. "move" carries two bits, 0x10
// and 0x20.
constexpr MetawatchEvent kMetawatchEvents[] = {
    {"create", 0x01}, {"delete", 0x02}, {"move", 0x30},
    {"perm", 0x04},   {"length", 0x08}, {"metafile", 0x40},
};

const std::string& possibleEvents() {
  // Built on first use; C++ makes this initialization thread-safe, which concurrent callers rely
  // on.
  static const std::string names = [] {
    std::string text;
    for (const auto& event : kMetawatchEvents) {
      if (!text.empty()) text += ", ";
      text += event.name;
    }
    return text;
  }();
  return names;
}

}  // namespace

std::uint16_t parseMetawatchEvents(const std::string& text) {
  std::vector<std::string> pieces;
  // A colon anywhere makes it the only separator, so "create:move,perm" fails on the piece
  // "move,perm", while "move,perm" alone gives 0x30 | 0x04 = 0x34.
  if (text.find(':') != std::string::npos) {
    pieces = tokenize(text, ":", kSkipEmptyTokens, kNoTokenLimit);
  } else if (text.find(',') != std::string::npos) {
    pieces = tokenize(text, ",", kSkipEmptyTokens, kNoTokenLimit);
  } else {
    pieces.push_back(text);
  }
  std::uint16_t mask = 0;
  for (const auto& piece : pieces) {
    const MetawatchEvent* match = nullptr;
    for (const auto& event : kMetawatchEvents) {
      if (piece == event.name) match = &event;
    }
    if (match == nullptr) {
      throw ConfigurationException("invalid event: '" + piece +
                                   "'. Possible events are: " + possibleEvents());
    }
    mask |= match->bits;
  }
  return mask;
}

std::set<std::string> parseBlockFiles(const std::string& text) {
  std::set<std::string> paths;
  for (std::string path : tokenize(text, ":", kSkipEmptyTokens, kNoTokenLimit)) {
    // Stripping must come before the slash is added and the root is tested: "tmp/" becomes "/tmp",
    // while "///" shrinks to nothing, becomes "/" and is refused.
    while (!path.empty() && path.back() == '/') {
      path.pop_back();
    }
    if (path.empty() || path[0] != '/') {
      path.insert(path.begin(), '/');
    }
    if (path == "/") {
      throw ConfigurationException("cannot block the root directory");
    }
    paths.insert(std::move(path));
  }
  return paths;
}

std::uint64_t parseOctalMode(const std::string& text) {
  const bool lengthFits =
      text.size() == 3 || text.size() == 4 || (text.size() == 5 && text[0] == '0');
  if (!lengthFits || text.find_first_not_of("01234567") != std::string::npos) {
    throw ConfigurationException("invalid mode specification");
  }
  // The checks above leave only octal digits and at most "07777", so stoull cannot throw and the
  // result is at most 4095; "660" gives 432.
  return std::stoull(text, nullptr, 8);
}

// Parsers of option values that are lists or modes: the metadata-change
// events to watch, the paths to block, and octal permission modes. They throw
// ConfigurationException; the option that called them names itself when the
// error reaches the user. Any thread may call them.

#pragma once

#include <cstdint>
#include <set>
#include <string>

// Event names separated by colons, or else by commas: "create", "delete",
// "move", "perm", "length", "metafile". Returns the OR of their bits.
std::uint16_t parseMetawatchEvents(const std::string& text);

// Colon-separated paths, each made absolute and stripped of trailing slashes;
// the root itself cannot be blocked.
std::set<std::string> parseBlockFiles(const std::string& text);

// Three octal digits, four, or five that begin with "0".
std::uint64_t parseOctalMode(const std::string& text);

// What the client knows of its own build, and the version numbers that
// servers and the client exchange.
//
// `VyrVersion` is a plain value. The build texts are pure functions of the
// values that the build writes (date and revision, either possibly empty);
// each function also takes a `BuildInfo`, so that any build can be described.
// All of them may be called from any thread.

#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

// A software version, ordered by major, then minor, then micro.
struct VyrVersion {
  std::uint16_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t micro = 0;

  // "5.13.1".
  std::string toString() const;

  friend constexpr auto operator<=>(const VyrVersion&, const VyrVersion&) = default;
};

// The protocol version this client speaks.
inline constexpr VyrVersion clientProtocolVersion{5, 13, 1};

// The values fixed when the program is built.
struct BuildInfo {
  // "2023-10-04 15:31:26 +0200", or empty.
  std::string_view date;
  // The revision as 10 hexadecimal digits, or empty.
  std::string_view hash;
};

// The values of this program's build.
BuildInfo currentBuild();

// The date and time of the build with "_" in place of the dashes and colons
// and "-" between date and time ("2023_10_04-15_31_26"); "Unknown" when the
// date is shorter than 19 characters.
std::string buildTag(const BuildInfo& build = currentBuild());

// The revision, or "Unknown".
std::string buildHash(const BuildInfo& build = currentBuild());

// The one-line build description of the log's session header:
// "PLATFORM=Linux, PROTOCOL=5.13.1, HASH=<hash>, DATE=<tag>".
std::string versionText(const BuildInfo& build = currentBuild());

// The six lines printed by the version option, each ended by a line feed.
std::string versionReport(const BuildInfo& build = currentBuild());

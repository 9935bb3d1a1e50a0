/*
 * Formats the protocol version and the build values for the log and the version option.
 * `versionText` and `versionReport` both assemble their output from `buildHash` and `buildTag`, so
 * missing values read "Unknown" in either.
 */
#include "core/version.h"

#include "core/build_info.h"

namespace {

constexpr std::string_view kPlatform = "Linux";
constexpr std::string_view kBuildType = "Release";
constexpr std::string_view kUnknown = "Unknown";

}  // namespace

std::string VyrVersion::toString() const {
  // to_string promotes the 8-bit fields to int, so they print as digits, not characters.
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

BuildInfo currentBuild() { return {kBuildDate, kBuildHash}; }

std::string buildTag(const BuildInfo& build) {
  // Length of "2023-10-04 15:31:26"; the time zone after it is dropped.
  constexpr std::size_t kDateAndTime = 19;
  if (build.date.size() < kDateAndTime) {
    return std::string(kUnknown);
  }
  // By position only: whatever stands there is replaced.
  std::string tag(build.date.substr(0, kDateAndTime));
  for (std::size_t separator : {4, 7, 13, 16}) {
    tag[separator] = '_';
  }
  tag[10] = '-';
  return tag;
}

std::string buildHash(const BuildInfo& build) {
  return std::string(build.hash.empty() ? kUnknown : build.hash);
}

std::string versionText(const BuildInfo& build) {
  std::string text = "PLATFORM=";
  text += kPlatform;
  text += ", PROTOCOL=" + clientProtocolVersion.toString();
  text += ", HASH=" + buildHash(build);
  text += ", DATE=" + buildTag(build);
  return text;
}

std::string versionReport(const BuildInfo& build) {
  std::string report = "VYR_CLIENT_PROTOCOL = " + clientProtocolVersion.toString() + "\n";
  report += "VYR_CLIENT_PLATFORM = ";
  report += kPlatform;
  report += "\nVYR_CLIENT_BUILD = ";
  report += kBuildType;
  report += "\nVYR_CLIENT_HASH  = " + buildHash(build) + "\n";
  report += "VYR_CLIENT_TAG = " + buildTag(build) + "\n";
  report += "VYR_CLIENT_DATE = ";
  // Printed whole, zone included. A date of 1 to 18 characters appears here although the tag above
  // says "Unknown".
  report += build.date.empty() ? kUnknown : build.date;
  report += "\n";
  return report;
}

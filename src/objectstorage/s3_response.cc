/*
 * Scans header values and XML error text in one forward pass each. The two number readers share
 * readDecimal, which moves the caller's position past the digits, and each caller then checks what
 * follows them. Malformed input comes back as null, none or an empty string, not as an exception.
 */
#include "objectstorage/s3_response.h"

#include <cctype>
#include <limits>

namespace {

// Reads the decimal digits at `position` on, if there is at least one and
// their number fits 64 bits; `position` then stands after them.
std::optional<std::uint64_t> readDecimal(std::string_view text, std::size_t& position) {
  const std::size_t start = position;
  std::uint64_t number = 0;
  // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can be.
  for (; position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]));
       ++position) {
    const auto digit = static_cast<std::uint64_t>(text[position] - '0');
    // Tested before multiplying, so the number cannot wrap. After 1844674407370955161 a digit 5
    // still fits (the 64-bit maximum), while a digit 6 lowers the bound to 1844674407370955160 and
    // gives none.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (position == start) return std::nullopt;
  return number;
}

}  // namespace

const std::string* findS3Header(const S3Headers& headers, std::string_view lowerName) {
  for (const auto& [name, value] : headers) {
    if (name.size() != lowerName.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      // Only the header's side is folded, so a `lowerName` holding a capital never matches.
      same = std::tolower(static_cast<unsigned char>(name[i])) == lowerName[i];
    }
    if (same) return &value;
  }
  return nullptr;
}

std::optional<std::uint64_t> parseContentLength(std::string_view value) {
  std::size_t position = 0;
  const std::optional<std::uint64_t> length = readDecimal(value, position);
  // Rejects trailing text: "12 " stops at position 2 of 3. An empty value passes this test but
  // already has no length.
  if (position != value.size()) return std::nullopt;
  return length;
}

std::optional<std::uint64_t> parseContentRangeStart(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes ";
  if (value.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::size_t position = kPrefix.size();
  const std::optional<std::uint64_t> first = readDecimal(value, position);
  if (position >= value.size() || value[position] != '-') return std::nullopt;
  return first;
}

std::string xmlField(std::string_view body, std::string_view name) {
  // Built by appending: g++ 12 at -O3 warns (-Wrestrict) of its own inlined
  // copy in "<" + std::string(name).
  std::string open;
  open.append("<").append(name).append(">");
  const std::size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  std::string close;
  close.append("</").append(name).append(">");
  const std::size_t end = body.find(close, start + open.size());
  if (end == std::string_view::npos) return {};
  return std::string(body.substr(start + open.size(), end - start - open.size()));
}

// Feeds arbitrary text to the readers of an S3 response: the Content-Length
// and Content-Range values and the fields of an XML error body. A value that
// reads must be exactly what the text says; a crash or sanitizer report is a
// finding.
//
// Input: the first byte is the length (modulo 16) of an element name taken
// from the bytes after it; the rest is the header value and the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "objectstorage/s3_response.h"

namespace {

// The digits of `number` as the server should have sent them, save leading
// zeros.
bool sameNumber(std::string_view digits, std::uint64_t number) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits == std::to_string(number);
}

void checkNumbers(std::string_view value) {
  if (const auto length = parseContentLength(value); length && !sameNumber(value, *length)) {
    std::abort();
  }
  const std::string range = "bytes " + std::string(value);
  if (const auto first = parseContentRangeStart(range)) {
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos || !sameNumber(value.substr(0, dash), *first)) {
      std::abort();
    }
  }
  if (const auto first = parseContentRangeStart(value); first && value.substr(0, 6) != "bytes ") {
    std::abort();
  }
}

void checkXml(std::string_view body, std::string_view name) {
  const std::string field = xmlField(body, name);
  if (field.empty()) return;
  const std::string element = "<" + std::string(name) + ">" + field + "</" + std::string(name) + ">";
  if (body.find(element) == std::string_view::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nameLength = std::min<std::size_t>(data[0] % 16, input.size());
  const std::string_view name = input.substr(0, nameLength);
  const std::string_view rest = input.substr(nameLength);
  checkNumbers(rest);
  checkXml(rest, name);
  checkXml(rest, "Code");
  checkXml(rest, "Message");
  return 0;
}

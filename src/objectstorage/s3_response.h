// The parts of an S3 response that the client reads besides the body: header
// values by name, the Content-Length and Content-Range values, and the fields
// of an XML error body. Everything here is the server's text, so nothing is
// trusted: a malformed value reads as absent.
//
// Pure functions; any thread.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using S3Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header whose name equals `lowerName` ignoring ASCII
// case, or null.
const std::string* findS3Header(const S3Headers& headers, std::string_view lowerName);

// A Content-Length: decimal digits only, within 64 bits; none otherwise.
std::optional<std::uint64_t> parseContentLength(std::string_view value);

// The first byte of a Content-Range "bytes <first>-...", or none.
std::optional<std::uint64_t> parseContentRangeStart(std::string_view value);

// The text between the first "<name>" of `body` and the "</name>" after it;
// empty when either is missing. Error bodies are flat, so no nesting is read.
std::string xmlField(std::string_view body, std::string_view name);

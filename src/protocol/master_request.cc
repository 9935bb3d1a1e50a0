/*
 * Checks a name's length once, when a ShortName is built, so that the writer can narrow it to one
 * byte unchecked.
 */
#include "protocol/master_request.h"

#include <cstring>

#include "core/exception.h"

void requireShortName(std::string_view name) {
  if (name.size() > tarvelo_string::maxLength()) {
    throw VyrError(VyrStatus::kNameTooLong);
  }
}

ShortName::ShortName(std::string_view name) : name_(name) { requireShortName(name); }

void WireCodec<ShortName>::write(std::uint8_t*& destination, const ShortName& value) {
  const std::string_view name = value.view();
  *destination++ = static_cast<std::uint8_t>(name.size());
  // An empty view may hold a null pointer, which memcpy must not get.
  if (!name.empty()) {
    std::memcpy(destination, name.data(), name.size());
    destination += name.size();
  }
}

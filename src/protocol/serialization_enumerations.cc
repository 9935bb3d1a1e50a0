/*
 * Defines the throwing half of the range check on one-byte enumerations: a reader that finds a
 * byte above kMaxValue calls raise, which throws that enumeration's own exception type.
 */
#include "protocol/serialization_enumerations.h"

#include <string>

#include "core/exceptions.h"

namespace {

template <typename OutOfRangeException>
[[noreturn]] void raiseOutOfRange(const char* enumName, std::uint8_t value) {
  throw OutOfRangeException(std::string("Bad ") + enumName + " value = " + std::to_string(value));
}

}  // namespace

// The name is both pasted into the exception type and quoted in its text: byte 3 for
// QuotaOwnerType throws QuotaOwnerTypeOutOfRangeException with "Bad QuotaOwnerType value = 3".
#define VYR_WIRE_ENUM_RAISE(Enum)                             \
  void WireEnumRange<Enum>::raise(std::uint8_t value) {       \
    raiseOutOfRange<Enum##OutOfRangeException>(#Enum, value); \
  }

VYR_WIRE_ENUM_RAISE(QuotaOwnerType)
VYR_WIRE_ENUM_RAISE(ConfirmationMode)
VYR_WIRE_ENUM_RAISE(ObjectStorageProvider)
VYR_WIRE_ENUM_RAISE(PermissionType)
VYR_WIRE_ENUM_RAISE(SpecialIdRole)
VYR_WIRE_ENUM_RAISE(SugidClearMode)
VYR_WIRE_ENUM_RAISE(HaNodeRole)

// The enumerations that travel as one byte. A reader refuses a byte above the
// enumeration's range with the enumeration's own exception (derived from
// EnumClassOutOfRangeException) and the text "Bad <name> value = <byte>".
// Values without a name here are carried as they are.

#pragma once

#include <cstdint>

#include "protocol/serialization_primitives.h"

enum class QuotaOwnerType : std::uint8_t { kUser = 0, kGroup = 1, kProject = 2 };
enum class ConfirmationMode : std::uint8_t {};
// 0 is a valid byte that the link reader refuses afterwards.
enum class ObjectStorageProvider : std::uint8_t { kAmazonS3 = 1 };
enum class PermissionType : std::uint8_t {};
enum class SpecialIdRole : std::uint8_t {};
enum class SugidClearMode : std::uint8_t {};
enum class HaNodeRole : std::uint8_t { kMaster = 0, kShadow = 1 };

#define VYR_WIRE_ENUM_RANGE(Enum, maxValue)             \
  template <>                                           \
  struct WireEnumRange<Enum> {                          \
    static constexpr std::uint8_t kMaxValue = maxValue; \
    [[noreturn]] static void raise(std::uint8_t value); \
  }

VYR_WIRE_ENUM_RANGE(QuotaOwnerType, 2);
VYR_WIRE_ENUM_RANGE(ConfirmationMode, 2);
VYR_WIRE_ENUM_RANGE(ObjectStorageProvider, 1);
VYR_WIRE_ENUM_RANGE(PermissionType, 8);
VYR_WIRE_ENUM_RANGE(SpecialIdRole, 0);
VYR_WIRE_ENUM_RANGE(SugidClearMode, 6);
VYR_WIRE_ENUM_RANGE(HaNodeRole, 1);

#undef VYR_WIRE_ENUM_RANGE

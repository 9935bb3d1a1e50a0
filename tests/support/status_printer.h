// Lets a failed assertion on a VyrStatus show the status's text beside its
// code ("3 (No such file or directory)") instead of the bare number.
// GoogleTest finds PrintTo by argument-dependent lookup wherever this header
// is included.

#pragma once

#include <ostream>

#include "core/vyr_status.h"

inline void PrintTo(VyrStatus status, std::ostream* out) {
  *out << static_cast<int>(status) << " (" << statusText(status) << ")";
}

// What one open of a file asks for and allows others under the sharing
// restrictions that the master keeps for all clients. A plain value.

#pragma once

#include <cstdint>

struct SharingInfo {
  static constexpr std::uint32_t kRead = 1;
  static constexpr std::uint32_t kWrite = 2;
  static constexpr std::uint32_t kDelete = 4;

  // What the opener will do: kRead, kWrite, kDelete.
  std::uint32_t accessMask = 0;
  // What others may do meanwhile: kRead, kWrite, kDelete.
  std::uint32_t shareMode = kRead | kWrite | kDelete;

  // (0, 7) asks for nothing and shares everything: no restriction.
  bool isUnrestricted() const { return accessMask == 0 && shareMode == (kRead | kWrite | kDelete); }

  bool operator==(const SharingInfo&) const = default;
};

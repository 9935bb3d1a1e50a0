// Test data that no fixed pattern could pass by chance, the same for the same
// seed on every run, so that a failure repeats.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// `size` bytes drawn from a Mersenne Twister seeded with `seed`.
std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed);

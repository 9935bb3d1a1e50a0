#include "core/crc32_engine.h"

#include <cpuid.h>
#include <nmmintrin.h>

#include <bit>
#include <cstddef>
#include <cstring>

// Only the functions marked with this attribute may use the `crc32`
// instruction: the rest of the program is built for the baseline processor and
// reaches them only after `hasSse42()` said yes.
#define VYR_SSE42 __attribute__((target("sse4.2")))

namespace {

constexpr std::uint32_t kConditioning = 0xFFFFFFFF;

// Lane lengths of the three-lane stages, shortest first (the order of
// `laneShifts_`). A stage runs while three lanes of data remain.
constexpr std::size_t kLaneLengths[] = {168, 336, 1360, 10920};

// Arithmetic in GF(2)[x] modulo one polynomial of degree 32, in the reflected
// form of the CRC register: bit 31 holds the coefficient of x^0 and bit 0 that
// of x^31. Feeding one zero byte to a register multiplies it by x^8, so every
// table below is a product computed here.
class ReflectedPolynomial {
 public:
  static constexpr std::uint32_t kOne = 0x80000000;

  explicit ReflectedPolynomial(std::uint32_t polynomial) : polynomial_(polynomial) {
    xPow2n_[0] = kOne >> 1;
    for (std::size_t n = 1; n < xPow2n_.size(); ++n) {
      xPow2n_[n] = multiply(xPow2n_[n - 1], xPow2n_[n - 1]);
    }
  }

  std::uint32_t multiply(std::uint32_t a, std::uint32_t b) const {
    std::uint32_t product = 0;
    for (std::uint32_t coefficient = kOne; coefficient != 0; coefficient >>= 1) {
      if (a & coefficient) product ^= b;
      b = (b >> 1) ^ (polynomial_ & (0u - (b & 1)));
    }
    return product;
  }

  // x^(8 * bytes): the effect of that many zero bytes on a register.
  std::uint32_t zeroBytes(std::uint64_t bytes) const {
    std::uint32_t power = kOne;
    for (std::size_t n = 0, exponent = bytes * 8; exponent != 0; ++n, exponent >>= 1) {
      if (exponent & 1) power = multiply(power, xPow2n_[n]);
    }
    return power;
  }

 private:
  std::uint32_t polynomial_;
  std::array<std::uint32_t, 64> xPow2n_;  // x^(2^n)
};

inline std::uint64_t loadWord(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

inline bool isWordAligned(const std::uint8_t* p) {
  return (reinterpret_cast<std::uintptr_t>(p) & 7) == 0;
}

using Tables = Crc32Engine::GenericImplementation::Tables;

Tables byteTables(const ReflectedPolynomial& poly, std::size_t extraZeroBytes) {
  Tables tables;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const std::uint32_t shift = poly.zeroBytes(8 - i + extraZeroBytes);
    for (std::uint32_t k = 0; k < 256; ++k) tables[i][k] = poly.multiply(k, shift);
  }
  return tables;
}

// The register after the 8 bytes of `word`, into which the register was
// already XOR-ed.
inline std::uint32_t sliceWord(const Tables& t, std::uint64_t word) {
  return t[0][word & 0xff] ^ t[1][(word >> 8) & 0xff] ^ t[2][(word >> 16) & 0xff] ^
         t[3][(word >> 24) & 0xff] ^ t[4][(word >> 32) & 0xff] ^ t[5][(word >> 40) & 0xff] ^
         t[6][(word >> 48) & 0xff] ^ t[7][word >> 56];
}

inline std::uint32_t sliceByte(const Tables& t, std::uint32_t crc, std::uint8_t byte) {
  return t[7][(crc ^ byte) & 0xff] ^ (crc >> 8);
}

using LaneShift = Crc32Engine::SseImplementation::LaneShift;

inline std::uint32_t shiftOverLane(const LaneShift& t, std::uint32_t crc) {
  return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
}

VYR_SSE42 inline std::uint64_t crcWord(std::uint64_t crc, const std::uint8_t* p) {
  return _mm_crc32_u64(crc, loadWord(p));
}

template <std::size_t kWords>
VYR_SSE42 inline std::uint64_t crcWords(std::uint64_t crc, const std::uint8_t* p) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < kWords; ++i) crc = crcWord(crc, p + 8 * i);
  return crc;
}

// The register after the 3 * kLane bytes at p. The first lane continues from
// `crc`, the other two start from 0, and the three chains run side by side so
// that the instruction's latency is paid once per three words.
template <std::size_t kLane>
VYR_SSE42 std::uint32_t threeLanes(std::uint32_t crc, const std::uint8_t* p,
                                   const LaneShift& shift) {
  static_assert(kLane % 8 == 0);
  std::uint64_t first = crc;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::size_t offset = 0;
  for (; offset + 64 <= kLane; offset += 64) {
#pragma GCC unroll 8
    for (std::size_t i = offset; i < offset + 64; i += 8) {
      first = crcWord(first, p + i);
      second = crcWord(second, p + kLane + i);
      third = crcWord(third, p + 2 * kLane + i);
    }
  }
  for (; offset < kLane; offset += 8) {
    first = crcWord(first, p + offset);
    second = crcWord(second, p + kLane + offset);
    third = crcWord(third, p + 2 * kLane + offset);
  }
  crc =
      shiftOverLane(shift, static_cast<std::uint32_t>(first)) ^ static_cast<std::uint32_t>(second);
  return shiftOverLane(shift, crc) ^ static_cast<std::uint32_t>(third);
}

template <std::size_t kStage>
VYR_SSE42 inline void laneStage(std::uint32_t& crc, const std::uint8_t*& p, std::size_t& n,
                                const std::array<LaneShift, 4>& shifts) {
  constexpr std::size_t kLane = kLaneLengths[kStage];
  while (n >= 3 * kLane) {
    crc = threeLanes<kLane>(crc, p, shifts[kStage]);
    p += 3 * kLane;
    n -= 3 * kLane;
  }
}

VYR_SSE42 std::uint32_t crc32cSse(const std::array<LaneShift, 4>& shifts, const std::uint8_t* p,
                                  std::size_t n) {
  std::uint32_t crc = kConditioning;
  if (n >= 2048) {
    for (; !isWordAligned(p); ++p, --n) crc = _mm_crc32_u8(crc, *p);
  }
  laneStage<3>(crc, p, n, shifts);
  laneStage<2>(crc, p, n, shifts);
  laneStage<1>(crc, p, n, shifts);
  laneStage<0>(crc, p, n, shifts);

  std::uint64_t wide = crc;
  for (; n >= 128; p += 128, n -= 128) wide = crcWords<16>(wide, p);
  if (n >= 64) {
    wide = crcWords<8>(wide, p);
    p += 64;
    n -= 64;
  }
  if (n >= 32) {
    wide = crcWords<4>(wide, p);
    p += 32;
    n -= 32;
  }
  for (; n >= 8; p += 8, n -= 8) wide = crcWord(wide, p);

  crc = static_cast<std::uint32_t>(wide);
  for (; n > 0; ++p, --n) crc = _mm_crc32_u8(crc, *p);
  return crc ^ kConditioning;
}

}  // namespace

Crc32Engine::GenericImplementation::GenericImplementation(std::uint32_t polynomial) {
  const ReflectedPolynomial poly(polynomial);
  wordTables_ = byteTables(poly, 0);
  interleavedTables_ = byteTables(poly, 24);
}

std::uint32_t Crc32Engine::GenericImplementation::compute(const void* data,
                                                          std::uint32_t length) const {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t n = length;
  std::uint32_t crc = kConditioning;
  if (n > 1024) {
    for (; !isWordAligned(p); ++p, --n) crc = sliceByte(wordTables_, crc, *p);
  }
  if (n >= 64) {
    // Stream j takes words j, j + 4, j + 8, ...; the interleaved tables carry
    // each stream's register past the other three words of the step.
    std::uint32_t s0 = crc, s1 = 0, s2 = 0, s3 = 0;
    for (; n >= 64; p += 32, n -= 32) {
      s0 = sliceWord(interleavedTables_, loadWord(p) ^ s0);
      s1 = sliceWord(interleavedTables_, loadWord(p + 8) ^ s1);
      s2 = sliceWord(interleavedTables_, loadWord(p + 16) ^ s2);
      s3 = sliceWord(interleavedTables_, loadWord(p + 24) ^ s3);
    }
    crc = sliceWord(wordTables_, loadWord(p) ^ s0);
    crc = sliceWord(wordTables_, loadWord(p + 8) ^ s1 ^ crc);
    crc = sliceWord(wordTables_, loadWord(p + 16) ^ s2 ^ crc);
    crc = sliceWord(wordTables_, loadWord(p + 24) ^ s3 ^ crc);
    p += 32;
    n -= 32;
  }
  for (; n >= 8; p += 8, n -= 8) crc = sliceWord(wordTables_, loadWord(p) ^ crc);
  for (; n > 0; ++p, --n) crc = sliceByte(wordTables_, crc, *p);
  return crc ^ kConditioning;
}

Crc32Engine::SseImplementation::SseImplementation() {
  const ReflectedPolynomial poly(kCrc32cPolynomial);
  for (std::size_t stage = 0; stage < laneShifts_.size(); ++stage) {
    const std::uint32_t shift = poly.zeroBytes(kLaneLengths[stage]);
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::uint32_t k = 0; k < 256; ++k) {
        laneShifts_[stage][i][k] = poly.multiply(k << (8 * i), shift);
      }
    }
  }
}

std::uint32_t Crc32Engine::SseImplementation::compute(const void* data,
                                                      std::uint32_t length) const {
  return crc32cSse(laneShifts_, static_cast<const std::uint8_t*>(data), length);
}

Crc32Engine::Crc32Engine(std::uint32_t polynomial) {
  if (polynomial == kCrc32cPolynomial && hasSse42()) {
    implementation_ = std::make_unique<SseImplementation>();
  } else {
    implementation_ = std::make_unique<GenericImplementation>(polynomial);
  }
}

bool hasSse42() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
}

#include "core/crc32_engine.h"

#include <cpuid.h>
#include <immintrin.h>
#include <nmmintrin.h>

#include <bit>
#include <cstddef>
#include <cstring>

// Only the functions marked with these attributes may use the `crc32`
// instruction or the wide carry-less multiplication: the rest of the program
// is built for the baseline processor and reaches them only after
// `hasSse42()`, `hasPclmulqdq()` or `hasVpclmulqdq()` said yes.
#define VYR_SSE42 __attribute__((target("sse4.2")))
#define VYR_PCLMUL __attribute__((target("sse4.2,pclmul")))
#define VYR_VPCLMUL __attribute__((target("sse4.2,pclmul,avx512f,avx512vl,vpclmulqdq")))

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
  std::uint32_t zeroBytes(std::uint64_t bytes) const { return xPower(bytes * 8); }

  std::uint32_t xPower(std::uint64_t exponent) const {
    std::uint32_t power = kOne;
    for (std::size_t n = 0; exponent != 0; ++n, exponent >>= 1) {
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

using Multipliers = Crc32Engine::FoldingImplementation::Multipliers;
using Distances = Crc32Engine::FoldingImplementation::Distances;

// The multipliers that carry a 128-bit remainder `bytes` further. In the
// order of the data (bit 0 of the first byte is the highest power), the low
// half a of a remainder X stands for a * x^64 and the high half b for b, so
// X * x^(8 * bytes) = a * x^(64 + 8 * bytes) + b * x^(8 * bytes): each half
// is multiplied by its power reduced modulo the polynomial. Read in that
// order, the carry-less product of two 64-bit halves holds one factor x too
// many, so the multipliers hold one x less.
Multipliers foldingMultipliers(const ReflectedPolynomial& poly, std::size_t bytes) {
  // A reduced power has bit b for x^(31 - b); in 64-bit order (bit i for
  // x^(63 - i)) that is bit b + 32.
  const auto widen = [](std::uint32_t power) { return std::uint64_t{power} << 32; };
  return Multipliers{widen(poly.xPower(64 + 8 * bytes - 1)), widen(poly.xPower(8 * bytes - 1))};
}

VYR_PCLMUL inline __m128i multipliers128(const Multipliers& m) {
  return _mm_set_epi64x(static_cast<long long>(m.high), static_cast<long long>(m.low));
}

// The same multipliers in every lane. (Built from the words, and lanes taken
// out through memory below: GCC 12 warns of uninitialised use inside the
// broadcast and lane-extracting intrinsics.)
VYR_VPCLMUL inline __m512i multipliers512(const Multipliers& m) {
  const auto low = static_cast<long long>(m.low);
  const auto high = static_cast<long long>(m.high);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// The four 128-bit lanes of a 512-bit register, first lane first.
struct Lanes {
  alignas(64) __m128i lane[4];
};

VYR_VPCLMUL inline Lanes lanesOf(__m512i x) {
  Lanes lanes;
  _mm512_store_si512(lanes.lane, x);
  return lanes;
}

// Each 128-bit lane of `x` carried forward by the lane's multipliers, XOR-ed
// with `data`.
VYR_VPCLMUL inline __m512i fold512(__m512i x, __m512i multipliers, __m512i data) {
  const __m512i low = _mm512_clmulepi64_epi128(x, multipliers, 0x00);
  const __m512i high = _mm512_clmulepi64_epi128(x, multipliers, 0x11);
  return _mm512_ternarylogic_epi64(low, high, data, 0x96);
}

VYR_PCLMUL inline __m128i fold128(__m128i x, __m128i multipliers, __m128i data) {
  const __m128i low = _mm_clmulepi64_si128(x, multipliers, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, multipliers, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), data);
}

VYR_PCLMUL inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register's start value goes into the first four bytes of the data, so
// that a folded remainder stands for everything before the tail: the `crc32`
// instruction then takes the remainder's 16 bytes from 0 and the tail after
// them.
VYR_PCLMUL inline __m128i withStartValue(__m128i firstBytes) {
  return _mm_xor_si128(firstBytes, _mm_cvtsi32_si128(static_cast<int>(kConditioning)));
}

// Always inlined, so that the wide path runs it in its own encoding: a call
// into code built for SSE alone would mix the two encodings.
VYR_PCLMUL inline __attribute__((always_inline)) std::uint32_t finishFolded(
    __m128i r, const Distances& d, const std::uint8_t* p, std::size_t n) {
  const __m128i by16 = multipliers128(d.over16);
  for (; n >= 16; p += 16, n -= 16) r = fold128(r, by16, load128(p));
  std::uint64_t crc = _mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(r)));
  crc = _mm_crc32_u64(crc, static_cast<std::uint64_t>(_mm_extract_epi64(r, 1)));
  if (n >= 8) {
    crc = _mm_crc32_u64(crc, loadWord(p));
    p += 8;
    n -= 8;
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; n > 0; ++p, --n) crc32 = _mm_crc32_u8(crc32, *p);
  return crc32 ^ kConditioning;
}

// At least 64 bytes, in four 128-bit registers.
VYR_PCLMUL std::uint32_t crc32cFolding128(const Distances& d, const std::uint8_t* p,
                                          std::size_t n) {
  __m128i x0 = withStartValue(load128(p));
  __m128i x1 = load128(p + 16);
  __m128i x2 = load128(p + 32);
  __m128i x3 = load128(p + 48);
  p += 64;
  n -= 64;
  const __m128i by64 = multipliers128(d.over64);
  for (; n >= 64; p += 64, n -= 64) {
    x0 = fold128(x0, by64, load128(p));
    x1 = fold128(x1, by64, load128(p + 16));
    x2 = fold128(x2, by64, load128(p + 32));
    x3 = fold128(x3, by64, load128(p + 48));
  }
  // The four registers into the last one, each carried by its distance.
  __m128i r = fold128(x0, multipliers128(d.over48), x3);
  r = fold128(x1, multipliers128(d.over32), r);
  r = fold128(x2, multipliers128(d.over16), r);
  return finishFolded(r, d, p, n);
}

VYR_VPCLMUL inline __m512i load512(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

// At least 256 bytes, in four 512-bit registers.
VYR_VPCLMUL std::uint32_t crc32cFolding512(const Distances& d, const std::uint8_t* p,
                                           std::size_t n) {
  __m512i x0 = _mm512_inserti32x4(load512(p), withStartValue(load128(p)), 0);
  __m512i x1 = load512(p + 64);
  __m512i x2 = load512(p + 128);
  __m512i x3 = load512(p + 192);
  p += 256;
  n -= 256;
  const __m512i by256 = multipliers512(d.over256);
  for (; n >= 256; p += 256, n -= 256) {
    x0 = fold512(x0, by256, load512(p));
    x1 = fold512(x1, by256, load512(p + 64));
    x2 = fold512(x2, by256, load512(p + 128));
    x3 = fold512(x3, by256, load512(p + 192));
  }
  const __m512i by64 = multipliers512(d.over64);
  x1 = fold512(x0, by64, x1);
  x2 = fold512(x1, by64, x2);
  __m512i x = fold512(x2, by64, x3);
  for (; n >= 64; p += 64, n -= 64) x = fold512(x, by64, load512(p));

  // The four lanes into the last one, each carried by its distance to it
  // (the last lane's multipliers are 0).
  const __m512i byLane = _mm512_set_epi64(
      0, 0, static_cast<long long>(d.over16.high), static_cast<long long>(d.over16.low),
      static_cast<long long>(d.over32.high), static_cast<long long>(d.over32.low),
      static_cast<long long>(d.over48.high), static_cast<long long>(d.over48.low));
  const Lanes carried = lanesOf(_mm512_xor_si512(_mm512_clmulepi64_epi128(x, byLane, 0x00),
                                                 _mm512_clmulepi64_epi128(x, byLane, 0x11)));
  __m128i r = _mm_ternarylogic_epi64(carried.lane[0], carried.lane[1], carried.lane[2], 0x96);
  r = _mm_xor_si128(r, lanesOf(x).lane[3]);
  return finishFolded(r, d, p, n);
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

Crc32Engine::FoldingImplementation::FoldingImplementation()
    : FoldingImplementation(hasVpclmulqdq() ? Width::k512 : Width::k128) {}

Crc32Engine::FoldingImplementation::FoldingImplementation(Width width) : width_(width) {
  const ReflectedPolynomial poly(kCrc32cPolynomial);
  distances_ = Distances{foldingMultipliers(poly, 16), foldingMultipliers(poly, 32),
                         foldingMultipliers(poly, 48), foldingMultipliers(poly, 64),
                         foldingMultipliers(poly, 256)};
}

std::uint32_t Crc32Engine::FoldingImplementation::compute(const void* data,
                                                          std::uint32_t length) const {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (length < 256) {
    return shortBuffers_.compute(p, length);
  }
  return width_ == Width::k512 ? crc32cFolding512(distances_, p, length)
                               : crc32cFolding128(distances_, p, length);
}

Crc32Engine::Crc32Engine(std::uint32_t polynomial) {
  if (polynomial == kCrc32cPolynomial && hasPclmulqdq()) {
    implementation_ = std::make_unique<FoldingImplementation>();
  } else if (polynomial == kCrc32cPolynomial && hasSse42()) {
    implementation_ = std::make_unique<SseImplementation>();
  } else {
    implementation_ = std::make_unique<GenericImplementation>(polynomial);
  }
}

bool hasSse42() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
}

bool hasPclmulqdq() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return hasSse42() && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PCLMUL) != 0;
}

bool hasVpclmulqdq() {
  // The compiler's processor check also asks the system whether it saves the
  // wide registers.
  __builtin_cpu_init();
  return hasPclmulqdq() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
}

// Checksums of data blocks: the reflected 32-bit CRC of one polynomial (bit
// 0 first, register starting at all ones, result XOR-ed with all ones), as
// chunkservers compute it for every block. CRC-32C folds with carry-less
// multiplication where the processor has PCLMULQDQ, runs on the `crc32`
// instruction in three interleaved lanes where it has SSE4.2; every other
// polynomial, and CRC-32C on older processors, runs on lookup tables with the
// same results.
//
// An engine is built once per polynomial by whoever checksums blocks and is
// immutable afterwards: any number of threads may compute with it at once.
// The tables are computed in the constructor and never change.

#pragma once

#include <array>
#include <cstdint>
#include <memory>

class Crc32Engine {
 public:
  static constexpr std::uint32_t kCrc32Polynomial = 0xEDB88320;
  static constexpr std::uint32_t kCrc32cPolynomial = 0x82F63B78;

  // One way of computing the checksum. Each call checksums one buffer from
  // scratch.
  class Implementation {
   public:
    virtual ~Implementation() = default;
    virtual std::uint32_t compute(const void* data, std::uint32_t length) const = 0;
  };

  // Slicing by 8 for any polynomial: works 8 bytes per lookup step, and 4
  // interleaved streams of words on longer buffers so that the lookups of
  // one stream do not wait for the previous word's result.
  class GenericImplementation final : public Implementation {
   public:
    explicit GenericImplementation(std::uint32_t polynomial);
    std::uint32_t compute(const void* data, std::uint32_t length) const override;

    // Table i, entry k: the register after byte value k followed by 7 - i
    // zero bytes; table 7 is the plain byte table.
    using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

   private:
    Tables wordTables_;
    // As the word tables with 24 further zero bytes: the words of the other
    // three streams of one step.
    Tables interleavedTables_;
  };

  // CRC-32C only, on processors with SSE4.2 (construct it only when
  // `hasSse42()` is true). Keeps three `crc32` dependency chains in flight
  // over three consecutive lanes and merges them with table lookups.
  class SseImplementation final : public Implementation {
   public:
    SseImplementation();
    std::uint32_t compute(const void* data, std::uint32_t length) const override;

    // Table i, entry k: the effect of byte i of a register holding k in that
    // byte over one lane of zero bytes; XOR-ing the lookups of a register's
    // four bytes advances it over the lane.
    using LaneShift = std::array<std::array<std::uint32_t, 256>, 4>;

   private:
    // One per lane length, from the shortest (168 bytes) to the longest.
    std::array<LaneShift, 4> laneShifts_;
  };

  // CRC-32C only, on processors with SSE4.2 and PCLMULQDQ (construct it only
  // when `hasPclmulqdq()` is true, and the wide one only when
  // `hasVpclmulqdq()` is). Folds the buffer with carry-less multiplication
  // into one 128-bit remainder, which the `crc32` instruction finishes with
  // the tail: 64 bytes a step in four 128-bit registers, or 256 bytes a step
  // in four 512-bit registers with AVX-512 and VPCLMULQDQ. Buffers shorter
  // than 256 bytes take the three-lane path.
  class FoldingImplementation final : public Implementation {
   public:
    enum class Width { k128, k512 };

    // The widest the processor has.
    FoldingImplementation();
    explicit FoldingImplementation(Width width);
    std::uint32_t compute(const void* data, std::uint32_t length) const override;

    // The multipliers of the low and the high 64-bit half of a 128-bit
    // remainder that carry it a distance further.
    struct Multipliers {
      std::uint64_t low;
      std::uint64_t high;
    };
    // For the distances of the two widths, in bytes.
    struct Distances {
      Multipliers over16, over32, over48, over64, over256;
    };

   private:
    Width width_;
    SseImplementation shortBuffers_;
    Distances distances_;
  };

  // The folding implementation for CRC-32C where the processor has it, the
  // SSE4.2 one where it has that, the table implementation otherwise.
  explicit Crc32Engine(std::uint32_t polynomial);
  Crc32Engine(const Crc32Engine&) = delete;
  Crc32Engine& operator=(const Crc32Engine&) = delete;

  std::uint32_t compute(const void* data, std::uint32_t length) const {
    return implementation_->compute(data, length);
  }
  const Implementation& implementation() const { return *implementation_; }

 private:
  std::unique_ptr<const Implementation> implementation_;
};

// True when the processor information leaf 1 reports SSE4.2 (ECX bit 20).
bool hasSse42();
// True when the processor supports SSE4.2 and PCLMULQDQ.
bool hasPclmulqdq();
// True when the processor (and the system, for the wide registers) supports
// SSE4.2, PCLMULQDQ, AVX-512 F and VL and VPCLMULQDQ.
bool hasVpclmulqdq();

// A matrix over GF(2^8) (ISA-L's field, polynomial 0x11D) and its product
// with 64 KiB blocks: the arithmetic of the erasure coder.
//
// A new matrix is the Reed-Solomon generator of ISA-L's `gf_gen_rs_matrix`:
// the identity on top, then row columns + j = (1, g, g^2, ...) with g = 2^j.
// Every client and chunkserver uses this matrix, so parity written by one
// decodes at any other. Rows can be rearranged and cut off in place. A
// matrix is a plain value used by one thread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class GaloisMatrix {
 public:
  // The generator of `rows` rows and `columns` columns; rows > columns.
  GaloisMatrix(int rows, int columns);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  std::uint8_t at(std::size_t row, std::size_t column) const {
    return coefficients_[row * static_cast<std::size_t>(columns_) + column];
  }

  void copyRow(std::size_t dest, std::size_t src);
  // Keeps the first `rows` rows.
  void truncate(std::size_t rows);
  // Replaces a square matrix with its inverse; the matrices the coder builds
  // are always invertible.
  void invert();
  // destinationBuffers[r] = sum over c of at(r, c) * sourceBuffers[c], over
  // whole blocks. One row of ones takes the plain XOR path.
  void multiply(const std::vector<const std::uint8_t*>& sourceBuffers,
                const std::vector<std::uint8_t*>& destinationBuffers) const;

 private:
  std::int32_t rows_;
  std::int32_t columns_;
  // Row by row, `columns_` bytes each; holds the rows allocated at first.
  std::vector<std::uint8_t> coefficients_;
};

// The product of one matrix with blocks, with the matrix expanded once into
// ISA-L's multiplication tables (32 bytes per coefficient), or recognised as
// one row of ones, which is a plain XOR of the sources. Immutable: any number
// of threads may multiply with one at once.
class GaloisMultiplier {
 public:
  explicit GaloisMultiplier(const GaloisMatrix& matrix);

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  bool isXor() const { return xor_; }
  void multiply(const std::vector<const std::uint8_t*>& sourceBuffers,
                const std::vector<std::uint8_t*>& destinationBuffers) const;

 private:
  std::int32_t rows_;
  std::int32_t columns_;
  bool xor_;
  std::vector<std::uint8_t> tables_;
};

// destination = XOR of the sources over `length` bytes. A destination that
// overlaps a source is handled byte by byte.
void xorBlocks(const std::vector<const std::uint8_t*>& sources, std::uint8_t* destination,
               std::size_t length);

// The test peers' own erasure code and chunk layouts: Reed-Solomon over
// GF(2^8) with polynomial 0x11D, data rows the identity and parity row j the
// powers of g = 2^j (parity 0 is the XOR of the data). Used to preload
// chunks as copies or stripes, to read a logical chunk back from stored parts
// and to check stored parity. Plain functions, safe from any thread.
//
// Geometry: chunk block b lies in stripe b / k; it is block b / k of data part
// b % k. Parity part j holds as its block s the parity of stripe s, computed
// as if the missing blocks of a short last stripe held zeros.

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "support/fake_chunkserver/fake_wire.h"

std::uint8_t fakeGfMultiply(std::uint8_t a, std::uint8_t b);
// The coefficient of data part i in parity part j: (2^j)^i.
std::uint8_t fakeParityCoefficient(unsigned parityIndex, unsigned dataIndex);

// The bytes of every part of a chunk stored as EC(k)+p: k data parts, then p
// parity parts (keyed by part). Data parts hold only the blocks that exist
// (the last block may be short of 64 KiB when the data is); parity parts
// one block per stripe. k = 1 gives the one standard copy.
std::map<FakeChunkPart, std::vector<std::uint8_t>> fakeSplitChunk(
    std::span<const std::uint8_t> data, unsigned k, unsigned p);

// The logical chunk of `length` bytes rebuilt from the parts given (any k of
// the k + p; missing data parts are recovered from parity). Parts shorter
// than their share read as zeros. Throws std::runtime_error when fewer than
// k parts are given.
std::vector<std::uint8_t> fakeAssembleChunk(
    const std::map<FakeChunkPart, std::vector<std::uint8_t>>& parts, unsigned k,
    std::size_t length);

// Empty when every parity part given matches the data parts given (all k of
// them are needed); otherwise a text naming the first mismatch.
std::string fakeCheckParity(const std::map<FakeChunkPart, std::vector<std::uint8_t>>& parts,
                            unsigned k);

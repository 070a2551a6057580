// A 128-bit digest of a run of bytes: what the simulator keeps of bytes it
// must recognise later but need not hold (the board's blocks before an
// update, the images the ME trusts). Not a cryptographic hash: it tells
// bytes apart that were made apart (a torn block, another image, bytes
// moved), at memory speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

struct Digest128 {
  uint64_t Low = 0, High = 0;
  bool operator==(const Digest128 &O) const { return Low == O.Low && High == O.High; }
  bool operator!=(const Digest128 &O) const { return !(*this == O); }
};

/// The digest of Length bytes at P (the length is part of it).
Digest128 Digest128Of(const uint8_t *P, size_t Length);

/// Digests of Count consecutive 4 KB blocks at P, one per block into Out: a
/// value of its own (not Digest128Of's), cheaper to finish, for checks that
/// remember bytes block by block.
void BlockDigests(const uint8_t *P, size_t Count, Digest128 *Out);
void BlockDigestsPortable(const uint8_t *P, size_t Count, Digest128 *Out);

/// The same value without the machine's vector instructions: what
/// Digest128Of computes where they are missing. The value never depends on
/// the machine.
Digest128 Digest128OfPortable(const uint8_t *P, size_t Length);

} // namespace sim

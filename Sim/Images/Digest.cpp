#include "Digest.h"

#include <cstring>

namespace sim {

namespace {

uint64_t Load64(const uint8_t *P) {
  uint64_t V;
  std::memcpy(&V, P, sizeof V);
  return V;
}
uint64_t Rotl(uint64_t V, int N) { return (V << N) | (V >> (64 - N)); }
uint64_t Mix(uint64_t K) {
  K ^= K >> 33;
  K *= 0xFF51AFD7ED558CCDull;
  K ^= K >> 33;
  K *= 0xC4CEB9FE1A85EC53ull;
  return K ^ (K >> 33);
}

} // namespace

/// Four pairs of 64-bit lanes over the 16-byte words of each 64 bytes
/// (independent, so they run side by side), each word multiplied, rotated
/// and folded into both lanes of its pair; the length in the seeds and the
/// finish.
Digest128 Digest128Of(const uint8_t *P, size_t Length) {
  constexpr uint64_t C1 = 0x87C37B91114253D5ull, C2 = 0x4CF5AD432745937Full;
  struct Pair {
    uint64_t A, B;
    void Step(uint64_t X, uint64_t Y) {
      A ^= Rotl(X * C1, 31) * C2;
      A = (Rotl(A, 27) + B) * 5 + 0x52DCE729;
      B ^= Rotl(Y * C2, 33) * C1;
      B = (Rotl(B, 31) + A) * 5 + 0x38495AB5;
    }
  };
  Pair L[4];
  for (uint64_t K = 0; K < 4; ++K)
    L[K] = {(0x9E3779B97F4A7C15ull * (K + 1)) ^ Length, 0xC2B2AE3D27D4EB4Full + Length + K};
  size_t I = 0;
  for (; I + 64 <= Length; I += 64)
    for (unsigned K = 0; K < 4; ++K) L[K].Step(Load64(P + I + 16 * K), Load64(P + I + 16 * K + 8));
  for (; I + 16 <= Length; I += 16) L[0].Step(Load64(P + I), Load64(P + I + 8));
  if (I < Length) {
    uint8_t Tail[16] = {};
    std::memcpy(Tail, P + I, Length - I);
    L[1].Step(Load64(Tail), Load64(Tail + 8));
  }
  uint64_t A = Length, B = ~uint64_t(Length);
  for (unsigned K = 0; K < 4; ++K) {
    A = Mix(A ^ L[K].A) + L[K].B;
    B = Mix(B ^ L[K].B) + Rotl(L[K].A, 29);
  }
  A += B;
  B += A;
  A = Mix(A);
  B = Mix(B);
  A += B;
  B += A;
  return {A, B};
}

} // namespace sim

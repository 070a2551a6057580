#include "Digest.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVEL_DIGEST_AVX2 1
#endif

namespace sim {

namespace {

// The bytes go in as stripes of 64 (eight 64-bit words, one per lane), 16
// stripes to a block. Each word is mixed with a key of its lane and stripe
// and its two 32-bit halves multiplied into its lane (32 x 32 bits: four
// lanes a vector instruction); the word itself is added to the neighbour
// lane, so that no bit is lost where a product is zero. After every block
// each lane is scrambled by a bijection, which makes the blocks' order
// count; the finish folds the eight lanes and the length into 128 bits.
constexpr size_t kLanes = 8;
constexpr size_t kStripe = 8 * kLanes;
constexpr size_t kStripesPerBlock = 16;
constexpr size_t kBlock = kStripe * kStripesPerBlock;
constexpr uint64_t kScrambleFactor = 0x9E3779B1u;

struct Keys {
  uint64_t Stripe[kStripesPerBlock][kLanes];
  uint64_t Scramble[kLanes];
};

constexpr uint64_t SplitMix(uint64_t &State) {
  uint64_t Z = (State += 0x9E3779B97F4A7C15ull);
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
  return Z ^ (Z >> 31);
}

constexpr Keys MakeKeys() {
  Keys K{};
  uint64_t State = 0x51ED27A3C0FFEE11ull;
  for (auto &Row : K.Stripe)
    for (uint64_t &Word : Row) Word = SplitMix(State);
  for (uint64_t &Word : K.Scramble) Word = SplitMix(State);
  return K;
}

alignas(64) constexpr Keys kKeys = MakeKeys();

constexpr uint64_t kStart[kLanes] = {0xC2B2AE3D27D4EB4Full, 0x9E3779B185EBCA87ull, 0x165667B19E3779F9ull,
                                     0x85EBCA77C2B2AE63ull, 0x27D4EB2F165667C5ull, 0x94D049BB133111EBull,
                                     0xBF58476D1CE4E5B9ull, 0xFF51AFD7ED558CCDull};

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

using Lanes = std::array<uint64_t, kLanes>;

void StripeInto(Lanes &Acc, const uint8_t *P, const uint64_t *Key) {
  for (size_t I = 0; I < kLanes; ++I) {
    const uint64_t Word = Load64(P + 8 * I);
    const uint64_t X = Word ^ Key[I];
    Acc[I] += (X & 0xFFFFFFFFu) * (X >> 32);
    Acc[I ^ 1] += Word;
  }
}

void Scramble(Lanes &Acc) {
  for (size_t I = 0; I < kLanes; ++I) Acc[I] = ((Acc[I] ^ (Acc[I] >> 47)) ^ kKeys.Scramble[I]) * kScrambleFactor;
}

/// The stripes after the whole blocks (fewer than a block's) and the last
/// bytes, zero-padded to a stripe with the next stripe's key; the length,
/// in the finish, tells the padding from bytes.
Lanes Rest(Lanes Acc, const uint8_t *P, size_t Length) {
  size_t S = 0;
  for (; (S + 1) * kStripe <= Length; ++S) StripeInto(Acc, P + S * kStripe, kKeys.Stripe[S]);
  if (S * kStripe < Length) {
    uint8_t Tail[kStripe] = {};
    std::memcpy(Tail, P + S * kStripe, Length - S * kStripe);
    StripeInto(Acc, Tail, kKeys.Stripe[S]);
  }
  return Acc;
}

Digest128 Finish(const Lanes &Acc, size_t Length) {
  uint64_t A = Length * 0x9E3779B97F4A7C15ull, B = ~uint64_t(Length);
  for (size_t I = 0; I < kLanes; ++I) {
    A = Mix(A ^ Acc[I]);
    B = Mix(B ^ Rotl(Acc[kLanes - 1 - I], 29) ^ kKeys.Scramble[I]);
  }
  A += B;
  B += A;
  A = Mix(A);
  B = Mix(B);
  A += B;
  B += A;
  return {A, B};
}

Lanes StartLanes() {
  Lanes Acc;
  for (size_t I = 0; I < kLanes; ++I) Acc[I] = kStart[I];
  return Acc;
}

#ifdef QUORVEL_DIGEST_AVX2
/// The whole blocks four lanes a vector: the same sums as StripeInto and
/// Scramble, so the same value.
__attribute__((target("avx2"))) Lanes WholeBlocksAvx2(const uint8_t *P, size_t Blocks) {
  Lanes Acc = StartLanes();
  __m256i A0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Acc.data()));
  __m256i A1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Acc.data() + 4));
  const __m256i Factor = _mm256_set1_epi64x(static_cast<long long>(kScrambleFactor));
  const __m256i S0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kKeys.Scramble));
  const __m256i S1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(kKeys.Scramble + 4));
  for (size_t B = 0; B < Blocks; ++B, P += kBlock) {
    for (size_t S = 0; S < kStripesPerBlock; ++S) {
      const uint8_t *Q = P + S * kStripe;
      const __m256i D0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Q));
      const __m256i D1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(Q + 32));
      const __m256i X0 = _mm256_xor_si256(D0, _mm256_load_si256(reinterpret_cast<const __m256i *>(kKeys.Stripe[S])));
      const __m256i X1 =
        _mm256_xor_si256(D1, _mm256_load_si256(reinterpret_cast<const __m256i *>(kKeys.Stripe[S] + 4)));
      A0 = _mm256_add_epi64(A0, _mm256_mul_epu32(X0, _mm256_srli_epi64(X0, 32)));
      A1 = _mm256_add_epi64(A1, _mm256_mul_epu32(X1, _mm256_srli_epi64(X1, 32)));
      A0 = _mm256_add_epi64(A0, _mm256_shuffle_epi32(D0, _MM_SHUFFLE(1, 0, 3, 2)));
      A1 = _mm256_add_epi64(A1, _mm256_shuffle_epi32(D1, _MM_SHUFFLE(1, 0, 3, 2)));
    }
    // (a ^ a >> 47 ^ key) * factor, the 64 x 32-bit product from two halves.
    const __m256i T0 = _mm256_xor_si256(_mm256_xor_si256(A0, _mm256_srli_epi64(A0, 47)), S0);
    const __m256i T1 = _mm256_xor_si256(_mm256_xor_si256(A1, _mm256_srli_epi64(A1, 47)), S1);
    A0 = _mm256_add_epi64(_mm256_mul_epu32(T0, Factor),
                          _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(T0, 32), Factor), 32));
    A1 = _mm256_add_epi64(_mm256_mul_epu32(T1, Factor),
                          _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(T1, 32), Factor), 32));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(Acc.data()), A0);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(Acc.data() + 4), A1);
  return Acc;
}

bool HasAvx2() {
  static const bool Has = __builtin_cpu_supports("avx2");
  return Has;
}
#endif

Lanes WholeBlocksPortable(const uint8_t *P, size_t Blocks) {
  Lanes Acc = StartLanes();
  for (size_t B = 0; B < Blocks; ++B, P += kBlock) {
    for (size_t S = 0; S < kStripesPerBlock; ++S) StripeInto(Acc, P + S * kStripe, kKeys.Stripe[S]);
    Scramble(Acc);
  }
  return Acc;
}

/// The digest of Length bytes at P from the lanes after its whole blocks.
Digest128 Complete(const Lanes &Acc, const uint8_t *P, size_t Length) {
  const size_t Whole = Length - Length % kBlock;
  return Finish(Rest(Acc, P + Whole, Length - Whole), Length);
}

/// A 4 KB block's digest from its lanes: two short chains instead of the
/// finish's sixteen (the lanes were scrambled after each of its 1 KB steps).
constexpr size_t kBlocksPer4K = 4096 / kBlock;
Digest128 FinishBlock(const Lanes &Acc) {
  uint64_t A = Acc[0] ^ Rotl(Acc[1], 17) ^ Rotl(Acc[2], 31) ^ Rotl(Acc[3], 47);
  uint64_t B = Acc[4] ^ Rotl(Acc[5], 17) ^ Rotl(Acc[6], 31) ^ Rotl(Acc[7], 47);
  A = Mix(A ^ 0x2545F4914F6CDD1Dull);
  B = Mix(B ^ 0x9E3779B97F4A7C15ull);
  return {Mix(A + Rotl(B, 29)), Mix(B + Rotl(A, 13))};
}

} // namespace

void BlockDigestsPortable(const uint8_t *P, size_t Count, Digest128 *Out) {
  for (size_t K = 0; K < Count; ++K, P += 4096) Out[K] = FinishBlock(WholeBlocksPortable(P, kBlocksPer4K));
}

void BlockDigests(const uint8_t *P, size_t Count, Digest128 *Out) {
#ifdef QUORVEL_DIGEST_AVX2
  if (HasAvx2()) {
    for (size_t K = 0; K < Count; ++K, P += 4096) Out[K] = FinishBlock(WholeBlocksAvx2(P, kBlocksPer4K));
    return;
  }
#endif
  BlockDigestsPortable(P, Count, Out);
}

Digest128 Digest128OfPortable(const uint8_t *P, size_t Length) {
  return Complete(WholeBlocksPortable(P, Length / kBlock), P, Length);
}

Digest128 Digest128Of(const uint8_t *P, size_t Length) {
#ifdef QUORVEL_DIGEST_AVX2
  if (HasAvx2()) return Complete(WholeBlocksAvx2(P, Length / kBlock), P, Length);
#endif
  return Digest128OfPortable(P, Length);
}

} // namespace sim

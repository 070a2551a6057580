// SHA-256 of a file's bytes, in the hex spelling sha256sum prints: the
// reports name their input files by content, so that a merge or a map can
// tell the file it is given is the one the campaign ran on. A campaign
// digests both of its inputs (32 MB on a 16 MB pair): with the processor's
// SHA instructions that is about 20 ms instead of 150.
#include "Sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quorvel {

namespace sha256 {

namespace {

using State = std::array<uint32_t, 8>;

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t Rotr(uint32_t X, int N) { return (X >> N) | (X << (32 - N)); }

void PortableBlocks(State &H, const uint8_t *P, size_t Blocks) {
  for (; Blocks != 0; --Blocks, P += 64) {
    uint32_t W[64];
    for (int I = 0; I < 16; ++I)
      W[I] = uint32_t(P[4 * I]) << 24 | uint32_t(P[4 * I + 1]) << 16 | uint32_t(P[4 * I + 2]) << 8 | P[4 * I + 3];
    for (int I = 16; I < 64; ++I) {
      const uint32_t S0 = Rotr(W[I - 15], 7) ^ Rotr(W[I - 15], 18) ^ (W[I - 15] >> 3);
      const uint32_t S1 = Rotr(W[I - 2], 17) ^ Rotr(W[I - 2], 19) ^ (W[I - 2] >> 10);
      W[I] = W[I - 16] + S0 + W[I - 7] + S1;
    }
    uint32_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], K = H[7];
    for (int I = 0; I < 64; ++I) {
      const uint32_t T1 = K + (Rotr(E, 6) ^ Rotr(E, 11) ^ Rotr(E, 25)) + ((E & F) ^ (~E & G)) + kRound[I] + W[I];
      const uint32_t T2 = (Rotr(A, 2) ^ Rotr(A, 13) ^ Rotr(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
      K = G;
      G = F;
      F = E;
      E = D + T1;
      D = C;
      C = B;
      B = A;
      A = T1 + T2;
    }
    H[0] += A, H[1] += B, H[2] += C, H[3] += D, H[4] += E, H[5] += F, H[6] += G, H[7] += K;
  }
}

#if defined(__x86_64__)
/// The instructions keep the state in two registers, (A, B, E, F) and
/// (C, D, G, H) from the highest lane down, and make two rounds a step; a
/// 128-bit register holds four words of the message schedule.
[[gnu::target("sha,ssse3,sse4.1")]] void ShaBlocks(State &H, const uint8_t *P, size_t Blocks) {
  const __m128i ByteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i Dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(H.data()));
  __m128i Hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(H.data() + 4));
  const __m128i Cdab = _mm_shuffle_epi32(Dcba, 0xB1);
  const __m128i Efgh = _mm_shuffle_epi32(Hgfe, 0x1B);
  __m128i Abef = _mm_alignr_epi8(Cdab, Efgh, 8);
  __m128i Cdgh = _mm_blend_epi16(Efgh, Cdab, 0xF0);
  for (; Blocks != 0; --Blocks, P += 64) {
    const __m128i Abef0 = Abef, Cdgh0 = Cdgh;
    __m128i M[4];  // words 4G .. 4G + 3 of the schedule in M[G % 4]
    for (int G = 0; G < 4; ++G)
      M[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(P + 16 * G)), ByteOrder);
#pragma GCC unroll 16
    for (int G = 0; G < 16; ++G) {
      __m128i Msg = _mm_add_epi32(M[G & 3], _mm_load_si128(reinterpret_cast<const __m128i *>(kRound + 4 * G)));
      Cdgh = _mm_sha256rnds2_epu32(Cdgh, Abef, Msg);
      Msg = _mm_shuffle_epi32(Msg, 0x0E);
      Abef = _mm_sha256rnds2_epu32(Abef, Cdgh, Msg);
      if (G >= 3 && G < 15) {
        // Words 4(G+1) ..: W[i-16] + s0(W[i-15]), + W[i-7], + s1(W[i-2]).
        __m128i X = _mm_sha256msg1_epu32(M[(G + 1) & 3], M[(G + 2) & 3]);
        X = _mm_add_epi32(X, _mm_alignr_epi8(M[G & 3], M[(G + 3) & 3], 4));
        M[(G + 1) & 3] = _mm_sha256msg2_epu32(X, M[G & 3]);
      }
    }
    Abef = _mm_add_epi32(Abef, Abef0);
    Cdgh = _mm_add_epi32(Cdgh, Cdgh0);
  }
  const __m128i Feba = _mm_shuffle_epi32(Abef, 0x1B);
  const __m128i Dchg = _mm_shuffle_epi32(Cdgh, 0xB1);
  Dcba = _mm_blend_epi16(Feba, Dchg, 0xF0);
  Hgfe = _mm_alignr_epi8(Dchg, Feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(H.data()), Dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(H.data() + 4), Hgfe);
}
#endif

void Blocks(State &H, const uint8_t *P, size_t Count, Engine With) {
#if defined(__x86_64__)
  if (With == Engine::ShaExtensions) return ShaBlocks(H, P, Count);
#endif
  PortableBlocks(H, P, Count);
}

} // namespace

bool HasShaExtensions() {
#if defined(__x86_64__)
  // The SHA extensions are CPUID leaf 7's EBX bit 29, read directly: not
  // every compiler's __builtin_cpu_supports knows "sha".
  static const bool Has = [] {
    unsigned A = 0, B = 0, C = 0, D = 0;
    const bool Sha = __get_cpuid_count(7, 0, &A, &B, &C, &D) && (B & (1u << 29)) != 0;
    return Sha && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  }();
  return Has;
#else
  return false;
#endif
}

Engine Fastest() { return HasShaExtensions() ? Engine::ShaExtensions : Engine::Portable; }

std::array<uint8_t, 32> Digest(const uint8_t *Bytes, size_t Size, Engine With) {
  if (With == Engine::ShaExtensions && !HasShaExtensions()) With = Engine::Portable;
  State H = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const size_t Whole = Size / 64;
  if (Whole != 0) Blocks(H, Bytes, Whole, With);
  uint8_t Tail[128] = {};
  const size_t Rest = Size - Whole * 64;
  if (Rest != 0) std::memcpy(Tail, Bytes + Whole * 64, Rest);
  Tail[Rest] = 0x80;
  const size_t TailSize = Rest < 56 ? 64 : 128;
  const uint64_t Bits = uint64_t(Size) * 8;
  for (int I = 0; I < 8; ++I) Tail[TailSize - 1 - I] = uint8_t(Bits >> (8 * I));
  Blocks(H, Tail, TailSize / 64, With);
  std::array<uint8_t, 32> Out;
  for (int I = 0; I < 8; ++I)
    for (int K = 0; K < 4; ++K) Out[4 * I + K] = uint8_t(H[I] >> (24 - 8 * K));
  return Out;
}

} // namespace sha256

std::string Sha256Hex(const uint8_t *Bytes, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string Hex;
  for (uint8_t B : sha256::Digest(Bytes, Size, sha256::Fastest())) {
    Hex.push_back(Digits[B >> 4]);
    Hex.push_back(Digits[B & 0xF]);
  }
  return Hex;
}

} // namespace quorvel

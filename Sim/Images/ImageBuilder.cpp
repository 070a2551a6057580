/*
 * Computes CRC-32 by tables or carry-less multiplication and assembles flash images whose
 * checksums agree with their content. Layout turns the parameters into checked offsets and throws
 * before a byte is written; Build then fills an erased buffer from those offsets. Within Build the
 * order matters: content is written first, then the manifest whose CRC covers it, then the table
 * record whose CRCs cover the data partitions. The CRC functions keep an inverted running value
 * internally, so the table and folding paths can hand over to one another mid-buffer.
 */
#include "ImageBuilder.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sim {

namespace image {

// Packs the first character into the lowest byte, so storing the value with PutLe32 gives the text
// in reading order: "SCA" becomes 0x00414353. Shorter names leave the upper bytes zero, and
// characters after the fourth are ignored.
uint32_t Name(const char *Text) {
  uint32_t Value = 0;
  for (int I = 0; I < 4 && Text[I] != '\0'; ++I) Value |= uint32_t(uint8_t(Text[I])) << (8 * I);
  return Value;
}

// Reverses Name and stops at the first zero byte, so the padding of a three-letter name is dropped
// and a value of 0 gives an empty string.
std::string NameText(uint32_t Name) {
  std::string Text;
  for (int I = 0; I < 4; ++I) {
    char C = static_cast<char>((Name >> (8 * I)) & 0xFF);
    if (C == '\0') break;
    Text.push_back(C);
  }
  return Text;
}

namespace {

// Slicing by eight: eight tables, eight bytes a step; the same value as
// the byte-at-a-time table walk.
const std::array<std::array<uint32_t, 256>, 8> &CrcTables() {
  // Built on the first call and then shared; the language makes the initialization of a local
  // static safe across threads.
  static const std::array<std::array<uint32_t, 256>, 8> Table = [] {
    std::array<std::array<uint32_t, 256>, 8> T{};
    for (uint32_t I = 0; I < 256; ++I) {
      uint32_t C = I;
      for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      // Table 0 is the effect of one byte: eight shifts to the right, with the polynomial added
      // whenever a 1 bit falls out.
      T[0][I] = C;
    }
    for (uint32_t I = 0; I < 256; ++I)
      for (size_t S = 1; S < 8; ++S) T[S][I] = T[0][T[S - 1][I] & 0xFF] ^ (T[S - 1][I] >> 8);
    return T;
  }();
  return Table;
}

/// The running (inverted) value over Length bytes, by tables.
uint32_t CrcByTables(uint32_t Crc, const uint8_t *Bytes, size_t Length) {
  const auto &Table = CrcTables();
  size_t I = 0;
  for (; I + 8 <= Length; I += 8) {
    const uint8_t *B = Bytes + I;
    // The running value is added to the first four bytes only; the next four enter the lookup
    // unchanged. Assembling the word byte by byte keeps the result independent of alignment and
    // host byte order.
    const uint32_t Low = Crc ^ (uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24);
    // The earliest byte has seven more behind it in this step, so it uses table 7; the last byte,
    // B[7], has none and uses table 0.
    Crc = Table[7][Low & 0xFF] ^ Table[6][(Low >> 8) & 0xFF] ^ Table[5][(Low >> 16) & 0xFF] ^ Table[4][Low >> 24] ^
          Table[3][B[4]] ^ Table[2][B[5]] ^ Table[1][B[6]] ^ Table[0][B[7]];
  }
  // Takes the up to seven bytes left over. With Length 0 neither loop runs and Crc comes back
  // unchanged, which Crc32By relies on when folding has consumed everything.
  for (; I < Length; ++I) Crc = Table[0][(Crc ^ Bytes[I]) & 0xFF] ^ (Crc >> 8);
  return Crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_CRC_FOLDING 1

inline __m128i LoadLane(const uint8_t *Bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(Bytes)); }

/// X folded over 128 bits with the constants in K, and Next added.
__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldLane(__m128i X, __m128i K, __m128i Next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X, K, 0x11), Next), _mm_clmulepi64_si128(X, K, 0x00));
}

/**
  The running value over Length bytes (a multiple of 16) after the four
  128-bit lanes X1..X4 of the 64 bytes before them: the lanes folded 64
  bytes at a time, then into one, then reduced to 32 bits (Barrett), with
  the constants of the bit-reflected polynomial 0xEDB88320.
**/
__attribute__((target("pclmul,sse4.1"))) uint32_t CrcFromLanes(__m128i X1, __m128i X2, __m128i X3, __m128i X4,
                                                               const uint8_t *Bytes, size_t Length) {
  // The low half of a pair multiplies the low half of a lane, the high half the high half. K1K2
  // moves a lane ahead by 512 bits and K3K4 by 128 bits, so the pairs are tied to the loop strides
  // and can't be exchanged.
  alignas(16) static const uint64_t K1K2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t K3K4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t K5K0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t Poly[] = {0x01db710641, 0x01f7011641};

  __m128i X0 = _mm_load_si128(reinterpret_cast<const __m128i *>(K1K2));
  // X1 holds the earliest bytes and X4 the latest. Each lane moves ahead by exactly 64 bytes and
  // so lands on its own position in the next block, which keeps the four independent of each other
  // until they are merged.
  while (Length >= 64) {
    const __m128i X5 = _mm_clmulepi64_si128(X1, X0, 0x00), X6 = _mm_clmulepi64_si128(X2, X0, 0x00);
    const __m128i X7 = _mm_clmulepi64_si128(X3, X0, 0x00), X8 = _mm_clmulepi64_si128(X4, X0, 0x00);
    X1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X1, X0, 0x11), X5), LoadLane(Bytes));
    X2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X2, X0, 0x11), X6), LoadLane(Bytes + 16));
    X3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X3, X0, 0x11), X7), LoadLane(Bytes + 32));
    X4 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X4, X0, 0x11), X8), LoadLane(Bytes + 48));
    Bytes += 64;
    Length -= 64;
  }

  X0 = _mm_load_si128(reinterpret_cast<const __m128i *>(K3K4));
  // Merges in stream order: X1 moves 16 bytes ahead onto X2, that result onto X3, then onto X4.
  // Another order would give bytes the wrong weight.
  X1 = FoldLane(X1, X0, X2);
  X1 = FoldLane(X1, X0, X3);
  X1 = FoldLane(X1, X0, X4);
  // Single lanes for what remains below 64 bytes. Bytes beyond a multiple of 16 would be left out
  // of the result, hence the precondition on Length.
  while (Length >= 16) {
    X1 = FoldLane(X1, X0, LoadLane(Bytes));
    Bytes += 16;
    Length -= 16;
  }

  // 128 bits to 64.
  __m128i X = _mm_clmulepi64_si128(X1, X0, 0x10);
  const __m128i Mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  X1 = _mm_xor_si128(_mm_srli_si128(X1, 8), X);
  // Loads K5 alone, with the upper half zeroed. The lowest 32 bits are multiplied by it and added
  // to the rest shifted down by 32, leaving 64 bits to reduce.
  X0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(K5K0));
  X = _mm_srli_si128(X1, 4);
  X1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(X1, Mask32), X0, 0x00), X);

  // Barrett reduction to 32 bits.
  X0 = _mm_load_si128(reinterpret_cast<const __m128i *>(Poly));
  // The high half of Poly estimates the quotient from the low 32 bits; the low half, the
  // polynomial itself, multiplies it back. Adding that product clears the low 32 bits, so the
  // remainder is read from the second 32-bit element.
  X = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(X1, Mask32), X0, 0x10), Mask32);
  X = _mm_clmulepi64_si128(X, X0, 0x00);
  X1 = _mm_xor_si128(X1, X);
  return static_cast<uint32_t>(_mm_extract_epi32(X1, 1));
}

/// The running value over Length bytes (at least 64, a multiple of 16) by
/// carry-less multiplication, four 128-bit lanes side by side.
__attribute__((target("pclmul,sse4.1"))) uint32_t CrcByFolding(uint32_t Crc, const uint8_t *Bytes, size_t Length) {
  // The running value goes into the first four bytes of the stream, as in CrcByTables. The four
  // lanes are loaded unconditionally, which is why Length must be at least 64.
  const __m128i X1 = _mm_xor_si128(LoadLane(Bytes), _mm_cvtsi32_si128(static_cast<int>(Crc)));
  return CrcFromLanes(X1, LoadLane(Bytes + 16), LoadLane(Bytes + 32), LoadLane(Bytes + 48), Bytes + 64, Length - 64);
}

#define QUORVEL_CRC_WIDE_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

QUORVEL_CRC_WIDE_TARGET inline __m512i Load(const uint8_t *Bytes) { return _mm512_loadu_si512(Bytes); }

/// X (four 128-bit lanes) folded with the constants in K, and Next added.
QUORVEL_CRC_WIDE_TARGET inline __m512i FoldWide(__m512i X, __m512i K, __m512i Next) {
  // The truth table 0x96 is a three-way XOR, so both products and Next are added in one
  // instruction.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(X, K, 0x00), _mm512_clmulepi64_epi128(X, K, 0x11), Next,
                                   0x96);
}

/**
  The running value over Length bytes (at least 256, a multiple of 16)
  with 512-bit carry-less multiplication: sixteen 128-bit lanes, four to a
  register, folded 256 bytes at a time, then to the four lanes of 64 bytes
  that CrcFromLanes goes on from.
**/
QUORVEL_CRC_WIDE_TARGET uint32_t CrcByWideFolding(uint32_t Crc, const uint8_t *Bytes, size_t Length) {
  // The multipliers for 2048 bits (x^2080 and x^2016) and 512 bits (x^544 and x^480), in every lane.
  const __m512i By256 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a, 0x01322d1430,
                                         0x011542778a, 0x01322d1430, 0x011542778a);
  const __m512i By64 = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4, 0x01c6e41596,
                                        0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
  // Mask 1 sets just the lowest 32-bit element, so the running value meets the first four bytes of
  // the stream and no other lane.
  __m512i Z0 = _mm512_xor_si512(Load(Bytes), _mm512_maskz_set1_epi32(1, static_cast<int>(Crc)));
  __m512i Z1 = Load(Bytes + 64), Z2 = Load(Bytes + 128), Z3 = Load(Bytes + 192);
  Bytes += 256;
  Length -= 256;
  // The stride equals the 256 bytes held in Z0 to Z3, so each register folds onto its own place in
  // the next block. For a Length of exactly 256 the loop is skipped and the merge follows
  // directly.
  while (Length >= 256) {
    Z0 = FoldWide(Z0, By256, Load(Bytes));
    Z1 = FoldWide(Z1, By256, Load(Bytes + 64));
    Z2 = FoldWide(Z2, By256, Load(Bytes + 128));
    Z3 = FoldWide(Z3, By256, Load(Bytes + 192));
    Bytes += 256;
    Length -= 256;
  }
  // Z0 is the earliest register; it moves 64 bytes ahead three times, taking in Z1, Z2 and Z3 in
  // stream order.
  Z0 = FoldWide(FoldWide(FoldWide(Z0, By64, Z1), By64, Z2), By64, Z3);
  // Passes the four lanes through memory to the narrower code, which also folds in the up to 240
  // bytes that didn't fill a 256-byte block.
  alignas(64) uint8_t Lanes[64];
  _mm512_store_si512(Lanes, Z0);
  return CrcFromLanes(LoadLane(Lanes), LoadLane(Lanes + 16), LoadLane(Lanes + 32), LoadLane(Lanes + 48), Bytes, Length);
}

// Asks for pclmul and sse4.1 besides the AVX-512 features because the wide path ends in
// CrcFromLanes. The answer is kept in a static, so the processor is queried once.
bool CanFoldWide() {
  static const bool Can = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("pclmul") &&
                          __builtin_cpu_supports("sse4.1");
  return Can;
}

// Must cover the features named in the target attributes of CrcFromLanes and CrcByFolding; calling
// either without them would execute instructions the processor lacks.
bool CanFold() {
  static const bool Can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return Can;
}
#endif

} // namespace

// Asks for the widest path; Crc32By steps down according to length and processor.
uint32_t Crc32(const uint8_t *Bytes, size_t Length, uint32_t Seed) {
  return Crc32By(CrcPath::WideFolding, Bytes, Length, Seed);
}

uint32_t Crc32By(CrcPath Path, const uint8_t *Bytes, size_t Length, uint32_t Seed) {
  (void)Path;  // without the folding code every path is the tables'
  // Inverting Seed undoes the final inversion of an earlier result, so passing that CRC as Seed
  // continues it over the next bytes. Seed 0 gives the usual start value of all ones.
  uint32_t Crc = ~Seed;
#ifdef QUORVEL_CRC_FOLDING
  if (Path != CrcPath::Tables && Length >= 64 && CanFold()) {
    // Folding takes whole 16-byte units and the tables finish. For 100 bytes, Folded is 96 and
    // CrcByTables gets the last 4; for 300 bytes it is 288, enough for the wide path, and 12
    // remain.
    const size_t Folded = Length & ~size_t(15);
    Crc = Path == CrcPath::WideFolding && Folded >= 256 && CanFoldWide() ? CrcByWideFolding(Crc, Bytes, Folded)
                                                                          : CrcByFolding(Crc, Bytes, Folded);
    Bytes += Folded;
    Length -= Folded;
  }
#endif
  return ~CrcByTables(Crc, Bytes, Length);
}

namespace {
// The CRC-32 of two runs of bytes from theirs: the first's, multiplied by
// x^(8 * the second's length) modulo the polynomial, plus the second's
// (all in GF(2), the bit order reflected as the CRC has it).
constexpr uint32_t kCrcPolynomial = 0xEDB88320u;
// Bit 31 stands for x^0 and bit 0 for x^31. The loop goes through A from x^0 upward while B is
// multiplied by x at each step, reducing when a bit leaves at the right. With A = 0x80000000, the
// value one, the product is B.
uint32_t MultiplyModP(uint32_t A, uint32_t B) {
  uint32_t Product = 0;
  for (uint32_t M = 1u << 31; M != 0; M >>= 1) {
    if (A & M) Product ^= B;
    B = (B & 1) ? (B >> 1) ^ kCrcPolynomial : B >> 1;
  }
  return Product;
}
/// x^(8 * Bytes) modulo the polynomial.
uint32_t ShiftFor(uint64_t Bytes) {
  // Square and multiply: Power runs through x^1, x^2, x^4 and so on, and Result collects those
  // whose bit is set in the bit count. For 4096 bytes the count is 32768, a single bit reached
  // after fifteen squarings. Zero bytes give x^0, which changes nothing when multiplied.
  uint32_t Power = 1u << 30;   // x^1
  uint32_t Result = 1u << 31;  // x^0
  for (uint64_t Bits = Bytes * 8; Bits != 0; Bits >>= 1) {
    if (Bits & 1) Result = MultiplyModP(Power, Result);
    Power = MultiplyModP(Power, Power);
  }
  return Result;
}
/// The product by x^(8 * 4096) is linear in the first CRC: a table per byte of it.
struct ThenBlockTable {
  // Table[K][B] is the product for byte value B at byte position K. Since multiplication
  // distributes over XOR, four lookups replace a 32-step MultiplyModP per call.
  uint32_t Table[4][256];
  ThenBlockTable() {
    const uint32_t Shift = ShiftFor(4096);
    for (unsigned K = 0; K < 4; ++K)
      for (unsigned B = 0; B < 256; ++B) Table[K][B] = MultiplyModP(Shift, uint32_t(B) << (8 * K));
  }
};
} // namespace

// The start and final inversions cancel between the two CRCs, so no correction term is needed. The
// tables are fixed to 4096 bytes, so Block must be the CRC of exactly that many. First = 0, the
// CRC of no bytes, returns Block.
uint32_t Crc32ThenBlock(uint32_t First, uint32_t Block) {
  static const ThenBlockTable T;
  return T.Table[0][First & 0xFF] ^ T.Table[1][(First >> 8) & 0xFF] ^ T.Table[2][(First >> 16) & 0xFF] ^
         T.Table[3][First >> 24] ^ Block;
}

// Reads byte by byte, so B may have any alignment. The casts come before the shifts so that a high
// top byte isn't shifted into the sign of an int.
uint32_t Le32(const uint8_t *B) { return uint32_t(B[0]) | uint32_t(B[1]) << 8 | uint32_t(B[2]) << 16 | uint32_t(B[3]) << 24; }
uint16_t Le16(const uint8_t *B) { return static_cast<uint16_t>(B[0] | B[1] << 8); }
void PutLe32(uint8_t *B, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[I] = static_cast<uint8_t>(V >> (8 * I));
}
void PutLe16(uint8_t *B, uint16_t V) {
  B[0] = static_cast<uint8_t>(V);
  B[1] = static_cast<uint8_t>(V >> 8);
}

std::vector<TableEntry> ReadTableEntries(const uint8_t *Me, size_t Size) {
  std::vector<TableEntry> Out;
  // The size test comes first because the marker and count are read from within the header.
  if (Size < kFptHeaderSize || Le32(Me + 0x10) != kFptMarker) return Out;
  const uint32_t Count = Le32(Me + 0x14);
  // The sum is formed in 64 bits and the count is capped at 64, so a damaged count can neither
  // wrap the comparison nor lead the loop beyond Size.
  if (Count == 0 || Count > 64 || kFptHeaderSize + uint64_t(kFptEntrySize) * Count > Size) return Out;
  for (uint32_t K = 0; K < Count; ++K) {
    const uint8_t *E = Me + kFptHeaderSize + kFptEntrySize * K;
    // Offsets and lengths are passed on as stored and aren't compared with Size; a caller must
    // check them before using them to address the region.
    Out.push_back({Le32(E), Le32(E + 0x08), Le32(E + 0x0C)});
  }
  return Out;
}

// Build and SealTable compare against the same three names themselves, so a change to this set has
// to be made there as well.
bool IsImagePartition(uint32_t N) { return N == Name("FTPR") || N == Name("OPR1") || N == Name("OPR2"); }

} // namespace image

using namespace image;

SPS_ME_FW_VERSION MeVersion(uint16_t Major, uint16_t Minor, uint16_t Patch, uint16_t Build) {
  SPS_ME_FW_VERSION V;
  V.MajorNumber = Major;
  V.MinorNumber = Minor;
  V.PatchNumber = Patch;
  V.BuildNumber = Build;
  return V;
}

// Returns a pointer into Partitions, valid until that vector is changed or destroyed, or nullptr
// for a name the layout doesn't hold.
const ImageLayout::Partition *ImageLayout::Find(uint32_t Name) const {
  for (const Partition &P : Partitions)
    if (P.Name == Name) return &P;
  return nullptr;
}

// Index is the descriptor's region number, not the position in Regions; unused numbers give
// nullptr.
const ImageLayout::Region *ImageLayout::FindRegion(unsigned Index) const {
  for (const Region &R : Regions)
    if (R.Index == Index) return &R;
  return nullptr;
}

namespace {

constexpr uint32_t kBlock = 0x1000;

// Declared noreturn because callers rely on the throw: the code after a failed check assumes the
// condition holds.
[[noreturn]] void Bad(const std::string &Why) { throw std::invalid_argument("image layout: " + Why); }

/// Deterministic content: a stream of pseudo-random bytes per seed.
void FillContent(uint8_t *Bytes, size_t Length, uint64_t Seed) {
  // A SplitMix64 generator: a counter with a fixed step, scrambled into eight output bytes per
  // round. The same seed gives the same bytes, and a shorter Length gives a prefix of the longer
  // stream.
  uint64_t State = Seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (size_t I = 0; I < Length; I += 8) {
    State += 0x9E3779B97F4A7C15ull;
    uint64_t Z = State;
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    Z ^= Z >> 31;
    // Writes the low byte first on any host and stops at Length if the last group is incomplete.
    for (size_t K = 0; K < 8 && I + K < Length; ++K) Bytes[I + K] = static_cast<uint8_t>(Z >> (8 * K));
  }
}

// Mixes the build seed, partition name and version, so changing a single one of them changes the
// content. The fields overlap in the 64 bits, which is why they are combined by XOR.
uint64_t ContentSeed(const ImageParams &P, uint32_t Name, const SPS_ME_FW_VERSION &V) {
  return (uint64_t(P.ContentSeed) << 32) ^ Name ^ (uint64_t(V.MajorNumber) << 48) ^ (uint64_t(V.MinorNumber) << 40) ^
         (uint64_t(V.PatchNumber) << 24) ^ (uint64_t(V.BuildNumber) << 8);
}

// Both halves are in 4 KB units and the limit names the last block, inclusive. Base 0x1000 with
// size 0x200000 gives 0x02000001. Size must not be 0, or the limit would fall below the base.
uint32_t RegionEntry(uint32_t Base, uint32_t Size) { return (Base >> 12) | (((Base + Size - 1) >> 12) << 16); }

/// FLMSTR: read access in bits 19:8 (regions 0-11) and 3:0 (12-15), write in 31:20 and 7:4.
uint32_t MasterEntry(uint16_t Read, uint16_t Write) {
  // Splits each mask into its low twelve and high four regions. The defaults BiosRead 0x081B and
  // BiosWrite 0x081A give 0x81A81B00.
  return (uint32_t(Write & 0xFFF) << 20) | (uint32_t(Read & 0xFFF) << 8) | (uint32_t(Write >> 12) << 4) |
         uint32_t(Read >> 12);
}

// Counts doublings from 512 KB: 512 KB gives 0, 16 MB gives 5 and 64 MB gives 7.
int DensityCode(size_t Size) {
  int Code = 0;
  for (size_t S = 0x80000; S < Size; S <<= 1) ++Code;
  return Code;
}

/// An FFS file header (erase polarity 1, no file checksum) and its data filled with Fill.
void WriteFfsFile(uint8_t *File, const uint8_t Guid[16], uint8_t Type, uint32_t Size, uint8_t Fill) {
  // Fills the whole file first; the header then overwrites the start. Size counts the 0x18 header
  // bytes and must fit the 24-bit field written below.
  std::fill(File, File + Size, Fill);
  std::copy(Guid, Guid + 16, File);
  File[0x10] = 0;     // header checksum, below
  File[0x11] = 0;     // file checksum: not used, 0xAA once the header sum is taken
  File[0x12] = Type;
  File[0x13] = 0;     // attributes
  File[0x14] = static_cast<uint8_t>(Size);
  File[0x15] = static_cast<uint8_t>(Size >> 8);
  File[0x16] = static_cast<uint8_t>(Size >> 16);
  File[0x17] = 0;     // state: not part of the header sum
  uint8_t Sum = 0;
  // Runs while the checksum bytes and the state are still 0, since the header sum leaves out the
  // file checksum and state. Setting either earlier would give a wrong checksum.
  for (int I = 0; I < 0x18; ++I) Sum = static_cast<uint8_t>(Sum + File[I]);
  File[0x10] = static_cast<uint8_t>(0x100 - Sum);
  File[0x11] = 0xAA;
  // With erase polarity 1 the state bits are stored inverted: the three lowest are set, so 0x07
  // appears as 0xF8.
  File[0x17] = 0xF8;  // header and data valid
}

void WriteFirmwareVolume(uint8_t *Bios, uint32_t Size) {
  static const uint8_t FileSystem2Guid[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                              0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
  std::fill(Bios, Bios + 0x48, 0);
  std::copy(FileSystem2Guid, FileSystem2Guid + 16, Bios + 0x10);
  PutLe32(Bios + 0x20, Size);  // FvLength, 64 bits
  PutLe32(Bios + 0x24, 0);
  PutLe32(Bios + 0x28, Name("_FVH"));
  PutLe32(Bios + 0x2C, 0x0004FEFFu);  // attributes: erase polarity 1, read/write enabled, 4 KB alignment
  PutLe16(Bios + 0x30, 0x48);         // header length
  PutLe16(Bios + 0x34, 0);            // no extended header
  Bios[0x37] = 2;                     // revision
  // A single block map entry, count and block length; the zeros left at 0x40 to 0x47 by the fill
  // end the map and belong to the 0x48 header bytes.
  PutLe32(Bios + 0x38, Size / kBlock);
  PutLe32(Bios + 0x3C, kBlock);
  uint16_t Sum = 0;
  // Must follow the last header field. The checksum word is still 0 here, and the value stored
  // makes the 16-bit words of the header add up to 0.
  for (int I = 0; I < 0x48; I += 2) Sum = static_cast<uint16_t>(Sum + Le16(Bios + I));
  PutLe16(Bios + 0x32, static_cast<uint16_t>(0x10000 - Sum));

  // Pad files from the header up to a volume top file: a raw file that ends
  // at the top of the volume and holds the reset vector (an endless loop at
  // 16 bytes below 4 GB).
  static const uint8_t VolumeTopFileGuid[16] = {0x2E, 0x06, 0xA0, 0x1B, 0x79, 0xC7, 0x82, 0x45,
                                                0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09};
  static const uint8_t PadGuid[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint32_t TopFileSize = 0x40;
  uint32_t At = 0x48;
  while (At < Size - TopFileSize) {
    // A file's size field has 24 bits, so larger volumes get several pad files; 0xFFFFF8 is the
    // largest such size that keeps the next file on an 8-byte boundary. The default 8 MB volume
    // needs one pad of 0x7FFF78 bytes.
    uint32_t Pad = std::min<uint32_t>(Size - TopFileSize - At, 0xFFFFF8u);
    WriteFfsFile(Bios + At, PadGuid, 0xF0, Pad, 0xFF);
    At += Pad;
  }
  uint8_t *Top = Bios + Size - TopFileSize;
  WriteFfsFile(Top, VolumeTopFileGuid, 0x01, TopFileSize, 0x90);
  // The bytes EB FE are a short jump back by two, to its own first byte.
  Top[TopFileSize - 0x10] = 0xEB;
  Top[TopFileSize - 0x0F] = 0xFE;
}

} // namespace

void ImageBuilder::WriteManifest(uint8_t *Part, size_t Size, const SPS_ME_FW_VERSION &V, bool Integrity,
                                 uint32_t Kind) {
  if (Size < kManifestHeaderSize) Bad("a partition with a manifest needs at least 0x80 bytes");
  // Checked above, so the subtraction can't wrap. A partition of 0x70000 bytes has 0x6FF80 bytes
  // of content.
  uint32_t ContentLength = static_cast<uint32_t>(Size - kManifestHeaderSize);
  // Clears the old header too, so an integrity value from an earlier call can't enter the new CRC.
  std::fill(Part, Part + kManifestHeaderSize, 0);
  PutLe32(Part + 0x00, 0x00000004u);                // module type: code partition manifest
  PutLe32(Part + 0x04, kManifestHeaderSize / 4);    // header length in dwords
  PutLe32(Part + 0x08, 0x00010000u);                // header version
  PutLe32(Part + 0x10, kManifestVendor);
  PutLe32(Part + 0x14, 0x20240115u);                // build date, BCD
  PutLe32(Part + 0x18, static_cast<uint32_t>(Size / 4));
  PutLe32(Part + 0x1C, kManifestMarker);
  PutLe16(Part + 0x24, V.MajorNumber);
  PutLe16(Part + 0x26, V.MinorNumber);
  PutLe16(Part + 0x28, V.PatchNumber);
  PutLe16(Part + 0x2A, V.BuildNumber);
  PutLe32(Part + 0x2C, 1);                          // security version
  PutLe32(Part + kManifestPartitionOffset, Kind);
  if (Integrity) {
    PutLe32(Part + kIntegrityMarkerOffset, kIntegrityMarker);
    PutLe32(Part + kIntegrityLengthOffset, ContentLength);
    // Must be the last write: the CRC is computed while its own field is still 0 and covers the
    // marker, length and other header fields. A reader has to treat those four bytes as 0 to get
    // the same value, and a later change to header or content makes the value stale.
    PutLe32(Part + kIntegrityValueOffset, Crc32(Part, kManifestHeaderSize + ContentLength));
  }
}

ImageLayout ImageBuilder::Layout(const ImageParams &P) {
  ImageLayout L;
  if (P.Components.empty() || P.Components.size() > 2) Bad("a flash has one or two components");
  for (size_t S : P.Components)
    if (S < 0x80000 || S > 0x4000000 || (S & (S - 1)) != 0) Bad("component size not a power of two in 512 KB ... 64 MB");
  L.Components = P.Components;
  for (size_t S : P.Components) L.FlashSize += S;

  // Collects regions one at a time and compares each with those accepted before. The 64-bit bounds
  // check precedes the overlap test, so the 32-bit sums there can't wrap. Regions that merely
  // touch are accepted.
  auto AddRegion = [&](unsigned Index, uint32_t Base, uint32_t Size) {
    if (Index >= 16) Bad("region index above 15");
    if (Size == 0 || Base % kBlock != 0 || Size % kBlock != 0) Bad("region " + std::to_string(Index) + " not in 4 KB blocks");
    if (uint64_t(Base) + Size > L.FlashSize) Bad("region " + std::to_string(Index) + " outside the flash");
    for (const ImageLayout::Region &R : L.Regions) {
      if (R.Index == Index) Bad("region " + std::to_string(Index) + " given twice");
      if (Base < R.Base + R.Size && R.Base < Base + Size)
        Bad("regions " + std::to_string(R.Index) + " and " + std::to_string(Index) + " overlap");
    }
    L.Regions.push_back({Index, Base, Size});
  };
  // Must precede the subtraction for BiosBase, which would wrap for a BIOS region larger than the
  // flash.
  if (P.BiosSize > L.FlashSize) Bad("BIOS region larger than the flash");
  AddRegion(0, 0, P.DescriptorSize);
  AddRegion(2, P.MeBase, P.MeSize);
  L.BiosBase = static_cast<uint32_t>(L.FlashSize - P.BiosSize);
  L.BiosSize = P.BiosSize;
  AddRegion(1, L.BiosBase, P.BiosSize);
  for (const ImageParams::Region &R : P.ExtraRegions) {
    if (R.Index <= 2) Bad("extra regions start at index 3");
    AddRegion(R.Index, R.Base, R.Size);
  }
  std::sort(L.Regions.begin(), L.Regions.end(),
            [](const ImageLayout::Region &A, const ImageLayout::Region &B) { return A.Index < B.Index; });
  L.MeBase = P.MeBase;
  L.MeSize = P.MeSize;

  struct Want {
    const char *Name;
    uint32_t Size;
    bool Present;
  };
  // The order here is both the table order and the placement order. Swapping the last two entries
  // for Opr2BelowOpr1 therefore moves the partitions and their table entries together.
  Want Parts[] = {{"FTPR", P.FtprSize, true}, {"MFS", P.MfsSize, true},     {"MFSB", P.MfsbSize, true},
                  {"SCA", P.ScaSize, P.WithSca}, {"OPR1", P.Opr1Size, true}, {"OPR2", P.Opr2Size, P.WithOpr2}};
  if (P.Opr2BelowOpr1) std::swap(Parts[4], Parts[5]);
  uint32_t Count = 0;
  for (const Want &W : Parts) Count += W.Present ? 1 : 0;
  // Covers the header and entries; room for the integrity record is checked later by SealTable.
  if (P.FptAreaSize % kBlock != 0 || P.FptAreaSize < kFptHeaderSize + kFptEntrySize * Count)
    Bad("the table's area is not a multiple of 4 KB or too small for the table");
  // Kept in 64 bits so that large sizes can't wrap past the final comparison with MeSize. The
  // defaults place FTPR at 0x1000, MFS at 0x71000, MFSB at 0xB1000, SCA at 0xC1000 and OPR1 at
  // 0xD1000, ending at 0x151000.
  uint64_t At = P.FptAreaSize;
  for (const Want &W : Parts) {
    if (!W.Present) continue;
    if (W.Size == 0 || W.Size % kBlock != 0) Bad(std::string("partition ") + W.Name + " not in 4 KB blocks");
    L.Partitions.push_back({Name(W.Name), static_cast<uint32_t>(At), W.Size});
    At += W.Size;
  }
  if (At > P.MeSize) Bad("the partitions do not fit in the ME region");
  // Looked up after the last push_back, which could have moved the elements. OPR1 is present in
  // every layout, so just Opr2 is tested for null.
  const ImageLayout::Partition *Opr1 = L.Find(Name("OPR1")), *Opr2 = L.Find(Name("OPR2"));
  L.FactoryDefaultLimit = Opr2 ? std::min(Opr1->Offset, Opr2->Offset) : Opr1->Offset;
  return L;
}

FlashImage ImageBuilder::Build(const ImageParams &P) {
  FlashImage Image;
  Image.Layout = Layout(P);
  const ImageLayout &L = Image.Layout;
  std::vector<uint8_t> &B = Image.Bytes;
  // Starts from erased flash, so gaps between regions and partitions read 0xFF.
  B.assign(L.FlashSize, 0xFF);

  //
  // Flash descriptor.
  //
  uint8_t *D = B.data();
  // Offsets of the descriptor's sections; the map words store them divided by 16. Layout
  // guarantees at least 4 KB for region 0, which holds every descriptor write below.
  const uint32_t Fcba = 0x30, Frba = 0x40, Fmba = 0x80, Fpsba = 0x100, Isl = 0x12;
  PutLe32(D + 0x10, kDescriptorSignature);
  PutLe32(D + 0x14, (Fcba >> 4) | (uint32_t(L.Components.size() - 1) << 8) | ((Frba >> 4) << 16));
  PutLe32(D + 0x18, (Fmba >> 4) | (3u << 8) | ((Fpsba >> 4) << 16) | (Isl << 24));
  PutLe32(D + 0x1C, (0x300u >> 4) | (1u << 16));  // processor straps at 0x300, one entry
  // One density nibble per component, with 0xF marking a missing second one; a single 16 MB
  // component gives 0xF5.
  uint32_t Densities = uint32_t(DensityCode(L.Components[0])) |
                       (L.Components.size() > 1 ? uint32_t(DensityCode(L.Components[1])) << 4 : 0xF0u);
  // Read, fast-read and write/erase clocks at 17 MHz, as a descriptor of this generation holds them.
  PutLe32(D + Fcba, Densities | (6u << 17) | (6u << 21) | (6u << 24) | (6u << 27));
  PutLe32(D + Fcba + 4, 0);
  PutLe32(D + Fcba + 8, 0);
  // Base 0x7FFF above limit 0 marks a region as unused. The regions in the layout then replace
  // their entries, so this loop has to come first. Sixteen entries from 0x40 end at 0x80, where
  // the master section starts.
  for (unsigned N = 0; N < 16; ++N) PutLe32(D + Frba + 4 * N, 0x00007FFFu);
  for (const ImageLayout::Region &R : L.Regions) PutLe32(D + Frba + 4 * R.Index, RegionEntry(R.Base, R.Size));
  PutLe32(D + Fmba + 0, MasterEntry(P.BiosRead, P.BiosWrite));
  PutLe32(D + Fmba + 4, MasterEntry(P.MeRead, P.MeWrite));
  PutLe32(D + Fmba + 8, MasterEntry(P.GbeRead, P.GbeWrite));
  PutLe32(D + Fmba + 12, 0);
  PutLe32(D + Fmba + 16, 0);
  std::fill(D + Fpsba, D + Fpsba + 4 * Isl, 0);
  PutLe32(D + 0x300, 0);
  PutLe32(D + 0xEFC, 0);  // upper map: no VSCC table entries

  //
  // ME region: table, then the partitions.
  //
  uint8_t *Me = B.data() + L.MeBase;
  std::fill(Me, Me + 0x10, 0);
  PutLe32(Me + 0x10, kFptMarker);
  PutLe32(Me + 0x14, static_cast<uint32_t>(L.Partitions.size()));
  Me[0x18] = 0x10;  // header version
  Me[0x19] = 0x10;  // entry version
  Me[0x1A] = 0x20;  // header length
  Me[0x1B] = 0;     // checksum, below
  std::fill(Me + 0x1C, Me + kFptHeaderSize, 0);
  PutLe16(Me + 0x28, P.RecoveryVersion.MajorNumber);
  PutLe16(Me + 0x2A, P.RecoveryVersion.MinorNumber);
  PutLe16(Me + 0x2C, P.RecoveryVersion.PatchNumber);
  PutLe16(Me + 0x2E, P.RecoveryVersion.BuildNumber);
  uint8_t Sum = 0;
  // Covers the header alone, after the version fields are in place, so entries may change without
  // touching this checksum. The stored byte makes the header's bytes add up to 0 modulo 256.
  for (uint32_t I = 0; I < kFptHeaderSize; ++I) Sum = static_cast<uint8_t>(Sum + Me[I]);
  Me[0x1B] = static_cast<uint8_t>(0x100 - Sum);

  for (size_t K = 0; K < L.Partitions.size(); ++K) {
    const ImageLayout::Partition &Part = L.Partitions[K];
    uint8_t *E = Me + kFptHeaderSize + kFptEntrySize * K;
    std::fill(E, E + kFptEntrySize, 0);
    PutLe32(E + 0x00, Part.Name);
    PutLe32(E + 0x04, 0xFFFFFFFFu);  // owner
    PutLe32(E + 0x08, Part.Offset);
    PutLe32(E + 0x0C, Part.Size);
    bool Code = Part.Name == Name("FTPR") || Part.Name == Name("OPR1") || Part.Name == Name("OPR2");
    PutLe32(E + 0x1C, Code ? 0x00000000u : 0x00000001u);  // partition type: code or data; valid

    uint8_t *Bytes = Me + Part.Offset;
    if (Code) {
      const SPS_ME_FW_VERSION &V = Part.Name == Name("FTPR")   ? P.RecoveryVersion
                                   : Part.Name == Name("OPR1") ? P.Opr1Version
                                                               : P.Opr2Version;
      bool Integrity = Part.Name == Name("FTPR")   ? P.FtprIntegrity
                       : Part.Name == Name("OPR1") ? P.Opr1Integrity
                                                   : P.Opr2Integrity;
      // Content goes in before the manifest because WriteManifest computes its CRC over it.
      // Partition sizes are non-zero multiples of 4 KB, so subtracting the header size can't wrap.
      FillContent(Bytes + kManifestHeaderSize, Part.Size - kManifestHeaderSize, ContentSeed(P, Part.Name, V));
      WriteManifest(Bytes, Part.Size, V, Integrity && P.Markers, P.Markers ? Part.Name : 0);
    } else {
      // Data partitions: the used first half, the rest erased.
      FillContent(Bytes, Part.Size / 2, ContentSeed(P, Part.Name, P.RecoveryVersion));
    }
  }

  // The integrity record of the table and the data partitions.
  if (P.TableIntegrity && P.Markers && !SealTable(Me, L.MeSize)) Bad("the table's area has no room for its integrity record");

  //
  // Other regions.
  //
  for (const ImageParams::Region &R : P.ExtraRegions) {
    // Fill takes precedence over FillExtraRegions; with neither, the region stays erased.
    if (R.Fill) R.Fill(B.data() + R.Base, R.Size);
    else if (P.FillExtraRegions) FillContent(B.data() + R.Base, R.Size, (uint64_t(P.ContentSeed) << 8) ^ (0xE0u + R.Index));
  }
  if (P.BiosVolume && L.BiosSize >= 0x1000) WriteFirmwareVolume(B.data() + L.BiosBase, L.BiosSize);
  return Image;
}

// Every check comes before the first write, so a false return leaves the region unchanged. Image
// partitions are skipped since their manifests can carry their own CRC.
bool ImageBuilder::SealTable(uint8_t *Me, size_t MeSize) {
  if (MeSize < kFptHeaderSize || Le32(Me + 0x10) != kFptMarker) return false;
  const uint32_t Count = Le32(Me + 0x14);
  const uint64_t TableEnd = kFptHeaderSize + uint64_t(kFptEntrySize) * Count;
  if (Count == 0 || Count > 64 || TableEnd > MeSize) return false;
  // The first entry's offset is the limit for the record, which relies on the table listing the
  // lowest partition first, as Layout arranges it.
  const uint32_t FirstOffset = Le32(Me + kFptHeaderSize + 0x08);
  std::vector<std::pair<uint32_t, uint32_t>> Data;
  for (uint32_t K = 0; K < Count; ++K) {
    const uint8_t *E = Me + kFptHeaderSize + kFptEntrySize * K;
    const uint32_t N = Le32(E), Offset = Le32(E + 0x08), Length = Le32(E + 0x0C);
    if (N == Name("FTPR") || N == Name("OPR1") || N == Name("OPR2")) continue;
    if (uint64_t(Offset) + Length > MeSize) return false;
    Data.push_back({N, Crc32(Me + Offset, Length)});
  }
  // With the default five entries the table ends at 0xD0; three data partitions need 12 + 3 * 8 =
  // 36 bytes, so the record ends at 0xF4, below the first partition at 0x1000.
  if (TableEnd + kTableIntegrityHeaderSize + kTableIntegrityEntrySize * Data.size() > FirstOffset) return false;
  uint8_t *Record = Me + TableEnd;
  PutLe32(Record, kTableIntegrityMarker);
  PutLe32(Record + 4, static_cast<uint32_t>(Data.size()));
  // The CRC stops at TableEnd, where the record begins, so the record doesn't cover itself and
  // sealing again without changes gives the same bytes.
  PutLe32(Record + 8, Crc32(Me, static_cast<size_t>(TableEnd)));
  for (size_t K = 0; K < Data.size(); ++K) {
    PutLe32(Record + kTableIntegrityHeaderSize + kTableIntegrityEntrySize * K, Data[K].first);
    PutLe32(Record + kTableIntegrityHeaderSize + kTableIntegrityEntrySize * K + 4, Data[K].second);
  }
  return true;
}

// The first call builds the image and later calls return the same object; a test that wants to
// alter it must work on a copy.
const FlashImage &ImageBuilder::Default() {
  static const FlashImage Image = Build(ImageParams{});
  return Image;
}

} // namespace sim

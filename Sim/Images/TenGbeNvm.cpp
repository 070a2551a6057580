/*
 * Builds the bytes of flash region 11 from a set of parameters and reads such bytes back. Build
 * checks the layout, fills one bank with seeded bytes, then lays header, pointers and board data
 * over them and computes the checksum last, because it has to cover the finished content. Only
 * then are the two bank copies taken and the deliberate faults applied, so the checksum does not
 * make up for them. Region wraps the result in a callback for the image builder, and the readers
 * decode a bank from its bytes alone.
 */
#include "TenGbeNvm.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {

using namespace tengbe;

namespace {

[[noreturn]] void Bad(const std::string &Why) { throw std::invalid_argument("10GbE NVM image: " + Why); }

void PutWord(std::vector<uint8_t> &Bank, uint32_t Index, uint16_t Value) {
  Bank[2 * Index] = static_cast<uint8_t>(Value);
  Bank[2 * Index + 1] = static_cast<uint8_t>(Value >> 8);
}

/// A deterministic byte stream per seed.
class Stream {
public:
  explicit Stream(uint64_t Seed) : State_(Seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  // Makes a new 64-bit word every eighth call and hands out its bytes lowest first, so the same
  // seed gives the same bytes on any host.
  uint8_t Next() {
    if (Left_ == 0) {
      State_ += 0x9E3779B97F4A7C15ull;
      uint64_t Z = State_;
      Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
      Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
      Word_ = Z ^ (Z >> 31);
      Left_ = 8;
    }
    --Left_;
    uint8_t B = static_cast<uint8_t>(Word_);
    Word_ >>= 8;
    return B;
  }

private:
  uint64_t State_;
  uint64_t Word_ = 0;
  int Left_ = 0;
};

/// Words the module reads as header, pointers, device identifier and checksum.
std::vector<uint32_t> FormatWords(const TenGbeParams &P) {
  std::vector<uint32_t> W = {0, 1, kWordBoardPointer, kWordChecksumSplit, kWordChecksumEnd, kWordChecksum,
                             kWordPciePointer};
  // Word P + 7 holds the device identifier, P + 0x17 the pointer to area 4 and P + 0x18 the one to
  // area 1. The words J + 7 to J + 14 below are the four two-word pairs for areas 5, 6, 2 and 3.
  for (uint32_t K : {7u, 0x17u, 0x18u}) W.push_back(uint32_t(P.PciePointer) + K);
  for (uint32_t K = 7; K <= 14; ++K) W.push_back(uint32_t(P.BoardPointer) + K);
  return W;
}

/// The twelve ranges as bank offsets; the areas' pieces in the module's order.
std::vector<TenGbeRange> Pieces(const std::array<uint16_t, 6> &A) {
  std::vector<TenGbeRange> R;
  // The last piece of area 1 starts at 8 * 3 = 24 and ends at 30; that of area 3 ends at 4 * 3 + 2
  // = 14. Both ends must agree with kAreaSpan, which Check uses for the overlap tests.
  for (uint32_t K = 0; K < 4; ++K) R.push_back({uint32_t(A[0]) + 8 * K, 6});
  R.push_back({A[1], 16});
  for (uint32_t K = 0; K < 4; ++K) R.push_back({uint32_t(A[2]) + 4 * K, 2});
  R.push_back({A[3], 24});
  R.push_back({A[4], 4});
  R.push_back({A[5], 2});
  return R;
}

void Check(const TenGbeParams &P) {
  if (P.RegionSize == 0 || P.RegionSize % 0x1000 != 0) Bad("region size not in 4 KB blocks");
  std::vector<uint32_t> Words = FormatWords(P);
  for (uint32_t W : Words)
    if (W >= kBankWords) Bad("pointer word " + std::to_string(W) + " outside the bank");
  std::vector<uint32_t> Sorted = Words;
  std::sort(Sorted.begin(), Sorted.end());
  // After sorting, equal indices are neighbours. Two fields on one word would let the later
  // PutWord in Build overwrite the earlier one.
  if (std::adjacent_find(Sorted.begin(), Sorted.end()) != Sorted.end()) Bad("pointer words collide");
  for (size_t I = 0; I < P.Areas.size(); ++I) {
    const uint32_t First = P.Areas[I], End = First + kAreaSpan[I];
    // The pointers store Area / 2, so an odd offset could not be expressed.
    if (First % 2 != 0) Bad("area offsets are even");
    if (End > kBankSize) Bad("area outside the bank");
    // Word W fills bytes 2 * W up to but not including 2 * W + 2; the test compares half-open
    // ranges, so an area may start right behind a word.
    for (uint32_t W : Words)
      if (2 * W < End && First < 2 * W + 2) Bad("area " + std::to_string(I + 1) + " over a pointer word");
    for (size_t K = 0; K < I; ++K)
      if (First < uint32_t(P.Areas[K]) + kAreaSpan[K] && P.Areas[K] < End) Bad("areas overlap");
  }
}

} // namespace

std::vector<TenGbeRange> TenGbeNvm::BoardRanges(const TenGbeParams &P) { return Pieces(P.Areas); }

std::vector<uint8_t> TenGbeNvm::Build(const TenGbeParams &P) {
  Check(P);
  std::vector<uint8_t> Bank(kBankSize);
  Stream Content(P.ContentSeed);
  for (uint8_t &B : Bank) B = Content.Next();

  PutWord(Bank, 0, static_cast<uint16_t>(kValidHeader));
  PutWord(Bank, 1, static_cast<uint16_t>(kValidHeader >> 16));
  PutWord(Bank, kWordBoardPointer, P.BoardPointer);
  PutWord(Bank, kWordChecksumSplit, P.ChecksumSplit);
  PutWord(Bank, kWordChecksumEnd, P.ChecksumEnd);
  PutWord(Bank, kWordPciePointer, P.PciePointer);
  PutWord(Bank, uint32_t(P.PciePointer) + 7, P.DeviceId);

  // Areas 1 and 4: pointers relative to the word after the pointer; areas
  // 2, 3, 5 and 6: a base (the board module, J) and an offset from it.
  auto Relative = [&](uint32_t Pointer, uint16_t Area) {
    // With the defaults, area 1 at byte 0x2000 is word 0x1000 and its pointer is word 0x138, so
    // 0x1000 - 1 - 0x138 = 0xEC7 is stored. An area before its pointer wraps modulo 0x10000.
    PutWord(Bank, Pointer, static_cast<uint16_t>(Area / 2 - 1 - Pointer));
  };
  auto Pair = [&](uint32_t Pointer, uint16_t Area) {
    // Area 2 at byte 0x2040 is word 0x1020; with J = 0x200 the pair becomes 0x200 and 0xE20.
    PutWord(Bank, Pointer, P.BoardPointer);
    PutWord(Bank, Pointer + 1, static_cast<uint16_t>(Area / 2 - P.BoardPointer));
  };
  const uint32_t J = P.BoardPointer, Pc = P.PciePointer;
  Relative(Pc + 0x18, P.Areas[0]);
  Pair(J + 11, P.Areas[1]);
  Pair(J + 13, P.Areas[2]);
  Relative(Pc + 0x17, P.Areas[3]);
  Pair(J + 7, P.Areas[4]);
  Pair(J + 9, P.Areas[5]);

  // A stream of its own, so a new BoardSeed changes the area bytes and the checksum but leaves the
  // other content alone. The gaps inside areas 1 and 3 keep their ContentSeed bytes.
  Stream Board(0xB0A2D000ull ^ P.BoardSeed);
  for (const TenGbeRange &R : Pieces(P.Areas))
    for (uint32_t I = 0; I < R.Length; ++I) Bank[R.Offset + I] = Board.Next();

  // The checksum over the finished bank; range words that leave the bank
  // (a broken image on purpose) get no checksum.
  PutWord(Bank, kWordChecksum, 0);
  std::optional<uint16_t> Sum = CoveredSum(Bank.data());
  // The checksum word was zeroed first so that its old content does not count. A sum of 0xC000
  // stores 0xFABA, and 0xC000 + 0xFABA is 0xBABA in 16 bits.
  PutWord(Bank, kWordChecksum, Sum ? static_cast<uint16_t>(kChecksumTarget - *Sum) : 0xFFFF);

  std::vector<uint8_t> Second = Bank;
  for (int I = 0; I < 4; ++I) Second[I] = static_cast<uint8_t>(P.SecondBankHeader >> (8 * I));

  std::vector<uint8_t> First = Bank;
  PutWord(First, kWordChecksum, static_cast<uint16_t>(Word(Bank.data(), kWordChecksum) + P.ChecksumError));
  for (int I = 0; I < 4; ++I) First[I] = static_cast<uint8_t>(P.FirstBankHeader >> (8 * I));
  // These words go in after the header and checksum and can replace either. PutWord has no bounds
  // check, hence the test here.
  for (const auto &W : P.FirstBankWords) {
    if (W.first >= kBankWords) Bad("word index outside the bank");
    PutWord(First, W.first, W.second);
  }
  if (P.EraseFirstBank) std::fill(First.begin(), First.end(), 0xFF);

  // A region smaller than two banks cuts the copies short: 0x18000 bytes hold the first bank and
  // the first 0x8000 bytes of the second.
  std::vector<uint8_t> Region(P.RegionSize, 0xFF);
  std::copy_n(First.begin(), std::min<size_t>(kBankSize, Region.size()), Region.begin());
  if (Region.size() > kBankSize)
    std::copy_n(Second.begin(), std::min<size_t>(kBankSize, Region.size() - kBankSize), Region.begin() + kBankSize);
  return Region;
}

ImageParams::Region TenGbeNvm::Region(uint32_t Base, const TenGbeParams &P) {
  std::vector<uint8_t> Bytes = Build(P);
  // The callback holds its own copy of the bytes and so outlives this call. It writes at most the
  // smaller of both sizes and leaves the rest of Out as it was.
  return {11, Base, P.RegionSize, [Bytes](uint8_t *Out, size_t Size) {
            std::copy_n(Bytes.begin(), std::min(Size, Bytes.size()), Out);
          }};
}

uint16_t TenGbeNvm::Word(const uint8_t *Bank, uint16_t Index) {
  return static_cast<uint16_t>(Bank[2 * size_t(Index)] | Bank[2 * size_t(Index) + 1] << 8);
}

uint32_t TenGbeNvm::Header(const uint8_t *Bank) {
  return uint32_t(Word(Bank, 0)) | uint32_t(Word(Bank, 1)) << 16;
}

std::optional<uint16_t> TenGbeNvm::CoveredSum(const uint8_t *Bank) {
  const uint32_t Split = Word(Bank, kWordChecksumSplit), End = Word(Bank, kWordChecksumEnd);
  // The sums are 32-bit, so a Split of 0xFFFF cannot wrap past the test. With the defaults, words
  // 0 to 0x7FF and 0xA00 to 0x3FFF are summed.
  if (Split + kChecksumSkipWords > End || End > kBankWords) return std::nullopt;
  uint16_t Sum = 0;
  for (uint32_t I = 0; I < Split; ++I) Sum = static_cast<uint16_t>(Sum + Word(Bank, static_cast<uint16_t>(I)));
  for (uint32_t I = Split + kChecksumSkipWords; I < End; ++I)
    Sum = static_cast<uint16_t>(Sum + Word(Bank, static_cast<uint16_t>(I)));
  return Sum;
}

std::vector<uint8_t> TenGbeNvm::Extract(const uint8_t *Region, const std::vector<TenGbeRange> &Ranges) {
  std::vector<uint8_t> Out;
  // Nothing here checks the ranges against the region's size; the caller must pass ranges that
  // fit.
  for (const TenGbeRange &R : Ranges) Out.insert(Out.end(), Region + R.Offset, Region + R.Offset + R.Length);
  return Out;
}

} // namespace sim

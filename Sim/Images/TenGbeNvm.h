// The 10GbE controller's NVM image for flash region 11, in the layout the
// module reads: two 64 KB banks (the second a copy of the first), the header
// words, the pointer words, six per-board areas (board addresses and related
// data), the PCI device identifier and the software checksum. Every part can
// be broken on purpose. The readers below look at a bank the way the
// controller does, independently of the module.
//
//   Sim.Flash.Load(sim::ImageBuilder::Build(P))  with
//   P.ExtraRegions.push_back(sim::TenGbeNvm::Region(0x300000, sim::TenGbeParams{}));
//
// Docs/flash-model.md describes the layout.
#pragma once

#include "ImageBuilder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

namespace tengbe {
constexpr size_t kBankSize = 0x10000;
constexpr size_t kBankWords = kBankSize / 2;
constexpr uint32_t kValidHeader = 0xFFFF0249u;  ///< W[0] = 0x0249, W[1] = 0xFFFF
constexpr uint16_t kWordBoardPointer = 0x07;    ///< J
constexpr uint16_t kWordChecksumSplit = 0x2F;   ///< N
constexpr uint16_t kWordChecksumEnd = 0x3E;
constexpr uint16_t kWordChecksum = 0x3F;
constexpr uint16_t kWordPciePointer = 0x48;     ///< P
constexpr uint16_t kChecksumSkipWords = 0x200;
constexpr uint16_t kChecksumTarget = 0xBABA;
/// Bytes of each per-board area, from its start (areas 1 and 3 hold four pieces with gaps).
constexpr std::array<uint16_t, 6> kAreaSpan = {30, 16, 14, 24, 4, 2};
} // namespace tengbe

struct TenGbeParams {
  /// Bytes of region 11: both banks, the rest erased.
  uint32_t RegionSize = 0x20000;

  // Pointer words, as word indices into the bank.
  uint16_t PciePointer = 0x0120;   ///< P = W[0x48]: device identifier at P + 7
  uint16_t BoardPointer = 0x0200;  ///< J = W[7]
  uint16_t ChecksumSplit = 0x0800; ///< N = W[0x2F]: words N ... N + 0x1FF are not summed
  uint16_t ChecksumEnd = 0x4000;   ///< W[0x3E]: the second summed range ends before it
  uint16_t DeviceId = 0x37D0;      ///< W[P + 7]

  /// Byte offsets in the bank of the six per-board areas, in the module's
  /// order: 1 board addresses (4 x 6 bytes, 8 apart), 2 (16 bytes),
  /// 3 (4 x 2 bytes, 4 apart), 4 (24 bytes), 5 (4 bytes), 6 (2 bytes).
  /// Even, and clear of the words above.
  std::array<uint16_t, 6> Areas = {0x2000, 0x2040, 0x2080, 0x3000, 0x3040, 0x3080};

  /// Content of the per-board areas (the board's addresses etc.) and of the rest.
  uint32_t BoardSeed = 1;
  uint32_t ContentSeed = 1;

  // --- breaking it ---------------------------------------------------------
  /// First 32 bits of the first bank (0xFFFFFFFF: the header is gone).
  uint32_t FirstBankHeader = tengbe::kValidHeader;
  /// The whole first bank erased.
  bool EraseFirstBank = false;
  /// First 32 bits of the second bank.
  uint32_t SecondBankHeader = tengbe::kValidHeader;
  /// The stored checksum of the first bank plus this (0: correct).
  uint16_t ChecksumError = 0;
  /// Words of the first bank set last, after the checksum: {index, value}.
  std::vector<std::pair<uint16_t, uint16_t>> FirstBankWords;
};

/// A byte range inside the region.
struct TenGbeRange {
  uint32_t Offset;
  uint32_t Length;
  bool operator==(const TenGbeRange &O) const { return Offset == O.Offset && Length == O.Length; }
};

class TenGbeNvm {
public:
  /// The region's bytes (RegionSize). Throws std::invalid_argument when the
  /// areas or pointers collide or do not fit in the bank.
  static std::vector<uint8_t> Build(const TenGbeParams &Params);
  /// Region 11 at Base for ImageParams::ExtraRegions.
  static ImageParams::Region Region(uint32_t Base, const TenGbeParams &Params = {});
  /// The twelve per-board byte ranges where Build puts them, in the module's order.
  static std::vector<TenGbeRange> BoardRanges(const TenGbeParams &Params);

  // --- reading a bank back (Bank: 64 KB) ----------------------------------
  static uint16_t Word(const uint8_t *Bank, uint16_t Index);
  static uint32_t Header(const uint8_t *Bank);
  /// 16-bit sum of the covered words, the checksum word included (0xBABA when
  /// right); nothing when the range words point outside the bank.
  static std::optional<uint16_t> CoveredSum(const uint8_t *Bank);
  /// The bytes of the given ranges of the region, one after the other.
  static std::vector<uint8_t> Extract(const uint8_t *Region, const std::vector<TenGbeRange> &Ranges);
};

} // namespace sim

// What a flash image holds, as the module reads it.
//
//  - ReadDescriptor decodes the flash descriptor from the image bytes (the
//    signature, the components and their densities, the region entries, the
//    BIOS master's permissions) as the SPI controller latches it from the
//    first 4 KB, so that a file can be checked and sized before the
//    simulated flash is loaded with it.
//  - DescribeMeImage finds the ME region's Flash Partition Table, its
//    partitions and the manifest versions with the module's own functions
//    (QuorvelSearchFpt, QuorvelCheckPassedImage, QuorvelCreateRegionInfo,
//    QuorvelGetManifestVersion), on a loaded module.
//  - DescribeBoardFlash asks the module's chipset functions what the SPI
//    controller latched from the flash at power-on: ROM base, regions, BIOS
//    permissions.
//  - DescribeTenGbe summarises the 10GbE region's NVM image (region 11).
#pragma once

#include <SpsMeFwVersion.h>
#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SimPlatform;

/// Name of flash region Index as descriptor tools print it.
const char *RegionName(unsigned Index);
/// "4.1.4.339"
std::string VersionText(const SPS_ME_FW_VERSION &Version);
bool SameVersion(const SPS_ME_FW_VERSION &A, const SPS_ME_FW_VERSION &B);

struct DescriptorView {
  uint32_t Signature = 0;
  bool DescriptorMode = false;  ///< Signature is 0x0FF0A55A
  std::vector<size_t> Components;  ///< sizes from the density codes; empty when unusable
  struct Region {
    unsigned Index;
    uint32_t Base;
    uint32_t Limit;  ///< last byte
    bool InUse;      ///< base below limit
  };
  std::vector<Region> Regions;  ///< all 16 entries
  uint16_t BiosRead = 0;
  uint16_t BiosWrite = 0;
  /// Why the descriptor gives no usable flash layout; empty when it does.
  std::string Problem;
  /// What is odd about a usable layout: sections past the first 4 KB,
  /// regions past the end of the image, regions that overlap, no ME region.
  std::vector<std::string> Warnings;

  size_t FlashSize() const;
};

/// Decodes the descriptor at the start of an image as the SPI controller
/// reads it: from its first 4 KB only, anything past them (or past Size
/// bytes) read as erased. Every view of an image starts from this reading.
DescriptorView ReadDescriptor(const uint8_t *Bytes, size_t Size);

struct PartitionView {
  uint32_t Name;
  uint64_t Offset;  ///< from the start of the ME region
  uint64_t Size;
  bool InRegion;    ///< the partition lies wholly inside the ME region
};

struct MeImageView {
  EFI_STATUS SearchStatus = EFI_NOT_STARTED;      ///< QuorvelSearchFpt over the image
  EFI_STATUS CheckStatus = EFI_NOT_STARTED;       ///< QuorvelCheckPassedImage
  EFI_STATUS RegionInfoStatus = EFI_NOT_STARTED;  ///< QuorvelCreateRegionInfo
  uint64_t FptOffset = 0;  ///< linear offset of the table (when found)
  uint64_t MeBase = 0;     ///< linear offset of the ME region (when the check passed)
  uint64_t MeSize = 0;
  std::vector<PartitionView> Partitions;  ///< the "$FPT" area first, then table order
  std::optional<SPS_ME_FW_VERSION> Recovery;      ///< FTPR manifest
  std::optional<SPS_ME_FW_VERSION> Operational1;  ///< OPR1 manifest
  std::optional<SPS_ME_FW_VERSION> Operational2;  ///< OPR2 manifest

  bool Usable() const { return !EFI_ERROR(CheckStatus) && !EFI_ERROR(RegionInfoStatus); }
  const PartitionView *Find(uint32_t Name) const;
  bool DualImage() const;  ///< OPR2 is listed
};

/// Needs the module loaded on Sim (the machine is made current).
MeImageView DescribeMeImage(SimPlatform &Sim, const uint8_t *Bytes, size_t Size);

struct BoardFlashView {
  EFI_STATUS RomBaseStatus = EFI_NOT_STARTED;
  uint64_t RomBase = 0;
  EFI_STATUS AccessStatus = EFI_NOT_STARTED;
  uint32_t BiosRead = 0;
  uint32_t BiosWrite = 0;
  struct Region {
    unsigned Index;
    uint64_t Base;   ///< linear flash offset
    uint64_t Limit;  ///< last byte
  };
  std::vector<Region> Regions;  ///< regions in use, by index
};

/// Needs the module loaded on a powered-on Sim.
BoardFlashView DescribeBoardFlash(SimPlatform &Sim);

struct TenGbeView {
  uint64_t Base = 0;  ///< linear flash offset of region 11
  uint64_t Size = 0;  ///< up to the end of the image
  bool PastImage = false;  ///< the descriptor's region runs past the end of the image
  uint16_t ControlWord = 0;     ///< W[0]; 0x0249 in a valid first bank
  uint16_t RoCommandVersion = 0;  ///< W[1]; 0xFFFF in a valid first bank
  bool FirstBankValid = false;
  std::optional<uint16_t> DeviceId;  ///< W[P + 7], P = W[0x48], when inside the bank
  bool X722 = false;                 ///< device identifier 0x37CC ... 0x37D3
  uint16_t StoredChecksum = 0;       ///< W[0x3F]
  /// The module has its 10GbE functions (built with Pcd10GbeSupport).
  bool ModuleSupport = false;
  /// The checksum the module computes over the first bank (none without
  /// support, or when the bank's range words point outside it).
  std::optional<uint16_t> ComputedChecksum;
  /// The per-board data ranges the module finds in the first bank, as
  /// offsets in the region (empty when it finds none).
  struct Range {
    uint64_t Offset;
    uint64_t Size;
  };
  std::vector<Range> BoardData;
};

/// Region 11 of the image, when the descriptor places its start inside the image.
/// Checksum and board-data ranges come from the module's functions when it
/// is built with 10GbE support.
std::optional<TenGbeView> DescribeTenGbe(SimPlatform &Sim, const uint8_t *Bytes, size_t Size,
                                        const DescriptorView &Descriptor);

} // namespace sim

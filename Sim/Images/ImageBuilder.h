// Builds complete SPI flash images in the real formats: a flash descriptor
// (signature, flash maps, components, regions, masters), an ME region that
// begins with a Flash Partition Table and holds FTPR, MFS, MFSB, optional
// SCA, OPR1 and optional OPR2 with their manifests, optional extra regions
// (GbE, platform data, 10GbE, ...) and a BIOS region holding a firmware
// volume. Layout, versions and options are parameters; Docs/flash-model.md
// describes the result.
#pragma once

#include <SpsMeFwVersion.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

/// Formats of the image, shared with the ME model's verifier.
namespace image {
constexpr uint32_t kDescriptorSignature = 0x0FF0A55Au;
constexpr uint32_t kFptMarker = 0x54504624u;       // "$FPT"
constexpr uint32_t kFptHeaderSize = 0x30;
constexpr uint32_t kFptEntrySize = 0x20;
constexpr uint32_t kManifestMarker = 0x324E4D24u;  // "$MN2"
constexpr uint16_t kManifestVendor = 0x8086;
constexpr uint32_t kManifestHeaderSize = 0x80;     // the image's content follows it
// Integrity record inside the manifest header, in bytes the module does not read.
constexpr uint32_t kIntegrityMarkerOffset = 0x60;
constexpr uint32_t kIntegrityMarker = 0x31564951u; // "QIV1"
constexpr uint32_t kIntegrityLengthOffset = 0x64;  // content bytes after the header
constexpr uint32_t kIntegrityValueOffset = 0x68;   // CRC-32 of header (value as 0) + content
// The partition an image was built for, in the manifest header ("FTPR" for
// the recovery image, "OPR1"/"OPR2"): how the ME tells a copy of its
// recovery image from an operational image.
constexpr uint32_t kManifestPartitionOffset = 0x30;
// Integrity record of the table and the data partitions, right after the
// table's entries in the $FPT area: marker, entry count K, CRC-32 of the
// table (header and entries, as they are), then K x {name, CRC-32 of the
// partition's bytes}.
constexpr uint32_t kTableIntegrityMarker = 0x31544951u; // "QIT1"
constexpr uint32_t kTableIntegrityHeaderSize = 12;
constexpr uint32_t kTableIntegrityEntrySize = 8;

/// Partition name as the table holds it ("SCA" -> 53 43 41 00).
uint32_t Name(const char *Text);
std::string NameText(uint32_t Name);
/// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
uint32_t Crc32(const uint8_t *Bytes, size_t Length, uint32_t Seed = 0);
/// The ways Crc32 may compute, narrowest first; each gives the same value.
/// Crc32 takes the widest the processor has; a path it lacks falls back to
/// the next narrower one (so that tests can run every path there is).
enum class CrcPath { Tables, Folding, WideFolding };
uint32_t Crc32By(CrcPath Path, const uint8_t *Bytes, size_t Length, uint32_t Seed = 0);
/// Crc32 of some bytes followed by one 4 KB block, from First (Crc32 of the
/// bytes before) and Block (Crc32 of the block alone): Crc32(block, 4096,
/// First) without reading the block again.
uint32_t Crc32ThenBlock(uint32_t First, uint32_t Block);
uint32_t Le32(const uint8_t *Bytes);
uint16_t Le16(const uint8_t *Bytes);
void PutLe32(uint8_t *Bytes, uint32_t Value);
void PutLe16(uint8_t *Bytes, uint16_t Value);

/// One entry of a Flash Partition Table.
struct TableEntry {
  uint32_t Name;
  uint32_t Offset;  ///< from the start of the ME region
  uint32_t Length;
};
/// The entries of the table at the start of an ME region of Size bytes, in
/// table order; empty when no $FPT header with a sane entry count is there.
std::vector<TableEntry> ReadTableEntries(const uint8_t *Me, size_t Size);
/// Whether a partition named Name holds an image with a manifest (FTPR, OPR1, OPR2).
bool IsImagePartition(uint32_t Name);
} // namespace image

/// Version as written Major.Minor.Patch.Build.
SPS_ME_FW_VERSION MeVersion(uint16_t Major, uint16_t Minor, uint16_t Patch, uint16_t Build);

struct ImageParams {
  /// One or two flash components, each a power of two from 512 KB to 64 MB.
  std::vector<size_t> Components{0x1000000};

  // Regions, as linear flash offsets; bases and sizes are multiples of 4 KB.
  uint32_t DescriptorSize = 0x1000;  ///< region 0, at offset 0
  uint32_t MeBase = 0x1000;          ///< region 2
  uint32_t MeSize = 0x200000;
  uint32_t BiosSize = 0x800000;      ///< region 1, ending at the top of the flash

  struct Region {
    unsigned Index;  ///< 3 GbE, 4 platform data, 11 10GbE, ...
    uint32_t Base;
    uint32_t Size;
    /// Fills the region's bytes (erased 0xFF before); none leaves it erased.
    std::function<void(uint8_t *Bytes, size_t Size)> Fill;
  };
  std::vector<Region> ExtraRegions;
  /// Extra regions without Fill hold bytes from ContentSeed and their index
  /// (two images with other seeds differ there) instead of staying erased.
  bool FillExtraRegions = false;

  // Master permissions, bit n = region n.
  uint16_t BiosRead = 0x081B;   ///< descriptor, BIOS, GbE, platform data, 10GbE
  uint16_t BiosWrite = 0x081A;  ///< BIOS, GbE, platform data, 10GbE
  uint16_t MeRead = 0x000D;
  uint16_t MeWrite = 0x000C;
  uint16_t GbeRead = 0x0008;
  uint16_t GbeWrite = 0x0008;

  // ME region: the table's area, then the partitions in this order.
  uint32_t FptAreaSize = 0x1000;
  uint32_t FtprSize = 0x70000;  ///< with SCA, fits OPR1: the whole-region table copies both there
  uint32_t MfsSize = 0x40000;
  uint32_t MfsbSize = 0x10000;
  bool WithSca = true;
  uint32_t ScaSize = 0x10000;
  uint32_t Opr1Size = 0x80000;
  bool WithOpr2 = false;         ///< dual image layout
  uint32_t Opr2Size = 0x80000;
  /// OPR2 placed before OPR1 (the factory-default area then ends at OPR2).
  bool Opr2BelowOpr1 = false;

  SPS_ME_FW_VERSION RecoveryVersion = MeVersion(4, 1, 4, 339);
  SPS_ME_FW_VERSION Opr1Version = MeVersion(4, 1, 4, 339);
  SPS_ME_FW_VERSION Opr2Version = MeVersion(4, 1, 4, 339);

  /// Integrity value in the manifest of each image (FTPR, OPR1, OPR2).
  bool FtprIntegrity = true;
  bool Opr1Integrity = true;
  bool Opr2Integrity = true;
  /// The table's integrity record over the table and the data partitions
  /// (MFS, MFSB, SCA).
  bool TableIntegrity = true;
  /// false: none of the builder's own records, as in an image from another
  /// builder: no partition name in the manifests (0x30), no integrity
  /// values, no table record (the options above are then ignored).
  bool Markers = true;
  /// Seed of the images' content, so that two builds can differ in every byte.
  uint32_t ContentSeed = 1;

  /// A firmware volume over the BIOS region.
  bool BiosVolume = true;
};

struct ImageLayout {
  struct Region {
    unsigned Index;
    uint32_t Base;
    uint32_t Size;
  };
  struct Partition {
    uint32_t Name;
    uint32_t Offset;  ///< from the start of the ME region
    uint32_t Size;
  };
  size_t FlashSize = 0;
  std::vector<size_t> Components;
  std::vector<Region> Regions;  ///< in use, by index
  uint32_t MeBase = 0;
  uint32_t MeSize = 0;
  uint32_t BiosBase = 0;
  uint32_t BiosSize = 0;
  std::vector<Partition> Partitions;  ///< in table order
  /// End of the factory-default area: the start of the lowest operational image.
  uint32_t FactoryDefaultLimit = 0;

  const Partition *Find(uint32_t Name) const;
  const Region *FindRegion(unsigned Index) const;
  uint64_t RomBase() const { return 0x100000000ULL - FlashSize; }
};

struct FlashImage {
  std::vector<uint8_t> Bytes;
  ImageLayout Layout;
};

class ImageBuilder {
public:
  /// Throws std::invalid_argument for a layout that does not fit.
  static FlashImage Build(const ImageParams &Params);
  static ImageLayout Layout(const ImageParams &Params);
  /// The image a platform gets when the test loads none (built once).
  static const FlashImage &Default();

  /// Writes a manifest header for an image of Partition bytes built for the
  /// partition named Kind (0: none): vendor, marker, version, and (with
  /// Integrity) the integrity record over the content that must already be
  /// in place after the header.
  static void WriteManifest(uint8_t *Partition, size_t Size, const SPS_ME_FW_VERSION &Version, bool Integrity,
                            uint32_t Kind = 0);
  /// Writes the table's integrity record for the table and the data
  /// partitions as they are now, in the ME region of MeSize bytes at Me
  /// (after a change to either); false when the table is not sane or the
  /// record does not fit before the first partition.
  static bool SealTable(uint8_t *Me, size_t MeSize);
};

} // namespace sim

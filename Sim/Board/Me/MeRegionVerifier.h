// The ME's view of its region in the flash: what it checks on HMRFPO_LOCK
// and at boot before it answers that the region is good (Result 0). The
// rules are listed in Docs/me-model.md:
//  - the region is in use and begins with a sane Flash Partition Table;
//  - FTPR, MFS and OPR1 are listed;
//  - each image (FTPR, OPR1, and OPR2 when listed) starts with a valid
//    manifest (vendor 0x8086, "$MN2") and, with a genuine set (Trust), its
//    bytes are a genuine image: FTPR a recovery image, OPR1/OPR2 an
//    operational image or a copy of a recovery image; where the manifest
//    carries the builder's integrity value, that value matches too;
//  - where the table carries its integrity record, the table and every data
//    partition it names (MFS, MFSB, SCA, ...) match it;
//  - every partition without integrity data is named in StructureOnly.
// The verdict also says what the ME boots from the region as it is (the
// best image it holds, Docs/me-model.md), whether or not it verifies: its
// boot-loader comes from FTPR, or from an operational partition that holds
// a copy of the recovery image, never from an operational image. Which
// image is which comes from the genuine set; without one (a lone file) the
// verdict is on structure only (MeRegionVerdict::OnStructureOnly) and
// falls back on the partition an image lies in and the builder's name.
#pragma once

#include "GenuineImages.h"
#include "PlatformLinks.h"
#include "SpiController.h"
#include "SpiFlash.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class MeRegionVerifier {
public:
  MeRegionVerifier(const SpiFlash &Flash, const SpiController &Controller) : Flash_(Flash), Controller_(Controller) {}

  /// The verdict on the ME region as the controller's region 2 places it in
  /// the flash now; nothing when no flash is loaded.
  std::optional<MeRegionVerdict> Inspect() const;

  /// The images the ME trusts from now on (none: structure only).
  void Trust(GenuineSet Set) {
    Signing_ = std::move(Set);
    Last_.reset();
    Remembered_.clear();
  }
  const GenuineSet &Trusted() const { return Signing_; }

  /// The verdict on an ME region of Size bytes, against Signing (none or
  /// empty: on structure only).
  static MeRegionVerdict InspectRegion(const uint8_t *Region, size_t Size, const GenuineImages *Signing = nullptr);

  /// The first 4 KB boundary of the region that starts a recovery image the
  /// ME accepts (the search of an ME without a sane table).
  static bool ScanForImage(const uint8_t *Region, size_t Size, const GenuineImages *Signing, uint32_t &Offset,
                           SPS_ME_FW_VERSION &Version);

  /// What a manifest the ME accepts says about its image.
  struct Manifest {
    SPS_ME_FW_VERSION Version{};
    bool Integrity = false;  ///< its content was checked: genuine bytes, or the builder's integrity value
    bool Recovery = false;   ///< a recovery image (or a copy of one)
  };
  /// Whether a partition named Partition of Size bytes starts with an image
  /// the ME accepts; Why receives the reason when it does not. Blocks, when
  /// given, has the digests of the partition's blocks (GenuineImages::Find).
  static bool ManifestValid(const uint8_t *Bytes, size_t Size, uint32_t Partition, const GenuineImages *Signing,
                            Manifest &Found, std::string &Why, GenuineImages::Candidate *Blocks = nullptr);

private:
  /// How a verdict gets the checks of single partitions: made on the bytes,
  /// or taken from what the verifier remembers of the flash.
  class Checks;
  /// The verdict from the table and the images it lists (no search).
  static MeRegionVerdict InspectTable(const uint8_t *Region, size_t Size, const GenuineImages *Signing, Checks &C);
  static MeRegionVerdict InspectRegion(const uint8_t *Region, size_t Size, const GenuineImages *Signing, Checks &C);
  static bool ScanForImage(const uint8_t *Region, size_t Size, const GenuineImages *Signing, Checks &C,
                           uint32_t &Offset, SPS_ME_FW_VERSION &Version);

  GenuineSet Signing_;

  const SpiFlash &Flash_;
  const SpiController &Controller_;
  /// The last verdict, for the flash contents and region it was made on:
  /// the ME inspects its region at every boot and lock, mostly unchanged.
  struct Cached {
    uint64_t ContentsVersion;
    uint64_t Base, Limit;
    MeRegionVerdict Verdict;
  };
  mutable std::optional<Cached> Last_;
  /// The result of one partition's check (its manifest and image, or the
  /// CRC-32 of its bytes) at the flash's contents version then: it holds
  /// while no 4 KB block of the partition has a newer version, so a boot or
  /// lock after a change checks again only the partitions it touched.
  struct Remembered {
    bool IsCrc;
    uint64_t At, Length;  ///< flash offset and bytes the check read
    uint32_t Partition;
    uint64_t Version;
    bool Valid;
    Manifest Found;
    std::string Why;
    uint32_t Crc;
  };
  mutable std::vector<Remembered> Remembered_;
  /// What was found of a 4 KB block's bytes that came from another flash,
  /// by their name (SpiFlash::BlockContent): its BlockDigests value and its
  /// CRC-32, once taken. Two per block: a board reset to the flash it
  /// follows after each of its updates meets the same few contents again.
  /// Empty until a first fact is kept (a board never reset keeps none).
  struct BlockFacts {
    uint64_t Content = 0;  ///< 0: none (no block is named 0)
    bool HasDigest = false, HasCrc = false;
    Digest128 Digest;
    uint32_t Crc = 0;
  };
  mutable std::vector<std::array<BlockFacts, 2>> Blocks_;
};

} // namespace sim

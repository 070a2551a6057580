// The ME's view of its region in the flash: what it checks on HMRFPO_LOCK
// and at boot before it answers that the region is good (Result 0). The
// rules are listed in Docs/me-model.md:
//  - the region is in use and begins with a sane Flash Partition Table;
//  - FTPR, MFS and OPR1 are listed;
//  - each image (FTPR, OPR1, and OPR2 when listed) starts with a valid
//    manifest (vendor 0x8086, "$MN2"), and where the manifest carries the
//    builder's integrity value, that value matches the image's bytes;
//  - where the table carries its integrity record, the table and every data
//    partition it names (MFS, MFSB, SCA, ...) match it;
//  - every partition without integrity data is named in StructureOnly.
// The verdict also says what the ME boots from the region as it is (the
// best image it holds, Docs/me-model.md), whether or not it verifies: its
// boot-loader comes from FTPR, or from an operational partition that holds
// a copy of the recovery image (a manifest built for FTPR), never from an
// operational image.
#pragma once

#include "PlatformLinks.h"
#include "SpiController.h"
#include "SpiFlash.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sim {

class MeRegionVerifier {
public:
  MeRegionVerifier(const SpiFlash &Flash, const SpiController &Controller) : Flash_(Flash), Controller_(Controller) {}

  /// The verdict on the ME region as the controller's region 2 places it in
  /// the flash now; nothing when no flash is loaded.
  std::optional<MeRegionVerdict> Inspect() const;

  /// The verdict on an ME region of Size bytes.
  static MeRegionVerdict InspectRegion(const uint8_t *Region, size_t Size);

  /// The first 4 KB boundary of the region that starts an image whose
  /// manifest the ME accepts (the search of an ME without a sane table).
  static bool ScanForImage(const uint8_t *Region, size_t Size, uint32_t &Offset, SPS_ME_FW_VERSION &Version);

  /// What a manifest the ME accepts says about its image.
  struct Manifest {
    SPS_ME_FW_VERSION Version{};
    bool Integrity = false;  ///< it carries an integrity value (and the value matches)
    bool Recovery = false;   ///< built for FTPR: a recovery image (or a copy of one)
  };
  /// Whether a partition of Size bytes starts with a manifest the ME accepts;
  /// Why receives the reason when it does not.
  static bool ManifestValid(const uint8_t *Partition, size_t Size, Manifest &Found, std::string &Why);

private:
  /// The verdict from the table and the images it lists (no search).
  static MeRegionVerdict InspectTable(const uint8_t *Region, size_t Size);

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
};

} // namespace sim

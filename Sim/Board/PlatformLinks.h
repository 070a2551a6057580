// Wires between device models that a real board connects in hardware or
// firmware: the ME opens its flash region to host writes, and the ME reads
// and verifies the ME region of the flash. Each side sets the hook it
// provides; an unset hook means that block is not fitted.
#pragma once

#include <SpsMeFwVersion.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

/// What the ME boots from its region (power-on, after MERESET); Docs/me-model.md.
enum class MeBoot {
  Nothing,       ///< no image it can load: the ME stays in its boot ROM and does not answer
  Operational,   ///< FTPR and an operational image (OPR1 or OPR2): normal state
  Recovery,      ///< FTPR, no operational image: recovery state
  RecoveryCopy,  ///< FTPR unusable, the copy of the recovery image at the start of OPR1 or OPR2: recovery
  Scanned,       ///< no sane table: the first intact image found in the region: recovery
};

/// What the ME makes of the ME region in the flash (on HMRFPO_LOCK and at boot).
struct MeRegionVerdict {
  bool Verified = false;          ///< the region as a whole passes the ME's checks
  bool OperationalBootable = false;
  bool RecoveryBootable = false;
  bool DualImage = false;
  SPS_ME_FW_VERSION OperationImage1{};
  SPS_ME_FW_VERSION Recovery{};
  SPS_ME_FW_VERSION OperationImage2{};
  UINT32 FactoryDefaultBase = 0;  ///< from the layout, offsets within the ME region
  UINT32 FactoryDefaultLimit = 0;
  std::string Reason;             ///< why it is not verified, for logs and reports
  /// Partitions the table lists whose content carries no integrity data:
  /// checked on their structure only ("$FPT" for the table itself). A
  /// verified region with any is verified on structure only for those.
  std::vector<std::string> StructureOnly;
  /// No genuine set to compare the images' bytes with (a lone file, a board
  /// nobody told which images are genuine): what is a recovery image, an
  /// operational image or a copy was judged from the structure alone.
  bool OnStructureOnly = false;
  /// How the ME boots from the region as it is, and what that makes MEFS1 report.
  MeBoot Boot = MeBoot::Nothing;
  bool TableBad = false;           ///< no sane table (MEFS1 FptBad)
  /// A sane table that does not describe the flash: the table or a data
  /// partition does not match the table's integrity record (MEFS1 FptBad too).
  bool TableMismatch = false;
  bool RecoveryLoadFault = false;  ///< the recovery image could not be loaded from FTPR (MEFS1 RecoveryBupLoadFault)
  uint32_t BootOffset = 0;         ///< where the image booted starts, from the start of the ME region
  SPS_ME_FW_VERSION BootVersion{};  ///< its manifest version
};

struct PlatformLinks {
  /// Provided by the ME model: TRUE while HMRFPO_ENABLE holds the ME region open.
  std::function<bool()> MeRegionOpenForHost;
  /// Provided by the ME model: the HMRFPO nonce the ME handed out (0 = none yet).
  std::function<UINT64()> MeNonce;
  /// Provided by the flash side: the ME's view of the ME region as the flash holds it now.
  std::function<std::optional<MeRegionVerdict>()> InspectMeRegion;
};

} // namespace sim

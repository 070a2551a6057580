// The platform's flash-update code as a peer: it drives the update service
// the way a flash tool's SMM handler does. It reads the protect map, hands
// over a whole flash image, selects the mode, walks the regions the image's
// descriptor declares range by range calling Update (again while it answers EFI_NOT_READY), writes the
// ranges it is told to write through the firmware-block service, skips the
// ones it is told to skip, and calls Finish. When GetProtectMap or
// SetNewImage fails it stops there: nothing written, no Finish.
#pragma once

#include <Protocol/QuorvelSupport.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SimPlatform;

struct CallerOptions {
  uint64_t BlockSize = 0x10000;  ///< bytes per Update range (4 KB, 64 KB, ...)
  uint64_t Mode = 2;             ///< SetUpgradeMode argument
  /// Skip the factory-default entry (Attribute 1) of the protect map too, so
  /// that the first ME-region range falls above the factory-default area.
  bool SkipFactoryDefault = true;
  /// Leave the flash descriptor (region 0) alone, as a flash tool that
  /// updates the BIOS and ME regions does; the protect map never lists it.
  bool SkipDescriptor = true;
  /// Give up on a range after this many EFI_NOT_READY answers in a row.
  uint64_t MaxNotReady = 10'000'000;
  /// Call Finish even when a range failed.
  bool FinishAfterFailure = true;
};

struct CallerRange {
  enum class Action { Written, SkippedProtected, SkippedWriteProtected, Failed };
  uint64_t Address;
  uint64_t Length;
  Action What;
  EFI_STATUS Status;  ///< last Update answer, or the flash service's failure
};

struct CallerReport {
  bool ServiceFound = false;
  std::vector<SPI_PROTECT_MAP_ENTRY> ProtectMap;
  EFI_STATUS ProtectMapStatus = EFI_NOT_STARTED;
  EFI_STATUS SetNewImageStatus = EFI_NOT_STARTED;
  EFI_STATUS SetUpgradeModeStatus = EFI_NOT_STARTED;
  EFI_STATUS FinishStatus = EFI_NOT_STARTED;
  std::vector<CallerRange> Ranges;
  uint64_t RangesWritten = 0;
  uint64_t RangesSkipped = 0;         ///< overlapping the protect map
  uint64_t RangesWriteProtected = 0;  ///< the service said EFI_WRITE_PROTECTED
  uint64_t UpdateCalls = 0;
  uint64_t NotReadyAnswers = 0;
  uint64_t SmiCalls = 0;              ///< every protocol call is one SMI
  uint64_t LongestSmiNs = 0;
  std::string LongestSmiCall;
  /// The range that stopped the walk, if one did.
  std::optional<CallerRange> Failure;
  std::string FailureWhat;  ///< "GetProtectMap", "SetNewImage", "Update", "Erase", "Write" or a reason

  bool Completed() const { return ServiceFound && !Failure && FinishStatus != EFI_NOT_STARTED; }
};

class FlashUpdateCaller {
public:
  explicit FlashUpdateCaller(SimPlatform &Sim) : Sim_(Sim) {}
  /// Runs a whole update with Image (a complete flash image, the size of the flash).
  /// Image is the caller's own buffer for the run: pass it with std::move to
  /// hand it over without a copy.
  CallerReport Run(std::vector<uint8_t> Image, const CallerOptions &Options = {});
  /// The same with an image that stays its owner's: it must live and stay
  /// unchanged until the run returns (the service only reads it).
  CallerReport RunWith(const std::vector<uint8_t> &Image, const CallerOptions &Options = {});

private:
  SimPlatform &Sim_;
};

std::string ActionName(CallerRange::Action What);

} // namespace sim

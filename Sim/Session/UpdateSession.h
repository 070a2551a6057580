// One ME update on the simulated board, from power-on to the reboot after
// it: the board boots on the flash it holds, the platform's flash-update
// caller runs with the new image, the board reboots, and the session
// collects what happened: the caller's report, the module's final
// Progress, the flash work done by the caller and by the module (from the
// flash model's counters), the time the same work would take on hardware,
// the versions the ME runs before and after, and the outcome.
//
// The session watches the service protocol's calls through a transparent
// proxy in the SMM protocol database, so that the flash work done inside
// each call (the module's) can be told from the caller's own, and so that
// progress can be reported while the caller walks the flash.
//
// Usage: configure Sim (flash contents, policy record, ME configuration),
// then Run. Faults meant for the update go in Options.BeforeUpdate; they
// are cleared (Options.Heal) before the reboot.
#pragma once

#include "ExpectedResult.h"
#include "FlashUpdateCaller.h"
#include "GenuineImages.h"
#include "PlatformLinks.h"
#include "UpdateProperties.h"

#include <SpsMeFwVersion.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SimPlatform;

/// Typical SPI NOR timings.
struct HardwareTiming {
  double EraseMsPer4K = 45.0;   ///< one 4 KB sector erase
  double ProgramMsPerPage = 0.7;  ///< one 256-byte page program
};

/// Flash work as the flash model counted it, and its cost on hardware.
struct FlashWork {
  uint64_t Erases = 0;  ///< 4 KB erases
  uint64_t Programs = 0;
  uint64_t BytesProgrammed = 0;

  /// Erases x erase time + programmed bytes / 256 x page-program time.
  double FlashMs(const HardwareTiming &T) const {
    return double(Erases) * T.EraseMsPer4K + double(BytesProgrammed) / 256.0 * T.ProgramMsPerPage;
  }
  FlashWork operator-(const FlashWork &O) const {
    return {Erases - O.Erases, Programs - O.Programs, BytesProgrammed - O.BytesProgrammed};
  }
  FlashWork &operator+=(const FlashWork &O) {
    Erases += O.Erases;
    Programs += O.Programs;
    BytesProgrammed += O.BytesProgrammed;
    return *this;
  }
};

/// Where the update is, for a progress display.
struct SessionProgress {
  uint64_t FlashSize = 0;
  uint64_t CallerOffset = 0;  ///< linear offset the caller has reached
  bool InService = false;     ///< inside a protocol call
  bool TableRunning = false;  ///< mode 2 with upgrade-table rows left to run
  uint64_t TableIndex = 0;    ///< the module's upgrade-table row
  FlashWork Work;             ///< flash work so far
};

/// The ME's running versions and state.
struct MeSnapshot {
  SPS_ME_FW_VERSION Operational1{};
  SPS_ME_FW_VERSION Recovery{};
  SPS_ME_FW_VERSION Operational2{};
  unsigned CurrentState = 0;  ///< 5 normal, 2 recovery
  bool InitComplete = false;
  std::optional<MeRegionVerdict> Verdict;  ///< the ME's view of its region in the flash
};

struct SessionOptions {
  CallerOptions Caller;
  HardwareTiming Timing;
  /// Applied after start-up, right before the caller runs.
  std::function<void(SimPlatform &)> BeforeUpdate;
  /// Applied before the reboot, after the session has cleared the ME's
  /// injected faults, the flash service's faults, a pending power cut and
  /// pool failures (for the knobs only the configurer knows).
  std::function<void(SimPlatform &)> Heal;
  /// Called as the update moves on (caller ranges, module steps).
  std::function<void(const SessionProgress &)> OnProgress;
  /// Reboot after the update (the report's After fields need it).
  bool Reboot = true;
  /// Count the flash work per 4 KB block, and compare the flash afterwards
  /// with the expected result (ComputeExpectedResult over the flash as the
  /// caller finds it, the new image, the caller's options, the policy and
  /// what the ME reports): the report's per-block fields, Expected and
  /// BlocksDifferent, and the outcome updated only when the flash is the
  /// expected result. Off for runs that need only the ME's verdict and the
  /// totals (the power-loss campaign compares with an expectation of its own).
  bool PerBlock = true;
  /// The images the ME trusts for this update. Unset: the board keeps what
  /// it trusts and adds the new image's images; a board that trusts nothing
  /// yet also trusts the images of the flash it holds at the start.
  GenuineSet Signing;
};

struct SessionReport {
  enum class Outcome {
    Updated,  ///< the board runs the new image
    Refused,  ///< the module refused the image as a downgrade; the flash is unchanged
    Failed,   ///< anything else
  };

  EFI_STATUS EntryStatus = EFI_NOT_STARTED;        ///< module entry at the first boot
  EFI_STATUS RebootEntryStatus = EFI_NOT_STARTED;  ///< module entry after the reboot
  bool ServiceInstalled = false;
  MeSnapshot Before;
  MeSnapshot After;
  /// Versions in the new image's manifests (read with the module's functions).
  std::optional<SPS_ME_FW_VERSION> NewRecovery, NewOperational1, NewOperational2;

  CallerReport Caller;
  /// The module's context as the upgrade left it, read right before Finish
  /// (which resets it): Progress code, scope (0 whole ME region, 1
  /// operational region, 5 undecided), whether the new image was verified.
  uint64_t Progress = 0;
  uint32_t UpdateScope = 5;
  bool NewImageVerified = false;
  bool DowngradeRefused = false;

  FlashWork Total;     ///< every flash change of the update
  FlashWork ByModule;  ///< done inside protocol calls
  FlashWork ByCaller;  ///< done by the caller between its calls
  uint64_t RefusedOperations = 0;      ///< flash operations the controller refused
  uint64_t ProgramsOverUnerased = 0;   ///< writes over unerased flash
  uint64_t OperationsAfterPowerLoss = 0;
  bool PowerLost = false;
  /// Per 4 KB block: erases and programs during the update, by the caller
  /// (between its protocol calls) and by the module (inside them).
  std::vector<uint32_t> CallerErases, CallerPrograms;
  std::vector<uint32_t> ModuleErases, ModulePrograms;
  /// The flash after the update against the expected result, the whole flash
  /// (protect-map areas included); none without PerBlock.
  std::optional<FlashComparison> Expected;
  /// 4 KB blocks of the flash that differ from the expected result.
  uint64_t BlocksDifferent = 0;

  uint64_t UpdateVirtualNs = 0;  ///< virtual time of the update (the ME's waits)
  uint64_t LongestSmiNs = 0;     ///< virtual time of the longest protocol call
  std::string LongestSmiCall;
  /// The longest protocol call on hardware: its virtual time plus its flash work.
  double LongestSmiHardwareMs = 0;
  std::string LongestSmiHardwareCall;
  /// The whole update on hardware: virtual time plus all flash work.
  double HardwareMs = 0;

  /// The module's own reason for the failing Update (or the refused
  /// downgrade): an error line it printed during that call, without the
  /// unit's tag; empty when it printed none.
  std::string ModuleReason;

  Outcome What = Outcome::Failed;
  std::string Why;  ///< one line
};

const char *OutcomeName(SessionReport::Outcome What);

/// The image partitions of the ME region of a full flash image (found through
/// its descriptor), added to Set; how many were added.
size_t AddGenuineImages(GenuineImages &Set, ByteView FlashImage);
/// The genuine set of an update: the images of the board's flash before it
/// and of the new image.
GenuineSet GenuineSetOf(ByteView Board, ByteView NewImage);

/// While alive, nothing the module's functions print reaches the debug log:
/// for the session's and the tool's own calls into them (describing an
/// image, asking the chipset functions for the flash layout), whose lines
/// are not the module's output. Lines are dropped before they are formatted.
/// Their pool allocations neither count towards nor use up an injected pool
/// fault: injected faults reach the module's own work only.
class ToolReading {
public:
  explicit ToolReading(SimPlatform &Sim);
  ~ToolReading();
  ToolReading(const ToolReading &) = delete;
  ToolReading &operator=(const ToolReading &) = delete;

private:
  SimPlatform &Sim_;
  uint64_t Mask_;
  bool PoolSuspended_;
};

/// The reason a failing protocol call gives in its error-level lines
/// (ErrorLines, in the order printed) for the status it answered: the last
/// line that says more than that status, else the last line; assertion
/// reports are not reasons. The unit's tag and "ERROR: " are left out.
std::string ModuleReason(const std::vector<std::string> &ErrorLines, EFI_STATUS Status);

/// ModuleReason's reading of a call's error lines kept as they are printed,
/// before the status is known: of all the lines only the last one and the
/// last one before it that ends in another status (or in none) can be the
/// reason, whatever the status turns out to be.
class ReasonLines {
public:
  void Add(const std::string &Line);
  void Clear() { *this = ReasonLines(); }
  /// ModuleReason of the lines added, for Status.
  std::string For(EFI_STATUS Status) const;

private:
  struct Kept {
    bool Have = false;
    std::string Text;      ///< without the unit's tag and "ERROR: "
    bool Ends = false;     ///< whether it ends in a status "=> (Name)"
    std::string Restated;  ///< that Name
  };
  Kept Last_, Other_;  ///< every line after Other_ ends as Last_ does
};

/// The inputs of an update about to run on Sim (powered on, the module
/// started): the flash as it holds it now (a view: compute the expectation
/// before the flash changes), NewImage, Caller, the policy's AllowDowngrade,
/// and what the ME reports (factory-default bounds, versions).
UpdateInputs InputsOnBoard(SimPlatform &Sim, SharedBytes NewImage, const CallerOptions &Caller);

class UpdateSession {
public:
  explicit UpdateSession(SimPlatform &Sim) : Sim_(Sim) {}
  /// Powers the board on (with the flash it holds), runs the caller with
  /// NewImage (moved in: the caller's own buffer), reboots and reports.
  SessionReport Run(std::vector<uint8_t> NewImage, const SessionOptions &Options = {});
  /// The same with an image shared with the caller (no copy): the caller's
  /// buffer is the one the module is handed, and a comparison with the
  /// expected result tells when it changed.
  SessionReport Run(SharedBytes NewImage, const SessionOptions &Options = {});

private:
  SimPlatform &Sim_;
};

/// The inputs a session gives: the ME before and after, the caller's writes
/// (on a flash of FlashSize bytes) and whether it was told success. The
/// flash images and the policy's downgrade setting are the caller's to fill in.
PropertyInputs PropertyInputsFrom(const SessionReport &Report, const CallerOptions &Caller, uint64_t FlashSize);

} // namespace sim

// The board one campaign point drives, and what the campaign reads off it:
// the names of what the flash holds where, the upgrade-table step at a row,
// the watch over the debug output (the nonce never in it; the failed rows),
// the CMOS a power cut leaves, and what the ME booted.
#pragma once

#include "FaultCampaign.h"
#include "ImageViews.h"
#include "NonceSpelling.h"
#include "SimPlatform.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sim::campaign {

/// What the flash holds where: ME partitions from the current table, region
/// names from the descriptor.
class FlashNames {
public:
  explicit FlashNames(const std::vector<uint8_t> &Flash);
  std::string At(uint64_t Offset) const;

private:
  struct Part {
    std::string Name;
    uint64_t Start, Size;
  };
  std::vector<DescriptorView::Region> Regions_;
  std::vector<Part> Parts_;
};

/// The name of the step in Row of the table the scope selects, or "".
std::string StepName(SimPlatform &Sim, uint32_t Scope, int64_t Row);

/// Watches every line of the debug output: the nonces the ME handed out
/// must never show, in any spelling; and the upgrade-table rows that failed.
class LineWatch final : public host::LogListener {
public:
  LineWatch() = default;
  LineWatch(const LineWatch &) = delete;
  LineWatch &operator=(const LineWatch &) = delete;
  ~LineWatch();
  /// Becomes the log's only reader of lines; Forward gets each line after it.
  void Attach(SimPlatform &Sim, std::function<void(const std::string &)> Forward);
  /// Starts a new attempt: its own findings, and the nonces its ME boots hand out.
  void NewAttempt();
  void OnLine(const host::LineView &Line, const host::LogFields &Fields) override;

  bool NonceLogged = false;
  std::string NonceLine;
  int64_t FailedRow = -1;
  std::string FailedStatus;

private:
  /// A line that begins as an upgrade-table row may tell a failed row.
  __attribute__((noinline)) void ReadRow(std::string_view Text);
  __attribute__((noinline)) void NoteNonce(std::string_view Text);
  __attribute__((noinline)) void ForwardLine(std::string_view Text);

  SimPlatform *Sim_ = nullptr;
  std::function<void(const std::string &)> Forward_;
  NonceSpellingSearch Nonces_;  ///< the nonces of this attempt's ME boots
};

/// The battery-backed CMOS: what the cut leaves of it.
std::array<UINT8, 256> SaveCmos(const SimPlatform &Sim);
void RestoreCmos(SimPlatform &Sim, const std::array<UINT8, 256> &B);

/// Everything about the board one campaign drives.
struct Board {
  std::unique_ptr<SimPlatform> Sim;
  LineWatch Watch;
  size_t PoolBaseline = 0;
  bool InService = false;
  uint64_t MeBase = 0, MeSize = 0;  ///< the ME region, as the flash's descriptor places it
  uint64_t Point = 0;      ///< the point the board runs (0: the uncut update)
  unsigned AttemptNo = 1;  ///< 1: the attempt that meets the fault; 2 ...: those after it
  /// The board's flash against the yardstick's goal, block by block as it
  /// changes; and the flash it starts afresh from, against the same goal.
  std::unique_ptr<FollowedComparison> AgainstGoal, SourceAgainstGoal;
  /// What the board held besides its flash before its first power-on.
  std::array<UINT8, 256> FreshCmos{};
  std::mt19937_64 FreshNonces;

  /// The board as it was before its first power-on, holding what Flash
  /// holds (only the blocks that changed in either since the last start are
  /// copied, and of those not the ones both are known to hold the goal's
  /// bytes in, once the board was compared with it): the CMOS and the ME's
  /// nonce generator as then, no fault left armed. A worker runs each of
  /// its points on one board so instead of building a board per point.
  void StartAfresh(const SpiFlash &Flash);

  /// The flash against Goal, reading again only the blocks that changed
  /// since the last comparison; from the first one on, each block is
  /// examined as it is programmed, while its bytes are in the cache.
  FlashComparison CompareWithGoal(const ExpectedFlash &Goal) {
    SpiFlash &Chip = Sim->Flash.Chip;
    if (!AgainstGoal) {
      AgainstGoal = std::make_unique<FollowedComparison>(Goal);
      Chip.AfterProgram = [Against = AgainstGoal.get(), &Chip](size_t Block, const uint8_t *Copied) {
        Against->Examine(Chip, Block, Copied);
      };
    }
    return AgainstGoal->Compare(Chip);
  }

  Board(const CampaignOptions &O, const std::vector<uint8_t> &Flash, const std::vector<size_t> &Components)
      : Sim(std::make_unique<SimPlatform>()) {
    DescriptorView D = ReadDescriptor(Flash.data(), Flash.size());
    for (const DescriptorView::Region &R : D.Regions)
      if (R.Index == 2 && R.InUse && R.Limit < Flash.size()) {
        MeBase = R.Base;
        MeSize = uint64_t(R.Limit) - R.Base + 1;
      }
    Sim->Machine.Log.Keep = false;
    Sim->Machine.Log.Mask = 0x80000042u;  // every level the module prints: the nonce check sees all of it
    Sim->Flash.Service.KeepHistory = false;  // a campaign never reads the service's call history
    if (O.Configure) O.Configure(*Sim);
    Sim->Flash.Load(Flash, Components);
    Sim->Flash.Verifier.Trust(O.Signing);
    Watch.Attach(*Sim, O.OnLog);
    FreshCmos = SaveCmos(*Sim);
    FreshNonces = Sim->Me.Firmware.NonceGenerator();
  }
};

/// What the ME booted from the flash it found.
MeBoot BootOf(SimPlatform &Sim);

} // namespace sim::campaign

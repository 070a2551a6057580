// What the benchmarks update and what they compare with: a 32 MB flash
// with an 8 MB ME region and a newer image of the same layout, the flash
// work an update really made (from the flash model's counters), and the
// floor that moves those bytes with plain memcpy and memset.
#pragma once

#include <FlashUpdateCaller.h>
#include <ImageBuilder.h>
#include <FaultCampaign.h>
#include <SimPlatform.h>
#include <UpdateSession.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench {

/// The debug log during a measured update.
enum class LogMode {
  Captured,  ///< information level printed and every line kept, as the tests keep them
  Masked,    ///< information printing masked off (errors and warnings still kept)
};

/// Which part of the ME region the update rewrites.
enum class Scope {
  WholeRegion,  ///< the caller writes the factory-default area too: mode 2 rewrites the whole ME region
  Operational,  ///< the caller skips the whole protect map: mode 2 updates the operational region
};

/// 32 MB flash, 8 MB ME region (every byte in a partition), 16 MB BIOS region.
sim::ImageParams LargeParams(bool New);
/// The board's flash and the new image, built once.
const sim::FlashImage &CurrentImage();
const sim::FlashImage &NewImage();

/// Caller options of the measured updates (the command's defaults: 4 KB ranges, mode 2).
sim::CallerOptions CallerFor(Scope What);
void ApplyLog(sim::SimPlatform &Sim, LogMode Log);

/// A board holding the current flash, powered on with the module started.
std::unique_ptr<sim::SimPlatform> BootedBoard();

/// The flash work one update made, per 4 KB block, read from the flash model.
struct FloorPlan {
  size_t ImageBytes = 0;               ///< the new image the service copies
  std::vector<uint32_t> EraseOffsets;  ///< one entry per 4 KB erase
  struct Program {
    uint32_t Offset;
    uint32_t Length;
  };
  std::vector<Program> Programs;  ///< one entry per program operation
  sim::FlashWork Work;            ///< the counters the plan was made from

  uint64_t BytesMoved() const;
  static FloorPlan FromReport(const sim::SessionReport &R, size_t ImageBytes);
  /// The plan of one run after the other.
  FloorPlan &operator+=(const FloorPlan &Next);
};

/// Buffers the floor works on: the new image, the service's copy, a flash.
struct FloorBuffers {
  std::vector<uint8_t> Source;
  std::vector<uint8_t> Copy;
  std::vector<uint8_t> Flash;
  FloorBuffers();
};
/// The image copy, every erase (memset 0xFF) and every program (memcpy).
void RunFloor(const FloorPlan &Plan, FloorBuffers &B);

/// One whole update session (power-on to reboot), checked: throws unless
/// the board runs the new image afterwards. Gives the flash work it made.
sim::SessionReport CheckedSession(Scope What);
/// The floor of a scope's update, from a checked session (made once per scope).
const FloorPlan &UpdateFloor(Scope What);

/// The flash operation after which the power-loss cut point cuts the
/// whole-region update: the first of a few places through the module's
/// rewrite of the ME region (then the caller's BIOS writes) after which a
/// reboot and a full attempt bring the board to the new image.
uint64_t CutOperation();
/// After a cut at CutOperation(): the board, powered off mid-update.
std::unique_ptr<sim::SimPlatform> InterruptedBoard();
/// The floor of the attempt after the cut (from a checked run).
const FloorPlan &CutPointFloor();

/// The power-loss campaign of the whole-region update on that one cut
/// point, in this process: the uncut reference update, the update up to
/// the cut, the reboot and the attempts after it.
sim::CampaignOptions OneCutCampaign();
/// Its floor: the reference update's, the work up to the cut (the
/// campaign's list of operations) and the attempt after it. The updates'
/// flash work only: nothing of what the campaign adds (the boards' flash
/// loads, the genuine set, the expected result and the comparisons with it,
/// the cut attempt's run after the cut).
const FloorPlan &OneCutCampaignFloor();

} // namespace bench

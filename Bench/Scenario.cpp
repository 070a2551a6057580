/*
 * Prepares the boards, images and floors that the update benchmarks are measured with. Two images
 * of the same layout are built once; sessions on simulated boards take the current one to the new
 * one, and each report becomes a FloorPlan, a list of copies and erases that RunFloor replays on
 * plain memory. Images, floors and the chosen power cut are function-local statics: the first call
 * does the work, which can mean whole simulated updates, so make it outside any timed loop.
 * Scenarios that do not end as expected throw.
 */
#include "Scenario.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

const SPS_ME_FW_VERSION kOld = sim::MeVersion(4, 1, 4, 339);
const SPS_ME_FW_VERSION kNew = sim::MeVersion(4, 2, 0, 100);

// Returns a report only for an update that reached the new image with no refused operation and no
// write over unerased flash, so a floor is never derived from a faulty run. Both failures are
// runtime_error, which the search in Choice catches to try its next cut.
sim::SessionReport Checked(sim::SimPlatform &Sim, std::vector<uint8_t> Image, Scope What, const char *Label) {
  sim::SessionOptions O;
  O.Caller = CallerFor(What);
  sim::SessionReport R = sim::UpdateSession(Sim).Run(std::move(Image), O);
  if (R.What != sim::SessionReport::Outcome::Updated)
    throw std::runtime_error(std::string(Label) + ": the update did not reach the new image: " + R.Why);
  if (R.RefusedOperations != 0 || R.ProgramsOverUnerased != 0)
    throw std::runtime_error(std::string(Label) + ": refused operations or writes over unerased flash");
  return R;
}

} // namespace

sim::ImageParams LargeParams(bool New) {
  sim::ImageParams P;
  P.Components = {0x2000000};
  P.MeBase = 0x1000;
  P.MeSize = 0x800000;
  P.BiosSize = 0x1000000;
  P.FptAreaSize = 0x1000;
  P.FtprSize = 0x200000;
  P.MfsSize = 0x100000;
  P.MfsbSize = 0x40000;
  P.ScaSize = 0x40000;
  // 0x1000 + 0x200000 + 0x100000 + 0x40000 + 0x40000 + 0x47F000 = 0x800000, which is MeSize. When
  // one of these sizes changes, this one has to change with it.
  P.Opr1Size = 0x47F000;  // the rest of the ME region
  P.RecoveryVersion = P.Opr1Version = P.Opr2Version = New ? kNew : kOld;
  P.ContentSeed = New ? 2 : 1;
  return P;
}

const sim::FlashImage &CurrentImage() {
  static const sim::FlashImage Image = sim::ImageBuilder::Build(LargeParams(false));
  return Image;
}

const sim::FlashImage &NewImage() {
  static const sim::FlashImage Image = sim::ImageBuilder::Build(LargeParams(true));
  return Image;
}

sim::CallerOptions CallerFor(Scope What) {
  sim::CallerOptions C;
  C.Mode = 2;
  C.BlockSize = 0x1000;
  C.SkipFactoryDefault = What == Scope::Operational;
  return C;
}

void ApplyLog(sim::SimPlatform &Sim, LogMode Log) {
  Sim.Machine.Log.Keep = true;
  // The masks differ in bit 0x40 alone, EDK II's DEBUG_INFO. Keep is set in both modes, so a long
  // loop has to clear the log itself.
  Sim.Machine.Log.Mask = Log == LogMode::Captured ? 0x80000042u : 0x80000002u;
}

std::unique_ptr<sim::SimPlatform> BootedBoard() {
  auto Sim = std::make_unique<sim::SimPlatform>();
  // Loaded before power-on, so that the board starts from the current image.
  Sim->Flash.Load(CurrentImage());
  if (Sim->PowerOn() != EFI_SUCCESS || Sim->QuorvelProtocol() == nullptr)
    throw std::runtime_error("the module did not start on the board");
  return Sim;
}

uint64_t FloorPlan::BytesMoved() const {
  uint64_t Bytes = ImageBytes + uint64_t(EraseOffsets.size()) * sim::SpiFlash::kBlockSize;
  for (const Program &P : Programs) Bytes += P.Length;
  return Bytes;
}

// Rebuilds a list of operations from per-block counts. The order in time is lost: entries come out
// by ascending block, and a block erased twice appears twice.
FloorPlan FloorPlan::FromReport(const sim::SessionReport &R, size_t ImageBytes) {
  FloorPlan F;
  F.ImageBytes = ImageBytes;
  F.Work = R.Total;
  const size_t Blocks = R.CallerErases.size();
  uint64_t ProgramOps = 0;
  for (size_t B = 0; B < Blocks; ++B) {
    for (uint32_t I = 0; I < R.CallerErases[B] + R.ModuleErases[B]; ++I)
      F.EraseOffsets.push_back(uint32_t(B * sim::SpiFlash::kBlockSize));
    ProgramOps += R.CallerPrograms[B] + R.ModulePrograms[B];
  }
  // The rebuilt list must account for every operation in the totals. This is a logic_error, so the
  // runtime_error handler in Choice does not swallow it.
  if (ProgramOps != R.Total.Programs || F.EraseOffsets.size() != R.Total.Erases)
    throw std::logic_error("per-block counts do not add up to the totals");
  // The model keeps program counts per block and the bytes in total: every
  // program gets the mean length, the remainder spread over the first ones.
  const uint64_t Mean = ProgramOps == 0 ? 0 : R.Total.BytesProgrammed / ProgramOps;
  // Example: 10 bytes over 4 programs give a mean of 2 and an extra of 2, hence lengths 3, 3, 2,
  // 2. With no programs both are 0, which avoids a division by zero.
  uint64_t Extra = ProgramOps == 0 ? 0 : R.Total.BytesProgrammed % ProgramOps;
  for (size_t B = 0; B < Blocks; ++B) {
    for (uint32_t I = 0; I < R.CallerPrograms[B] + R.ModulePrograms[B]; ++I) {
      uint64_t Length = Mean + (Extra > 0 ? 1 : 0);
      if (Extra > 0) --Extra;
      // Every rebuilt program starts at its block's first byte, so this limit keeps it from
      // running into the next block.
      Length = std::min<uint64_t>(Length, sim::SpiFlash::kBlockSize);
      F.Programs.push_back({uint32_t(B * sim::SpiFlash::kBlockSize), uint32_t(Length)});
    }
  }
  return F;
}

// Image bytes add up too, so RunFloor copies the image once for each plan summed. Next must be a
// different object, because a vector cannot insert its own range into itself.
FloorPlan &FloorPlan::operator+=(const FloorPlan &Next) {
  ImageBytes += Next.ImageBytes;
  EraseOffsets.insert(EraseOffsets.end(), Next.EraseOffsets.begin(), Next.EraseOffsets.end());
  Programs.insert(Programs.end(), Next.Programs.begin(), Next.Programs.end());
  Work += Next.Work;
  return *this;
}

// Copy takes its size from Source, so Source has to be declared before Copy in the class.
FloorBuffers::FloorBuffers()
    : Source(NewImage().Bytes), Copy(Source.size(), 0), Flash(CurrentImage().Bytes) {}

void RunFloor(const FloorPlan &Plan, FloorBuffers &B) {
  // ImageBytes may exceed one image: a sum of three plans copies Source three times over the same
  // Copy, and a last partial round copies only the remainder.
  for (size_t Done = 0; Done < Plan.ImageBytes; Done += B.Source.size())
    std::memcpy(B.Copy.data(), B.Source.data(), std::min(B.Source.size(), Plan.ImageBytes - Done));
  for (uint32_t Offset : Plan.EraseOffsets) std::memset(B.Flash.data() + Offset, 0xFF, sim::SpiFlash::kBlockSize);
  // Data comes from the same offset in Copy, so offsets must lie within both images. All erases
  // run before all programs: the plan reproduces the amount of traffic, not its sequence.
  for (const FloorPlan::Program &P : Plan.Programs)
    std::memcpy(B.Flash.data() + P.Offset, B.Copy.data() + P.Offset, P.Length);
}

sim::SessionReport CheckedSession(Scope What) {
  sim::SimPlatform Sim;
  Sim.Flash.Load(CurrentImage());
  return Checked(Sim, NewImage().Bytes, What,
                 What == Scope::WholeRegion ? "whole-region update" : "operational-region update");
}

// The first call runs both sessions, whichever scope is asked for. Later calls return the stored
// plans.
const FloorPlan &UpdateFloor(Scope What) {
  static const FloorPlan Whole = FloorPlan::FromReport(CheckedSession(Scope::WholeRegion), NewImage().Bytes.size());
  static const FloorPlan Operational =
      FloorPlan::FromReport(CheckedSession(Scope::Operational), NewImage().Bytes.size());
  return What == Scope::WholeRegion ? Whole : Operational;
}

namespace {

/// After a cut at Cut: the board, powered off mid-update (its module still loaded).
std::unique_ptr<sim::SimPlatform> CutBoard(uint64_t Cut) {
  auto Sim = BootedBoard();
  // Armed only after the board has started. The result of the caller's run is dropped because the
  // run is meant to be interrupted; PowerLost tells whether the cut came before the update ended.
  Sim->Flash.Chip.CutPowerAfter(Cut);
  sim::FlashUpdateCaller(*Sim).Run(NewImage().Bytes, CallerFor(Scope::WholeRegion));
  if (!Sim->Flash.Chip.PowerLost()) throw std::runtime_error("the power cut did not happen");
  return Sim;
}

struct CutChoice {
  uint64_t Operation = 0;
  FloorPlan Floor;
};

/// The first cut, in order of preference, after which a full attempt
/// brings the board to the new image: three fifths, one fifth and four
/// fifths of the way through the module's rewrite of the ME region, then
/// half-way through the caller's writes of the BIOS region.
const CutChoice &Choice() {
  static const CutChoice C = [] {
    const sim::SessionReport R = CheckedSession(Scope::WholeRegion);
    const uint64_t Module = R.ByModule.Erases + R.ByModule.Programs;
    const uint64_t Caller = R.ByCaller.Erases + R.ByCaller.Programs;
    std::string Tried;
    // With 1000 module and 400 caller operations the cuts tried are 600, 200, 800 and 1200.
    // Integer division can give 0 for small counts, as 4 / 5 does, and such a cut is skipped.
    for (uint64_t Cut : {Module * 3 / 5, Module / 5, Module * 4 / 5, Module + Caller / 2}) {
      if (Cut == 0) continue;
      auto Sim = CutBoard(Cut);
      try {
        sim::SessionReport After = Checked(*Sim, NewImage().Bytes, Scope::WholeRegion, "attempt after a power cut");
        return CutChoice{Cut, FloorPlan::FromReport(After, NewImage().Bytes.size())};
      } catch (const std::runtime_error &E) {
        Tried += std::string(Tried.empty() ? "" : "; ") + std::to_string(Cut) + ": " + E.what();
      }
    }
    // A throw leaves the static uninitialized, so the next call repeats the whole search.
    throw std::runtime_error("no power cut from which a full attempt reaches the new image: " + Tried);
  }();
  return C;
}

} // namespace

uint64_t CutOperation() { return Choice().Operation; }

std::unique_ptr<sim::SimPlatform> InterruptedBoard() {
  const uint64_t Cut = CutOperation();  // before this board loads the module
  return CutBoard(Cut);
}

const FloorPlan &CutPointFloor() { return Choice().Floor; }

sim::CampaignOptions OneCutCampaign() {
  sim::CampaignOptions O;
  O.Caller = CallerFor(Scope::WholeRegion);
  O.Jobs = 0;
  O.Only = {CutOperation()};
  return O;
}

// The campaign's work is the sum of three plans: an uninterrupted update, the update up to the
// cut, and the full attempt after it.
const FloorPlan &OneCutCampaignFloor() {
  static const FloorPlan Plan = [] {
    const sim::FlashImage &Current = CurrentImage();
    sim::CampaignResult R =
        sim::RunFaultCampaign(Current.Bytes, Current.Layout.Components, NewImage().Bytes, OneCutCampaign());
    if (R.Points.size() != 1 || R.Points[0].Class != sim::CutClass::Recovered)
      throw std::runtime_error("the campaign's cut point does not recover");
    // A copy, since the additions below must not alter the plan that UpdateFloor shares.
    FloorPlan F = UpdateFloor(Scope::WholeRegion);  // the reference
    FloorPlan Cut;                                  // the update up to the cut
    Cut.ImageBytes = NewImage().Bytes.size();
    for (const sim::FlashOperation &Op : R.Operations) {
      // Relies on operations listed by ascending number. With a cut at 600, operation 600 is still
      // counted and 601 ends the loop. Offsets and lengths are the recorded ones here, not means.
      if (Op.Number > CutOperation()) break;
      if (Op.Erase) {
        Cut.EraseOffsets.push_back(uint32_t(Op.Offset));
        ++Cut.Work.Erases;
      } else {
        Cut.Programs.push_back({uint32_t(Op.Offset), uint32_t(Op.Length)});
        ++Cut.Work.Programs;
        Cut.Work.BytesProgrammed += Op.Length;
      }
    }
    F += Cut;
    F += CutPointFloor();
    return F;
  }();
  return Plan;
}

} // namespace bench

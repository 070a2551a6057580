// quorvel campaign: the picture of the flash with the blocks where a cut did not recover.
#include "CampaignCommand.h"

#include <SimPlatform.h>

#include <algorithm>

namespace quorvel::campaign {

void WriteMap(OutputFile &File, std::vector<std::string> &IoProblems, const std::string &Title, const FlashFile &Current,
              const std::vector<Table> &Tables, const PolicyOptions &Policy) {
  auto Board = NewBoard();
  sim::SimPlatform &Sim = *Board;
  Policy.Apply(Sim);
  Sim.Flash.Load(Current.Bytes, Current.Descriptor.Components);
  Sim.PowerOn();
  FlashMapInput M;
  M.Title = Title;
  M.FlashSize = Current.Bytes.size();
  M.RomBase = Sim.Flash.RomBase();
  if (Sim.ModuleLoaded()) {
    M.Regions = sim::DescribeBoardFlash(Sim).Regions;
    sim::MeImageView Me = sim::DescribeMeImage(Sim, Current.Bytes.data(), Current.Bytes.size());
    if (Me.Usable()) {
      M.MeBase = Me.MeBase;
      M.Partitions = Me.Partitions;
    }
  }
  M.ProtectMap = ProtectMapOf(Sim);
  // What a marked block is: the block of the operation the fault hit (for
  // double-cut the second cut's, the one the recovery did not survive).
  const sim::FaultKind Kind = Tables.empty() ? sim::FaultKind::PowerLoss : Tables.front().Result.Fault;
  const std::string Here = Kind == sim::FaultKind::FlashError ? "a failing firmware-block call here"
                           : Kind == sim::FaultKind::DoubleCut ? "a second cut here (during the recovery from a first)"
                                                               : "a cut here";
  // Severity order: late 1, stuck 2, bricked 3, a false success 4 (the worst:
  // the update says it worked); recovered points leave no mark.
  if (Kind != sim::FaultKind::Me)
    M.MarkKinds = {{"#f1c40f", Here + " recovers only on a later attempt"},
                   {"#e74c3c", Here + " leaves the update stuck"},
                   {"#000000", Here + " bricks the ME"},
                   {"#8e44ad", Here + " ends in a false success (reported updated, another flash)"}};
  M.Marks.assign((M.FlashSize + 0xFFF) / 0x1000, 0);
  std::string Which;
  for (const Table &T : Tables) {
    Which += (Which.empty() ? "" : "; ") + std::string("mode ") + std::to_string(T.Mode) + " " +
             (T.Whole ? "whole ME region" : "operational region");
    if (T.Result.Fault == sim::FaultKind::Me) continue;  // an exchange has no place in the flash
    for (const sim::CutPoint &P : T.Result.Points) {
      const uint8_t Mark = P.FalseSuccess                          ? 4
                           : P.Class == sim::CutClass::Late    ? 1
                           : P.Class == sim::CutClass::Stuck   ? 2
                           : P.Class == sim::CutClass::Bricked ? 3
                                                                : 0;
      const size_t Block = (P.SecondCut != 0 ? P.SecondOp.Offset : P.Cut.Offset) / 0x1000;
      if (Block < M.Marks.size()) M.Marks[Block] = std::max(M.Marks[Block], Mark);
    }
  }
  M.Note = Kind == sim::FaultKind::Me ? "MKHI exchanges have no place in the flash: no block is marked"
           : Tables.size() > 1       ? "each block marked by the worst point in it of " +
                                     std::to_string(Tables.size()) + " tables (" + Which + ")"
                                     : "the table of " + Which;
  std::string Svg = FlashMapSvg(M);
  CommitInto(IoProblems, File, Svg.data(), Svg.size());
}

} // namespace quorvel::campaign

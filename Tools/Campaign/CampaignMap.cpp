// quorvel campaign: the picture of the flash with the blocks where a cut did not recover.
#include "CampaignCommand.h"

#include <SimPlatform.h>

#include <algorithm>

namespace quorvel::campaign {

void WriteMap(const std::string &Path, const std::string &Title, const FlashFile &Current,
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
  // Severity order: late 1, stuck 2, bricked 3; recovered cut points leave no mark.
  M.MarkKinds = {{"#f1c40f", "a cut here recovers only on a later attempt"},
                 {"#e74c3c", "a cut here leaves the update stuck"},
                 {"#000000", "a cut here bricks the ME"}};
  M.Marks.assign((M.FlashSize + 0xFFF) / 0x1000, 0);
  for (const Table &T : Tables) {
    if (T.Result.Fault == sim::FaultKind::Me) continue;  // an exchange has no place in the flash
    for (const sim::CutPoint &P : T.Result.Points) {
      uint8_t Mark = P.Class == sim::CutClass::Late ? 1 : P.Class == sim::CutClass::Stuck ? 2
                                                      : P.Class == sim::CutClass::Bricked ? 3
                                                                                            : 0;
      size_t Block = P.Cut.Offset / 0x1000;
      if (Block < M.Marks.size()) M.Marks[Block] = std::max(M.Marks[Block], Mark);
    }
  }
  std::string Svg = FlashMapSvg(M);
  WriteFile(Path, reinterpret_cast<const uint8_t *>(Svg.data()), Svg.size());
}

} // namespace quorvel::campaign

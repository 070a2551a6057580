// A campaign's points: which are tried (every operation of the uncut update,
// the selection, the shard), and how each one runs. In a worker every point
// runs on the one board the worker keeps: a power cut is replayed on the
// flash the uncut update left at that operation (double-cut: then cut again
// in the recovery), a flash error or an ME fault starts from the board reset
// to what it was before its first power-on. With no workers each point runs
// from a fresh board whose first attempt meets the fault.
#pragma once

#include "CampaignUncut.h"

#include <cstdint>
#include <vector>

namespace sim::campaign {

/// A point of the campaign: its number N, and the second cut M (double-cut)
/// or the variant of the ME's fault (me).
struct PointId {
  uint64_t N = 0, M = 0;
  unsigned Variant = 0;
};

/// The operations (calls, exchanges) whose points this run tries, in
/// order: every one of the uncut update, or those Options.Only names. None
/// when the uncut update does not reach the new image: there is nothing to
/// tell a point's outcome from.
std::vector<uint64_t> SelectOperations(const CampaignInputs &In, const CampaignResult &R);

/// The points this run tries, in order, from the selected operations
/// (double-cut: Recoveries[K] counts the operations of the first recovery
/// after a cut at Operations[K]); R.Selected counts them before the shard
/// keeps its own.
std::vector<PointId> SelectPoints(const CampaignInputs &In, CampaignResult &R, const std::vector<uint64_t> &Operations,
                                  const std::vector<uint64_t> &Recoveries);

/// Double-cut: the flash operations of the first recovery attempt after a
/// power cut at operation N, counted on a fresh board of their own.
uint64_t RecoveryOperationsOnFreshBoard(const CampaignInputs &In, uint64_t N);

/// A point from a fresh board: the first attempt meets the fault, the
/// board reboots and fresh attempts follow.
CutPoint RunPointOnFreshBoard(const PointId &Id, const CampaignInputs &In, const UncutUpdate &U);

/// The board a worker keeps for all its points, and the flash it starts
/// each from. The points must come in ascending order (a power cut's flash
/// follows the uncut update's operations forward only).
class WorkerBoard {
public:
  WorkerBoard(const CampaignInputs &In, const CampaignResult &R, const UncutUpdate &U);

  /// The point, on this board: the outcome a fresh board gives.
  CutPoint Run(const PointId &Id);
  /// Double-cut: what RecoveryOperationsOnFreshBoard counts, on this board.
  uint64_t RecoveryOperations(uint64_t N);

private:
  /// The board afresh as the power cut at operation N leaves it (the CMOS
  /// still as before the cut); what the board had kept before it.
  const AtCut &CutAt(uint64_t N);

  const CampaignInputs &In_;
  const CampaignResult &R_;
  const UncutUpdate &U_;
  Board B_;
  /// Power cuts: the flash following the uncut update (Applied_ of its
  /// operations done); flash errors and ME faults: the board's flash before it.
  SpiFlash Flash_;
  uint64_t Applied_ = 0;
};

} // namespace sim::campaign

// A campaign's points: which are tried (every operation of the uncut update,
// the selection, the shard), and how each one runs: a power cut replayed on
// the flash the uncut update left at that operation, or any point run from a
// fresh board whose first attempt meets the fault.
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

/// The points this run tries, in order; R.Selected counts them before the
/// shard keeps its own. None when the uncut update does not reach the new
/// image: there is nothing to tell a point's outcome from.
std::vector<PointId> SelectPoints(const CampaignInputs &In, CampaignResult &R);

/// Power goes after operation N: whatever the update did afterwards never
/// happened, and the board keeps only the flash as operation N left it
/// (whole, or torn half-way) and the CMOS as it was then. Before is the
/// flash right before operation N.
CutPoint ReplayCut(Board &B, const SpiFlash &Before, uint64_t N, const CampaignInputs &In, const CampaignResult &R,
                   const UncutUpdate &U);

/// Brings Follow, a copy of the flash that follows the uncut update, to
/// right before operation N; Applied counts the operations it holds.
void FollowUncutUpdate(SpiFlash &Follow, uint64_t &Applied, uint64_t N, const CampaignResult &R,
                       const UncutUpdate &U);

/// A point from a fresh board: the first attempt meets the fault, the
/// board reboots and fresh attempts follow.
CutPoint RunPointOnFreshBoard(const PointId &Id, const CampaignInputs &In, const UncutUpdate &U);

} // namespace sim::campaign

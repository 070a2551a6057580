// The update's properties held against every attempt of a point: what the
// attempts are held to (the board before, the new image, the flash the
// update must leave), and the broken properties of a point gathered.
#pragma once

#include "CampaignAttempt.h"
#include "ExpectedResult.h"

namespace sim::campaign {

/// What every attempt of a point is held to: the board before the campaign,
/// the new image, the flash the update must leave and the ranges the caller
/// writes in the uncut update.
struct Yardstick {
  const std::vector<uint8_t> *Current = nullptr;
  const std::vector<uint8_t> *NewImage = nullptr;
  ExpectedFlash Goal;  ///< the flash every attempt must leave (shares NewImage)
  std::vector<std::pair<uint64_t, uint64_t>> CallerWrote;
  RunningMe MeBefore;
};

/// Adds the properties V broke to those broken before (the first reason each).
void Merge(PropertyVerdict &Into, const PropertyVerdict &V);

/// The properties one complete attempt broke, judged on the flash it left
/// (Compared: that flash against the goal, when the caller compared them).
PropertyVerdict AttemptProperties(Board &B, const Attempt &A, const Yardstick &Y, const CampaignOptions &O,
                                  const FlashComparison *Compared = nullptr);

} // namespace sim::campaign

// The uncut update a campaign runs first: every point it later tries is one
// of its operations (flash operations, firmware-block calls or MKHI
// exchanges), recorded with where the update was at it; and it is held to
// the flash the update must leave before any point is tried.
#pragma once

#include "CampaignFaults.h"
#include "CampaignProperties.h"

#include <cstdint>
#include <vector>

namespace sim::campaign {

/// What a campaign runs on: the board's flash, the new image, the options,
/// and the names of what the flash holds where.
struct CampaignInputs {
  CampaignInputs(const std::vector<uint8_t> &Current, const std::vector<size_t> &Components,
                 const std::vector<uint8_t> &NewImage, const CampaignOptions &O)
      : Current(Current), Components(Components), NewImage(NewImage), O(O), Names(Current) {}
  const std::vector<uint8_t> &Current;
  const std::vector<size_t> &Components;
  const std::vector<uint8_t> &NewImage;
  const CampaignOptions &O;
  const FlashNames Names;
};

/// A flash operation of the uncut update, as a replayed cut needs it.
struct Recorded {
  std::vector<uint8_t> Bytes;  ///< a program's bytes
  AtCut Before;                ///< refusals, writes over unerased flash and CMOS before it
};

/// What the uncut update leaves for the points.
struct UncutUpdate {
  std::vector<Recorded> Log;                         ///< replayed power cuts: one per flash operation
  std::vector<MkhiFaultInjector::Exchange> Exchanges;  ///< me: the exchanges a faulted run repeats
  Yardstick Y;                                       ///< what every attempt is held to
};

/// Whether the points are power cuts (a double-cut's first one included)
/// replayed by workers on the uncut
/// update's recorded operations: only then is each operation's data kept.
bool ReplaysRecordedOperations(const CampaignOptions &O);

/// Runs the uncut update on a board of its own (gone when this returns,
/// before any worker starts): R gets its operations, its report held to
/// the expected result, its checks and its properties.
UncutUpdate RunUncutUpdate(const CampaignInputs &In, CampaignResult &R);

} // namespace sim::campaign

// After a point's fault: the reboot on what the flash holds, the attempts
// that follow, and the point's class (recovered, late, stuck, bricked).
#pragma once

#include "CampaignProperties.h"

namespace sim::campaign {

/// After the cut: the reboot on what the flash holds, the second attempt
/// and, when that does not reach the new image, further ones while they
/// still change the flash.
CutPoint AfterCut(Board &B, uint64_t Point, const AtCut &Cut, const AttemptChecks &UpToCut,
                  const std::vector<uint8_t> &NewImage, const CampaignOptions &O, const Yardstick &Y, CutPoint P = {});

} // namespace sim::campaign

// After a point's fault: the reboot on what the flash holds, the attempts
// that follow, and the point's class (recovered, late, stuck, bricked).
#pragma once

#include "CampaignProperties.h"

namespace sim::campaign {

/// The class of a point once its attempts ran, with the board as the last
/// one left it: recovered when the second attempt reached the new image,
/// late when a further one did, bricked when none did and the ME boots
/// nothing, stuck when none did and the ME still answers.
CutClass ClassOf(const CutPoint &P, const SimPlatform &Sim);

/// After the cut: the reboot on what the flash holds, the second attempt
/// and, when that does not reach the new image, further ones while they
/// still change the flash.
CutPoint AfterCut(Board &B, uint64_t Point, const AtCut &Cut, const AttemptChecks &UpToCut,
                  const std::vector<uint8_t> &NewImage, const CampaignOptions &O, const Yardstick &Y, CutPoint P = {});

} // namespace sim::campaign

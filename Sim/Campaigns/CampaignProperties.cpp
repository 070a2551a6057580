/*
 * Gathers an attempt's report, the flash it left and the campaign's yardstick into one input for
 * CheckProperties, and folds the verdicts of several attempts into one.
 */
#include "CampaignProperties.h"

#include <algorithm>

namespace sim::campaign {

void Merge(PropertyVerdict &Into, const PropertyVerdict &V) {
  // Holds is asked of the growing Into, so a property already broken keeps its first reason.
  for (const PropertyVerdict::Broken &B : V.Failures)
    if (Into.Holds(B.What)) Into.Failures.push_back(B);
  std::sort(Into.Failures.begin(), Into.Failures.end(),
            [](const PropertyVerdict::Broken &A, const PropertyVerdict::Broken &B) { return A.What < B.What; });
}

PropertyVerdict AttemptProperties(Board &B, const Attempt &A, const Yardstick &Y, const CampaignOptions &O,
                                  const FlashComparison *Compared) {
  const std::vector<uint8_t> &Flash = B.Sim->Flash.Chip.Bytes();
  PropertyInputs In = PropertyInputsFrom(A.Report, O.Caller, Flash.size());
  In.Before = Y.Current;
  In.MeBefore = Y.MeBefore;
  In.NewImage = Y.NewImage;
  In.AllowDowngrade = A.AllowDowngrade;
  In.CallerWrote.insert(In.CallerWrote.end(), Y.CallerWrote.begin(), Y.CallerWrote.end());
  In.After = &Flash;
  // An ME without firmware does not count as running afterwards, whatever the report says.
  In.MeAfter.Runs = In.MeAfter.Runs && !B.Sim->Me.Firmware.NoFirmware();
  // An empty goal leaves Expected and the comparison unset.
  if (Y.Goal.Size() != 0) {
    In.Expected = &Y.Goal;
    In.AfterAgainstExpected = Compared;
  }
  In.Rules = &A.Checks;
  return CheckProperties(In);
}

} // namespace sim::campaign

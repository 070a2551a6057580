// One update attempt of a campaign point: a complete one from power-on,
// or one whose power is cut at its operation N; what the checks every
// attempt makes found in it.
#pragma once

#include "CampaignBoard.h"

namespace sim::campaign {

struct Attempt {
  SessionReport Report;
  AttemptChecks Checks;
  int64_t FailedRow = -1;
  std::string FailedStep, FailedStatus;
  MeBoot BootAtStart = MeBoot::Nothing;
  uint32_t Mefs1AtStart = 0;
  bool AnswersAtStart = false;
  bool AllowDowngrade = false;  ///< the policy the attempt ran with
};

/// What the cut attempt did before power went (counted at the cut).
struct AtCut {
  uint64_t Refused = 0;
  uint64_t OverUnerased = 0;
  std::string LastRefusal;
  std::array<UINT8, 256> Cmos{};
};

/// Runs one complete update attempt from power-on. Reboot: boot again after
/// it (for the retries); the attempt a cut interrupts ends without one.
Attempt RunAttempt(Board &B, const std::vector<uint8_t> &NewImage, const CampaignOptions &O, bool Reboot,
                   const std::string &What, const std::function<void(SimPlatform &)> &BeforeUpdate = {},
                   const std::function<void(const SessionProgress &)> &OnProgress = {});

/// Runs one attempt whose power is cut at its operation N (counted from the
/// end of start-up); what the board kept at the cut goes to C.
Attempt CutRun(Board &B, const std::vector<uint8_t> &NewImage, const CampaignOptions &O, uint64_t N, AtCut &C,
               const std::string &What, uint64_t *Operations = nullptr, FlashOperation *CutOp = nullptr);

/// Adds the findings of C to those of the attempts before.
void Merge(AttemptChecks &Into, const AttemptChecks &C);

} // namespace sim::campaign

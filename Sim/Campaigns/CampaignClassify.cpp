#include "CampaignClassify.h"

#include <optional>

namespace sim::campaign {

namespace {

/// What the attempt the fault met did before it ended: its checks up to the
/// fault, with the flash's refusals and writes over unerased flash counted
/// at the cut.
AttemptChecks FaultedAttemptChecks(const AttemptChecks &UpToCut, const AtCut &Cut) {
  AttemptChecks C = UpToCut;
  C.Refused = Cut.Refused;
  C.LastRefusal = Cut.LastRefusal;
  C.OverUnerased = Cut.OverUnerased;
  return C;
}

/// The new image is reached when the session reports the board updated and
/// the flash is the expected result: a region that verifies with the copies
/// of the new recovery image in its operational partitions, or board data
/// lost, is not there (the attempt's reason then says why).
bool ReachesNewImage(Attempt &A, const std::optional<FlashComparison> &C) {
  if (A.Report.What != SessionReport::Outcome::Updated) return false;
  if (!C->Equal()) A.Report.Why += "; but the flash is not the expected result: " + C->Summary(2);
  return C->Equal();
}

/// The first attempt after the fault: what the ME booted from the flash the
/// fault left, and how the attempt ended.
void NoteSecondAttempt(const Attempt &A, CutPoint &P) {
  P.BootAfterCut = A.BootAtStart;
  P.Mefs1AfterCut = A.Mefs1AtStart;
  P.MeAnswersAfterCut = A.AnswersAtStart;
  P.Second = A.Report.What;
  P.SecondWhy = A.Report.Why;
  P.SecondFailedRow = A.FailedRow;
  P.SecondFailedStep = A.FailedStep;
  P.SecondFailedStatus = A.FailedStatus;
}

/// An attempt that changed nothing in the flash is what every further one
/// will do: the ME boots the same, the module runs the same. Nor does one
/// help once the ME boots nothing.
bool FurtherAttemptsAreFutile(const Attempt &A, const SimPlatform &Sim) {
  return Sim.Me.Firmware.NoFirmware() || (A.Report.Total.Erases == 0 && A.Report.Total.Programs == 0);
}

/// The attempts after the fault, each from power-on (the reboot after the
/// fault, or after the attempt before) and each ending with the ME booted on
/// what it left: the second one, and further ones while they still change
/// the flash and none reached the new image.
void RunAttemptsAfterFault(Board &B, const std::vector<uint8_t> &NewImage, const CampaignOptions &O,
                           const Yardstick &Y, CutPoint &P) {
  SimPlatform &Sim = *B.Sim;
  const unsigned MaxAttempts = 1 + O.FurtherAttempts;
  for (unsigned K = 1; K <= MaxAttempts; ++K) {
    B.AttemptNo = K + 1;
    Attempt A = RunAttempt(B, NewImage, O, false, "attempt " + std::to_string(K + 1) + " after the cut");
    Merge(P.Retries, A.Checks);
    // The flash against the goal, once, for the outcome and the properties.
    const PropertyInputs Told = PropertyInputsFrom(A.Report, O.Caller, Sim.Flash.Chip.Size());
    std::optional<FlashComparison> C;
    if (A.Report.What == SessionReport::Outcome::Updated || (Told.ReportedSuccess && Told.MeVerifiesAfter))
      C = B.CompareWithGoal(Y.Goal);
    PropertyVerdict V = AttemptProperties(B, A, Y, O, C ? &*C : nullptr);
    if (!V.Holds(Property::NoFalseSuccess)) P.FalseSuccess = true;
    Merge(P.Properties, V);
    const bool Reached = ReachesNewImage(A, C);
    P.Attempts = K;
    if (K == 1) NoteSecondAttempt(A, P);
    P.BootAtEnd = BootOf(Sim);
    if (Reached) {
      P.ReachedOnAttempt = K + 1;
      break;
    }
    if (FurtherAttemptsAreFutile(A, Sim)) break;
  }
}

} // namespace

CutClass ClassOf(const CutPoint &P, const SimPlatform &Sim) {
  if (P.ReachedOnAttempt == 2) return CutClass::Recovered;
  if (P.ReachedOnAttempt > 2) return CutClass::Late;
  if (Sim.Me.Firmware.NoFirmware()) return CutClass::Bricked;
  return CutClass::Stuck;
}

CutPoint AfterCut(Board &B, uint64_t Point, const AtCut &Cut, const AttemptChecks &UpToCut,
                  const std::vector<uint8_t> &NewImage, const CampaignOptions &O, const Yardstick &Y, CutPoint P) {
  SimPlatform &Sim = *B.Sim;
  B.Point = Point;
  if (O.AfterFault) O.AfterFault(Point, Sim.Flash.Chip);
  // The board lost power at the cut: of whatever ran afterwards only the
  // CMOS would have kept anything.
  RestoreCmos(Sim, Cut.Cmos);
  P.CutAttempt = FaultedAttemptChecks(UpToCut, Cut);
  RunAttemptsAfterFault(B, NewImage, O, Y, P);
  P.Class = ClassOf(P, Sim);
  // Nothing lost: after the fault and a reboot the ME boots, and a fresh
  // update reaches the new image.
  PropertyInputs Lost;
  Lost.MeBootsAfterFault = P.MeAnswersAfterCut;
  Lost.NextUpdateReachesNew = P.ReachedOnAttempt != 0;
  Merge(P.Properties, CheckProperties(Lost));
  return P;
}

} // namespace sim::campaign

#include "CampaignClassify.h"

namespace sim::campaign {

CutPoint AfterCut(Board &B, uint64_t Point, const AtCut &Cut, const AttemptChecks &UpToCut,
                  const std::vector<uint8_t> &NewImage, const CampaignOptions &O, const Yardstick &Y, CutPoint P) {
  SimPlatform &Sim = *B.Sim;
  B.Point = Point;
  if (O.AfterFault) O.AfterFault(Point, Sim.Flash.Chip);
  // The board lost power at the cut: of whatever ran afterwards only the
  // CMOS would have kept anything.
  RestoreCmos(Sim, Cut.Cmos);
  P.CutAttempt = UpToCut;
  P.CutAttempt.Refused = Cut.Refused;
  P.CutAttempt.LastRefusal = Cut.LastRefusal;
  P.CutAttempt.OverUnerased = Cut.OverUnerased;

  const unsigned MaxAttempts = 1 + O.FurtherAttempts;
  for (unsigned K = 1; K <= MaxAttempts; ++K) {
    // Each attempt powers the board on (the reboot after the cut, or after
    // the attempt before) and ends with the ME booted on what it left.
    B.AttemptNo = K + 1;
    Attempt A = RunAttempt(B, NewImage, O, false, "attempt " + std::to_string(K + 1) + " after the cut");
    Merge(P.Retries, A.Checks);
    PropertyVerdict V = AttemptProperties(B, A, Y, O);
    if (!V.Holds(Property::NoFalseSuccess)) P.FalseSuccess = true;
    Merge(P.Properties, V);
    // The new image is reached when the flash is the expected result: a
    // region that verifies with the copies of the new recovery image in its
    // operational partitions, or board data lost, is not there.
    bool Reached = false;
    if (A.Report.What == SessionReport::Outcome::Updated) {
      const std::vector<uint8_t> &Flash = Sim.Flash.Chip.Bytes();
      const FlashComparison C = CompareWithExpected(Y.Goal, Flash.data(), Flash.size());
      Reached = C.Equal();
      if (!Reached) A.Report.Why += "; but the flash is not the expected result: " + C.Summary(2);
    }
    P.Attempts = K;
    if (K == 1) {
      P.BootAfterCut = A.BootAtStart;
      P.Mefs1AfterCut = A.Mefs1AtStart;
      P.MeAnswersAfterCut = A.AnswersAtStart;
      P.Second = A.Report.What;
      P.SecondWhy = A.Report.Why;
      P.SecondFailedRow = A.FailedRow;
      P.SecondFailedStep = A.FailedStep;
      P.SecondFailedStatus = A.FailedStatus;
    }
    P.BootAtEnd = BootOf(Sim);
    if (Reached) {
      P.ReachedOnAttempt = K + 1;
      break;
    }
    // An attempt that changed nothing in the flash is what every further
    // one will do: the ME boots the same, the module runs the same.
    if (Sim.Me.Firmware.NoFirmware() || (A.Report.Total.Erases == 0 && A.Report.Total.Programs == 0)) break;
  }
  if (P.ReachedOnAttempt == 2) P.Class = CutClass::Recovered;
  else if (P.ReachedOnAttempt > 2) P.Class = CutClass::Late;
  else if (Sim.Me.Firmware.NoFirmware()) P.Class = CutClass::Bricked;
  else P.Class = CutClass::Stuck;
  PropertyInputs Lost;
  Lost.MeBootsAfterFault = P.MeAnswersAfterCut;
  Lost.NextUpdateReachesNew = P.ReachedOnAttempt != 0;
  Merge(P.Properties, CheckProperties(Lost));
  return P;
}

} // namespace sim::campaign

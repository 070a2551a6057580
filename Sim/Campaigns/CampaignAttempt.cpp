/*
 * Runs a single update attempt on a campaign board, either to its end or with the power cut at a
 * chosen flash operation, and collects what the checks saw. CutRun is RunAttempt with two hooks:
 * one arms the cut just before the update, the other tracks whether the service is running.
 * Results come from the session report, the board's log watch and the pool and controller state.
 * Merge then folds several attempts into one set of findings.
 */
#include "CampaignAttempt.h"

#include <algorithm>

namespace sim::campaign {

Attempt RunAttempt(Board &B, const std::vector<uint8_t> &NewImage, const CampaignOptions &O, bool Reboot,
                   const std::string &What, const std::function<void(SimPlatform &)> &BeforeUpdate,
                   const std::function<void(const SessionProgress &)> &OnProgress) {
  Attempt A;
  SimPlatform &Sim = *B.Sim;
  // Clears the log watch's findings first, since they are copied into A after the run.
  B.Watch.NewAttempt();
  if (O.OnLog) O.OnLog("# " + What);
  SessionOptions S;
  S.Caller = O.Caller;
  S.Reboot = Reboot;
  S.PerBlock = false;
  S.Signing = O.Signing;
  S.BeforeUpdate = [&](SimPlatform &P) {
    // The baseline is taken before either hook runs, so blocks a hook leaves allocated count as
    // leaked.
    B.PoolBaseline = P.Machine.SmmPool.OutstandingBlocks();
    A.BootAtStart = BootOf(P);
    A.Mefs1AtStart = P.Me.Firmware.Mefs1();
    A.AnswersAtStart = !P.Me.Firmware.NoFirmware();
    if (O.BeforeAttempt) O.BeforeAttempt(P, B.Point, B.AttemptNo);
    // Runs last, so CutRun's operation count starts after anything O.BeforeAttempt did to the
    // flash.
    if (BeforeUpdate) BeforeUpdate(P);
  };
  // After Finish, before the reboot resets the pool and the controller.
  auto Leak = [&](SimPlatform &P) {
    A.Checks.LeakedBlocks = int64_t(P.Machine.SmmPool.OutstandingBlocks()) - int64_t(B.PoolBaseline);
    A.Checks.LastRefusal = P.Flash.Controller.LastRefusal();
  };
  S.Heal = Leak;
  S.OnProgress = OnProgress;
  A.AllowDowngrade = Sim.Policy.Record.AllowDowngrade != 0;
  A.Report = UpdateSession(Sim).Run(BorrowBytes(NewImage), S);
  if (!Reboot) Leak(Sim);
  A.Checks.NonceLogged = B.Watch.NonceLogged;
  A.Checks.NonceLine = B.Watch.NonceLine;
  A.Checks.Refused = A.Report.RefusedOperations;
  A.Checks.OverUnerased = A.Report.ProgramsOverUnerased;
  // Leak copies the controller's text whatever the count, so it is kept only when this run's
  // report counts a refusal.
  if (A.Checks.Refused == 0) A.Checks.LastRefusal.clear();
  A.FailedRow = B.Watch.FailedRow;
  A.FailedStatus = B.Watch.FailedStatus;
  if (A.FailedRow >= 0) A.FailedStep = StepName(Sim, A.Report.UpdateScope, A.FailedRow);
  return A;
}

Attempt CutRun(Board &B, const std::vector<uint8_t> &NewImage, const CampaignOptions &O, uint64_t N, AtCut &C,
               const std::string &What, uint64_t *Operations, FlashOperation *CutOp) {
  SimPlatform &S = *B.Sim;
  uint64_t Seen = 0, Ref0 = 0, Ov0 = 0;
  auto Arm = [&](SimPlatform &P) {
    // The chip's counters keep running across attempts; subtracting these start values gives this
    // attempt's share.
    Ref0 = P.Flash.Chip.RefusedOperations();
    Ov0 = P.Flash.Chip.ProgramsOverUnerased();
    P.Flash.Chip.BeforeOperation = [&](const SpiFlash::Operation &Op) {
      // The first operation is number 1. An N beyond the run's last operation never cuts, and
      // Operations then receives the full count.
      if (++Seen != N) return;
      if (CutOp != nullptr) {
        CutOp->Number = N;
        CutOp->Erase = Op.Erase;
        CutOp->Offset = Op.Offset;
        CutOp->Length = Op.Length;
        CutOp->ByModule = B.InService;
      }
      C.Refused = S.Flash.Chip.RefusedOperations() - Ref0;
      C.OverUnerased = S.Flash.Chip.ProgramsOverUnerased() - Ov0;
      if (C.Refused != 0) C.LastRefusal = S.Flash.Controller.LastRefusal();
      C.Cmos = SaveCmos(S);
      S.Flash.Chip.CutPowerAfter(1, O.Torn);  // no further operation reaches the hook
    };
  };
  Attempt A = RunAttempt(B, NewImage, O, false, What, Arm,
                         [&](const SessionProgress &Progress) { B.InService = Progress.InService; });
  // The hook refers to this function's locals and must be gone before it returns.
  S.Flash.Chip.BeforeOperation = nullptr;
  if (Seen < N) C.Cmos = SaveCmos(S);  // never reached: the attempt ran to its end
  if (Operations != nullptr) *Operations = Seen;
  return A;
}

void Merge(AttemptChecks &Into, const AttemptChecks &C) {
  if (C.NonceLogged && !Into.NonceLogged) {
    Into.NonceLogged = true;
    Into.NonceLine = C.NonceLine;
  }
  Into.Refused += C.Refused;
  if (!C.LastRefusal.empty()) Into.LastRefusal = C.LastRefusal;
  Into.OverUnerased += C.OverUnerased;
  // Leaks are not summed: 3 and then 5 give 5, the worst single attempt.
  Into.LeakedBlocks = std::max(Into.LeakedBlocks, C.LeakedBlocks);
}

} // namespace sim::campaign

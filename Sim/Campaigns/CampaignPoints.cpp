#include "CampaignPoints.h"

#include "CampaignClassify.h"

#include <algorithm>

namespace sim::campaign {

namespace {

/// The second cuts fall on the operations of the first recovery attempt
/// after the cut at operation N: they are counted on a board of their own.
uint64_t RecoveryOperations(const CampaignInputs &In, uint64_t N) {
  Board B(In.O, In.Current, In.Components);
  AtCut C;
  CutRun(B, In.NewImage, In.O, N, C, "the update cut after operation " + std::to_string(N));
  RestoreCmos(*B.Sim, C.Cmos);
  uint64_t Recovery = 0;
  AtCut Never;
  CutRun(B, In.NewImage, In.O, UINT64_MAX, Never, "the first recovery attempt", &Recovery);
  return Recovery;
}

/// Every ShardCount-th point, from the ShardIndex-th.
std::vector<PointId> ShardOf(std::vector<PointId> Points, unsigned ShardIndex, unsigned ShardCount) {
  if (ShardCount <= 1) return Points;
  std::vector<PointId> Mine;
  for (size_t I = ShardIndex; I < Points.size(); I += ShardCount) Mine.push_back(Points[I]);
  return Mine;
}

/// Power cut at operation N (and, double-cut, again at operation M of the
/// first recovery attempt).
CutPoint RunPowerCutPoint(Board &Fresh, const PointId &Id, const CampaignInputs &In, const UncutUpdate &U,
                          CutPoint P) {
  const CampaignOptions &O = In.O;
  const std::string N = std::to_string(Id.N);
  AtCut C;
  Attempt First = CutRun(Fresh, In.NewImage, O, Id.N, C, "the update cut after operation " + N);
  P.Fault = "power cut after operation " + N;
  if (O.Fault == FaultKind::PowerLoss) return AfterCut(Fresh, Id.N, C, First.Checks, In.NewImage, O, U.Y, std::move(P));
  RestoreCmos(*Fresh.Sim, C.Cmos);
  AtCut C2;
  Attempt Second = CutRun(Fresh, In.NewImage, O, Id.M, C2, "the recovery cut after operation " + std::to_string(Id.M),
                          nullptr, &P.SecondOp);
  P.SecondOp.Partition = In.Names.At(P.SecondOp.Offset);
  P.Fault += ", then after operation " + std::to_string(Id.M) + " of the recovery";
  Merge(First.Checks, Second.Checks);
  C2.Refused += C.Refused;
  C2.OverUnerased += C.OverUnerased;
  if (C2.LastRefusal.empty()) C2.LastRefusal = C.LastRefusal;
  return AfterCut(Fresh, Id.N, C2, First.Checks, In.NewImage, O, U.Y, std::move(P));
}

/// Firmware-block call N fails, or MKHI exchange N goes wrong; power stays on.
CutPoint RunInjectedFaultPoint(Board &Fresh, const PointId &Id, const CampaignInputs &In, const UncutUpdate &U,
                               CutPoint P) {
  const CampaignOptions &O = In.O;
  SimPlatform &S = *Fresh.Sim;
  const std::string N = std::to_string(Id.N);
  Attempt A;
  if (O.Fault == FaultKind::FlashError) {
    FlashErrorInjector F;
    F.Attach(S, Id.N, O.FlashErrorStatus);
    A = RunAttempt(Fresh, In.NewImage, O, false, "the update whose firmware-block call " + N + " fails");
    F.Detach(S);
    P.Fault = "firmware-block call " + N + " fails with " + host::StatusName(O.FlashErrorStatus);
  } else {
    MkhiFaultInjector M;
    M.Attach(S, Id.N, Id.Variant, U.Exchanges);
    A = RunAttempt(Fresh, In.NewImage, O, false,
                   "the update whose MKHI exchange " + N + " gets " + MkhiFaultInjector::VariantName(Id.Variant));
    M.Detach(S);
    P.Fault = "MKHI exchange " + N + " gets " + MkhiFaultInjector::VariantName(Id.Variant);
  }
  P.Faulted = A.Report.What;
  P.FaultedWhy = A.Report.Why;
  PropertyVerdict V = AttemptProperties(Fresh, A, U.Y, O);
  if (!V.Holds(Property::NoFalseSuccess)) P.FalseSuccess = true;
  Merge(P.Properties, V);
  // No power was lost: the CMOS keeps what the attempt left.
  AtCut C;
  C.Refused = A.Checks.Refused;
  C.OverUnerased = A.Checks.OverUnerased;
  C.LastRefusal = A.Checks.LastRefusal;
  C.Cmos = SaveCmos(S);
  return AfterCut(Fresh, Id.N, C, A.Checks, In.NewImage, O, U.Y, std::move(P));
}

} // namespace

std::vector<PointId> SelectPoints(const CampaignInputs &In, CampaignResult &R) {
  const CampaignOptions &O = In.O;
  std::vector<PointId> Points;
  if (R.Reference.What == SessionReport::Outcome::Updated && !R.StructureOnly) {
    for (const FlashOperation &F : R.Operations) {
      if (!O.Only.empty() && !std::binary_search(O.Only.begin(), O.Only.end(), F.Number)) continue;
      if (O.Fault == FaultKind::Me) {
        for (unsigned V = 0; V < MkhiFaultInjector::kVariants; ++V) Points.push_back({F.Number, 0, V});
      } else if (O.Fault == FaultKind::DoubleCut) {
        const uint64_t Recovery = RecoveryOperations(In, F.Number);
        const uint64_t Step = std::max<uint64_t>(1, O.SecondEvery);
        for (uint64_t M = 1; M <= Recovery; M += Step) {
          Points.push_back({F.Number, M, 0});
          if (Recovery - M < Step) break;  // the next would pass the end (or wrap)
        }
      } else {
        Points.push_back({F.Number, 0, 0});
      }
    }
  }
  R.Selected = Points.size();
  return ShardOf(std::move(Points), R.ShardIndex, R.ShardCount);
}

CutPoint ReplayCut(Board &B, const SpiFlash &Before, uint64_t N, const CampaignInputs &In, const CampaignResult &R,
                   const UncutUpdate &U) {
  const FlashOperation &F = R.Operations[N - 1];
  const Recorded &Rec = U.Log[N - 1];
  B.Point = N;
  B.AttemptNo = 1;
  SpiFlash &Chip = B.Sim->Flash.Chip;
  Chip.LoadFrom(Before);  // only the blocks the last point or the followed operations changed
  Chip.CutPowerAfter(1, In.O.Torn);
  if (F.Erase) Chip.EraseBlock(F.Offset);
  else Chip.Program(F.Offset, Rec.Bytes.data(), Rec.Bytes.size());
  // Up to the cut the update ran as the uncut one did: its lines were
  // checked there; what it did to the flash before the cut is counted here.
  return AfterCut(B, N, Rec.Before, AttemptChecks{}, In.NewImage, In.O, U.Y);
}

void FollowUncutUpdate(SpiFlash &Follow, uint64_t &Applied, uint64_t N, const CampaignResult &R,
                       const UncutUpdate &U) {
  for (; Applied + 1 < N; ++Applied) {
    const FlashOperation &F = R.Operations[Applied];
    if (F.Erase) Follow.EraseBlock(F.Offset);
    else Follow.Program(F.Offset, U.Log[Applied].Bytes.data(), U.Log[Applied].Bytes.size());
  }
}

CutPoint RunPointOnFreshBoard(const PointId &Id, const CampaignInputs &In, const UncutUpdate &U) {
  Board Fresh(In.O, In.Current, In.Components);
  Fresh.Point = Id.N;
  CutPoint P;
  P.SecondCut = Id.M;
  P.Variant = Id.Variant;
  if (In.O.Fault == FaultKind::PowerLoss || In.O.Fault == FaultKind::DoubleCut)
    return RunPowerCutPoint(Fresh, Id, In, U, std::move(P));
  return RunInjectedFaultPoint(Fresh, Id, In, U, std::move(P));
}

} // namespace sim::campaign

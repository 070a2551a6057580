#include "CampaignPoints.h"

#include "CampaignClassify.h"

#include <algorithm>

namespace sim::campaign {

namespace {

/// Every ShardCount-th point, from the ShardIndex-th.
std::vector<PointId> ShardOf(std::vector<PointId> Points, unsigned ShardIndex, unsigned ShardCount) {
  if (ShardCount <= 1) return Points;
  std::vector<PointId> Mine;
  for (size_t I = ShardIndex; I < Points.size(); I += ShardCount) Mine.push_back(Points[I]);
  return Mine;
}

/// Power goes during operation N of the uncut update: the flash does it
/// (whole, or torn half-way) and accepts nothing more until power-on.
void CutDuring(SpiFlash &Chip, uint64_t N, bool Torn, const CampaignResult &R, const UncutUpdate &U) {
  const FlashOperation &F = R.Operations[N - 1];
  Chip.CutPowerAfter(1, Torn);
  if (F.Erase) Chip.EraseBlock(F.Offset);
  else Chip.Program(F.Offset, U.Log.Bytes(N), U.Log.Length(N));
}

/// The double-cut's second cut, at operation M of the first recovery
/// attempt on the flash and CMOS the first cut left (C: what the board had
/// kept at it; First: the cut attempt's checks), then the attempts after it.
CutPoint CutTheRecovery(Board &B, const PointId &Id, const AtCut &C, AttemptChecks First, const CampaignInputs &In,
                        const UncutUpdate &U, CutPoint P) {
  const CampaignOptions &O = In.O;
  RestoreCmos(*B.Sim, C.Cmos);
  AtCut C2;
  Attempt Second = CutRun(B, In.NewImage, O, Id.M, C2, "the recovery cut after operation " + std::to_string(Id.M),
                          nullptr, &P.SecondOp);
  P.SecondOp.Partition = In.Names.At(P.SecondOp.Offset);
  P.Fault += ", then after operation " + std::to_string(Id.M) + " of the recovery";
  Merge(First, Second.Checks);
  C2.Refused += C.Refused;
  C2.OverUnerased += C.OverUnerased;
  if (C2.LastRefusal.empty()) C2.LastRefusal = C.LastRefusal;
  return AfterCut(B, Id.N, C2, First, In.NewImage, O, U.Y, std::move(P));
}

/// Power cut at operation N (and, double-cut, again at operation M of the
/// first recovery attempt), the update re-run up to it.
CutPoint RunPowerCutPoint(Board &Fresh, const PointId &Id, const CampaignInputs &In, const UncutUpdate &U,
                          CutPoint P) {
  const CampaignOptions &O = In.O;
  const std::string N = std::to_string(Id.N);
  AtCut C;
  Attempt First = CutRun(Fresh, In.NewImage, O, Id.N, C, "the update cut after operation " + N);
  P.Fault = "power cut after operation " + N;
  if (O.Fault == FaultKind::PowerLoss) return AfterCut(Fresh, Id.N, C, First.Checks, In.NewImage, O, U.Y, std::move(P));
  return CutTheRecovery(Fresh, Id, C, First.Checks, In, U, std::move(P));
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

/// The point's own fields, before it runs.
CutPoint PointFor(const PointId &Id) {
  CutPoint P;
  P.SecondCut = Id.M;
  P.Variant = Id.Variant;
  return P;
}

} // namespace

std::vector<uint64_t> SelectOperations(const CampaignInputs &In, const CampaignResult &R) {
  const CampaignOptions &O = In.O;
  std::vector<uint64_t> Numbers;
  if (R.Reference.What != SessionReport::Outcome::Updated || R.StructureOnly) return Numbers;
  for (const FlashOperation &F : R.Operations)
    if (O.Only.empty() || std::binary_search(O.Only.begin(), O.Only.end(), F.Number)) Numbers.push_back(F.Number);
  return Numbers;
}

std::vector<PointId> SelectPoints(const CampaignInputs &In, CampaignResult &R, const std::vector<uint64_t> &Operations,
                                  const std::vector<uint64_t> &Recoveries) {
  const CampaignOptions &O = In.O;
  std::vector<PointId> Points;
  for (size_t K = 0; K < Operations.size(); ++K) {
    const uint64_t N = Operations[K];
    if (O.Fault == FaultKind::Me) {
      for (unsigned V = 0; V < MkhiFaultInjector::kVariants; ++V) Points.push_back({N, 0, V});
    } else if (O.Fault == FaultKind::DoubleCut) {
      const uint64_t Recovery = Recoveries.at(K);
      const uint64_t Step = std::max<uint64_t>(1, O.SecondEvery);
      for (uint64_t M = 1; M <= Recovery; M += Step) {
        Points.push_back({N, M, 0});
        if (Recovery - M < Step) break;  // the next would pass the end (or wrap)
      }
    } else {
      Points.push_back({N, 0, 0});
    }
  }
  R.Selected = Points.size();
  return ShardOf(std::move(Points), R.ShardIndex, R.ShardCount);
}

uint64_t RecoveryOperationsOnFreshBoard(const CampaignInputs &In, uint64_t N) {
  Board B(In.O, In.Current, In.Components);
  AtCut C;
  CutRun(B, In.NewImage, In.O, N, C, "the update cut after operation " + std::to_string(N));
  RestoreCmos(*B.Sim, C.Cmos);
  uint64_t Recovery = 0;
  AtCut Never;
  CutRun(B, In.NewImage, In.O, UINT64_MAX, Never, "the first recovery attempt", &Recovery);
  return Recovery;
}

CutPoint RunPointOnFreshBoard(const PointId &Id, const CampaignInputs &In, const UncutUpdate &U) {
  Board Fresh(In.O, In.Current, In.Components);
  Fresh.Point = Id.N;
  if (In.O.Fault == FaultKind::PowerLoss || In.O.Fault == FaultKind::DoubleCut)
    return RunPowerCutPoint(Fresh, Id, In, U, PointFor(Id));
  return RunInjectedFaultPoint(Fresh, Id, In, U, PointFor(Id));
}

WorkerBoard::WorkerBoard(const CampaignInputs &In, const CampaignResult &R, const UncutUpdate &U)
    : In_(In), R_(R), U_(U), B_(In.O, In.Current, In.Components) {
  Flash_.Load(In.Current, In.Components);
}

const AtCut &WorkerBoard::CutAt(uint64_t N) {
  for (; Applied_ + 1 < N; ++Applied_) {
    const FlashOperation &F = R_.Operations[Applied_];
    if (F.Erase) Flash_.EraseBlock(F.Offset);
    else Flash_.Program(F.Offset, U_.Log.Bytes(Applied_ + 1), U_.Log.Length(Applied_ + 1));
  }
  B_.StartAfresh(Flash_);
  B_.Point = N;
  CutDuring(B_.Sim->Flash.Chip, N, In_.O.Torn, R_, U_);
  return U_.Log.Before(N);
}

CutPoint WorkerBoard::Run(const PointId &Id) {
  CutPoint P = PointFor(Id);
  switch (In_.O.Fault) {
  // Up to a power cut the update ran as the uncut one did: its lines were
  // checked there; what it did to the flash before the cut is counted here.
  case FaultKind::PowerLoss: {
    const AtCut &C = CutAt(Id.N);
    return AfterCut(B_, Id.N, C, AttemptChecks{}, In_.NewImage, In_.O, U_.Y);
  }
  case FaultKind::DoubleCut:
    P.Fault = "power cut after operation " + std::to_string(Id.N);
    return CutTheRecovery(B_, Id, CutAt(Id.N), AttemptChecks{}, In_, U_, std::move(P));
  default:
    B_.StartAfresh(Flash_);
    B_.Point = Id.N;
    return RunInjectedFaultPoint(B_, Id, In_, U_, std::move(P));
  }
}

uint64_t WorkerBoard::RecoveryOperations(uint64_t N) {
  RestoreCmos(*B_.Sim, CutAt(N).Cmos);
  uint64_t Recovery = 0;
  AtCut Never;
  CutRun(B_, In_.NewImage, In_.O, UINT64_MAX, Never, "the first recovery attempt", &Recovery);
  return Recovery;
}

} // namespace sim::campaign

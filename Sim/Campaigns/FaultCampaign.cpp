// The campaign run: the uncut update, the points it selects, and each point
// replayed in a worker or run from a fresh board in this process.
#include "FaultCampaign.h"

#include "CampaignClassify.h"
#include "CampaignFaults.h"
#include "CampaignRecord.h"
#include "CampaignWorkers.h"

#include <QuorvelContext.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace sim {

using namespace campaign;

namespace {

/// A point of the campaign: its number N, and the second cut M (double-cut)
/// or the variant of the ME's fault (me).
struct PointId {
  uint64_t N = 0, M = 0;
  unsigned Variant = 0;
};

} // namespace

CampaignResult RunFaultCampaign(const std::vector<uint8_t> &Current, const std::vector<size_t> &Components,
                                    const std::vector<uint8_t> &NewImage, const CampaignOptions &O) {
  const auto Started = std::chrono::steady_clock::now();
  CampaignResult R;
  R.Caller = O.Caller;
  R.Fault = O.Fault;
  R.Torn = O.Torn;
  R.Jobs = O.Jobs;
  R.ShardCount = std::max(1u, O.ShardCount);
  R.ShardIndex = O.ShardIndex % R.ShardCount;
  const FlashNames Names(Current);
  const bool FlashCuts = O.Fault == FaultKind::PowerLoss || O.Fault == FaultKind::DoubleCut;
  const uint64_t RomBase = 0x100000000ull - Current.size();

  // The uncut update: every operation it makes is recorded with where the
  // update was, what it wrote, and what the board had kept by then.
  struct Recorded {
    std::vector<uint8_t> Bytes;  ///< a program's bytes
    AtCut Before;                ///< refusals, writes over unerased flash and CMOS before it
  };
  std::vector<Recorded> Log;
  std::vector<MkhiFaultInjector::Exchange> Exchanges;
  Yardstick Y;
  Y.Current = &Current;
  Y.NewImage = &NewImage;
  {
    Board B(O, Current, Components);
    SimPlatform &Sim = *B.Sim;
    bool StartedUp = false;
    // Who makes an operation, and where the module's table is.
    auto Where = [&](FlashOperation &F) {
      F.ByModule = B.InService || !StartedUp;
      if (!StartedUp) F.Step = "start-up";
      if (B.InService && Sim.ModuleLoaded()) {
        const QUORVEL_SUPPORT_CONTEXT &C = QV_VAR(Sim, mContext);
        if (C.UpgradeMode == 2) {
          F.Row = int64_t(C.TableIndex);
          F.Step = StepName(Sim, C.UpdateScope, F.Row);
          F.BlockIndex = C.BlockIndex;
        }
      }
    };
    FlashErrorInjector Calls;
    MkhiFaultInjector Mkhi;
    if (O.Fault == FaultKind::FlashError) {
      Calls.OnSeen = [&](uint64_t N, const FlashErrorInjector::Call &C) {
        FlashOperation F;
        F.Number = N;
        F.Op = ServiceOpName(C.Member);
        F.Erase = C.Member == FirmwareBlockService::Op::Erase;
        F.Offset = C.Address >= RomBase ? C.Address - RomBase : C.Address;
        F.Length = C.Size;
        Where(F);
        F.Partition = Names.At(F.Offset);
        R.Operations.push_back(F);
      };
      Calls.Attach(Sim, 0);
    } else if (O.Fault == FaultKind::Me) {
      Mkhi.OnSeen = [&](uint64_t N, const MkhiFaultInjector::Exchange &E) {
        Exchanges.push_back(E);
        FlashOperation F;
        F.Number = N;
        F.Op = MkhiCommandName(E.Command);
        Where(F);
        F.ByModule = true;  // only the module talks to the ME
        R.Operations.push_back(F);
      };
      Mkhi.Attach(Sim);
    }
    uint64_t Refused0 = 0, Over0 = 0;
    auto BeforeUpdate = [&](SimPlatform &P) {
      StartedUp = true;
      // What the update must leave, from the flash as the caller finds it.
      Y.Goal = ComputeExpectedResult(InputsOnBoard(P, BorrowBytes(NewImage), O.Caller));
      if (!FlashCuts) return;
      Refused0 = P.Flash.Chip.RefusedOperations();
      Over0 = P.Flash.Chip.ProgramsOverUnerased();
      P.Flash.Chip.BeforeOperation = [&](const SpiFlash::Operation &Op) {
        FlashOperation F;
        F.Number = R.Operations.size() + 1;
        F.Erase = Op.Erase;
        F.Offset = Op.Offset;
        F.Length = Op.Length;
        Where(F);
        F.Partition = Names.At(Op.Offset);
        R.Operations.push_back(F);
        Recorded Rec;
        if (!Op.Erase) Rec.Bytes.assign(Op.Bytes, Op.Bytes + Op.Length);
        const SpiFlash &Chip = Sim.Flash.Chip;
        Rec.Before.Refused = Chip.RefusedOperations() - Refused0;
        Rec.Before.OverUnerased = Chip.ProgramsOverUnerased() - Over0;
        if (Rec.Before.Refused != 0) Rec.Before.LastRefusal = Sim.Flash.Controller.LastRefusal();
        Rec.Before.Cmos = SaveCmos(Sim);
        Log.push_back(std::move(Rec));
      };
    };
    auto OnProgress = [&](const SessionProgress &P) { B.InService = P.InService; };
    Attempt Reference = RunAttempt(B, NewImage, O, false, "the uncut update", BeforeUpdate, OnProgress);
    Sim.Flash.Chip.BeforeOperation = nullptr;
    Calls.Detach(Sim);
    if (O.Fault == FaultKind::Me) Mkhi.Detach(Sim);
    R.Reference = Reference.Report;
    R.ReferenceChecks = Reference.Checks;
    // The uncut update itself is held to the expected result: when it
    // misses it, no point is tried and the campaign says so first.
    R.ReferenceAgainstExpected = CompareWithExpected(Y.Goal, Sim.Flash.Chip.Bytes().data(), Sim.Flash.Chip.Size());
    static const std::string kVerifies = "the ME region holds the new image and verifies";
    if (R.Reference.What == SessionReport::Outcome::Updated && !R.ReferenceAgainstExpected.Equal()) {
      R.Reference.What = SessionReport::Outcome::Failed;
      R.Reference.Why = "the flash is not what the update must leave: " + R.ReferenceAgainstExpected.Summary();
    } else if (R.Reference.What == SessionReport::Outcome::Updated && R.Reference.Why.compare(0, kVerifies.size(), kVerifies) == 0) {
      R.Reference.Why = "the flash is the expected result and the ME region verifies" + R.Reference.Why.substr(kVerifies.size());
    }
    PropertyInputs In = PropertyInputsFrom(Reference.Report, O.Caller, Current.size());
    Y.CallerWrote = In.CallerWrote;
    Y.MeBefore = In.MeBefore;
    R.ReferenceProperties = AttemptProperties(B, Reference, Y, O);
  }  // the board and its module go before any worker starts

  // The points: without an uncut update that reaches the new image there
  // is nothing to tell a point's outcome from.
  std::vector<PointId> Points;
  if (R.Reference.What == SessionReport::Outcome::Updated) {
    for (const FlashOperation &F : R.Operations) {
      if (!O.Only.empty() && !std::binary_search(O.Only.begin(), O.Only.end(), F.Number)) continue;
      if (O.Fault == FaultKind::Me) {
        for (unsigned V = 0; V < MkhiFaultInjector::kVariants; ++V) Points.push_back({F.Number, 0, V});
      } else if (O.Fault == FaultKind::DoubleCut) {
        // The second cuts fall on the operations of the first recovery
        // attempt after this cut: count them on a board of their own.
        Board B(O, Current, Components);
        AtCut C;
        CutRun(B, NewImage, O, F.Number, C, "the update cut after operation " + std::to_string(F.Number));
        RestoreCmos(*B.Sim, C.Cmos);
        uint64_t Recovery = 0;
        AtCut Never;
        CutRun(B, NewImage, O, UINT64_MAX, Never, "the first recovery attempt", &Recovery);
        for (uint64_t M = 1; M <= Recovery; M += std::max<uint64_t>(1, O.SecondEvery)) Points.push_back({F.Number, M, 0});
      } else {
        Points.push_back({F.Number, 0, 0});
      }
    }
  }
  R.Selected = Points.size();
  if (R.ShardCount > 1) {
    std::vector<PointId> Mine;
    for (size_t I = R.ShardIndex; I < Points.size(); I += R.ShardCount) Mine.push_back(Points[I]);
    Points = std::move(Mine);
  }
  std::map<size_t, CutPoint> Done;
  auto Note = [&](size_t Index, CutPoint P) {
    Done[Index] = std::move(P);
    if (O.OnProgress) O.OnProgress(Done.size(), Points.size());
  };

  // Power goes after operation N: whatever the update did afterwards never
  // happened, and the board keeps only the flash as operation N left it
  // (whole, or torn half-way) and the CMOS as it was then.
  auto CutAt = [&](Board &B, const SpiFlash &Before, uint64_t N) {
    const FlashOperation &F = R.Operations[N - 1];
    B.Point = N;
    B.AttemptNo = 1;
    SpiFlash &Chip = B.Sim->Flash.Chip;
    Chip.Load(Before.Bytes(), Before.Components());
    Chip.CutPowerAfter(1, O.Torn);
    if (F.Erase) Chip.EraseBlock(F.Offset);
    else Chip.Program(F.Offset, Log[N - 1].Bytes.data(), Log[N - 1].Bytes.size());
    // Up to the cut the update ran as the uncut one did: its lines were
    // checked there; what it did to the flash before the cut is counted here.
    return AfterCut(B, N, Log[N - 1].Before, AttemptChecks{}, NewImage, O, Y);
  };

  // A point from a fresh board: the first attempt meets the fault, the
  // board reboots and fresh attempts follow.
  auto RunPoint = [&](const PointId &Id) -> CutPoint {
    Board Fresh(O, Current, Components);
    Fresh.Point = Id.N;
    SimPlatform &S = *Fresh.Sim;
    CutPoint P;
    P.SecondCut = Id.M;
    P.Variant = Id.Variant;
    const std::string N = std::to_string(Id.N);
    if (O.Fault == FaultKind::PowerLoss || O.Fault == FaultKind::DoubleCut) {
      AtCut C;
      Attempt First = CutRun(Fresh, NewImage, O, Id.N, C, "the update cut after operation " + N);
      P.Fault = "power cut after operation " + N;
      if (O.Fault == FaultKind::PowerLoss) return AfterCut(Fresh, Id.N, C, First.Checks, NewImage, O, Y, std::move(P));
      RestoreCmos(S, C.Cmos);
      AtCut C2;
      Attempt Second = CutRun(Fresh, NewImage, O, Id.M, C2, "the recovery cut after operation " + std::to_string(Id.M),
                              nullptr, &P.SecondOp);
      P.SecondOp.Partition = Names.At(P.SecondOp.Offset);
      P.Fault += ", then after operation " + std::to_string(Id.M) + " of the recovery";
      Merge(First.Checks, Second.Checks);
      C2.Refused += C.Refused;
      C2.OverUnerased += C.OverUnerased;
      if (C2.LastRefusal.empty()) C2.LastRefusal = C.LastRefusal;
      return AfterCut(Fresh, Id.N, C2, First.Checks, NewImage, O, Y, std::move(P));
    }
    Attempt A;
    if (O.Fault == FaultKind::FlashError) {
      FlashErrorInjector F;
      F.Attach(S, Id.N, O.FlashErrorStatus);
      A = RunAttempt(Fresh, NewImage, O, false, "the update whose firmware-block call " + N + " fails");
      F.Detach(S);
      P.Fault = "firmware-block call " + N + " fails with " + host::StatusName(O.FlashErrorStatus);
    } else {
      MkhiFaultInjector M;
      M.Attach(S, Id.N, Id.Variant, Exchanges);
      A = RunAttempt(Fresh, NewImage, O, false,
                     "the update whose MKHI exchange " + N + " gets " + MkhiFaultInjector::VariantName(Id.Variant));
      M.Detach(S);
      P.Fault = "MKHI exchange " + N + " gets " + MkhiFaultInjector::VariantName(Id.Variant);
    }
    P.Faulted = A.Report.What;
    P.FaultedWhy = A.Report.Why;
    PropertyVerdict V = AttemptProperties(Fresh, A, Y, O);
    if (!V.Holds(Property::NoFalseSuccess)) P.FalseSuccess = true;
    Merge(P.Properties, V);
    // No power was lost: the CMOS keeps what the attempt left.
    AtCut C;
    C.Refused = A.Checks.Refused;
    C.OverUnerased = A.Checks.OverUnerased;
    C.LastRefusal = A.Checks.LastRefusal;
    C.Cmos = SaveCmos(S);
    return AfterCut(Fresh, Id.N, C, A.Checks, NewImage, O, Y, std::move(P));
  };

  const bool Replay = O.Fault == FaultKind::PowerLoss;
  if (O.Jobs > 0) {
    // Each worker has a board of its own and takes every Jobs-th point; for
    // power cuts it follows the uncut update's operations in a copy of the
    // flash of its own and replays each cut on it.
    Workers Pool;
    const unsigned Jobs = std::max<unsigned>(1, std::min<size_t>(O.Jobs, std::max<size_t>(1, Points.size())));
    Pool.Run(
      Jobs,
      [&](unsigned K, const Workers::Send &Send) {
        std::unique_ptr<Board> B;
        SpiFlash Follow;
        if (Replay) {
          B = std::make_unique<Board>(O, Current, Components);
          Follow.Load(Current, Components);
        }
        uint64_t Applied = 0;
        for (size_t I = K; I < Points.size(); I += Jobs) {
          const uint64_t N = Points[I].N;
          CutPoint P;
          try {
            if (Replay) {
              for (; Applied + 1 < N; ++Applied) {
                const FlashOperation &F = R.Operations[Applied];
                if (F.Erase) Follow.EraseBlock(F.Offset);
                else Follow.Program(F.Offset, Log[Applied].Bytes.data(), Log[Applied].Bytes.size());
              }
              P = CutAt(*B, Follow, N);
            } else {
              P = RunPoint(Points[I]);
            }
          } catch (const std::exception &E) {
            P = CutPoint{};
            P.WorkerProblem = E.what();
          }
          Writer W;
          W.U(I);
          std::string Record = W.Bytes() + Encode(P);
          Send(Record);
        }
      },
      [&](const std::string &Record) {
        Reader In(Record);
        const uint64_t I = In.U();
        CutPoint P;
        try {
          Decode(Record.substr(sizeof(uint64_t)), P);
        } catch (const std::exception &E) {
          P.WorkerProblem = E.what();
        }
        if (I < Points.size()) Note(size_t(I), std::move(P));
      });
    for (size_t I = 0; I < Points.size(); ++I) {
      if (Done.count(I) != 0) continue;
      CutPoint P;
      P.WorkerProblem = "no result: " + (Pool.Problems.empty() ? std::string("a worker ended early") : Pool.Problems.front());
      Done[I] = std::move(P);
    }
  } else {
    // In this process: every point from a fresh board and flash, the
    // update re-run up to the fault.
    for (size_t I = 0; I < Points.size(); ++I) Note(I, RunPoint(Points[I]));
  }

  for (auto &[Index, P] : Done) {
    P.Cut = R.Operations[Points[Index].N - 1];
    P.SecondCut = Points[Index].M;
    P.Variant = Points[Index].Variant;
    if (!P.WorkerProblem.empty()) P.Class = CutClass::Stuck;
    R.Points.push_back(std::move(P));
  }
  R.Counts = CountPoints(R.Points);
  R.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  return R;
}

} // namespace sim

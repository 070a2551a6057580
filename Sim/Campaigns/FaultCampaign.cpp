// The campaign run: the uncut update, the points it selects, and each point
// run in a worker on the board it keeps, or from a fresh board in this
// process.
#include "FaultCampaign.h"

#include "CampaignPoints.h"
#include "CampaignRecord.h"
#include "CampaignWorkers.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace sim {

using namespace campaign;

namespace {

/// The result's settings, from the options.
CampaignResult ResultFor(const CampaignOptions &O) {
  CampaignResult R;
  R.Caller = O.Caller;
  R.Fault = O.Fault;
  R.Torn = O.Torn;
  R.Jobs = O.Jobs;
  R.ShardCount = std::max(1u, O.ShardCount);
  R.ShardIndex = O.ShardIndex % R.ShardCount;
  return R;
}

/// The points' results by their index in Points, as they arrive.
class PointResults {
public:
  PointResults(const CampaignOptions &O, size_t Total) : O_(O), Total_(Total) {}
  void Note(size_t Index, CutPoint P) {
    Done[Index] = std::move(P);
    if (O_.OnProgress) O_.OnProgress(Done.size(), Total_);
  }
  std::map<size_t, CutPoint> Done;

private:
  const CampaignOptions &O_;
  size_t Total_;
};

/// Runs Do(Board, I) for every I below Count in Jobs workers, each with a
/// board of its own (WorkerBoard), each taking the next I not taken yet
/// whenever it is free (so that every worker takes them in order); in this
/// process OnResult sees each I with the bytes Do returned. Returns the
/// problems of the workers that did not end well.
std::vector<std::string> HandOut(const CampaignInputs &In, const CampaignResult &R, const UncutUpdate &U,
                                 uint64_t Count, const std::function<std::string(WorkerBoard &, uint64_t)> &Do,
                                 const std::function<void(uint64_t, const std::string &)> &OnResult) {
  if (Count == 0) return {};
  Workers Pool;
  SharedCounter Next;
  const unsigned Jobs = unsigned(std::max<uint64_t>(1, std::min<uint64_t>(In.O.Jobs, std::max<uint64_t>(1, Count))));
  Pool.Run(
    Jobs,
    [&](unsigned, const Workers::Send &Send) {
      WorkerBoard Board(In, R, U);
      for (uint64_t I = Next.Next(); I < Count; I = Next.Next()) {
        Writer W;
        W.U(I);
        Send(W.Bytes() + Do(Board, I));
      }
    },
    [&](const std::string &Record) {
      Reader Rec(Record);
      const uint64_t I = Rec.U();
      if (I < Count) OnResult(I, Record.substr(sizeof(uint64_t)));
    });
  return Pool.Problems;
}

/// Double-cut: the operations of the first recovery after a cut at each of
/// Operations, counted by the workers (any they did not send back, here).
std::vector<uint64_t> CountRecoveries(const CampaignInputs &In, const CampaignResult &R, const UncutUpdate &U,
                                      const std::vector<uint64_t> &Operations) {
  std::vector<uint64_t> Counts(Operations.size());
  std::vector<bool> Counted(Operations.size());
  if (In.O.Jobs > 0)
    HandOut(
      In, R, U, Operations.size(),
      [&](WorkerBoard &Board, uint64_t I) {
        Writer W;
        W.U(Board.RecoveryOperations(Operations[I]));
        return W.Bytes();
      },
      [&](uint64_t I, const std::string &Bytes) {
        Reader Rec(Bytes);
        Counts[I] = Rec.U();
        Counted[I] = true;
      });
  for (size_t I = 0; I < Operations.size(); ++I)
    if (!Counted[I]) Counts[I] = RecoveryOperationsOnFreshBoard(In, Operations[I]);
  return Counts;
}

/// Every point in the workers, on the board each keeps.
std::vector<std::string> RunPointsInWorkers(const CampaignInputs &In, const CampaignResult &R, const UncutUpdate &U,
                                            const std::vector<PointId> &Points, PointResults &Results) {
  return HandOut(
    In, R, U, Points.size(),
    [&](WorkerBoard &Board, uint64_t I) {
      CutPoint P;
      try {
        P = Board.Run(Points[I]);
      } catch (const std::exception &E) {
        P = CutPoint{};
        P.WorkerProblem = E.what();
      }
      return Encode(P);
    },
    [&](uint64_t I, const std::string &Bytes) {
      CutPoint P;
      try {
        Decode(Bytes, P);
      } catch (const std::exception &E) {
        P.WorkerProblem = E.what();
      }
      Results.Note(size_t(I), std::move(P));
    });
}

/// A point no worker sent back is a problem of its own.
void MarkPointsWithoutResult(PointResults &Results, size_t Total, const std::vector<std::string> &Problems) {
  for (size_t I = 0; I < Total; ++I) {
    if (Results.Done.count(I) != 0) continue;
    CutPoint P;
    P.WorkerProblem = "no result: " + (Problems.empty() ? std::string("a worker ended early") : Problems.front());
    Results.Done[I] = std::move(P);
  }
}

/// The points into the result, in order, each with the operation it names;
/// a point without a result of its own counts as stuck.
void CollectPoints(PointResults &Results, const std::vector<PointId> &Points, CampaignResult &R) {
  for (auto &[Index, P] : Results.Done) {
    P.Cut = R.Operations[Points[Index].N - 1];
    P.SecondCut = Points[Index].M;
    P.Variant = Points[Index].Variant;
    if (!P.WorkerProblem.empty()) P.Class = CutClass::Stuck;
    R.Points.push_back(std::move(P));
  }
  R.Counts = CountPoints(R.Points);
}

} // namespace

CampaignResult RunFaultCampaign(const std::vector<uint8_t> &Current, const std::vector<size_t> &Components,
                                const std::vector<uint8_t> &NewImage, const CampaignOptions &Options) {
  const auto Started = std::chrono::steady_clock::now();
  // The genuine set is taken once: every board of every point shares it.
  CampaignOptions O = Options;
  if (!O.Signing) O.Signing = GenuineSetOf(Current, NewImage);
  const CampaignInputs In(Current, Components, NewImage, O);
  CampaignResult R = ResultFor(O);
  R.StructureOnly = O.Signing->Empty();
  const UncutUpdate U = RunUncutUpdate(In, R);
  const std::vector<uint64_t> Operations = SelectOperations(In, R);
  std::vector<uint64_t> Recoveries;
  if (O.Fault == FaultKind::DoubleCut) Recoveries = CountRecoveries(In, R, U, Operations);
  const std::vector<PointId> Points = SelectPoints(In, R, Operations, Recoveries);
  PointResults Results(O, Points.size());
  if (O.Jobs > 0) {
    const std::vector<std::string> Problems = RunPointsInWorkers(In, R, U, Points, Results);
    MarkPointsWithoutResult(Results, Points.size(), Problems);
  } else {
    // In this process: every point from a fresh board and flash, the
    // update re-run up to the fault.
    for (size_t I = 0; I < Points.size(); ++I) Results.Note(I, RunPointOnFreshBoard(Points[I], In, U));
  }
  CollectPoints(Results, Points, R);
  R.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
  return R;
}

} // namespace sim

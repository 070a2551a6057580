// The campaign run: the uncut update, the points it selects, and each point
// replayed in a worker or run from a fresh board in this process.
#include "FaultCampaign.h"

#include "CampaignPoints.h"
#include "CampaignRecord.h"
#include "CampaignWorkers.h"

#include <algorithm>
#include <chrono>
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

/// Each worker has a board of its own and takes the next point not taken
/// yet whenever it is free (so the points are always taken in order); for
/// power cuts it follows the uncut update's operations in a copy of the
/// flash of its own and replays each cut on it. Returns the problems of the
/// workers that did not end well.
std::vector<std::string> RunPointsInWorkers(const CampaignInputs &In, const CampaignResult &R, const UncutUpdate &U,
                                            const std::vector<PointId> &Points, PointResults &Results) {
  const CampaignOptions &O = In.O;
  const bool Replay = ReplaysRecordedOperations(O);
  Workers Pool;
  SharedCounter NextPoint;
  const unsigned Jobs = std::max<unsigned>(1, std::min<size_t>(O.Jobs, std::max<size_t>(1, Points.size())));
  Pool.Run(
    Jobs,
    [&](unsigned, const Workers::Send &Send) {
      std::unique_ptr<Board> B;
      SpiFlash Follow;
      if (Replay) {
        B = std::make_unique<Board>(O, In.Current, In.Components);
        Follow.Load(In.Current, In.Components);
      }
      uint64_t Applied = 0;
      for (uint64_t I = NextPoint.Next(); I < Points.size(); I = NextPoint.Next()) {
        const uint64_t N = Points[I].N;
        CutPoint P;
        try {
          if (Replay) {
            FollowUncutUpdate(Follow, Applied, N, R, U);
            P = ReplayCut(*B, Follow, N, In, R, U);
          } else {
            P = RunPointOnFreshBoard(Points[I], In, U);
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
      Reader Rec(Record);
      const uint64_t I = Rec.U();
      CutPoint P;
      try {
        Decode(Record.substr(sizeof(uint64_t)), P);
      } catch (const std::exception &E) {
        P.WorkerProblem = E.what();
      }
      if (I < Points.size()) Results.Note(size_t(I), std::move(P));
    });
  return Pool.Problems;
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
  const std::vector<PointId> Points = SelectPoints(In, R);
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

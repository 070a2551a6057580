// quorvel campaign merge: the shards' JSON reports as one run.
#include "CampaignFields.h"

#include <algorithm>
#include <tuple>

namespace quorvel::campaign {

int RunMerge(const MergeOptions &O) {
  if (O.Files.empty()) throw UsageError("merge: no report given");
  if (!O.Map.empty()) CheckWritable("--map", O.Map);
  Heading H;
  std::vector<Table> Tables;
  std::vector<std::vector<bool>> Seen;  // per table: the shard indices met
  for (size_t F = 0; F < O.Files.size(); ++F) {
    const std::vector<uint8_t> Bytes = ReadFile("merge", O.Files[F]);
    nlohmann::json J = nlohmann::json::parse(Bytes.begin(), Bytes.end(), nullptr, false);
    if (J.is_discarded() || !J.is_object() || !J.contains("tables"))
      throw UsageError("merge: " + O.Files[F] + " is not a campaign report (--json)");
    try {
      Heading This = HeadingFrom(J);
      This.Jobs = kMergedJobs;
      if (F == 0) {
        H = This;
      } else if (!SameCampaign(This, H)) {
        throw UsageError("merge: " + O.Files[F] + " is a report of another campaign than " + O.Files[0]);
      }
      const auto &List = J.at("tables");
      if (F != 0 && List.size() != Tables.size())
        throw UsageError("merge: " + O.Files[F] + " has " + std::to_string(List.size()) + " tables, " + O.Files[0] +
                         " " + std::to_string(Tables.size()));
      for (size_t K = 0; K < List.size(); ++K) {
        Table T = TableFrom(List[K]);
        if (F == 0) {
          T.Result.Jobs = kMergedJobs;
          Seen.emplace_back(T.Result.ShardCount, false);
          Seen.back()[T.Result.ShardIndex] = true;
          Tables.push_back(std::move(T));
          continue;
        }
        sim::CampaignResult &Into = Tables[K].Result;
        const sim::CampaignResult &R = T.Result;
        if (T.Mode != Tables[K].Mode || T.Whole != Tables[K].Whole || R.Torn != Into.Torn ||
            R.ShardCount != Into.ShardCount || R.Selected != Into.Selected ||
            R.Operations.size() != Into.Operations.size() || R.Reference.What != Into.Reference.What)
          throw UsageError("merge: table " + std::to_string(K + 1) + " of " + O.Files[F] +
                           " is not a shard of the same table of " + O.Files[0]);
        if (Seen[K][R.ShardIndex])
          throw UsageError("merge: shard " + std::to_string(R.ShardIndex + 1) + " of " +
                           std::to_string(R.ShardCount) + " given twice");
        Seen[K][R.ShardIndex] = true;
        Into.Counts += R.Counts;
        Into.Points.insert(Into.Points.end(), R.Points.begin(), R.Points.end());
        Into.WallSeconds += R.WallSeconds;
        if (Into.ReferenceChecks.Clean()) Into.ReferenceChecks = R.ReferenceChecks;
      }
    } catch (const nlohmann::json::exception &E) {
      throw UsageError("merge: " + O.Files[F] + ": " + E.what());
    }
  }
  for (size_t K = 0; K < Tables.size(); ++K) {
    for (size_t I = 0; I < Seen[K].size(); ++I)
      if (!Seen[K][I])
        throw UsageError("merge: shard " + std::to_string(I + 1) + " of " + std::to_string(Seen[K].size()) +
                         " is missing");
    sim::CampaignResult &R = Tables[K].Result;
    std::stable_sort(R.Points.begin(), R.Points.end(), [](const sim::CutPoint &A, const sim::CutPoint &B) {
      return std::make_tuple(A.Cut.Number, A.SecondCut, A.Variant) < std::make_tuple(B.Cut.Number, B.SecondCut, B.Variant);
    });
  }
  H.Jobs = kMergedJobs;
  if (!O.Map.empty()) {
    const std::string Flash = O.Flash.empty() ? H.Flash : O.Flash;
    FlashFile Current = ReadFlashFile("--flash", Flash);
    WriteMap(O.Map, "quorvel campaign " + H.Flash + " with " + H.Image + ": cut points that did not recover", Current,
             Tables, PolicyOptions{});
  }
  Print(H, Tables, O.Json);
  return ExitOf(Tables);
}

} // namespace quorvel::campaign

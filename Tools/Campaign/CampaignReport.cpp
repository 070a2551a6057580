// quorvel campaign: the report (text or JSON) and the exit status it gives.
#include "CampaignFields.h"

#include <cstdio>

namespace quorvel::campaign {

int ExitOf(const std::vector<Table> &Tables) {
  // The status only moves from ok to failed, so one failing table decides for all and later good
  // tables cannot undo it.
  int Exit = kExitOk;
  for (const Table &T : Tables) {
    const sim::CampaignResult &R = T.Result;
    // A campaign judged on structure only tried nothing: it shows no safety.
    if (R.Reference.What != sim::SessionReport::Outcome::Updated || R.StructureOnly) Exit = kExitFailed;
    else if (!R.Problems().empty() || R.Counts.Stuck + R.Counts.Bricked + R.Counts.Late > 0 ||
             R.Counts.PropertiesBroken > 0 || !R.ReferenceProperties.AllHold())
      Exit = kExitFailed;
  }
  return Exit;
}

void Print(const Heading &H, const std::vector<Table> &Tables, bool Json, int ExitStatus) {
  if (Json) {
    nlohmann::ordered_json J = {{"exitStatus", ExitStatus}};
    // The heading's keys join the top level, beside exitStatus and "tables". HeadingFrom relies on
    // this when a merge hands it the whole report.
    J.update(HeadingJson(H));
    nlohmann::ordered_json List = nlohmann::ordered_json::array();
    for (const Table &T : Tables) List.push_back(TableJson(T));
    J["tables"] = List;
    std::printf("%s\n", J.dump(2).c_str());
    return;
  }
  // Taken from the first table, with the index shown from 1: ShardIndex 0 of 4 gives ", shard 1 of
  // 4". Merged tables keep their shard count but hold all shards, so kMergedJobs suppresses the
  // text.
  std::string Shard;
  if (!Tables.empty() && Tables.front().Result.ShardCount > 1 && Tables.front().Result.Jobs != kMergedJobs)
    Shard = ", shard " + std::to_string(Tables.front().Result.ShardIndex + 1) + " of " +
            std::to_string(Tables.front().Result.ShardCount);
  std::printf("%s campaign: %s (%s) with %s, %s Update ranges, ApWaiting %s%s\n", H.Fault.c_str(), H.Flash.c_str(),
              SizeText(H.FlashSize).c_str(), H.Image.c_str(), SizeText(H.Block).c_str(), H.ApWaiting ? "on" : "off",
              Shard.c_str());
  for (const Table &T : Tables) PrintTable(stdout, T, H.Status);
}

} // namespace quorvel::campaign

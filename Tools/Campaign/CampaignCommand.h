// quorvel campaign: what the command's parts share. The run (CampaignRun.cpp),
// the merge of shards (CampaignMerge.cpp), the report (CampaignReport.cpp: text
// tables in CampaignText.cpp, JSON in CampaignJson.cpp, the flash map in
// CampaignMap.cpp) and the subcommands' options (CampaignCommand.cpp).
#pragma once

#include "../Cli.h"

#include <FaultCampaign.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::campaign {

struct CampaignCommandOptions {
  std::string Flash;
  std::string Image;
  std::string Modes = "2";
  std::string Scopes = "whole";
  std::string Block = "4K";
  bool Torn = false;
  std::string Jobs;
  std::string Cuts;
  std::string Every;
  std::string FurtherAttempts = "2";
  std::string Fault = "power-loss";
  std::string Status;  ///< empty: DEVICE_ERROR
  std::string Shard;
  std::string Map;
  std::string Log;
  bool Json = false;
  bool Quiet = false;
  PolicyOptions Policy;
};

struct MergeOptions {
  std::vector<std::string> Files;
  std::string Flash;
  std::string Map;
  bool Json = false;
  bool Quiet = false;
};

struct Table {
  uint64_t Mode = 2;
  bool Whole = true;
  sim::CampaignResult Result;
};

/// The Jobs of a table merged from shards.
constexpr unsigned kMergedJobs = ~0u;

/// The run's settings the tables are printed with (and a merge checks).
struct Heading {
  std::string Flash, Image;
  uint64_t FlashSize = 0;
  uint64_t Block = 0;
  bool ApWaiting = false;
  unsigned Jobs = 0;
  unsigned FurtherAttempts = 0;
  std::string Fault;
  std::string Status;
  /// SHA-256 of the flash and of the new image the campaign ran on.
  std::string FlashSha256, ImageSha256;
};

/// A column of a table's counts: its heading and width in the text table,
/// its key in the JSON, the count it shows.
struct CountColumn {
  const char *Title;
  int Width;
  const char *Key;
  uint64_t sim::CampaignCounts::*Count;
};
/// The columns after the first (the points tried), for the text and the JSON alike.
inline constexpr CountColumn kCountColumns[] = {
    {"recovered", 10, "recovered", &sim::CampaignCounts::Recovered},
    {"late", 6, "late", &sim::CampaignCounts::Late},
    {"stuck", 6, "stuck", &sim::CampaignCounts::Stuck},
    {"bricked", 8, "bricked", &sim::CampaignCounts::Bricked},
    {"false successes", 15, "falseSuccesses", &sim::CampaignCounts::FalseSuccesses},
    {"properties broken", 17, "propertiesBroken", &sim::CampaignCounts::PropertiesBroken},
};

// --- the run and the merge ----------------------------------------------------
int RunCampaign(CampaignCommandOptions &O);
/// The shards' JSON reports as one run: the same tables, the points of all.
int RunMerge(const MergeOptions &O);

// --- the report ----------------------------------------------------------------
/// The heading and every table, as text or as JSON, on stdout.
void Print(const Heading &H, const std::vector<Table> &Tables, bool Json, int ExitStatus);
/// Exit status 4 when a table's uncut update failed, a point did not recover or a rule broke.
int ExitOf(const std::vector<Table> &Tables);
/// What the uncut update's list counts ("flash operations").
const char *ListName(sim::FaultKind Kind);
/// "mode 2 (the module writes)".
std::string ModeText(uint64_t Mode);
void PrintTable(std::FILE *Out, const Table &T, const std::string &Status);
nlohmann::ordered_json TableJson(const Table &T);
/// A table back from its JSON: the counts, the uncut update's outcome and
/// every point the text, the problems and the map show.
Table TableFrom(const nlohmann::json &J);
/// Marks each 4 KB block by the worst class of the cut points made in it.
void WriteMap(OutputFile &File, std::vector<std::string> &IoProblems, const std::string &Title, const FlashFile &Current,
              const std::vector<Table> &Tables, const PolicyOptions &Policy);

} // namespace quorvel::campaign

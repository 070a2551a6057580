// quorvel campaign merge: the shards' JSON reports as one run.
#include "CampaignFields.h"

#include <algorithm>
#include <tuple>
#include <unistd.h>

namespace quorvel::campaign {

// The first report supplies the heading and the tables, and each later one is checked against them
// and added in. Only when all files are read can a missing shard be told; sorting, the map and the
// printing follow.
int RunMerge(const MergeOptions &O) {
  if (O.Files.empty()) throw UsageError("merge: no report given");
  std::vector<NamedFile> Named;
  for (const std::string &F : O.Files) Named.push_back({"merge", F});
  Named.push_back({"--flash", O.Flash});
  CheckDistinct(Named, {{"--map", O.Map}});
  OutputFile MapFile = O.Map.empty() ? OutputFile() : OutputFile("--map", O.Map);
  Heading H;
  std::vector<Table> Tables;
  std::vector<std::vector<bool>> Seen;  // per table: the shard indices met
  for (size_t F = 0; F < O.Files.size(); ++F) {
    const std::vector<uint8_t> Bytes = ReadFile("merge", O.Files[F]);
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // the next test reports together with JSON that is no campaign report.
    nlohmann::json J = nlohmann::json::parse(Bytes.begin(), Bytes.end(), nullptr, false);
    if (J.is_discarded() || !J.is_object() || !J.contains("tables"))
      throw UsageError("merge: " + O.Files[F] + " is not a campaign report (--json)");
    try {
      Heading This = HeadingFrom(J);
      This.Jobs = kMergedJobs;
      // Shards are the same campaign when they ran on the same bytes with
      // the same settings, wherever their files were and whatever their names.
      if (F == 0) {
        H = This;
      } else if (This.FlashSha256 != H.FlashSha256 || This.ImageSha256 != H.ImageSha256) {
        // SameCampaign would find differing hashes too. They are tested first so that the message
        // can say which of the two files differs.
        throw UsageError("merge: " + O.Files[F] + " ran on other files than " + O.Files[0] + " (the " +
                         (This.FlashSha256 != H.FlashSha256 ? "flash" : "new image") + "'s SHA-256 differs)");
      } else if (!SameCampaign(This, H)) {
        // SameCampaign leaves out the files' names and the workers, so shards run under other
        // paths or with other job counts still merge.
        throw UsageError("merge: " + O.Files[F] + " is a report of another campaign than " + O.Files[0]);
      }
      const auto &List = J.at("tables");
      // Tables are paired by their position in the list, so the numbers must agree before
      // Tables[K] is used.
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
        // These values describe the whole table and not one shard's part, so they must be equal in
        // all its shards.
        if (T.Mode != Tables[K].Mode || T.Whole != Tables[K].Whole || R.Torn != Into.Torn ||
            R.ShardCount != Into.ShardCount || R.Selected != Into.Selected ||
            R.Operations.size() != Into.Operations.size() || R.Reference.What != Into.Reference.What)
          throw UsageError("merge: table " + std::to_string(K + 1) + " of " + O.Files[F] +
                           " is not a shard of the same table of " + O.Files[0]);
        // Adding the same shard again would count its points twice.
        if (Seen[K][R.ShardIndex])
          throw UsageError("merge: shard " + std::to_string(R.ShardIndex + 1) + " of " +
                           std::to_string(R.ShardCount) + " given twice");
        Seen[K][R.ShardIndex] = true;
        Into.Counts += R.Counts;
        Into.Points.insert(Into.Points.end(), R.Points.begin(), R.Points.end());
        // The times are added: shards of 100 and 120 seconds give 220, the work of all and not the
        // time that passed.
        Into.WallSeconds += R.WallSeconds;
        // Keeps the first checks that are not clean, so a problem one shard met in the uncut
        // update is not lost behind another's clean result.
        if (Into.ReferenceChecks.Clean()) Into.ReferenceChecks = R.ReferenceChecks;
      }
    } catch (const nlohmann::json::exception &E) {
      throw UsageError("merge: " + O.Files[F] + ": " + E.what());
    }
  }
  // With shards 1 and 3 of 3 given, Seen holds true, false, true and the merge stops, naming shard
  // 2. A report with a shard count of 1 is complete by itself.
  for (size_t K = 0; K < Tables.size(); ++K) {
    for (size_t I = 0; I < Seen[K].size(); ++I)
      if (!Seen[K][I])
        throw UsageError("merge: shard " + std::to_string(I + 1) + " of " + std::to_string(Seen[K].size()) +
                         " is missing");
    sim::CampaignResult &R = Tables[K].Result;
    // Points were appended file by file. Sorting by cut, second cut and variant puts (5, 0, 0)
    // before (5, 2, 0) before (6, 0, 0), whichever file came first.
    std::stable_sort(R.Points.begin(), R.Points.end(), [](const sim::CutPoint &A, const sim::CutPoint &B) {
      return std::make_tuple(A.Cut.Number, A.SecondCut, A.Variant) < std::make_tuple(B.Cut.Number, B.SecondCut, B.Variant);
    });
  }
  H.Jobs = kMergedJobs;
  std::vector<std::string> IoProblems;
  // A given --flash is read and its hash checked even when no map is wanted; with neither option
  // the flash is not needed.
  if (MapFile || !O.Flash.empty()) {
    // The flash named in the reports: beside the first report (a relative
    // path is taken against its folder), else where the merge runs; only
    // the bytes the campaign ran on will do.
    std::vector<std::string> Candidates{O.Flash};
    if (O.Flash.empty()) {
      // A first report out/a.json naming dump.bin gives out/dump.bin, then dump.bin. An absolute
      // path, or a report given without a folder, leaves one candidate.
      const size_t Slash = O.Files[0].rfind('/');
      if (!H.Flash.empty() && H.Flash[0] != '/' && Slash != std::string::npos)
        Candidates = {O.Files[0].substr(0, Slash + 1) + H.Flash, H.Flash};
      else
        Candidates = {H.Flash};
    }
    const std::string Option = O.Flash.empty() ? "merge: the reports' flash" : "--flash";
    FlashFile Current;
    for (size_t I = 0; I < Candidates.size(); ++I) {
      const bool Last = I + 1 == Candidates.size();
      // An unreadable candidate is passed over only while another remains; the last one goes to
      // ReadFlashFile regardless.
      if (!Last && access(Candidates[I].c_str(), R_OK) != 0) continue;
      Current = ReadFlashFile(Option, Candidates[I]);
      if (Sha256Hex(Current.Bytes.data(), Current.Bytes.size()) == H.FlashSha256) break;
      if (Last)
        throw UsageError(Option + ": " + Candidates[I] + " is not the flash the campaign ran on (its SHA-256 is not " +
                         "the reports' " + H.FlashSha256 + ")");
    }
    if (MapFile)
      WriteMap(MapFile, IoProblems, "quorvel campaign " + H.Flash + " with " + H.Image + ": points that did not recover",
               Current, Tables, PolicyOptions{});
  }
  // Settled after the map is written and before printing, because the JSON carries the status. A
  // map problem outranks the campaign's own result, yet the report is still printed.
  const int Exit = IoProblems.empty() ? ExitOf(Tables) : kExitIo;
  Print(H, Tables, O.Json, Exit);
  return ReportIoProblems(IoProblems, Exit);
}

} // namespace quorvel::campaign

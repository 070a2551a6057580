// quorvel campaign: the run, one table for each mode and scope asked for.
#include "CampaignCommand.h"

#include <ProcessMemory.h>
#include <SimPlatform.h>

#include <algorithm>
#include <memory>
#include <unistd.h>

namespace quorvel::campaign {

namespace {

/// "1-100,250,300-": operation numbers; an open end runs to the last operation.
std::vector<std::pair<uint64_t, uint64_t>> ParseCuts(const std::string &Text) {
  // Both ends are inclusive, and UINT64_MAX marks an open end that RunCampaign caps later. The
  // ranges keep the order typed and may overlap; the caller sorts them and drops duplicates.
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  for (const std::string &Item : Split(Text, ',')) {
    const size_t Dash = Item.find('-');
    uint64_t First = ParseNumber("--cuts", Dash == std::string::npos ? Item : Item.substr(0, Dash));
    // No dash means a single operation, and a dash as the last character an open end: "250" gives
    // 250 to 250, while "300-" has its dash at 3, and 3 + 1 equals the size 4, so it gives 300 to
    // UINT64_MAX.
    uint64_t Last = Dash == std::string::npos ? First
                    : Dash + 1 == Item.size() ? UINT64_MAX
                                              : ParseNumber("--cuts", Item.substr(Dash + 1));
    if (First == 0 || Last < First) throw UsageError("--cuts: '" + Item + "' is not a range of operations from 1");
    Out.emplace_back(First, Last);
  }
  return Out;
}

} // namespace

// Returns the exit status. Bad input throws UsageError, also after the points ran when a selection
// matches nothing; the output files are then not yet committed and leave nothing behind.
int RunCampaign(CampaignCommandOptions &O) {
  // Every cut point boots boards and copies images the flash's size: kept in
  // the heap, their pages are reused rather than mapped and cleared afresh.
  sim::KeepLargeBuffersInTheHeap();
  // The options are checked before the images are read and the outputs opened, so a mistyped one
  // fails at once.
  if (O.Flash.empty()) throw UsageError("--flash is required");
  if (O.Image.empty()) throw UsageError("--image is required");
  std::vector<uint64_t> Modes;
  for (const std::string &M : Split(O.Modes, ',')) {
    if (M != "0" && M != "1" && M != "2") throw UsageError("--mode: '" + M + "' is not 0, 1 or 2");
    const uint64_t Mode = ParseNumber("--mode", M, 2);
    if (std::find(Modes.begin(), Modes.end(), Mode) != Modes.end())
      throw UsageError("--mode: " + M + " is given twice (each mode makes one table)");
    Modes.push_back(Mode);
  }
  // True stands for "whole". Like Modes, the list keeps the order typed, which becomes the order
  // of the tables.
  std::vector<bool> Scopes;
  for (const std::string &S : Split(O.Scopes, ',')) {
    if (S != "whole" && S != "operational") throw UsageError("--scope: '" + S + "' is not whole or operational");
    if (std::find(Scopes.begin(), Scopes.end(), S == "whole") != Scopes.end())
      throw UsageError("--scope: " + S + " is given twice (each scope makes one table)");
    Scopes.push_back(S == "whole");
  }
  sim::CampaignOptions C;
  if (!sim::ParseFaultKind(O.Fault, C.Fault))
    throw UsageError("--fault: '" + O.Fault + "' is not power-loss, flash-error, me or double-cut");
  if (O.Torn && C.Fault != sim::FaultKind::PowerLoss && C.Fault != sim::FaultKind::DoubleCut)
    throw UsageError("--torn: only a power cut tears an operation (--fault power-loss or double-cut), not --fault " +
                     O.Fault);
  if (!O.Status.empty() && C.Fault != sim::FaultKind::FlashError)
    throw UsageError("--status: the status of a failing firmware-block call needs --fault flash-error");
  C.FlashErrorStatus = ParseStatus("--status", O.Status.empty() ? std::string("DEVICE_ERROR") : O.Status);
  if (!O.Shard.empty()) {
    const size_t Slash = O.Shard.find('/');
    if (Slash == std::string::npos) throw UsageError("--shard: '" + O.Shard + "' is not K/N");
    // The limit of 1u << 20 keeps both numbers well inside unsigned, so the casts below lose
    // nothing.
    const uint64_t K = ParseNumber("--shard", O.Shard.substr(0, Slash), 1u << 20);
    const uint64_t N = ParseNumber("--shard", O.Shard.substr(Slash + 1), 1u << 20);
    if (N == 0 || K == 0 || K > N) throw UsageError("--shard: '" + O.Shard + "' is not K/N with 1 <= K <= N");
    // The option counts shards from 1, the campaign from 0: "2/4" becomes index 1 of 4.
    C.ShardIndex = unsigned(K - 1);
    C.ShardCount = unsigned(N);
  }
  C.Caller.BlockSize = ParseSize("--block", O.Block);
  // 0x1000 is 4 KB; 0x1800, for example, leaves a remainder of 0x800 and is refused. Zero would
  // pass the remainder test, so the lower bound is needed too.
  if (C.Caller.BlockSize < 0x1000 || C.Caller.BlockSize % 0x1000 != 0)
    throw UsageError("--block: " + O.Block + " is not a multiple of 4 KB");
  C.Torn = O.Torn;
  long Cores = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell the number of processors; max turns that into one
  // worker.
  C.Jobs = O.Jobs.empty() ? unsigned(std::max(1L, Cores)) : unsigned(ParseNumber("--jobs", O.Jobs, 1024));
  C.FurtherAttempts = unsigned(ParseNumber("--further-attempts", O.FurtherAttempts, 100));
  std::vector<std::pair<uint64_t, uint64_t>> Cuts;
  if (!O.Cuts.empty()) Cuts = ParseCuts(O.Cuts);
  uint64_t Every = O.Every.empty() ? 1 : ParseNumber("--every", O.Every);
  if (Every == 0) throw UsageError("--every: N counts from 1");
  // The one stride serves twice: here for the second cuts, and below for the operations put into
  // Only.
  C.SecondEvery = Every;
  O.Policy.Check();
  // Without --jobs the count is at least 1, so --log works only when --jobs 0 is given explicitly.
  if (!O.Log.empty() && C.Jobs != 0)
    throw UsageError("--log: needs --jobs 0 (the lines of parallel workers would interleave)");
  // Must come before the outputs are opened: committing one renames it over its target, which
  // would replace an input of the same path.
  CheckDistinct({{"--flash", O.Flash}, {"--image", O.Image}}, {{"--map", O.Map}, {"--log", O.Log}});

  FlashPair Files = ReadFlashPair(O.Flash, O.Image, C.Caller.BlockSize);
  FlashFile &Current = Files.Current, &New = Files.New;
  const std::string FlashSha256 = Sha256Hex(Current.Bytes.data(), Current.Bytes.size());
  const std::string ImageSha256 = Sha256Hex(New.Bytes.data(), New.Bytes.size());
  const PolicyOptions Policy = O.Policy;
  // The lambda holds its own copy of the policy and does not depend on O.
  C.Configure = [Policy](sim::SimPlatform &Sim) { Policy.Apply(Sim); };

  // The outputs are created before the long work: a place that cannot be
  // written is said at once, not after every point ran.
  OutputFile MapFile = O.Map.empty() ? OutputFile() : OutputFile("--map", O.Map);
  OutputFile LogFile = O.Log.empty() ? OutputFile() : OutputFile("--log", O.Log);
  if (LogFile) {
    C.OnLog = [&LogFile](const std::string &Line) {
      LogFile.Write(Line.data(), Line.size());
      LogFile.Write("\r\n", 2);
    };
  }

  std::vector<Table> Tables;
  PointProgress Progress(!O.Quiet && !O.Json);
  for (uint64_t Mode : Modes) {
    for (bool Whole : Scopes) {
      // Each table starts from a fresh copy of the shared options, so the operations selected for
      // one do not pile up in the next.
      sim::CampaignOptions Run = C;
      Run.Caller.Mode = Mode;
      Run.Caller.SkipFactoryDefault = !Whole;
      if (!Cuts.empty() || Every > 1) {
        // The operations of the uncut update are known only once it ran: a
        // selection with an open end or a stride is made on generous bounds.
        uint64_t Limit = 0;
        // An open range counts with its First, so that at least its first number stays within the
        // limit.
        for (const auto &[First, Last] : Cuts) Limit = std::max(Limit, Last == UINT64_MAX ? First : Last);
        // Four operations for each 4 KB of flash, plus 64: a 16 MB flash has 4096 blocks, which
        // gives 16448, and "300-" then selects 300 to 16448.
        Limit = std::max<uint64_t>(Limit, 4 * (Current.Bytes.size() / 0x1000) + 64);
        std::vector<std::pair<uint64_t, uint64_t>> Ranges = Cuts;
        // A stride alone covers the whole update, as one open range from 1.
        if (Ranges.empty()) Ranges.emplace_back(1, UINT64_MAX);
        for (const auto &[First, Last] : Ranges)
          for (uint64_t N = First, End = std::min(Last, Limit); N <= End; N += Every) {
            Run.Only.push_back(N);
            // N never exceeds End here, so the subtraction cannot wrap. For 1-10 with a stride of
            // 4 the picks are 1, 5 and 9; at 9, 10 - 9 is less than 4 and the loop ends.
            if (End - N < Every) break;  // the next would pass the end (or wrap)
          }
        // Overlapping or unordered ranges would name an operation twice: "5-8,1-6" ends up as 1 to
        // 8, once each.
        std::sort(Run.Only.begin(), Run.Only.end());
        Run.Only.erase(std::unique(Run.Only.begin(), Run.Only.end()), Run.Only.end());
      }
      Progress.Table("mode " + std::to_string(Mode) + ", " + (Whole ? "whole ME region" : "operational region"),
                     Tables.size(), Modes.size() * Scopes.size());
      Run.OnProgress = [&Progress](uint64_t Done, uint64_t Total) { Progress.Update(Done, Total); };
      Tables.push_back({Mode, Whole, sim::RunFaultCampaign(Current.Bytes, Current.Descriptor.Components,
                                                           New.Bytes, Run)});
      Progress.Done();
      // A selection past the last operation tests nothing: bad input, not a pass.
      const sim::CampaignResult &R = Tables.back().Result;
      // When the uncut update itself fails, no point is tried; the table reports that, and the
      // selection is not blamed.
      if (R.Reference.What == sim::SessionReport::Outcome::Updated && R.Selected == 0) {
        const std::string Selection = O.Cuts.empty() ? "--every " + O.Every : "--cuts " + O.Cuts;
        // Tells the two double-cut cases apart: if a selected first cut does exist, it was the
        // recovery that offered nothing to cut again.
        const bool FirstCutsMet = std::any_of(Run.Only.begin(), Run.Only.end(),
                                              [&](uint64_t N) { return N >= 1 && N <= R.Operations.size(); });
        if (R.Fault == sim::FaultKind::DoubleCut && (Run.Only.empty() || FirstCutsMet))
          throw UsageError(Selection + " selects no point: the first recovery attempts after the selected cuts make "
                                       "no flash operation to cut again (" + ModeText(Mode) + ", " + R.ScopeName() + ")");
        throw UsageError(Selection + " selects no point of the " + std::to_string(R.Operations.size()) + " " +
                         ListName(R.Fault) + " of the uncut update (" + ModeText(Mode) + ", " + R.ScopeName() + ")");
      }
    }
  }

  // Write failures are collected rather than thrown, so a failed log still lets the map be written
  // and the tables printed.
  std::vector<std::string> IoProblems;
  if (LogFile) {
    try {
      LogFile.Commit();
    } catch (const IoError &E) {
      IoProblems.push_back(E.what());
    }
  }
  if (MapFile)
    WriteMap(MapFile, IoProblems,
             "quorvel campaign " + O.Flash + " with " + O.Image + ": points that did not recover", Current, Tables,
             O.Policy);
  Heading H{O.Flash, O.Image, Current.Bytes.size(), C.Caller.BlockSize, O.Policy.ApWaiting, C.Jobs,
            C.FurtherAttempts, O.Fault, C.Fault == sim::FaultKind::FlashError ? host::StatusName(C.FlashErrorStatus) : std::string(), FlashSha256, ImageSha256};
  // A failed write outranks the verdict of the tables.
  const int Exit = IoProblems.empty() ? ExitOf(Tables) : kExitIo;
  Print(H, Tables, O.Json, Exit);
  return ReportIoProblems(IoProblems, Exit);
}

} // namespace quorvel::campaign

// quorvel campaign: the run, one table for each mode and scope asked for.
#include "CampaignCommand.h"

#include <ProcessMemory.h>
#include <SimPlatform.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <unistd.h>

namespace quorvel::campaign {

namespace {

/// "1-100,250,300-": operation numbers; an open end runs to the last operation.
std::vector<std::pair<uint64_t, uint64_t>> ParseCuts(const std::string &Text) {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  for (const std::string &Item : Split(Text, ',')) {
    const size_t Dash = Item.find('-');
    uint64_t First = ParseNumber("--cuts", Dash == std::string::npos ? Item : Item.substr(0, Dash));
    uint64_t Last = Dash == std::string::npos ? First
                    : Dash + 1 == Item.size() ? UINT64_MAX
                                              : ParseNumber("--cuts", Item.substr(Dash + 1));
    if (First == 0 || Last < First) throw UsageError("--cuts: '" + Item + "' is not a range of operations from 1");
    Out.emplace_back(First, Last);
  }
  return Out;
}

} // namespace

int RunCampaign(CampaignCommandOptions &O) {
  // Every cut point boots boards and copies images the flash's size: kept in
  // the heap, their pages are reused rather than mapped and cleared afresh.
  sim::KeepLargeBuffersInTheHeap();
  if (O.Flash.empty()) throw UsageError("--flash is required");
  if (O.Image.empty()) throw UsageError("--image is required");
  std::vector<uint64_t> Modes;
  for (const std::string &M : Split(O.Modes, ',')) {
    if (M != "0" && M != "1" && M != "2") throw UsageError("--mode: '" + M + "' is not 0, 1 or 2");
    Modes.push_back(ParseNumber("--mode", M, 2));
  }
  std::vector<bool> Scopes;
  for (const std::string &S : Split(O.Scopes, ',')) {
    if (S != "whole" && S != "operational") throw UsageError("--scope: '" + S + "' is not whole or operational");
    Scopes.push_back(S == "whole");
  }
  sim::CampaignOptions C;
  if (!sim::ParseFaultKind(O.Fault, C.Fault))
    throw UsageError("--fault: '" + O.Fault + "' is not power-loss, flash-error, me or double-cut");
  C.FlashErrorStatus = ParseStatus("--status", O.Status);
  if (!O.Shard.empty()) {
    const size_t Slash = O.Shard.find('/');
    if (Slash == std::string::npos) throw UsageError("--shard: '" + O.Shard + "' is not K/N");
    const uint64_t K = ParseNumber("--shard", O.Shard.substr(0, Slash), 1u << 20);
    const uint64_t N = ParseNumber("--shard", O.Shard.substr(Slash + 1), 1u << 20);
    if (N == 0 || K == 0 || K > N) throw UsageError("--shard: '" + O.Shard + "' is not K/N with 1 <= K <= N");
    C.ShardIndex = unsigned(K - 1);
    C.ShardCount = unsigned(N);
  }
  C.Caller.BlockSize = ParseSize("--block", O.Block);
  if (C.Caller.BlockSize < 0x1000 || C.Caller.BlockSize % 0x1000 != 0)
    throw UsageError("--block: " + O.Block + " is not a multiple of 4 KB");
  C.Torn = O.Torn;
  long Cores = sysconf(_SC_NPROCESSORS_ONLN);
  C.Jobs = O.Jobs.empty() ? unsigned(std::max(1L, Cores)) : unsigned(ParseNumber("--jobs", O.Jobs, 1024));
  C.FurtherAttempts = unsigned(ParseNumber("--further-attempts", O.FurtherAttempts, 100));
  std::vector<std::pair<uint64_t, uint64_t>> Cuts;
  if (!O.Cuts.empty()) Cuts = ParseCuts(O.Cuts);
  uint64_t Every = O.Every.empty() ? 1 : ParseNumber("--every", O.Every);
  if (Every == 0) throw UsageError("--every: N counts from 1");
  C.SecondEvery = Every;
  O.Policy.Check();
  if (!O.Map.empty()) CheckWritable("--map", O.Map);
  if (!O.Log.empty()) {
    CheckWritable("--log", O.Log);
    if (C.Jobs != 0) throw UsageError("--log: needs --jobs 0 (the lines of parallel workers would interleave)");
  }

  FlashFile Current = ReadFlashFile("--flash", O.Flash);
  FlashFile New = ReadFlashFile("--image", O.Image);
  if (New.Bytes.size() != Current.Bytes.size())
    throw UsageError("--image: " + O.Image + " holds " + std::to_string(New.Bytes.size()) + " bytes, the flash " +
                     O.Flash + " " + std::to_string(Current.Bytes.size()) + ": sizes do not match");
  if (C.Caller.BlockSize > Current.Bytes.size()) throw UsageError("--block: larger than the flash");
  const PolicyOptions Policy = O.Policy;
  C.Configure = [Policy](sim::SimPlatform &Sim) { Policy.Apply(Sim); };

  std::unique_ptr<std::FILE, int (*)(std::FILE *)> LogFile(nullptr, std::fclose);
  if (!O.Log.empty()) {
    LogFile.reset(std::fopen(O.Log.c_str(), "wb"));
    if (!LogFile) throw UsageError("--log: cannot write " + O.Log);
    std::FILE *F = LogFile.get();
    C.OnLog = [F](const std::string &Line) {
      std::fwrite(Line.data(), 1, Line.size(), F);
      std::fputs("\r\n", F);
    };
  }

  std::vector<Table> Tables;
  for (uint64_t Mode : Modes) {
    for (bool Whole : Scopes) {
      sim::CampaignOptions Run = C;
      Run.Caller.Mode = Mode;
      Run.Caller.SkipFactoryDefault = !Whole;
      if (!Cuts.empty() || Every > 1) {
        // The operations of the uncut update are known only once it ran: a
        // selection with an open end or a stride is made on generous bounds.
        uint64_t Limit = 0;
        for (const auto &[First, Last] : Cuts) Limit = std::max(Limit, Last == UINT64_MAX ? First : Last);
        Limit = std::max<uint64_t>(Limit, 4 * (Current.Bytes.size() / 0x1000) + 64);
        std::vector<std::pair<uint64_t, uint64_t>> Ranges = Cuts;
        if (Ranges.empty()) Ranges.emplace_back(1, UINT64_MAX);
        for (const auto &[First, Last] : Ranges)
          for (uint64_t N = First; N <= std::min(Last, Limit); N += Every) Run.Only.push_back(N);
        std::sort(Run.Only.begin(), Run.Only.end());
        Run.Only.erase(std::unique(Run.Only.begin(), Run.Only.end()), Run.Only.end());
      }
      const auto Began = std::chrono::steady_clock::now();
      Run.OnProgress = [&](uint64_t Done, uint64_t Total) {
        if (O.Quiet || O.Json || Total == 0) return;
        double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
        if (Elapsed < 0.5 && Done < Total) return;
        std::fprintf(stderr, "\rcampaign %s: %llu of %llu points", ModeText(Mode).c_str(),
                     static_cast<unsigned long long>(Done), static_cast<unsigned long long>(Total));
        if (Done == Total) std::fprintf(stderr, "\n");
      };
      Tables.push_back({Mode, Whole, sim::RunFaultCampaign(Current.Bytes, Current.Descriptor.Components,
                                                               New.Bytes, Run)});
    }
  }

  if (!O.Map.empty())
    WriteMap(O.Map, "quorvel campaign " + O.Flash + " with " + O.Image + ": cut points that did not recover",
             Current, Tables, O.Policy);
  Heading H{O.Flash, O.Image, Current.Bytes.size(), C.Caller.BlockSize, O.Policy.ApWaiting, C.Jobs,
            C.FurtherAttempts, O.Fault, host::StatusName(C.FlashErrorStatus)};
  Print(H, Tables, O.Json);
  return ExitOf(Tables);
}

} // namespace quorvel::campaign

// quorvel campaign: the power-loss campaign of an update (Sim/PowerLossCampaign.h).
#include "Cli.h"

#include <PowerLossCampaign.h>
#include <SimPlatform.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <unistd.h>

namespace quorvel {

namespace {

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
  std::string Map;
  std::string Log;
  bool Json = false;
  bool Quiet = false;
  PolicyOptions Policy;
};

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

struct Table {
  uint64_t Mode;
  bool Whole;
  sim::CampaignResult Result;
};

std::string Kind(const sim::FlashOperation &F) {
  return std::string(F.Erase ? "erase" : "program") + " " + SizeText(F.Length);
}

std::string ModeText(uint64_t Mode) {
  return "mode " + std::to_string(Mode) + (Mode == 2 ? " (the module writes)" : " (the caller writes)");
}

/// What happened after a cut, in one line.
std::string AfterText(const sim::CutPoint &P) {
  std::string T = std::string("ME booted ") + sim::MeBootName(P.BootAfterCut) + "; second attempt " +
                  sim::OutcomeName(P.Second) + ": " + P.SecondWhy;
  if (P.SecondFailedRow >= 0)
    T += " (row " + std::to_string(P.SecondFailedRow) + " " + P.SecondFailedStep + ": " + P.SecondFailedStatus + ")";
  if (P.ReachedOnAttempt > 2) T += "; attempt " + std::to_string(P.ReachedOnAttempt) + " reaches the new image";
  return T;
}

/// Consecutive cut points that tell the same story, as one line.
struct Run {
  const sim::CutPoint *First;
  const sim::CutPoint *Last;
  uint64_t Count;
};

bool SameStory(const sim::CutPoint &A, const sim::CutPoint &B) {
  return A.Class == B.Class && A.Cut.Erase == B.Cut.Erase && A.Cut.ByModule == B.Cut.ByModule &&
         A.Cut.Partition == B.Cut.Partition && A.Cut.Row == B.Cut.Row && A.BootAfterCut == B.BootAfterCut &&
         AfterText(A) == AfterText(B);
}

std::vector<Run> NotRecovered(const sim::CampaignResult &R) {
  std::vector<Run> Out;
  for (const sim::CutPoint &P : R.Points) {
    if (P.Class == sim::CutClass::Recovered) continue;
    if (!Out.empty() && Out.back().Last->Cut.Number + 1 == P.Cut.Number && SameStory(*Out.back().Last, P)) {
      Out.back().Last = &P;
      ++Out.back().Count;
    } else {
      Out.push_back({&P, &P, 1});
    }
  }
  return Out;
}

void PrintTable(std::FILE *Out, const Table &T) {
  const sim::CampaignResult &R = T.Result;
  std::fprintf(Out, "\n%s, %s, %s\n", ModeText(T.Mode).c_str(), R.ScopeName().c_str(),
               R.Torn ? "the cut operation torn half-way" : "the cut operation completes");
  std::fprintf(Out, "  uncut update: %s (%s), %zu flash operations\n", sim::OutcomeName(R.Reference.What),
               R.Reference.Why.c_str(), R.Operations.size());
  if (R.Reference.What != sim::SessionReport::Outcome::Updated) {
    std::fprintf(Out, "  no cut point tried: without power cuts the update does not reach the new image\n");
    return;
  }
  std::fprintf(Out, "  %-12s %-10s %-6s %-6s %-8s\n", "cut points", "recovered", "late", "stuck", "bricked");
  std::fprintf(Out, "  %-12llu %-10llu %-6llu %-6llu %-8llu\n", static_cast<unsigned long long>(R.Counts.Total()),
               static_cast<unsigned long long>(R.Counts.Recovered), static_cast<unsigned long long>(R.Counts.Late),
               static_cast<unsigned long long>(R.Counts.Stuck), static_cast<unsigned long long>(R.Counts.Bricked));
  std::vector<Run> Runs = NotRecovered(R);
  if (!Runs.empty()) {
    std::fprintf(Out, "  cut points that did not recover:\n");
    for (const Run &U : Runs) {
      const sim::FlashOperation &F = U.First->Cut;
      std::string Ops = std::to_string(F.Number);
      if (U.Count > 1) Ops += "-" + std::to_string(U.Last->Cut.Number) + " (" + std::to_string(U.Count) + ")";
      std::string Where = Kind(F) + " at " + Hex(F.Offset) + (U.Count > 1 ? "-" + Hex(U.Last->Cut.Offset) : "") +
                          " in " + F.Partition + " by the " + (F.ByModule ? "module" : "caller");
      if (F.Row >= 0) Where += ", row " + std::to_string(F.Row) + " " + F.Step;
      std::fprintf(Out, "    %s %s: %s\n      %s\n", CutClassName(U.First->Class), Ops.c_str(), Where.c_str(),
                   AfterText(*U.First).c_str());
    }
  }
  std::vector<std::string> Problems = R.Problems();
  if (Problems.empty()) {
    std::fprintf(Out, "  every attempt: the nonce never in the debug output, no flash cycle refused while power was "
                      "on (no ME-region write while the region was closed), no program over unerased flash, no "
                      "SMM pool block left after Finish\n");
  } else {
    std::fprintf(Out, "  broken rules:\n");
    for (const std::string &P : Problems) std::fprintf(Out, "    %s\n", P.c_str());
  }
  std::fprintf(Out, "  %.1f s with %u workers\n", R.WallSeconds, R.Jobs);
}

nlohmann::ordered_json ChecksJson(const sim::AttemptChecks &C) {
  nlohmann::ordered_json J;
  J["nonce_logged"] = C.NonceLogged;
  J["refused_cycles"] = C.Refused;
  J["programs_over_unerased"] = C.OverUnerased;
  J["leaked_pool_blocks"] = C.LeakedBlocks;
  return J;
}

nlohmann::ordered_json TableJson(const Table &T) {
  const sim::CampaignResult &R = T.Result;
  nlohmann::ordered_json J;
  J["mode"] = T.Mode;
  J["scope"] = T.Whole ? "whole" : "operational";
  J["torn"] = R.Torn;
  J["uncut"] = {{"outcome", sim::OutcomeName(R.Reference.What)}, {"why", R.Reference.Why}};
  J["operations"] = R.Operations.size();
  J["counts"] = {{"cut_points", R.Counts.Total()}, {"recovered", R.Counts.Recovered}, {"late", R.Counts.Late},
                 {"stuck", R.Counts.Stuck},           {"bricked", R.Counts.Bricked}};
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const sim::CutPoint &P : R.Points) {
    if (P.Class == sim::CutClass::Recovered) continue;
    nlohmann::ordered_json E;
    E["operation"] = P.Cut.Number;
    E["class"] = CutClassName(P.Class);
    E["kind"] = P.Cut.Erase ? "erase" : "program";
    E["offset"] = P.Cut.Offset;
    E["length"] = P.Cut.Length;
    E["by"] = P.Cut.ByModule ? "module" : "caller";
    E["partition"] = P.Cut.Partition;
    E["row"] = P.Cut.Row;
    E["step"] = P.Cut.Step;
    E["block_index"] = P.Cut.BlockIndex;
    E["boot_after_cut"] = sim::MeBootName(P.BootAfterCut);
    E["mefs1_after_cut"] = P.Mefs1AfterCut;
    E["second"] = {{"outcome", sim::OutcomeName(P.Second)},
                   {"why", P.SecondWhy},
                   {"failed_row", P.SecondFailedRow},
                   {"failed_step", P.SecondFailedStep},
                   {"failed_status", P.SecondFailedStatus}};
    E["attempts"] = P.Attempts;
    E["reached_on_attempt"] = P.ReachedOnAttempt;
    E["boot_at_end"] = sim::MeBootName(P.BootAtEnd);
    List.push_back(E);
  }
  J["not_recovered"] = List;
  J["uncut_checks"] = ChecksJson(R.ReferenceChecks);
  J["problems"] = R.Problems();
  J["wall_seconds"] = R.WallSeconds;
  return J;
}

/// Marks each 4 KB block by the worst class of the cut points made in it.
void WriteMap(const std::string &Path, const std::string &Title, const FlashFile &Current,
              const std::vector<Table> &Tables, const PolicyOptions &Policy) {
  auto Board = NewBoard();
  sim::SimPlatform &Sim = *Board;
  Policy.Apply(Sim);
  Sim.Flash.Load(Current.Bytes, Current.Descriptor.Components);
  Sim.PowerOn();
  FlashMapInput M;
  M.Title = Title;
  M.FlashSize = Current.Bytes.size();
  M.RomBase = Sim.Flash.RomBase();
  if (Sim.ModuleLoaded()) {
    M.Regions = sim::DescribeBoardFlash(Sim).Regions;
    sim::MeImageView Me = sim::DescribeMeImage(Sim, Current.Bytes.data(), Current.Bytes.size());
    if (Me.Usable()) {
      M.MeBase = Me.MeBase;
      M.Partitions = Me.Partitions;
    }
  }
  // Severity order: late 1, stuck 2, bricked 3; recovered cut points leave no mark.
  M.MarkKinds = {{"#f1c40f", "a cut here recovers only on a later attempt"},
                 {"#e74c3c", "a cut here leaves the update stuck"},
                 {"#000000", "a cut here bricks the ME"}};
  M.Marks.assign((M.FlashSize + 0xFFF) / 0x1000, 0);
  for (const Table &T : Tables) {
    for (const sim::CutPoint &P : T.Result.Points) {
      uint8_t Mark = P.Class == sim::CutClass::Late ? 1 : P.Class == sim::CutClass::Stuck ? 2
                                                      : P.Class == sim::CutClass::Bricked ? 3
                                                                                            : 0;
      size_t Block = P.Cut.Offset / 0x1000;
      if (Block < M.Marks.size()) M.Marks[Block] = std::max(M.Marks[Block], Mark);
    }
  }
  std::string Svg = FlashMapSvg(M);
  WriteFile(Path, reinterpret_cast<const uint8_t *>(Svg.data()), Svg.size());
}

int RunCampaign(CampaignCommandOptions &O) {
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
  int Exit = kExitOk;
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
        if (Cuts.empty()) Cuts.emplace_back(1, UINT64_MAX);
        for (const auto &[First, Last] : Cuts)
          for (uint64_t N = First; N <= std::min(Last, Limit); N += Every) Run.Only.push_back(N);
        std::sort(Run.Only.begin(), Run.Only.end());
        Run.Only.erase(std::unique(Run.Only.begin(), Run.Only.end()), Run.Only.end());
      }
      const auto Began = std::chrono::steady_clock::now();
      Run.OnProgress = [&](uint64_t Done, uint64_t Total) {
        if (O.Quiet || O.Json || Total == 0) return;
        double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
        if (Elapsed < 0.5 && Done < Total) return;
        std::fprintf(stderr, "\rcampaign %s: %llu of %llu cut points", ModeText(Mode).c_str(),
                     static_cast<unsigned long long>(Done), static_cast<unsigned long long>(Total));
        if (Done == Total) std::fprintf(stderr, "\n");
      };
      Tables.push_back({Mode, Whole, sim::RunPowerLossCampaign(Current.Bytes, Current.Descriptor.Components,
                                                               New.Bytes, Run)});
      const sim::CampaignResult &R = Tables.back().Result;
      if (R.Reference.What != sim::SessionReport::Outcome::Updated) Exit = kExitFailed;
      else if (!R.Problems().empty() || R.Counts.Stuck + R.Counts.Bricked + R.Counts.Late > 0) Exit = kExitFailed;
    }
  }

  if (!O.Map.empty())
    WriteMap(O.Map, "quorvel campaign " + O.Flash + " with " + O.Image + ": cut points that did not recover",
             Current, Tables, O.Policy);
  if (O.Json) {
    nlohmann::ordered_json J;
    J["flash"] = O.Flash;
    J["image"] = O.Image;
    J["block"] = C.Caller.BlockSize;
    J["ap_waiting"] = O.Policy.ApWaiting;
    J["jobs"] = C.Jobs;
    J["further_attempts"] = C.FurtherAttempts;
    nlohmann::ordered_json List = nlohmann::ordered_json::array();
    for (const Table &T : Tables) List.push_back(TableJson(T));
    J["tables"] = List;
    std::printf("%s\n", J.dump(2).c_str());
  } else {
    std::printf("power-loss campaign: %s (%s) with %s, %s Update ranges, ApWaiting %s\n", O.Flash.c_str(),
                SizeText(Current.Bytes.size()).c_str(), O.Image.c_str(), SizeText(C.Caller.BlockSize).c_str(),
                O.Policy.ApWaiting ? "on" : "off");
    for (const Table &T : Tables) PrintTable(stdout, T);
  }
  return Exit;
}

} // namespace

void AddCampaignCommands(CLI::App &App, const BindAction &Bind) {
  auto O = std::make_shared<CampaignCommandOptions>();
  CLI::App *C = App.add_subcommand(
      "campaign", "Power-loss campaign: for every flash operation N of the update of CURRENT with NEW (every erase "
                  "and program the module or the caller makes), cut power after operation N, reboot the simulated "
                  "board on what the flash then holds, run a fresh complete update with the same inputs and "
                  "classify the cut point: recovered (that attempt reaches the new image), late (a further one "
                  "does), stuck (the ME answers but no attempt gets there) or bricked (the ME boots nothing)");
  C->add_option("--flash", O->Flash, "The board's flash image")->required()->type_name("CURRENT");
  C->add_option("--image", O->Image, "The new flash image (same size)")->required()->type_name("NEW");
  const char *G = "Campaign";
  C->add_option("--mode", O->Modes, "SetUpgradeMode argument, or a list: 2 the module writes, 0 or 1 the caller "
                                    "writes (default 2)")
      ->type_name("0|1|2[,...]")
      ->group(G);
  C->add_option("--scope", O->Scopes, "whole: the caller starts at the ME region's base (mode 2 rewrites the whole "
                                      "region); operational: it skips the factory-default area (mode 2 rewrites the "
                                      "operational region); or both, comma-separated (default whole)")
      ->type_name("whole|operational[,...]")
      ->group(G);
  C->add_flag("--torn", O->Torn, "The cut operation is torn half-way (half the bytes programmed, half the block "
                                 "erased) instead of completing")
      ->group(G);
  C->add_option("--block", O->Block, "Bytes per Update range, a multiple of 4 KB (default 4K)")
      ->type_name("SIZE")
      ->group(G);
  C->add_option("--jobs", O->Jobs, "Worker processes (default: the cores online); 0 runs every cut point in one "
                                   "process from a fresh board")
      ->type_name("N")
      ->group(G);
  C->add_option("--cuts", O->Cuts, "Only these cut points: operation numbers and ranges, 1-100,250,300-")
      ->type_name("LIST")
      ->group(G);
  C->add_option("--every", O->Every, "Only every Nth cut point (from the first of --cuts)")->type_name("N")->group(G);
  C->add_option("--further-attempts", O->FurtherAttempts,
                "Attempts after a second one that fails, to tell stuck from late (default 2; they stop once an "
                "attempt leaves the flash unchanged)")
      ->type_name("N")
      ->group(G);
  C->add_option("--map", O->Map, "Write a picture of the flash (SVG) marking the blocks where a cut did not recover")
      ->type_name("FILE.svg");
  C->add_option("--log", O->Log, "Write the module's debug log of every attempt to FILE, each attempt after a line "
                                 "starting with '# ' (with --jobs 0)")
      ->type_name("FILE");
  C->add_flag("--json", O->Json, "Print the tables as JSON");
  C->add_flag("-q,--quiet", O->Quiet, "No progress display");
  O->Policy.Register(*C);
  C->footer(std::string("Exit status 4 also when a cut point did not recover or an attempt broke a rule (the "
                        "nonce in the debug output, a refused flash cycle, a write over unerased flash, a pool "
                        "leak).\n\n"
                        "Example: quorvel campaign --flash current.bin --image new.bin --mode 2,0 --scope "
                        "whole,operational --jobs 2\n\n") +
            kExitStatusHelp);
  Bind(C, [O] { return RunCampaign(*O); });
}

} // namespace quorvel

// quorvel campaign: the power-loss campaign of an update (Sim/PowerLossCampaign.h).
#include "Cli.h"

#include <CampaignFaults.h>
#include <PowerLossCampaign.h>
#include <SimPlatform.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <unistd.h>

namespace quorvel {

namespace {

// The options stay as typed text, so RunCampaign parses them itself and names the offending option
// in a UsageError. An empty string means the option was not given, which keeps "--jobs 0" apart
// from no --jobs at all.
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
  std::string Status = "DEVICE_ERROR";
  std::string Shard;
  std::string Map;
  std::string Log;
  bool Json = false;
  bool Quiet = false;
  PolicyOptions Policy;
};

/// "1-100,250,300-": operation numbers; an open end runs to the last operation.
std::vector<std::pair<uint64_t, uint64_t>> ParseCuts(const std::string &Text) {
  // "1-100,250,300-" gives (1,100), (250,250) and (300,UINT64_MAX). Ranges may overlap or come in
  // any order here; RunCampaign sorts the resulting numbers and drops the duplicates.
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  for (const std::string &Item : Split(Text, ',')) {
    const size_t Dash = Item.find('-');
    uint64_t First = ParseNumber("--cuts", Dash == std::string::npos ? Item : Item.substr(0, Dash));
    // Three cases: no dash makes a range of one operation, a dash as the last character leaves the
    // end open as UINT64_MAX, and otherwise the text after the dash is the end.
    uint64_t Last = Dash == std::string::npos ? First
                    : Dash + 1 == Item.size() ? UINT64_MAX
                                              : ParseNumber("--cuts", Item.substr(Dash + 1));
    // Operations are numbered from 1, so "0-5" is refused, and so is a reversed range such as
    // "9-3".
    if (First == 0 || Last < First) throw UsageError("--cuts: '" + Item + "' is not a range of operations from 1");
    Out.emplace_back(First, Last);
  }
  return Out;
}

// The result of one campaign run for one pair of mode and scope. RunCampaign fills it from a run,
// TableFrom from a report, and PrintTable and TableJson take either.
struct Table {
  uint64_t Mode = 2;
  bool Whole = true;
  sim::CampaignResult Result;
};

/// The Jobs of a table merged from shards.
constexpr unsigned kMergedJobs = ~0u;

// An operation with a name of its own and no length, such as an exchange, is shown by that name
// alone. With an empty Op the Erase flag chooses the word, and the size follows in both remaining
// cases.
std::string Kind(const sim::FlashOperation &F) {
  if (!F.Op.empty() && F.Length == 0) return F.Op;
  return (F.Op.empty() ? std::string(F.Erase ? "erase" : "program") : F.Op) + " " + SizeText(F.Length);
}

/// What each point of the table does, in one line.
std::string FaultText(const sim::CampaignResult &R, const std::string &Status) {
  // Torn matters only to the faults that cut power, so the flash-error and exchange texts leave it
  // out. The default case is the single power cut.
  switch (R.Fault) {
  case sim::FaultKind::FlashError:
    return "call N of the firmware-block service fails with " + Status;
  case sim::FaultKind::Me:
    return "MKHI exchange N gets no answer, a refusal or a wrong header";
  case sim::FaultKind::DoubleCut:
    return std::string("power cut at operation N and again at operation M of the recovery, ") +
           (R.Torn ? "torn half-way" : "the cut operations complete");
  default:
    return R.Torn ? "the cut operation torn half-way" : "the cut operation completes";
  }
}

/// What the uncut update's list counts.
const char *ListName(sim::FaultKind Kind) {
  // Must name the same thing that the campaign numbers its points by: the N of FaultText counts
  // through this list.
  switch (Kind) {
  case sim::FaultKind::FlashError:
    return "firmware-block calls";
  case sim::FaultKind::Me:
    return "MKHI exchanges";
  default:
    return "flash operations";
  }
}

// Mode 2 is the one in which the module writes the flash; 0 and 1 share the caller's text.
std::string ModeText(uint64_t Mode) {
  return "mode " + std::to_string(Mode) + (Mode == 2 ? " (the module writes)" : " (the caller writes)");
}

/// What happened after a cut, in one line.
std::string AfterText(const sim::CutPoint &P) {
  // SameStory compares these texts to decide whether two points belong on one line, so a detail
  // added here that differs from point to point, such as an offset, would split the runs in the
  // table.
  std::string T;
  // An empty FaultedWhy means there is nothing to tell about the faulted attempt, and the text
  // starts with the boot.
  if (!P.FaultedWhy.empty())
    T = std::string("the attempt with the fault ") + sim::OutcomeName(P.Faulted) + ": " + P.FaultedWhy + "; ";
  T += std::string("ME booted ") + sim::MeBootName(P.BootAfterCut) + "; second attempt " +
       sim::OutcomeName(P.Second) + ": " + P.SecondWhy;
  // A negative row means that the second attempt has no failed row to name.
  if (P.SecondFailedRow >= 0)
    T += " (row " + std::to_string(P.SecondFailedRow) + " " + P.SecondFailedStep + ": " + P.SecondFailedStatus + ")";
  // A success on attempt 2 is already told by the second attempt's outcome, so only later attempts
  // add this part.
  if (P.ReachedOnAttempt > 2) T += "; attempt " + std::to_string(P.ReachedOnAttempt) + " reaches the new image";
  return T;
}

/// Consecutive cut points that tell the same story, as one line.
struct Run {
  // First and Last point into the Points vector of the result, so a Run is valid only while that
  // vector lives and is neither sorted nor grown. A single point has First equal to Last and Count
  // 1.
  const sim::CutPoint *First;
  const sim::CutPoint *Last;
  uint64_t Count;
};

// Decides whether B may extend a run that ends in A. Operation numbers are not looked at here;
// NotRecovered tests that they are consecutive.
bool SameStory(const sim::CutPoint &A, const sim::CutPoint &B) {
  // The erases and programs of one partition's rewrite alternate: they are one story.
  const bool SameKind = A.Cut.Op.empty() ? B.Cut.Op.empty() : A.Cut.Erase == B.Cut.Erase && A.Cut.Op == B.Cut.Op;
  // Points with a second cut never join a run, because the printed line names one particular
  // second operation. The offset is left out of the comparison on purpose of the range: PrintTable
  // shows the first and last offsets of a run.
  return A.Class == B.Class && SameKind && A.Variant == B.Variant &&
         A.SecondCut == 0 && B.SecondCut == 0 && A.Cut.ByModule == B.Cut.ByModule &&
         A.Cut.Partition == B.Cut.Partition && A.Cut.Row == B.Cut.Row && A.BootAfterCut == B.BootAfterCut &&
         AfterText(A) == AfterText(B) && A.Properties.Text() == B.Properties.Text();
}

// Walks the points once and relies on their order by operation number. The result borrows from R,
// which must outlive it.
std::vector<Run> NotRecovered(const sim::CampaignResult &R) {
  std::vector<Run> Out;
  for (const sim::CutPoint &P : R.Points) {
    // A recovered point is still listed when a property broke on the way, so the list can be
    // longer than late, stuck and bricked together.
    if (P.Class == sim::CutClass::Recovered && P.Properties.AllHold()) continue;
    // The next point is held against the last one of the run, and its number must follow directly.
    // Points 5, 6 and 8 with the same story become "5-6 (2)" and "8"; with --every 2 no two
    // numbers follow each other, so each point gets its own line.
    if (!Out.empty() && Out.back().Last->Cut.Number + 1 == P.Cut.Number && SameStory(*Out.back().Last, P)) {
      Out.back().Last = &P;
      ++Out.back().Count;
    } else {
      Out.push_back({&P, &P, 1});
    }
  }
  return Out;
}

// Prints from the general to the particular and stops early when the uncut update gives no ground
// to judge points on. Status is used only in the text of the flash-error fault.
void PrintTable(std::FILE *Out, const Table &T, const std::string &Status) {
  const sim::CampaignResult &R = T.Result;
  std::fprintf(Out, "\n%s, %s, %s\n", ModeText(T.Mode).c_str(), R.ScopeName().c_str(), FaultText(R, Status).c_str());
  // First of all: the uncut update held to the flash the update must leave.
  const sim::FlashComparison &X = R.ReferenceAgainstExpected;
  // A difference is reported but does not end the table: whether points are shown depends on the
  // outcome of the uncut update further down.
  if (!X.Equal()) {
    std::fprintf(Out, "  the uncut update misses the expected result (%llu blocks of 4 KB differ):\n",
                 static_cast<unsigned long long>(X.BlocksDifferent));
    if (X.SizeMismatch) std::fprintf(Out, "    %s\n", X.Summary().c_str());
    if (X.NewImageChanged) std::fprintf(Out, "    the new image changed while the update ran\n");
    for (const sim::AreaDifference &A : X.Areas) std::fprintf(Out, "    %s\n", A.Text().c_str());
  }
  // Only the number of operations is used, which is why a table read back from a report can carry
  // a list of empty entries of the right length.
  std::fprintf(Out, "  uncut update: %s (%s), %zu %s\n", sim::OutcomeName(R.Reference.What), R.Reference.Why.c_str(),
               R.Operations.size(), ListName(R.Fault));
  // The points are judged by whether an attempt reaches the new image. If the update cannot do
  // that undisturbed, a failure after a cut would say nothing about the cut.
  if (R.Reference.What != sim::SessionReport::Outcome::Updated) {
    std::fprintf(Out, "  no cut point tried: without power cuts the update does not reach the new image\n");
    return;
  }
  if (R.StructureOnly) {
    std::fprintf(Out, "  no point tried: the ME's verdicts would be on structure only (neither image holds an image "
                      "partition whose bytes it could check), so no point is called recovered or bricked\n");
    return;
  }
  if (!R.ReferenceProperties.AllHold())
    std::fprintf(Out, "  the uncut update breaks: %s\n", R.ReferenceProperties.Text().c_str());
  const char *Points = R.Fault == sim::FaultKind::PowerLoss ? "cut points" : "points";
  std::fprintf(Out, "  %-12s %-10s %-6s %-6s %-8s %-15s %-17s\n", Points, "recovered", "late", "stuck", "bricked",
               "false successes", "properties broken");
  // uint64_t is not unsigned long long on every platform, so the values are cast to match %llu.
  auto U = [](uint64_t V) { return static_cast<unsigned long long>(V); };
  std::fprintf(Out, "  %-12llu %-10llu %-6llu %-6llu %-8llu %-15llu %-17llu\n", U(R.Counts.Total()),
               U(R.Counts.Recovered), U(R.Counts.Late), U(R.Counts.Stuck), U(R.Counts.Bricked),
               U(R.Counts.FalseSuccesses), U(R.Counts.PropertiesBroken));
  // The runs point into R.Points, which stays unchanged for the rest of this function.
  std::vector<Run> Runs = NotRecovered(R);
  if (!Runs.empty()) {
    std::fprintf(Out, "  %s that did not recover or broke a property:\n", Points);
    // Inside this loop U is the run and hides the cast helper of the same name above.
    for (const Run &U : Runs) {
      const sim::FlashOperation &F = U.First->Cut;
      // Builds the number part of the line: a lone point gives "12", and a run of operations 12 to
      // 15 gives "12-15 (4)", the count in parentheses.
      std::string Ops = std::to_string(F.Number);
      // SecondCut 0 means there was no second cut. Otherwise the line also names the operation of
      // the recovery at which power failed again, for example "7 then 3 (erase at ...)".
      if (U.First->SecondCut != 0) {
        const sim::FlashOperation &M = U.First->SecondOp;
        Ops += " then " + std::to_string(U.First->SecondCut) + " (" + (M.Erase ? "erase" : "program") + " at " +
               Hex(M.Offset) + " in " + M.Partition + " by the " + (M.ByModule ? "module" : "caller") + ")";
      }
      // An exchange can fail in several ways under one number, so the variant is needed to tell
      // its points apart. SameStory keeps the variants in separate runs.
      if (R.Fault == sim::FaultKind::Me) Ops += " (" + std::string(sim::MkhiFaultInjector::VariantName(U.First->Variant)) + ")";
      if (U.Count > 1) Ops += "-" + std::to_string(U.Last->Cut.Number) + " (" + std::to_string(U.Count) + ")";
      std::string Where;
      // An exchange has no offset or partition, so its place is described by its name only.
      if (R.Fault == sim::FaultKind::Me) {
        Where = F.Op + " exchange by the module";
      } else {
        // SameStory lets unnamed erases and programs share a run, so the first operation's kind
        // may not hold for the whole run.
        bool Mixed = false;
        // P[1] is the point after P, so the walk looks at everything after First up to and
        // including Last. It relies on both pointers lying in one vector; a run of one point makes
        // no step and stays unmixed.
        for (const sim::CutPoint *P = U.First; P != U.Last && !Mixed; ++P) Mixed = P[1].Cut.Erase != F.Erase;
        // The range runs from the start of the first operation to the start of the last one, not
        // to its end. Length, partition and writer come from the first point; SameStory guarantees
        // that the partition and the writer agree.
        Where = (Mixed ? "erase and program " + SizeText(F.Length) : Kind(F)) + " at " + Hex(F.Offset) +
                (U.Count > 1 ? "-" + Hex(U.Last->Cut.Offset) : "") + " in " + F.Partition + " by the " +
                (F.ByModule ? "module" : "caller");
      }
      // A row number is printed with its step. An operation outside the rows has a negative Row
      // and may still have a step to name.
      if (F.Row >= 0) Where += ", row " + std::to_string(F.Row) + " " + F.Step;
      else if (!F.Step.empty()) Where += ", " + F.Step;
      // The first point speaks for the whole run, since SameStory demanded equal class, aftermath
      // text and property text.
      std::fprintf(Out, "    %s %s: %s\n      %s\n", CutClassName(U.First->Class), Ops.c_str(), Where.c_str(),
                   AfterText(*U.First).c_str());
      if (!U.First->Properties.AllHold())
        std::fprintf(Out, "      properties broken: %s\n", U.First->Properties.Text().c_str());
    }
  }
  // These rules cover the attempts themselves, so a table can show no unrecovered point and still
  // list problems here.
  std::vector<std::string> Problems = R.Problems();
  if (Problems.empty()) {
    std::fprintf(Out, "  every attempt: the nonce never in the debug output, no flash cycle refused while power was "
                      "on (no ME-region write while the region was closed), no program over unerased flash, no "
                      "SMM pool block left after Finish\n");
  } else {
    std::fprintf(Out, "  broken rules:\n");
    for (const std::string &P : Problems) std::fprintf(Out, "    %s\n", P.c_str());
  }
  // Jobs doubles as the mark of a merged table, in which the seconds are the sum over the shards
  // and the number of workers has no single value.
  if (R.Jobs == kMergedJobs)
    std::fprintf(Out, "  %.1f s in %u shards\n", R.WallSeconds, R.ShardCount);
  else
    std::fprintf(Out, "  %.1f s with %u workers\n", R.WallSeconds, R.Jobs);
}

// --- JSON: the tables, and every point a merge needs back --------------------------

nlohmann::ordered_json ChecksJson(const sim::AttemptChecks &C) {
  // The keys must stay in step with ChecksFrom, which demands all of them: a missing key throws a
  // JSON exception that RunMerge reports with the name of the file.
  nlohmann::ordered_json J;
  J["nonce_logged"] = C.NonceLogged;
  J["refused_cycles"] = C.Refused;
  J["programs_over_unerased"] = C.OverUnerased;
  J["leaked_pool_blocks"] = C.LeakedBlocks;
  J["nonce_line"] = C.NonceLine;
  J["last_refusal"] = C.LastRefusal;
  return J;
}

// The inverse of ChecksJson. LeakedBlocks is read as a signed number, unlike the two other
// counters.
sim::AttemptChecks ChecksFrom(const nlohmann::json &J) {
  sim::AttemptChecks C;
  C.NonceLogged = J.at("nonce_logged").get<bool>();
  C.Refused = J.at("refused_cycles").get<uint64_t>();
  C.OverUnerased = J.at("programs_over_unerased").get<uint64_t>();
  C.LeakedBlocks = J.at("leaked_pool_blocks").get<int64_t>();
  C.NonceLine = J.at("nonce_line").get<std::string>();
  C.LastRefusal = J.at("last_refusal").get<std::string>();
  return C;
}

nlohmann::ordered_json PropertiesJson(const sim::PropertyVerdict &V) {
  // Starts as an explicit array, so a verdict with no failures is written as [] and not as null.
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  // The name is for people and the code is for PropertiesFrom, so renaming a property leaves old
  // reports readable while renumbering does not.
  for (const sim::PropertyVerdict::Broken &B : V.Failures)
    List.push_back({{"property", sim::PropertyName(B.What)}, {"code", int(B.What)}, {"reason", B.Reason}});
  return List;
}

sim::PropertyVerdict PropertiesFrom(const nlohmann::json &J) {
  sim::PropertyVerdict V;
  for (const auto &E : J) {
    const int Code = E.at("code").get<int>();
    // The number comes from a file, so it is held to the known range before it is turned into the
    // enumeration.
    if (Code < 0 || size_t(Code) >= sim::kPropertyCount) throw UsageError("a property code out of range");
    V.Failures.push_back({sim::Property(Code), E.at("reason").get<std::string>()});
  }
  return V;
}

// Writes what PointFrom needs plus some texts for readers: "kind", the boot names and the outcome
// names are not read back, since the codes or other fields beside them carry the same facts.
nlohmann::ordered_json PointJson(const sim::CutPoint &P) {
  nlohmann::ordered_json E;
  E["operation"] = P.Cut.Number;
  E["second_cut"] = P.SecondCut;
  // Written even without a second cut, because PointFrom requires the object. Its operation number
  // is not repeated inside; PointFrom takes it from "second_cut".
  E["second_cut_op"] = {{"erase", P.SecondOp.Erase},
                        {"offset", P.SecondOp.Offset},
                        {"length", P.SecondOp.Length},
                        {"by", P.SecondOp.ByModule ? "module" : "caller"},
                        {"partition", P.SecondOp.Partition}};
  E["variant"] = P.Variant;
  E["fault"] = P.Fault;
  E["class"] = CutClassName(P.Class);
  E["kind"] = P.Cut.Op.empty() ? (P.Cut.Erase ? "erase" : "program") : P.Cut.Op;
  E["erase"] = P.Cut.Erase;
  E["op"] = P.Cut.Op;
  E["offset"] = P.Cut.Offset;
  E["length"] = P.Cut.Length;
  E["by"] = P.Cut.ByModule ? "module" : "caller";
  E["partition"] = P.Cut.Partition;
  E["row"] = P.Cut.Row;
  E["step"] = P.Cut.Step;
  E["block_index"] = P.Cut.BlockIndex;
  E["boot_after_cut"] = sim::MeBootName(P.BootAfterCut);
  // The code beside the name is what a merge reads back, and it depends on the order of the
  // enumeration's values.
  E["boot_after_cut_code"] = int(P.BootAfterCut);
  E["mefs1_after_cut"] = P.Mefs1AfterCut;
  E["me_answers_after_cut"] = P.MeAnswersAfterCut;
  E["faulted"] = {{"outcome", sim::OutcomeName(P.Faulted)}, {"code", int(P.Faulted)}, {"why", P.FaultedWhy}};
  E["second"] = {{"outcome", sim::OutcomeName(P.Second)},
                 {"code", int(P.Second)},
                 {"why", P.SecondWhy},
                 {"failed_row", P.SecondFailedRow},
                 {"failed_step", P.SecondFailedStep},
                 {"failed_status", P.SecondFailedStatus}};
  E["attempts"] = P.Attempts;
  E["reached_on_attempt"] = P.ReachedOnAttempt;
  E["boot_at_end"] = sim::MeBootName(P.BootAtEnd);
  E["boot_at_end_code"] = int(P.BootAtEnd);
  E["false_success"] = P.FalseSuccess;
  E["properties_broken"] = PropertiesJson(P.Properties);
  E["cut_attempt_checks"] = ChecksJson(P.CutAttempt);
  E["retry_checks"] = ChecksJson(P.Retries);
  E["worker_problem"] = P.WorkerProblem;
  return E;
}

// The inverse of PointJson. It uses at() throughout, so a missing or mistyped field throws instead
// of leaving a default that would pass for a result.
sim::CutPoint PointFrom(const nlohmann::json &E) {
  sim::CutPoint P;
  P.Cut.Number = E.at("operation").get<uint64_t>();
  P.SecondCut = E.at("second_cut").get<uint64_t>();
  const auto &M = E.at("second_cut_op");
  // The second operation's number is the second cut itself, so the report holds it once.
  P.SecondOp.Number = P.SecondCut;
  P.SecondOp.Erase = M.at("erase").get<bool>();
  P.SecondOp.Offset = M.at("offset").get<uint64_t>();
  P.SecondOp.Length = M.at("length").get<uint64_t>();
  P.SecondOp.ByModule = M.at("by").get<std::string>() == "module";
  P.SecondOp.Partition = M.at("partition").get<std::string>();
  P.Variant = E.at("variant").get<unsigned>();
  P.Fault = E.at("fault").get<std::string>();
  const std::string Class = E.at("class").get<std::string>();
  bool Known = false;
  // The class travels by name and is found by comparing with CutClassName, so both directions
  // share one spelling. A class added to the enumeration must be added to this list, or its points
  // are refused as unknown.
  for (sim::CutClass C : {sim::CutClass::Recovered, sim::CutClass::Late, sim::CutClass::Stuck, sim::CutClass::Bricked})
    if (Class == CutClassName(C)) {
      P.Class = C;
      Known = true;
    }
  if (!Known) throw UsageError("unknown class '" + Class + "'");
  P.Cut.Erase = E.at("erase").get<bool>();
  P.Cut.Op = E.at("op").get<std::string>();
  P.Cut.Offset = E.at("offset").get<uint64_t>();
  P.Cut.Length = E.at("length").get<uint64_t>();
  P.Cut.ByModule = E.at("by").get<std::string>() == "module";
  P.Cut.Partition = E.at("partition").get<std::string>();
  // Signed, because a negative row stands for an operation outside the rows.
  P.Cut.Row = E.at("row").get<int64_t>();
  P.Cut.Step = E.at("step").get<std::string>();
  P.Cut.BlockIndex = E.at("block_index").get<uint64_t>();
  P.BootAfterCut = sim::MeBoot(E.at("boot_after_cut_code").get<int>());
  P.Mefs1AfterCut = E.at("mefs1_after_cut").get<uint32_t>();
  P.MeAnswersAfterCut = E.at("me_answers_after_cut").get<bool>();
  P.Faulted = sim::SessionReport::Outcome(E.at("faulted").at("code").get<int>());
  P.FaultedWhy = E.at("faulted").at("why").get<std::string>();
  const auto &S = E.at("second");
  P.Second = sim::SessionReport::Outcome(S.at("code").get<int>());
  P.SecondWhy = S.at("why").get<std::string>();
  P.SecondFailedRow = S.at("failed_row").get<int64_t>();
  P.SecondFailedStep = S.at("failed_step").get<std::string>();
  P.SecondFailedStatus = S.at("failed_status").get<std::string>();
  P.Attempts = E.at("attempts").get<unsigned>();
  P.ReachedOnAttempt = E.at("reached_on_attempt").get<unsigned>();
  P.BootAtEnd = sim::MeBoot(E.at("boot_at_end_code").get<int>());
  P.FalseSuccess = E.at("false_success").get<bool>();
  P.Properties = PropertiesFrom(E.at("properties_broken"));
  P.CutAttempt = ChecksFrom(E.at("cut_attempt_checks"));
  P.Retries = ChecksFrom(E.at("retry_checks"));
  P.WorkerProblem = E.at("worker_problem").get<std::string>();
  return P;
}

/// A point that the tables, the problems or the map show.
bool Shown(const sim::CutPoint &P) {
  // Recovered points count too when a property broke, a check of either attempt group was not
  // clean or a worker had a problem. Points outside this test are absent from a report, so
  // whatever PrintTable or Problems needs of a point must be covered here.
  return P.Class != sim::CutClass::Recovered || !P.Properties.AllHold() || !P.CutAttempt.Clean() ||
         !P.Retries.Clean() || !P.WorkerProblem.empty();
}

// Writes one table for both readers and RunMerge. Fields that TableFrom needs must keep their
// keys; the derived ones, such as "cut_points", "equal" and "problems", are worked out again after
// reading.
nlohmann::ordered_json TableJson(const Table &T) {
  const sim::CampaignResult &R = T.Result;
  nlohmann::ordered_json J;
  J["mode"] = T.Mode;
  J["scope"] = T.Whole ? "whole" : "operational";
  J["fault"] = sim::FaultKindName(R.Fault);
  J["torn"] = R.Torn;
  // Stays an empty array when the uncut update left just the expected flash.
  nlohmann::ordered_json Areas = nlohmann::ordered_json::array();
  for (const sim::AreaDifference &A : R.ReferenceAgainstExpected.Areas)
    Areas.push_back({{"name", A.Name},
                     {"offset", A.Offset},
                     {"size", A.Size},
                     {"blocks", A.Blocks},
                     {"different", A.Different},
                     {"old_image", A.OldImage},
                     {"new_image", A.NewImage},
                     {"erased", A.Erased},
                     {"other", A.Other},
                     {"text", A.Text()}});
  J["uncut"] = {{"outcome", sim::OutcomeName(R.Reference.What)},
                {"code", int(R.Reference.What)},
                {"why", R.Reference.Why},
                {"expected",
                 {{"equal", R.ReferenceAgainstExpected.Equal()},
                  {"size_mismatch", R.ReferenceAgainstExpected.SizeMismatch},
                  {"new_image_changed", R.ReferenceAgainstExpected.NewImageChanged},
                  {"blocks_different", R.ReferenceAgainstExpected.BlocksDifferent},
                  {"areas", Areas}}}};
  J["structure_only"] = R.StructureOnly;
  // Only the length of the list is written, which is all that the printed table and the merge
  // check use.
  J["operations"] = R.Operations.size();
  J["selected"] = R.Selected;
  // Shards count from 0 inside and from 1 in the report, as in --shard: "1/4" is index 0 here and
  // is written as index 1, count 4.
  J["shard"] = {{"index", R.ShardIndex + 1}, {"count", R.ShardCount}};
  // The counts cover all points of the shard, including the recovered ones that are left out of
  // the lists below.
  J["counts"] = {{"cut_points", R.Counts.Total()},
                 {"recovered", R.Counts.Recovered},
                 {"late", R.Counts.Late},
                 {"stuck", R.Counts.Stuck},
                 {"bricked", R.Counts.Bricked},
                 {"false_successes", R.Counts.FalseSuccesses},
                 {"properties_broken", R.Counts.PropertiesBroken}};
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  nlohmann::ordered_json All = nlohmann::ordered_json::array();
  for (const sim::CutPoint &P : R.Points) {
    if (!Shown(P)) continue;
    nlohmann::ordered_json E = PointJson(P);
    // "not_recovered" is a selection for readers of the report. A point that recovered but broke a
    // property appears only in "points", the list that TableFrom reads.
    if (P.Class != sim::CutClass::Recovered) List.push_back(E);
    All.push_back(E);
  }
  J["not_recovered"] = List;
  J["points"] = All;
  J["uncut_checks"] = ChecksJson(R.ReferenceChecks);
  J["uncut_properties_broken"] = PropertiesJson(R.ReferenceProperties);
  J["problems"] = R.Problems();
  J["wall_seconds"] = R.WallSeconds;
  return J;
}

/// A table back from its JSON: the counts, the uncut update's outcome and
/// every point the text, the problems and the map show.
Table TableFrom(const nlohmann::json &J) {
  // Values the report does not hold keep their defaults. Jobs is one of them, and RunMerge sets it
  // afterwards.
  Table T;
  T.Mode = J.at("mode").get<uint64_t>();
  T.Whole = J.at("scope").get<std::string>() == "whole";
  sim::CampaignResult &R = T.Result;
  // Sets the same two caller fields that RunCampaign derives from the mode and the scope, with the
  // scope inverted: "whole" means the factory-default area is not skipped.
  R.Caller.Mode = T.Mode;
  R.Caller.SkipFactoryDefault = !T.Whole;
  if (!sim::ParseFaultKind(J.at("fault").get<std::string>(), R.Fault)) throw UsageError("unknown fault kind");
  R.Torn = J.at("torn").get<bool>();
  // Absent keys are accepted here and for "new_image_changed" and read as false, while the other
  // fields are mandatory.
  R.StructureOnly = J.value("structure_only", false);
  R.Reference.What = sim::SessionReport::Outcome(J.at("uncut").at("code").get<int>());
  R.Reference.Why = J.at("uncut").at("why").get<std::string>();
  const auto &X = J.at("uncut").at("expected");
  R.ReferenceAgainstExpected.SizeMismatch = X.at("size_mismatch").get<bool>();
  R.ReferenceAgainstExpected.NewImageChanged = X.value("new_image_changed", false);
  R.ReferenceAgainstExpected.BlocksDifferent = X.at("blocks_different").get<uint64_t>();
  for (const auto &A : X.at("areas")) {
    sim::AreaDifference D;
    D.Name = A.at("name").get<std::string>();
    D.Offset = A.at("offset").get<uint64_t>();
    D.Size = A.at("size").get<uint64_t>();
    D.Blocks = A.at("blocks").get<uint64_t>();
    D.Different = A.at("different").get<uint64_t>();
    D.OldImage = A.at("old_image").get<uint64_t>();
    D.NewImage = A.at("new_image").get<uint64_t>();
    D.Erased = A.at("erased").get<uint64_t>();
    D.Other = A.at("other").get<uint64_t>();
    R.ReferenceAgainstExpected.Areas.push_back(D);
  }
  // Restores the length only; the entries are defaults and must not be read as operations.
  R.Operations.resize(J.at("operations").get<size_t>());
  R.Selected = J.at("selected").get<uint64_t>();
  // Back to counting from 0: a report of shard 2 of 4 gets index 1, its place in RunMerge's Seen
  // list.
  R.ShardIndex = J.at("shard").at("index").get<unsigned>() - 1;
  R.ShardCount = J.at("shard").at("count").get<unsigned>();
  // Taken from the report and not recounted, because the points read below leave out those that
  // recovered without incident.
  const auto &C = J.at("counts");
  R.Counts.Recovered = C.at("recovered").get<uint64_t>();
  R.Counts.Late = C.at("late").get<uint64_t>();
  R.Counts.Stuck = C.at("stuck").get<uint64_t>();
  R.Counts.Bricked = C.at("bricked").get<uint64_t>();
  R.Counts.FalseSuccesses = C.at("false_successes").get<uint64_t>();
  R.Counts.PropertiesBroken = C.at("properties_broken").get<uint64_t>();
  for (const auto &E : J.at("points")) R.Points.push_back(PointFrom(E));
  R.ReferenceChecks = ChecksFrom(J.at("uncut_checks"));
  R.ReferenceProperties = PropertiesFrom(J.at("uncut_properties_broken"));
  R.WallSeconds = J.at("wall_seconds").get<double>();
  return T;
}

/// Marks each 4 KB block by the worst class of the cut points made in it.
void WriteMap(const std::string &Path, const std::string &Title, const FlashFile &Current,
              const std::vector<Table> &Tables, const PolicyOptions &Policy) {
  // A board is built only to have the layout of this flash described. The policy and the flash
  // contents go in before power-on, so the board starts with both.
  auto Board = NewBoard();
  sim::SimPlatform &Sim = *Board;
  Policy.Apply(Sim);
  Sim.Flash.Load(Current.Bytes, Current.Descriptor.Components);
  Sim.PowerOn();
  FlashMapInput M;
  M.Title = Title;
  M.FlashSize = Current.Bytes.size();
  M.RomBase = Sim.Flash.RomBase();
  // Without the module the regions and partitions stay empty, and the picture still gets its
  // marks.
  if (Sim.ModuleLoaded()) {
    M.Regions = sim::DescribeBoardFlash(Sim).Regions;
    sim::MeImageView Me = sim::DescribeMeImage(Sim, Current.Bytes.data(), Current.Bytes.size());
    // The ME base and partitions are filled in only from a usable view of the image.
    if (Me.Usable()) {
      M.MeBase = Me.MeBase;
      M.Partitions = Me.Partitions;
    }
  }
  // Severity order: late 1, stuck 2, bricked 3; recovered cut points leave no mark.
  M.MarkKinds = {{"#f1c40f", "a cut here recovers only on a later attempt"},
                 {"#e74c3c", "a cut here leaves the update stuck"},
                 {"#000000", "a cut here bricks the ME"}};
  // Rounds up so that a partial last block has an entry: 0x1800 bytes give (0x1800 + 0xFFF) /
  // 0x1000 = 2 marks. The value 0 means no mark; 1 to 3 select the kinds above in their order.
  M.Marks.assign((M.FlashSize + 0xFFF) / 0x1000, 0);
  for (const Table &T : Tables) {
    if (T.Result.Fault == sim::FaultKind::Me) continue;  // an exchange has no place in the flash
    for (const sim::CutPoint &P : T.Result.Points) {
      // Only the class counts here: a recovered point that broke a property gets 0 and does not
      // show in the picture.
      uint8_t Mark = P.Class == sim::CutClass::Late ? 1 : P.Class == sim::CutClass::Stuck ? 2
                                                      : P.Class == sim::CutClass::Bricked ? 3
                                                                                            : 0;
      // Only the block at the operation's start is marked, whatever its length: offset 0x5200
      // marks block 5. For a double cut this is the place of the first cut.
      size_t Block = P.Cut.Offset / 0x1000;
      // The larger number is the worse class, so the maximum makes the result independent of the
      // order of points and tables. An offset past the end of the flash is passed over.
      if (Block < M.Marks.size()) M.Marks[Block] = std::max(M.Marks[Block], Mark);
    }
  }
  std::string Svg = FlashMapSvg(M);
  WriteFile(Path, reinterpret_cast<const uint8_t *>(Svg.data()), Svg.size());
}

// One failing table is enough, and a later table without failures does not reset it. A late
// recovery fails the run as well, since the second attempt should have reached the new image.
int ExitOf(const std::vector<Table> &Tables) {
  int Exit = kExitOk;
  for (const Table &T : Tables) {
    const sim::CampaignResult &R = T.Result;
    // When the uncut update itself did not succeed the table has failed already, so its points are
    // not consulted.
    if (R.Reference.What != sim::SessionReport::Outcome::Updated) Exit = kExitFailed;
    else if (!R.Problems().empty() || R.Counts.Stuck + R.Counts.Bricked + R.Counts.Late > 0 ||
             R.Counts.PropertiesBroken > 0 || !R.ReferenceProperties.AllHold())
      Exit = kExitFailed;
  }
  return Exit;
}

/// The run's settings the tables are printed with (and a merge checks).
struct Heading {
  // Both are the paths as typed. RunMerge compares them as text, so shards of one campaign must be
  // run with the same spelling of the paths.
  std::string Flash, Image;
  uint64_t FlashSize = 0;
  uint64_t Block = 0;
  bool ApWaiting = false;
  unsigned Jobs = 0;
  unsigned FurtherAttempts = 0;
  std::string Fault;
  std::string Status;
};

void Print(const Heading &H, const std::vector<Table> &Tables, bool Json) {
  // JSON output is one document on stdout with nothing before or after it, so that a merge can
  // read the redirected output.
  if (Json) {
    nlohmann::ordered_json J;
    J["flash"] = H.Flash;
    J["image"] = H.Image;
    J["flash_size"] = H.FlashSize;
    J["block"] = H.Block;
    J["ap_waiting"] = H.ApWaiting;
    J["jobs"] = H.Jobs;
    J["further_attempts"] = H.FurtherAttempts;
    J["fault"] = H.Fault;
    J["flash_error_status"] = H.Status;
    nlohmann::ordered_json List = nlohmann::ordered_json::array();
    for (const Table &T : Tables) List.push_back(TableJson(T));
    J["tables"] = List;
    std::printf("%s\n", J.dump(2).c_str());
    return;
  }
  std::string Shard;
  // The tables of one run share one shard setting, so the first speaks for all. A merged run still
  // has a ShardCount above 1, hence the test for the merge mark.
  if (!Tables.empty() && Tables.front().Result.ShardCount > 1 && Tables.front().Result.Jobs != kMergedJobs)
    Shard = ", shard " + std::to_string(Tables.front().Result.ShardIndex + 1) + " of " +
            std::to_string(Tables.front().Result.ShardCount);
  std::printf("%s campaign: %s (%s) with %s, %s Update ranges, ApWaiting %s%s\n", H.Fault.c_str(), H.Flash.c_str(),
              SizeText(H.FlashSize).c_str(), H.Image.c_str(), SizeText(H.Block).c_str(), H.ApWaiting ? "on" : "off",
              Shard.c_str());
  for (const Table &T : Tables) PrintTable(stdout, T, H.Status);
}

// Checks the options first, then reads the two flash files, then runs the campaigns and finally
// writes the map and the tables. Wrong usage thus ends the command before the long part starts.
int RunCampaign(CampaignCommandOptions &O) {
  if (O.Flash.empty()) throw UsageError("--flash is required");
  if (O.Image.empty()) throw UsageError("--image is required");
  std::vector<uint64_t> Modes;
  for (const std::string &M : Split(O.Modes, ',')) {
    // The text itself is compared, so only the plain digits pass and other spellings of the same
    // number are refused.
    if (M != "0" && M != "1" && M != "2") throw UsageError("--mode: '" + M + "' is not 0, 1 or 2");
    Modes.push_back(ParseNumber("--mode", M, 2));
  }
  std::vector<bool> Scopes;
  for (const std::string &S : Split(O.Scopes, ',')) {
    if (S != "whole" && S != "operational") throw UsageError("--scope: '" + S + "' is not whole or operational");
    // True stands for the whole region, false for the operational scope.
    Scopes.push_back(S == "whole");
  }
  sim::CampaignOptions C;
  if (!sim::ParseFaultKind(O.Fault, C.Fault))
    throw UsageError("--fault: '" + O.Fault + "' is not power-loss, flash-error, me or double-cut");
  // Parsed whatever the fault is, so a misspelt status is refused even in a power-loss run.
  C.FlashErrorStatus = ParseStatus("--status", O.Status);
  if (!O.Shard.empty()) {
    const size_t Slash = O.Shard.find('/');
    if (Slash == std::string::npos) throw UsageError("--shard: '" + O.Shard + "' is not K/N");
    const uint64_t K = ParseNumber("--shard", O.Shard.substr(0, Slash), 1u << 20);
    const uint64_t N = ParseNumber("--shard", O.Shard.substr(Slash + 1), 1u << 20);
    // Rejecting K = 0 here keeps K - 1 below from wrapping. "2/4" becomes index 1 of 4.
    if (N == 0 || K == 0 || K > N) throw UsageError("--shard: '" + O.Shard + "' is not K/N with 1 <= K <= N");
    C.ShardIndex = unsigned(K - 1);
    C.ShardCount = unsigned(N);
  }
  C.Caller.BlockSize = ParseSize("--block", O.Block);
  // The lower bound is needed for 0, which would pass the remainder test.
  if (C.Caller.BlockSize < 0x1000 || C.Caller.BlockSize % 0x1000 != 0)
    throw UsageError("--block: " + O.Block + " is not a multiple of 4 KB");
  C.Torn = O.Torn;
  // sysconf returns -1 when it cannot tell the number of cores; the maximum with 1 below turns
  // that into one worker.
  long Cores = sysconf(_SC_NPROCESSORS_ONLN);
  C.Jobs = O.Jobs.empty() ? unsigned(std::max(1L, Cores)) : unsigned(ParseNumber("--jobs", O.Jobs, 1024));
  C.FurtherAttempts = unsigned(ParseNumber("--further-attempts", O.FurtherAttempts, 100));
  std::vector<std::pair<uint64_t, uint64_t>> Cuts;
  if (!O.Cuts.empty()) Cuts = ParseCuts(O.Cuts);
  uint64_t Every = O.Every.empty() ? 1 : ParseNumber("--every", O.Every);
  // A stride of 0 would also keep the loop that lists the selected points from ever advancing.
  if (Every == 0) throw UsageError("--every: N counts from 1");
  // One option sets both strides: the points of the update and, for a double cut, the operations
  // of the recovery.
  C.SecondEvery = Every;
  O.Policy.Check();
  // Checked now, so that an unwritable path does not surface only after the campaign has run.
  if (!O.Map.empty()) CheckWritable("--map", O.Map);
  if (!O.Log.empty()) {
    CheckWritable("--log", O.Log);
    // The default is at least one worker, so --log always needs an explicit --jobs 0.
    if (C.Jobs != 0) throw UsageError("--log: needs --jobs 0 (the lines of parallel workers would interleave)");
  }

  FlashFile Current = ReadFlashFile("--flash", O.Flash);
  FlashFile New = ReadFlashFile("--image", O.Image);
  // The new image replaces the contents of the same flash chip, so the two files must have the
  // same number of bytes.
  if (New.Bytes.size() != Current.Bytes.size())
    throw UsageError("--image: " + O.Image + " holds " + std::to_string(New.Bytes.size()) + " bytes, the flash " +
                     O.Flash + " " + std::to_string(Current.Bytes.size()) + ": sizes do not match");
  if (C.Caller.BlockSize > Current.Bytes.size()) throw UsageError("--block: larger than the flash");
  // The callback holds its own copy of the policy and does not depend on the lifetime of the
  // options.
  const PolicyOptions Policy = O.Policy;
  C.Configure = [Policy](sim::SimPlatform &Sim) { Policy.Apply(Sim); };

  // Closes the file on every way out, including an exception. It is declared outside the loops
  // because all runs write to the same log.
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> LogFile(nullptr, std::fclose);
  if (!O.Log.empty()) {
    LogFile.reset(std::fopen(O.Log.c_str(), "wb"));
    if (!LogFile) throw UsageError("--log: cannot write " + O.Log);
    std::FILE *F = LogFile.get();
    // Captures the bare pointer, which is valid because LogFile lives until this function returns.
    // The line end is written here, so Line is expected without one.
    C.OnLog = [F](const std::string &Line) {
      std::fwrite(Line.data(), 1, Line.size(), F);
      std::fputs("\r\n", F);
    };
  }

  std::vector<Table> Tables;
  for (uint64_t Mode : Modes) {
    for (bool Whole : Scopes) {
      // A fresh copy for each pair of mode and scope, so the selected points and callbacks of one
      // run do not carry over into the next.
      sim::CampaignOptions Run = C;
      Run.Caller.Mode = Mode;
      Run.Caller.SkipFactoryDefault = !Whole;
      // With neither --cuts nor a stride, Only stays empty and no list of points is made.
      if (!Cuts.empty() || Every > 1) {
        // The operations of the uncut update are known only once it ran: a
        // selection with an open end or a stride is made on generous bounds.
        uint64_t Limit = 0;
        // An open range contributes its start, since UINT64_MAX as a limit would make the list
        // below endless for practical purposes.
        for (const auto &[First, Last] : Cuts) Limit = std::max(Limit, Last == UINT64_MAX ? First : Last);
        // A flash of 16 MB has 4096 blocks, so the bound is at least 4 * 4096 + 64 = 16448, and
        // "300-" lists 300 to 16448.
        Limit = std::max<uint64_t>(Limit, 4 * (Current.Bytes.size() / 0x1000) + 64);
        std::vector<std::pair<uint64_t, uint64_t>> Ranges = Cuts;
        // A stride without --cuts starts at operation 1: --every 10 selects 1, 11, 21 and so on.
        if (Ranges.empty()) Ranges.emplace_back(1, UINT64_MAX);
        // The stride restarts at the beginning of each range: "1-10,20-25" with --every 4 selects
        // 1, 5, 9, 20 and 24.
        for (const auto &[First, Last] : Ranges)
          for (uint64_t N = First; N <= std::min(Last, Limit); N += Every) Run.Only.push_back(N);
        // Overlapping ranges such as "1-5,3-8" list some numbers twice. std::unique removes only
        // neighbouring duplicates, so the sort must come first.
        std::sort(Run.Only.begin(), Run.Only.end());
        Run.Only.erase(std::unique(Run.Only.begin(), Run.Only.end()), Run.Only.end());
      }
      const auto Began = std::chrono::steady_clock::now();
      // Captures locals by reference, which holds because Run and its callback end with this pass
      // of the loop.
      Run.OnProgress = [&](uint64_t Done, uint64_t Total) {
        if (O.Quiet || O.Json || Total == 0) return;
        double Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - Began).count();
        // Nothing is shown in the first half second, so a short run prints only its final line.
        if (Elapsed < 0.5 && Done < Total) return;
        // The carriage return rewrites the same line, and stderr keeps the progress out of
        // redirected tables.
        std::fprintf(stderr, "\rcampaign %s: %llu of %llu points", ModeText(Mode).c_str(),
                     static_cast<unsigned long long>(Done), static_cast<unsigned long long>(Total));
        if (Done == Total) std::fprintf(stderr, "\n");
      };
      Tables.push_back({Mode, Whole, sim::RunPowerLossCampaign(Current.Bytes, Current.Descriptor.Components,
                                                               New.Bytes, Run)});
    }
  }

  if (!O.Map.empty())
    WriteMap(O.Map, "quorvel campaign " + O.Flash + " with " + O.Image + ": cut points that did not recover",
             Current, Tables, O.Policy);
  // The status is the name of the parsed value and not the text typed, so a merge compares names
  // in one spelling.
  Heading H{O.Flash, O.Image, Current.Bytes.size(), C.Caller.BlockSize, O.Policy.ApWaiting, C.Jobs,
            C.FurtherAttempts, O.Fault, host::StatusName(C.FlashErrorStatus)};
  Print(H, Tables, O.Json);
  return ExitOf(Tables);
}

// Flash replaces the path found in the reports, for when the map is drawn where that path does not
// apply.
struct MergeOptions {
  std::vector<std::string> Files;
  std::string Flash;
  std::string Map;
  bool Json = false;
};

/// The shards' JSON reports as one run: the same tables, the points of all.
int RunMerge(const MergeOptions &O) {
  // The first report supplies the heading and the tables, and the later ones are checked against
  // it and added in. Only after all files are read is it known whether a shard is missing.
  if (O.Files.empty()) throw UsageError("merge: no report given");
  if (!O.Map.empty()) CheckWritable("--map", O.Map);
  Heading H;
  std::vector<Table> Tables;
  std::vector<std::vector<bool>> Seen;  // per table: the shard indices met
  for (size_t F = 0; F < O.Files.size(); ++F) {
    const std::vector<uint8_t> Bytes = ReadFile("merge", O.Files[F]);
    // The last argument turns parse exceptions off: broken text gives a discarded value, which the
    // next test catches together with valid JSON of another kind.
    nlohmann::json J = nlohmann::json::parse(Bytes.begin(), Bytes.end(), nullptr, false);
    if (J.is_discarded() || !J.is_object() || !J.contains("tables"))
      throw UsageError("merge: " + O.Files[F] + " is not a campaign report (--json)");
    // Missing or mistyped fields throw JSON exceptions, which are turned into a usage error naming
    // the file. The UsageErrors thrown inside pass through unchanged.
    try {
      Heading This{J.at("flash").get<std::string>(),
                   J.at("image").get<std::string>(),
                   J.at("flash_size").get<uint64_t>(),
                   J.at("block").get<uint64_t>(),
                   J.at("ap_waiting").get<bool>(),
                   kMergedJobs,
                   J.at("further_attempts").get<unsigned>(),
                   J.at("fault").get<std::string>(),
                   J.at("flash_error_status").get<std::string>()};
      if (F == 0) {
        H = This;
      } else if (This.Flash != H.Flash || This.Image != H.Image || This.FlashSize != H.FlashSize ||
                 This.Block != H.Block || This.ApWaiting != H.ApWaiting || This.Fault != H.Fault ||
                 This.Status != H.Status || This.FurtherAttempts != H.FurtherAttempts) {
        throw UsageError("merge: " + O.Files[F] + " is a report of another campaign than " + O.Files[0]);
      }
      const auto &List = J.at("tables");
      // Tables are matched by position, so the lists must have the same length; the mode and scope
      // are compared for each pair further down.
      if (F != 0 && List.size() != Tables.size())
        throw UsageError("merge: " + O.Files[F] + " has " + std::to_string(List.size()) + " tables, " + O.Files[0] +
                         " " + std::to_string(Tables.size()));
      for (size_t K = 0; K < List.size(); ++K) {
        Table T = TableFrom(List[K]);
        if (F == 0) {
          // The mark that makes PrintTable name the shards instead of the workers and makes Print
          // leave out the shard number.
          T.Result.Jobs = kMergedJobs;
          Seen.emplace_back(T.Result.ShardCount, false);
          Seen.back()[T.Result.ShardIndex] = true;
          Tables.push_back(std::move(T));
          continue;
        }
        sim::CampaignResult &Into = Tables[K].Result;
        const sim::CampaignResult &R = T.Result;
        // Shards of one table repeat the same uncut update, so its outcome, its number of
        // operations and the number of selected points must agree. A difference means the reports
        // come from different runs.
        if (T.Mode != Tables[K].Mode || T.Whole != Tables[K].Whole || R.Torn != Into.Torn ||
            R.ShardCount != Into.ShardCount || R.Selected != Into.Selected ||
            R.Operations.size() != Into.Operations.size() || R.Reference.What != Into.Reference.What)
          throw UsageError("merge: table " + std::to_string(K + 1) + " of " + O.Files[F] +
                           " is not a shard of the same table of " + O.Files[0]);
        // Adding a shard twice would double its counts and points.
        if (Seen[K][R.ShardIndex])
          throw UsageError("merge: shard " + std::to_string(R.ShardIndex + 1) + " of " +
                           std::to_string(R.ShardCount) + " given twice");
        Seen[K][R.ShardIndex] = true;
        Into.Counts += R.Counts;
        Into.Points.insert(Into.Points.end(), R.Points.begin(), R.Points.end());
        // The sum of the shards' times, not the time that passed when they ran side by side.
        Into.WallSeconds += R.WallSeconds;
        // Each shard checked its own uncut update. The first result that is not clean is kept, so
        // a clean shard read later cannot hide it.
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
    // The points were appended shard by shard, and NotRecovered joins only neighbours with
    // consecutive numbers. If one shard holds points 3 and 5 and another 4, sorting brings them
    // into one run. It must happen before any Run points into the vector.
    std::stable_sort(R.Points.begin(), R.Points.end(), [](const sim::CutPoint &A, const sim::CutPoint &B) {
      return std::make_tuple(A.Cut.Number, A.SecondCut, A.Variant) < std::make_tuple(B.Cut.Number, B.SecondCut, B.Variant);
    });
  }
  H.Jobs = kMergedJobs;
  if (!O.Map.empty()) {
    const std::string Flash = O.Flash.empty() ? H.Flash : O.Flash;
    FlashFile Current = ReadFlashFile("--flash", Flash);
    // Of the policy a report holds only the ApWaiting setting, so the board behind the map is set
    // up with default policy options.
    WriteMap(O.Map, "quorvel campaign " + H.Flash + " with " + H.Image + ": cut points that did not recover", Current,
             Tables, PolicyOptions{});
  }
  Print(H, Tables, O.Json);
  return ExitOf(Tables);
}

} // namespace

void AddCampaignCommands(CLI::App &App, const BindAction &Bind) {
  // CLI11 writes the parsed values into these fields after this function has returned. The shared
  // pointer captured by the bound action keeps them alive until then.
  auto O = std::make_shared<CampaignCommandOptions>();
  CLI::App *C = App.add_subcommand(
      "campaign", "Fault campaign (power loss by default): for every flash operation N of the update of CURRENT "
                  "with NEW (every erase and program the module or the caller makes), cut power after operation N, "
                  "reboot the simulated board on what the flash then holds, run a fresh complete update with the "
                  "same inputs and classify the point: recovered (that attempt reaches the new image), late (a "
                  "further one does), stuck (the ME answers but no attempt gets there) or bricked (the ME boots "
                  "nothing). --fault picks other faults; every attempt is also checked for the properties an "
                  "update must keep");
  auto M = std::make_shared<MergeOptions>();
  // A subcommand of campaign with options of its own: its --flash, --map and --json fill M and
  // leave the campaign's fields of the same names alone.
  CLI::App *Merge = C->add_subcommand("merge", "Print the tables of the shards' JSON reports (--shard K/N --json) "
                                               "as one run over all their points");
  Merge->add_option("reports", M->Files, "The shards' reports")->required()->type_name("A.json B.json ...");
  Merge->add_option("--flash", M->Flash, "The board's flash for --map (default: the path in the reports)")
      ->type_name("CURRENT");
  Merge->add_option("--map", M->Map, "Write the picture of the flash (SVG) of all the shards")->type_name("FILE.svg");
  Merge->add_flag("--json", M->Json, "Print the merged tables as JSON");
  Bind(Merge, [M] { return RunMerge(*M); });

  // This option and --image are not marked as required for the parser, since "campaign merge" has
  // to parse without them. RunCampaign tests them itself.
  C->add_option("--flash", O->Flash, "The board's flash image (required)")->type_name("CURRENT");
  C->add_option("--image", O->Image, "The new flash image, same size (required)")->type_name("NEW");
  // The group heading under which the help lists the options that shape the campaign.
  const char *G = "Campaign";
  C->add_option("--fault", O->Fault, "power-loss (default): power cut after flash operation N; flash-error: call N "
                                     "of the firmware-block service fails (and its retries at that address, until "
                                     "the reboot); me: MKHI exchange N gets no answer, a refusal or a wrong header; "
                                     "double-cut: power cut after operation N, then after operation M of the first "
                                     "recovery attempt")
      ->type_name("KIND")
      ->group(G);
  C->add_option("--status", O->Status, "The status of a failing firmware-block call (flash-error; default "
                                       "DEVICE_ERROR)")
      ->type_name("STATUS")
      ->group(G);
  C->add_option("--shard", O->Shard, "Run only the K-th of N disjoint sets of the selected points (merge the "
                                     "shards' --json reports with 'campaign merge')")
      ->type_name("K/N")
      ->group(G);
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
  C->add_option("--jobs", O->Jobs, "Worker processes (default: the cores online); 0 runs every point in one "
                                   "process from a fresh board")
      ->type_name("N")
      ->group(G);
  C->add_option("--cuts", O->Cuts, "Only these points: operation (call, exchange) numbers and ranges, 1-100,250,300-")
      ->type_name("LIST")
      ->group(G);
  C->add_option("--every", O->Every, "Only every Nth point (from the first of --cuts); double-cut: also every Nth "
                                     "operation of the recovery")
      ->type_name("N")
      ->group(G);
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
  // The policy options are added to campaign only; merge does not take them.
  O->Policy.Register(*C);
  C->footer(std::string("Exit status 4 also when a point did not recover, an attempt broke a property or a rule "
                        "(the nonce in the debug output, a refused flash cycle, a write over unerased flash, a pool "
                        "leak).\n\n"
                        "Example: quorvel campaign --flash current.bin --image new.bin --mode 2,0 --scope "
                        "whole,operational --jobs 2\n"
                        "Sharded: quorvel campaign ... --shard 1/4 --json > s1.json (and 2/4 ...); quorvel campaign "
                        "merge s1.json s2.json s3.json s4.json\n\n") +
            kExitStatusHelp);
  // The lambda copies the shared pointer, so the options last as long as the action does.
  Bind(C, [O] { return RunCampaign(*O); });
}

} // namespace quorvel

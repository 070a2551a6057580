// quorvel campaign: the tables as text, and the runs of points that did not recover.
#include "CampaignCommand.h"

#include <CampaignFaults.h>

#include <cstdio>

namespace quorvel::campaign {

namespace {

std::string Kind(const sim::FlashOperation &F) {
  if (!F.Op.empty() && F.Length == 0) return F.Op;
  return (F.Op.empty() ? std::string(F.Erase ? "erase" : "program") : F.Op) + " " + SizeText(F.Length);
}

/// What each point of the table does, in one line.
std::string FaultText(const sim::CampaignResult &R, const std::string &Status) {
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
  switch (Kind) {
  case sim::FaultKind::FlashError:
    return "firmware-block calls";
  case sim::FaultKind::Me:
    return "MKHI exchanges";
  default:
    return "flash operations";
  }
}

/// What happened after a cut, in one line.
std::string AfterText(const sim::CutPoint &P) {
  std::string T;
  if (!P.FaultedWhy.empty())
    T = std::string("the attempt with the fault ") + sim::OutcomeName(P.Faulted) + ": " + P.FaultedWhy + "; ";
  T += std::string("ME booted ") + sim::MeBootName(P.BootAfterCut) + "; second attempt " +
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
  // The erases and programs of one partition's rewrite alternate: they are one story.
  const bool SameKind = A.Cut.Op.empty() ? B.Cut.Op.empty() : A.Cut.Erase == B.Cut.Erase && A.Cut.Op == B.Cut.Op;
  return A.Class == B.Class && SameKind && A.Variant == B.Variant &&
         A.SecondCut == 0 && B.SecondCut == 0 && A.Cut.ByModule == B.Cut.ByModule &&
         A.Cut.Partition == B.Cut.Partition && A.Cut.Row == B.Cut.Row && A.BootAfterCut == B.BootAfterCut &&
         AfterText(A) == AfterText(B) && A.Properties.Text() == B.Properties.Text();
}

std::vector<Run> NotRecovered(const sim::CampaignResult &R) {
  std::vector<Run> Out;
  for (const sim::CutPoint &P : R.Points) {
    if (P.Class == sim::CutClass::Recovered && P.Properties.AllHold()) continue;
    if (!Out.empty() && Out.back().Last->Cut.Number + 1 == P.Cut.Number && SameStory(*Out.back().Last, P)) {
      Out.back().Last = &P;
      ++Out.back().Count;
    } else {
      Out.push_back({&P, &P, 1});
    }
  }
  return Out;
}

} // namespace

std::string ModeText(uint64_t Mode) {
  return "mode " + std::to_string(Mode) + (Mode == 2 ? " (the module writes)" : " (the caller writes)");
}

void PrintTable(std::FILE *Out, const Table &T, const std::string &Status) {
  const sim::CampaignResult &R = T.Result;
  std::fprintf(Out, "\n%s, %s, %s\n", ModeText(T.Mode).c_str(), R.ScopeName().c_str(), FaultText(R, Status).c_str());
  // First of all: the uncut update held to the flash the update must leave.
  const sim::FlashComparison &X = R.ReferenceAgainstExpected;
  if (!X.Equal()) {
    std::fprintf(Out, "  the uncut update misses the expected result (%llu blocks of 4 KB differ):\n",
                 static_cast<unsigned long long>(X.BlocksDifferent));
    if (X.SizeMismatch) std::fprintf(Out, "    %s\n", X.Summary().c_str());
    if (X.NewImageChanged) std::fprintf(Out, "    the new image changed while the update ran\n");
    for (const sim::AreaDifference &A : X.Areas) std::fprintf(Out, "    %s\n", A.Text().c_str());
  }
  std::fprintf(Out, "  uncut update: %s (%s), %zu %s\n", sim::OutcomeName(R.Reference.What), R.Reference.Why.c_str(),
               R.Operations.size(), ListName(R.Fault));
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
  std::fprintf(Out, "  %-12s", Points);
  for (const CountColumn &C : kCountColumns) std::fprintf(Out, " %-*s", C.Width, C.Title);
  std::fprintf(Out, "\n");
  auto U = [](uint64_t V) { return static_cast<unsigned long long>(V); };
  std::fprintf(Out, "  %-12llu", U(R.Counts.Total()));
  for (const CountColumn &C : kCountColumns) std::fprintf(Out, " %-*llu", C.Width, U(R.Counts.*C.Count));
  std::fprintf(Out, "\n");
  std::vector<Run> Runs = NotRecovered(R);
  if (!Runs.empty()) {
    std::fprintf(Out, "  %s that did not recover or broke a property:\n", Points);
    for (const Run &U : Runs) {
      const sim::FlashOperation &F = U.First->Cut;
      std::string Ops = std::to_string(F.Number);
      if (U.First->SecondCut != 0) {
        const sim::FlashOperation &M = U.First->SecondOp;
        Ops += " then " + std::to_string(U.First->SecondCut) + " (" + (M.Erase ? "erase" : "program") + " at " +
               Hex(M.Offset) + " in " + M.Partition + " by the " + (M.ByModule ? "module" : "caller") + ")";
      }
      if (R.Fault == sim::FaultKind::Me) Ops += " (" + std::string(sim::MkhiFaultInjector::VariantName(U.First->Variant)) + ")";
      if (U.Count > 1) Ops += "-" + std::to_string(U.Last->Cut.Number) + " (" + std::to_string(U.Count) + ")";
      std::string Where;
      if (R.Fault == sim::FaultKind::Me) {
        Where = F.Op + " exchange by the module";
      } else {
        bool Mixed = false;
        for (const sim::CutPoint *P = U.First; P != U.Last && !Mixed; ++P) Mixed = P[1].Cut.Erase != F.Erase;
        Where = (Mixed ? "erase and program " + SizeText(F.Length) : Kind(F)) + " at " + Hex(F.Offset) +
                (U.Count > 1 ? "-" + Hex(U.Last->Cut.Offset) : "") + " in " + F.Partition + " by the " +
                (F.ByModule ? "module" : "caller");
      }
      if (F.Row >= 0) Where += ", row " + std::to_string(F.Row) + " " + F.Step;
      else if (!F.Step.empty()) Where += ", " + F.Step;
      std::fprintf(Out, "    %s %s: %s\n      %s\n", CutClassName(U.First->Class), Ops.c_str(), Where.c_str(),
                   AfterText(*U.First).c_str());
      if (!U.First->Properties.AllHold())
        std::fprintf(Out, "      properties broken: %s\n", U.First->Properties.Text().c_str());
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
  if (R.Jobs == kMergedJobs)
    std::fprintf(Out, "  %.1f s in %u shards\n", R.WallSeconds, R.ShardCount);
  else
    std::fprintf(Out, "  %.1f s with %u workers\n", R.WallSeconds, R.Jobs);
}

} // namespace quorvel::campaign

// quorvel campaign: the tables as text, and the runs of points that did not recover.
#include "CampaignCommand.h"

#include <CampaignFaults.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quorvel::campaign {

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

std::vector<std::string> Words(const std::string &Text) { return Split(Text, ' '); }

/// A word that names what changes from one point of a run to the next: an
/// address, or whether the failing call erased or wrote.
bool VaryingWord(const std::string &W) {
  return W.rfind("0x", 0) == 0 || W == "Erase" || W == "Write" || W == "erase" || W == "write";
}

/// Two points' stories that differ only in such words are one story.
bool SameStoryText(const std::string &A, const std::string &B) {
  if (A == B) return true;
  const std::vector<std::string> X = Words(A), Y = Words(B);
  if (X.size() != Y.size()) return false;
  for (size_t I = 0; I < X.size(); ++I)
    if (X[I] != Y[I] && !(VaryingWord(X[I]) && VaryingWord(Y[I]))) return false;
  return true;
}

/// A firmware-block call that changes the flash (a flash-error point's operation).
bool FlashChange(const std::string &Op) { return Op == "erase" || Op == "write"; }

bool SameStory(const sim::CutPoint &A, const sim::CutPoint &B) {
  // The erases and programs (or erase and write calls) of one partition's
  // rewrite alternate: they are one story.
  const bool SameKind = A.Cut.Op.empty() ? B.Cut.Op.empty()
                                         : A.Cut.Op == B.Cut.Op || (FlashChange(A.Cut.Op) && FlashChange(B.Cut.Op));
  // Second cuts after the same first one tell one story when they fall in
  // the same partition, by the same writer.
  const bool SameSecond = (A.SecondCut == 0) == (B.SecondCut == 0) && A.SecondOp.Partition == B.SecondOp.Partition &&
                          A.SecondOp.ByModule == B.SecondOp.ByModule;
  return A.Class == B.Class && SameKind && A.Variant == B.Variant && SameSecond && A.Cut.ByModule == B.Cut.ByModule &&
         A.Cut.Partition == B.Cut.Partition && A.Cut.Row == B.Cut.Row && A.BootAfterCut == B.BootAfterCut &&
         SameStoryText(AfterText(A), AfterText(B)) && A.Properties.Text() == B.Properties.Text();
}

/// The story of a run: the words that vary from point to point given as
/// their values ("Erase/Write") or, for addresses, as the point's own.
std::string RunStory(const sim::CutPoint *First, const sim::CutPoint *Last) {
  std::vector<std::string> Story = Words(AfterText(*First));
  std::vector<std::vector<std::string>> Seen(Story.size());
  for (const sim::CutPoint *P = First;; ++P) {
    if (SameStory(*First, *P)) {
      const std::vector<std::string> W = Words(AfterText(*P));
      for (size_t I = 0; I < Story.size() && I < W.size(); ++I)
        if (std::find(Seen[I].begin(), Seen[I].end(), W[I]) == Seen[I].end()) Seen[I].push_back(W[I]);
    }
    if (P == Last) break;
  }
  std::string Out;
  for (size_t I = 0; I < Story.size(); ++I) {
    std::string W = Story[I];
    if (Seen[I].size() > 1) {
      if (W.rfind("0x", 0) == 0) {
        W = "the point's address";
        while (!Story[I].empty() && !std::isxdigit(static_cast<unsigned char>(Story[I].back()))) {
          W.push_back(Story[I].back());  // keep the punctuation after it
          Story[I].pop_back();
        }
      } else {
        W.clear();
        for (const std::string &S : Seen[I]) W += (W.empty() ? "" : "/") + S;
      }
    }
    Out += (Out.empty() ? "" : " ") + W;
  }
  return Out;
}

/// B follows A: the next operation, or after the same first cut the next
/// second cut.
bool Follows(const sim::CutPoint &A, const sim::CutPoint &B) {
  if (A.SecondCut == 0 && B.SecondCut == 0) return A.Cut.Number + 1 == B.Cut.Number;
  return A.SecondCut != 0 && B.SecondCut != 0 && A.Cut.Number == B.Cut.Number && A.SecondCut + 1 == B.SecondCut;
}

std::vector<Run> NotRecovered(const sim::CampaignResult &R) {
  std::vector<Run> Out;
  for (const sim::CutPoint &P : R.Points) {
    if (P.Class == sim::CutClass::Recovered && P.Properties.AllHold()) continue;
    // The points of one operation (the ME's variants) interleave: a run is
    // continued from among the last few.
    Run *Into = nullptr;
    for (size_t Back = 0; Back < Out.size() && Back < sim::MkhiFaultInjector::kVariants && Into == nullptr; ++Back) {
      Run &C = Out[Out.size() - 1 - Back];
      if (Follows(*C.Last, P) && SameStory(*C.Last, P)) Into = &C;
    }
    if (Into != nullptr) {
      Into->Last = &P;
      ++Into->Count;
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
        const sim::FlashOperation &M = U.First->SecondOp, &L = U.Last->SecondOp;
        const bool Mixed = M.Erase != L.Erase || U.Count > 2;
        Ops += " then " + std::to_string(U.First->SecondCut) +
               (U.Count > 1 ? "-" + std::to_string(U.Last->SecondCut) + " (" + std::to_string(U.Count) + ")" : "") +
               " (" + (Mixed ? "erase and program" : M.Erase ? "erase" : "program") + " at " + Hex(M.Offset) +
               (U.Count > 1 ? "-" + Hex(L.Offset) : "") + " in " + M.Partition + " by the " +
               (M.ByModule ? "module" : "caller") + ")";
      }
      if (R.Fault == sim::FaultKind::Me) Ops += " (" + std::string(sim::MkhiFaultInjector::VariantName(U.First->Variant)) + ")";
      if (U.Count > 1 && U.First->SecondCut == 0)
        Ops += "-" + std::to_string(U.Last->Cut.Number) + " (" + std::to_string(U.Count) + ")";
      std::string Where;
      if (R.Fault == sim::FaultKind::Me) {
        Where = F.Op + " exchange by the module";
      } else {
        bool Mixed = false;
        for (const sim::CutPoint *P = U.First; P != U.Last && !Mixed; ++P)
          Mixed = P[1].Cut.Erase != F.Erase || P[1].Cut.Op != F.Op;
        Where = (Mixed ? (F.Op.empty() ? "erase and program " : "erase and write ") + SizeText(F.Length) : Kind(F)) +
                " at " + Hex(F.Offset) +
                (U.Last->Cut.Number != F.Number ? "-" + Hex(U.Last->Cut.Offset) : "") + " in " + F.Partition + " by the " +
                (F.ByModule ? "module" : "caller");
      }
      if (F.Row >= 0) Where += ", row " + std::to_string(F.Row) + " " + F.Step;
      else if (!F.Step.empty()) Where += ", " + F.Step;
      std::fprintf(Out, "    %s %s: %s\n      %s\n", CutClassName(U.First->Class), Ops.c_str(), Where.c_str(),
                   RunStory(U.First, U.Last).c_str());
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

// The campaign's results: counts, names and the rules every attempt broke.
#include "FaultCampaign.h"

#include "CampaignFaults.h"

namespace sim {

// Adds field by field: a count added to the struct needs a line here, or totals lose it.
CampaignCounts &CampaignCounts::operator+=(const CampaignCounts &O) {
  Recovered += O.Recovered;
  Late += O.Late;
  Stuck += O.Stuck;
  Bricked += O.Bricked;
  FalseSuccesses += O.FalseSuccesses;
  PropertiesBroken += O.PropertiesBroken;
  return *this;
}

CampaignCounts CountPoints(const std::vector<CutPoint> &Points) {
  CampaignCounts C;
  for (const CutPoint &P : Points) {
    switch (P.Class) {
    case CutClass::Recovered:
      ++C.Recovered;
      break;
    case CutClass::Late:
      ++C.Late;
      break;
    case CutClass::Stuck:
      ++C.Stuck;
      break;
    case CutClass::Bricked:
      ++C.Bricked;
      break;
    }
    // Counted on top of the class: a late point with a false success and a broken property raises
    // three counters.
    if (P.FalseSuccess) ++C.FalseSuccesses;
    if (!P.Properties.AllHold()) ++C.PropertiesBroken;
  }
  return C;
}

const char *FaultKindName(FaultKind Kind) {
  switch (Kind) {
  case FaultKind::FlashError:
    return "flash-error";
  case FaultKind::Me:
    return "me";
  case FaultKind::DoubleCut:
    return "double-cut";
  // Power loss has no case of its own, so a new kind without one would also be called
  // "power-loss".
  default:
    return "power-loss";
  }
}

// Compares against FaultKindName, so the spellings live in one place. A new kind must join this
// list to be parsed. An unknown name returns false and leaves Kind as it was.
bool ParseFaultKind(const std::string &Name, FaultKind &Kind) {
  for (FaultKind K : {FaultKind::PowerLoss, FaultKind::FlashError, FaultKind::Me, FaultKind::DoubleCut})
    if (Name == FaultKindName(K)) {
      Kind = K;
      return true;
    }
  return false;
}

// Words a point by what its fault kind uses: the variant matters for ME faults only, the second
// cut for double cuts only. With cuts 12 and 3 the name is "cut after operation 12 and after
// operation 3 of the recovery".
std::string CampaignResult::PointName(FaultKind Kind, const CutPoint &P) {
  const std::string N = std::to_string(P.Cut.Number);
  switch (Kind) {
  case FaultKind::FlashError:
    return "firmware-block call " + N + " (" + P.Cut.Op + ") fails";
  case FaultKind::Me:
    return "MKHI exchange " + N + " (" + P.Cut.Op + ") gets " + MkhiFaultInjector::VariantName(P.Variant);
  case FaultKind::DoubleCut:
    return "cut after operation " + N + " and after operation " + std::to_string(P.SecondCut) + " of the recovery";
  default:
    return "cut after operation " + N;
  }
}

const char *CutClassName(CutClass Class) {
  switch (Class) {
  case CutClass::Recovered:
    return "recovered";
  case CutClass::Late:
    return "late";
  case CutClass::Stuck:
    return "stuck";
  // Bricked is named by the default.
  default:
    return "bricked";
  }
}

const char *MeBootName(MeBoot Boot) {
  switch (Boot) {
  case MeBoot::Operational:
    return "operational image";
  case MeBoot::Recovery:
    return "recovery image";
  case MeBoot::RecoveryCopy:
    return "copy of the recovery image";
  case MeBoot::Scanned:
    return "image found without a table";
  default:
    return "nothing";
  }
}

std::string CampaignResult::ScopeName() const {
  return Caller.SkipFactoryDefault ? "operational region" : "whole ME region";
}

// Lists the uncut update first, then the points in order, up to three lines for each. Broken
// properties and false successes are not listed here; CountPoints counts them.
std::vector<std::string> CampaignResult::Problems() const {
  std::vector<std::string> Out;
  if (!ReferenceChecks.Clean()) Out.push_back("uncut update: " + ReferenceChecks.Text());
  for (const CutPoint &P : Points) {
    const std::string At = PointName(Fault, P) + ": ";
    // The checks below are still looked at after a worker problem; a point that has only the
    // problem holds default checks.
    if (!P.WorkerProblem.empty()) Out.push_back(At + P.WorkerProblem);
    if (!P.CutAttempt.Clean()) Out.push_back(At + "interrupted attempt: " + P.CutAttempt.Text());
    if (!P.Retries.Clean()) Out.push_back(At + "attempts after the cut: " + P.Retries.Text());
  }
  return Out;
}

} // namespace sim

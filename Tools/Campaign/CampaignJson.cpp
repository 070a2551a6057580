// quorvel campaign: the tables as JSON, and every point a merge needs back.
#include "CampaignCommand.h"

#include <nlohmann/json.hpp>

namespace quorvel::campaign {

namespace {

// Missing values are null: an empty text, a row of -1, no second cut.
nlohmann::ordered_json TextOrNull(const std::string &S) {
  return S.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(S);
}
nlohmann::ordered_json IndexOrNull(int64_t V) {
  return V < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(V);
}
std::string TextFrom(const nlohmann::json &J, const char *Key) {
  const auto &V = J.at(Key);
  return V.is_null() ? std::string() : V.get<std::string>();
}
int64_t IndexFrom(const nlohmann::json &J, const char *Key) {
  const auto &V = J.at(Key);
  return V.is_null() ? -1 : V.get<int64_t>();
}

nlohmann::ordered_json ChecksJson(const sim::AttemptChecks &C) {
  nlohmann::ordered_json J;
  J["nonceLogged"] = C.NonceLogged;
  J["refusedCycles"] = C.Refused;
  J["programsOverUnerased"] = C.OverUnerased;
  J["leakedPoolBlocks"] = C.LeakedBlocks;
  J["nonceLine"] = TextOrNull(C.NonceLine);
  J["lastRefusal"] = TextOrNull(C.LastRefusal);
  return J;
}

sim::AttemptChecks ChecksFrom(const nlohmann::json &J) {
  sim::AttemptChecks C;
  C.NonceLogged = J.at("nonceLogged").get<bool>();
  C.Refused = J.at("refusedCycles").get<uint64_t>();
  C.OverUnerased = J.at("programsOverUnerased").get<uint64_t>();
  C.LeakedBlocks = J.at("leakedPoolBlocks").get<int64_t>();
  C.NonceLine = TextFrom(J, "nonceLine");
  C.LastRefusal = TextFrom(J, "lastRefusal");
  return C;
}

nlohmann::ordered_json PropertiesJson(const sim::PropertyVerdict &V) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const sim::PropertyVerdict::Broken &B : V.Failures)
    List.push_back({{"property", sim::PropertyName(B.What)}, {"propertyCode", int(B.What)}, {"reason", B.Reason}});
  return List;
}

sim::PropertyVerdict PropertiesFrom(const nlohmann::json &J) {
  sim::PropertyVerdict V;
  for (const auto &E : J) {
    const int Code = E.at("propertyCode").get<int>();
    if (Code < 0 || size_t(Code) >= sim::kPropertyCount) throw UsageError("a property code out of range");
    V.Failures.push_back({sim::Property(Code), E.at("reason").get<std::string>()});
  }
  return V;
}

nlohmann::ordered_json PointJson(const sim::CutPoint &P) {
  nlohmann::ordered_json E;
  E["operation"] = P.Cut.Number;
  E["secondCut"] = P.SecondCut == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(P.SecondCut);
  if (P.SecondCut == 0)
    E["secondCutOp"] = nullptr;
  else
    E["secondCutOp"] = {{"erase", P.SecondOp.Erase},
                        {"offset", P.SecondOp.Offset},
                        {"length", P.SecondOp.Length},
                        {"by", P.SecondOp.ByModule ? "module" : "caller"},
                        {"partition", TextOrNull(P.SecondOp.Partition)}};
  E["variant"] = P.Variant;
  E["fault"] = P.Fault;
  E["class"] = CutClassName(P.Class);
  E["kind"] = P.Cut.Op.empty() ? (P.Cut.Erase ? "erase" : "program") : P.Cut.Op;
  E["erase"] = P.Cut.Erase;
  E["op"] = TextOrNull(P.Cut.Op);
  E["offset"] = P.Cut.Offset;
  E["length"] = P.Cut.Length;
  E["by"] = P.Cut.ByModule ? "module" : "caller";
  E["partition"] = TextOrNull(P.Cut.Partition);
  E["row"] = IndexOrNull(P.Cut.Row);
  E["step"] = TextOrNull(P.Cut.Step);
  E["blockIndex"] = P.Cut.BlockIndex;
  E["bootAfterCut"] = sim::MeBootName(P.BootAfterCut);
  E["bootAfterCutCode"] = int(P.BootAfterCut);
  E["mefs1AfterCut"] = P.Mefs1AfterCut;
  E["meAnswersAfterCut"] = P.MeAnswersAfterCut;
  E["faulted"] = {{"outcome", sim::OutcomeName(P.Faulted)},
                  {"outcomeCode", int(P.Faulted)},
                  {"why", TextOrNull(P.FaultedWhy)}};
  E["second"] = {{"outcome", sim::OutcomeName(P.Second)},
                 {"outcomeCode", int(P.Second)},
                 {"why", TextOrNull(P.SecondWhy)},
                 {"failedRow", IndexOrNull(P.SecondFailedRow)},
                 {"failedStep", TextOrNull(P.SecondFailedStep)},
                 {"failedStatus", TextOrNull(P.SecondFailedStatus)}};
  E["attempts"] = P.Attempts;
  E["reachedOnAttempt"] = P.ReachedOnAttempt;
  E["bootAtEnd"] = sim::MeBootName(P.BootAtEnd);
  E["bootAtEndCode"] = int(P.BootAtEnd);
  E["falseSuccess"] = P.FalseSuccess;
  E["propertiesBroken"] = PropertiesJson(P.Properties);
  E["cutAttemptChecks"] = ChecksJson(P.CutAttempt);
  E["retryChecks"] = ChecksJson(P.Retries);
  E["workerProblem"] = TextOrNull(P.WorkerProblem);
  return E;
}

sim::CutPoint PointFrom(const nlohmann::json &E) {
  sim::CutPoint P;
  P.Cut.Number = E.at("operation").get<uint64_t>();
  P.SecondCut = E.at("secondCut").is_null() ? 0 : E.at("secondCut").get<uint64_t>();
  const auto &M = E.at("secondCutOp");
  P.SecondOp.Number = P.SecondCut;
  if (!M.is_null()) {
    P.SecondOp.Erase = M.at("erase").get<bool>();
    P.SecondOp.Offset = M.at("offset").get<uint64_t>();
    P.SecondOp.Length = M.at("length").get<uint64_t>();
    P.SecondOp.ByModule = M.at("by").get<std::string>() == "module";
    P.SecondOp.Partition = TextFrom(M, "partition");
  }
  P.Variant = E.at("variant").get<unsigned>();
  P.Fault = E.at("fault").get<std::string>();
  const std::string Class = E.at("class").get<std::string>();
  bool Known = false;
  for (sim::CutClass C : {sim::CutClass::Recovered, sim::CutClass::Late, sim::CutClass::Stuck, sim::CutClass::Bricked})
    if (Class == CutClassName(C)) {
      P.Class = C;
      Known = true;
    }
  if (!Known) throw UsageError("unknown class '" + Class + "'");
  P.Cut.Erase = E.at("erase").get<bool>();
  P.Cut.Op = TextFrom(E, "op");
  P.Cut.Offset = E.at("offset").get<uint64_t>();
  P.Cut.Length = E.at("length").get<uint64_t>();
  P.Cut.ByModule = E.at("by").get<std::string>() == "module";
  P.Cut.Partition = TextFrom(E, "partition");
  P.Cut.Row = IndexFrom(E, "row");
  P.Cut.Step = TextFrom(E, "step");
  P.Cut.BlockIndex = E.at("blockIndex").get<uint64_t>();
  P.BootAfterCut = sim::MeBoot(E.at("bootAfterCutCode").get<int>());
  P.Mefs1AfterCut = E.at("mefs1AfterCut").get<uint32_t>();
  P.MeAnswersAfterCut = E.at("meAnswersAfterCut").get<bool>();
  P.Faulted = sim::SessionReport::Outcome(E.at("faulted").at("outcomeCode").get<int>());
  P.FaultedWhy = TextFrom(E.at("faulted"), "why");
  const auto &S = E.at("second");
  P.Second = sim::SessionReport::Outcome(S.at("outcomeCode").get<int>());
  P.SecondWhy = TextFrom(S, "why");
  P.SecondFailedRow = IndexFrom(S, "failedRow");
  P.SecondFailedStep = TextFrom(S, "failedStep");
  P.SecondFailedStatus = TextFrom(S, "failedStatus");
  P.Attempts = E.at("attempts").get<unsigned>();
  P.ReachedOnAttempt = E.at("reachedOnAttempt").get<unsigned>();
  P.BootAtEnd = sim::MeBoot(E.at("bootAtEndCode").get<int>());
  P.FalseSuccess = E.at("falseSuccess").get<bool>();
  P.Properties = PropertiesFrom(E.at("propertiesBroken"));
  P.CutAttempt = ChecksFrom(E.at("cutAttemptChecks"));
  P.Retries = ChecksFrom(E.at("retryChecks"));
  P.WorkerProblem = TextFrom(E, "workerProblem");
  return P;
}

/// A point that the tables, the problems or the map show.
bool Shown(const sim::CutPoint &P) {
  return P.Class != sim::CutClass::Recovered || !P.Properties.AllHold() || !P.CutAttempt.Clean() ||
         !P.Retries.Clean() || !P.WorkerProblem.empty();
}

} // namespace

nlohmann::ordered_json TableJson(const Table &T) {
  const sim::CampaignResult &R = T.Result;
  nlohmann::ordered_json J;
  J["mode"] = T.Mode;
  J["scope"] = T.Whole ? "whole" : "operational";
  J["fault"] = sim::FaultKindName(R.Fault);
  J["torn"] = R.Torn;
  nlohmann::ordered_json Areas = nlohmann::ordered_json::array();
  for (const sim::AreaDifference &A : R.ReferenceAgainstExpected.Areas)
    Areas.push_back(AreaJson(A));
  J["uncut"] = {{"outcome", sim::OutcomeName(R.Reference.What)},
                {"outcomeCode", int(R.Reference.What)},
                {"why", R.Reference.Why},
                {"expected",
                 {{"equal", R.ReferenceAgainstExpected.Equal()},
                  {"sizeMismatch", R.ReferenceAgainstExpected.SizeMismatch},
                  {"newImageChanged", R.ReferenceAgainstExpected.NewImageChanged},
                  {"blocksDifferent", R.ReferenceAgainstExpected.BlocksDifferent},
                  {"areas", Areas}}}};
  J["operations"] = R.Operations.size();
  J["selected"] = R.Selected;
  J["shard"] = {{"index", R.ShardIndex + 1}, {"count", R.ShardCount}};
  J["counts"] = {{"cutPoints", R.Counts.Total()},
                 {"recovered", R.Counts.Recovered},
                 {"late", R.Counts.Late},
                 {"stuck", R.Counts.Stuck},
                 {"bricked", R.Counts.Bricked},
                 {"falseSuccesses", R.Counts.FalseSuccesses},
                 {"propertiesBroken", R.Counts.PropertiesBroken}};
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  nlohmann::ordered_json All = nlohmann::ordered_json::array();
  for (const sim::CutPoint &P : R.Points) {
    if (!Shown(P)) continue;
    nlohmann::ordered_json E = PointJson(P);
    if (P.Class != sim::CutClass::Recovered) List.push_back(E);
    All.push_back(E);
  }
  J["notRecovered"] = List;
  J["points"] = All;
  J["uncutChecks"] = ChecksJson(R.ReferenceChecks);
  J["uncutPropertiesBroken"] = PropertiesJson(R.ReferenceProperties);
  J["problems"] = R.Problems();
  J["wallSeconds"] = R.WallSeconds;
  return J;
}

Table TableFrom(const nlohmann::json &J) {
  Table T;
  T.Mode = J.at("mode").get<uint64_t>();
  T.Whole = J.at("scope").get<std::string>() == "whole";
  sim::CampaignResult &R = T.Result;
  R.Caller.Mode = T.Mode;
  R.Caller.SkipFactoryDefault = !T.Whole;
  if (!sim::ParseFaultKind(J.at("fault").get<std::string>(), R.Fault)) throw UsageError("unknown fault kind");
  R.Torn = J.at("torn").get<bool>();
  R.Reference.What = sim::SessionReport::Outcome(J.at("uncut").at("outcomeCode").get<int>());
  R.Reference.Why = J.at("uncut").at("why").get<std::string>();
  const auto &X = J.at("uncut").at("expected");
  R.ReferenceAgainstExpected.SizeMismatch = X.at("sizeMismatch").get<bool>();
  R.ReferenceAgainstExpected.NewImageChanged = X.value("newImageChanged", false);
  R.ReferenceAgainstExpected.BlocksDifferent = X.at("blocksDifferent").get<uint64_t>();
  for (const auto &A : X.at("areas")) {
    sim::AreaDifference D;
    D.Name = A.at("name").get<std::string>();
    D.Offset = A.at("offset").get<uint64_t>();
    D.Size = A.at("size").get<uint64_t>();
    D.Blocks = A.at("blocks").get<uint64_t>();
    D.Different = A.at("blocksDifferent").get<uint64_t>();
    D.OldImage = A.at("oldImage").get<uint64_t>();
    D.NewImage = A.at("newImage").get<uint64_t>();
    D.Erased = A.at("erased").get<uint64_t>();
    D.Other = A.at("other").get<uint64_t>();
    R.ReferenceAgainstExpected.Areas.push_back(D);
  }
  R.Operations.resize(J.at("operations").get<size_t>());
  R.Selected = J.at("selected").get<uint64_t>();
  R.ShardIndex = J.at("shard").at("index").get<unsigned>() - 1;
  R.ShardCount = J.at("shard").at("count").get<unsigned>();
  const auto &C = J.at("counts");
  R.Counts.Recovered = C.at("recovered").get<uint64_t>();
  R.Counts.Late = C.at("late").get<uint64_t>();
  R.Counts.Stuck = C.at("stuck").get<uint64_t>();
  R.Counts.Bricked = C.at("bricked").get<uint64_t>();
  R.Counts.FalseSuccesses = C.at("falseSuccesses").get<uint64_t>();
  R.Counts.PropertiesBroken = C.at("propertiesBroken").get<uint64_t>();
  for (const auto &E : J.at("points")) R.Points.push_back(PointFrom(E));
  R.ReferenceChecks = ChecksFrom(J.at("uncutChecks"));
  R.ReferenceProperties = PropertiesFrom(J.at("uncutPropertiesBroken"));
  R.WallSeconds = J.at("wallSeconds").get<double>();
  return T;
}

} // namespace quorvel::campaign

// quorvel campaign: the tables as JSON, and every point a merge needs back.
#include "CampaignCommand.h"

#include <nlohmann/json.hpp>

namespace quorvel::campaign {

namespace {

nlohmann::ordered_json ChecksJson(const sim::AttemptChecks &C) {
  nlohmann::ordered_json J;
  J["nonce_logged"] = C.NonceLogged;
  J["refused_cycles"] = C.Refused;
  J["programs_over_unerased"] = C.OverUnerased;
  J["leaked_pool_blocks"] = C.LeakedBlocks;
  J["nonce_line"] = C.NonceLine;
  J["last_refusal"] = C.LastRefusal;
  return J;
}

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
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const sim::PropertyVerdict::Broken &B : V.Failures)
    List.push_back({{"property", sim::PropertyName(B.What)}, {"code", int(B.What)}, {"reason", B.Reason}});
  return List;
}

sim::PropertyVerdict PropertiesFrom(const nlohmann::json &J) {
  sim::PropertyVerdict V;
  for (const auto &E : J) {
    const int Code = E.at("code").get<int>();
    if (Code < 0 || size_t(Code) >= sim::kPropertyCount) throw UsageError("a property code out of range");
    V.Failures.push_back({sim::Property(Code), E.at("reason").get<std::string>()});
  }
  return V;
}

nlohmann::ordered_json PointJson(const sim::CutPoint &P) {
  nlohmann::ordered_json E;
  E["operation"] = P.Cut.Number;
  E["second_cut"] = P.SecondCut;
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

sim::CutPoint PointFrom(const nlohmann::json &E) {
  sim::CutPoint P;
  P.Cut.Number = E.at("operation").get<uint64_t>();
  P.SecondCut = E.at("second_cut").get<uint64_t>();
  const auto &M = E.at("second_cut_op");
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
  J["operations"] = R.Operations.size();
  J["selected"] = R.Selected;
  J["shard"] = {{"index", R.ShardIndex + 1}, {"count", R.ShardCount}};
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

Table TableFrom(const nlohmann::json &J) {
  Table T;
  T.Mode = J.at("mode").get<uint64_t>();
  T.Whole = J.at("scope").get<std::string>() == "whole";
  sim::CampaignResult &R = T.Result;
  R.Caller.Mode = T.Mode;
  R.Caller.SkipFactoryDefault = !T.Whole;
  if (!sim::ParseFaultKind(J.at("fault").get<std::string>(), R.Fault)) throw UsageError("unknown fault kind");
  R.Torn = J.at("torn").get<bool>();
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
  R.Operations.resize(J.at("operations").get<size_t>());
  R.Selected = J.at("selected").get<uint64_t>();
  R.ShardIndex = J.at("shard").at("index").get<unsigned>() - 1;
  R.ShardCount = J.at("shard").at("count").get<unsigned>();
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

} // namespace quorvel::campaign

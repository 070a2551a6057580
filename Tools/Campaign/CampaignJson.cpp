// quorvel campaign: the tables as JSON, and every point a merge needs back.
// Each record is described once (CampaignFields.h) and walked both ways.
#include "CampaignFields.h"

namespace quorvel::campaign {

namespace {

// C is a const record when FieldWriter walks it and a mutable one when FieldReader does, so this
// one list of keys serves both ways. The two texts go out as null when empty and come back as "".
template <typename C, typename Walk> void ChecksFields(C &Checks, Walk &&F) {
  F("nonceLogged", Checks.NonceLogged);
  F("refusedCycles", Checks.Refused);
  F("programsOverUnerased", Checks.OverUnerased);
  F("leakedPoolBlocks", Checks.LeakedBlocks);
  F.Text("nonceLine", Checks.NonceLine);
  F.Text("lastRefusal", Checks.LastRefusal);
}

// Each failure carries the property's name for whoever reads the report and its code for
// PropertiesFrom, which ignores the name. Nothing broken gives an empty array, not null.
nlohmann::ordered_json PropertiesJson(const sim::PropertyVerdict &V) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const sim::PropertyVerdict::Broken &B : V.Failures)
    List.push_back({{"property", sim::PropertyName(B.What)}, {"propertyCode", int(B.What)}, {"reason", B.Reason}});
  return List;
}

// Rebuilds the verdict from codes and reasons, in the order of the list. An empty list gives a
// verdict with no failures.
sim::PropertyVerdict PropertiesFrom(const nlohmann::json &J) {
  sim::PropertyVerdict V;
  for (const auto &E : J) {
    const int Code = E.at("propertyCode").get<int>();
    // Tested before the cast to the enumeration: codes 0 to kPropertyCount - 1 are accepted, and
    // another number ends the merge with a usage error instead of becoming a value outside the
    // property list.
    if (Code < 0 || size_t(Code) >= sim::kPropertyCount) throw UsageError("a property code out of range");
    V.Failures.push_back({sim::Property(Code), E.at("reason").get<std::string>()});
  }
  return V;
}

/// A point that did not recover (or broke a property or a rule), with
/// everything the text, the problems and the map tell of it.
template <typename P, typename Walk> void PointFields(P &Point, Walk &&F) {
  // The calls below fix the order of the keys in the JSON. A key renamed here changes for the
  // writer and the reader together, so reports written before no longer read back.
  F("operation", Point.Cut.Number);
  F.Maybe("secondCut", Point.SecondCut, uint64_t(0));
  // The presence test guides the writer alone. The reader goes by the null in the JSON and then
  // leaves SecondOp as it was constructed.
  F.MaybeObject("secondCutOp", Point.SecondCut != 0, [&](auto &O) {
    O("erase", Point.SecondOp.Erase);
    O("offset", Point.SecondOp.Offset);
    O("length", Point.SecondOp.Length);
    O.Side("by", Point.SecondOp.ByModule);
    O.Text("partition", Point.SecondOp.Partition);
  });
  F("variant", Point.Variant);
  F("fault", Point.Fault);
  // The reader matches the text against the names of the listed classes and throws when none fits,
  // so a class that can be written must also be in this list.
  F.Named("class", Point.Class, sim::CutClassName,
          {sim::CutClass::Recovered, sim::CutClass::Late, sim::CutClass::Stuck, sim::CutClass::Bricked}, "class");
  // For the reader of the report only: a non-empty Op is shown as it is, else Erase chooses the
  // word, so an empty Op with Erase set shows "erase". The merge gets both fields from the two
  // keys that follow.
  F.Derived("kind", [&] { return Point.Cut.Op.empty() ? (Point.Cut.Erase ? "erase" : "program") : Point.Cut.Op; });
  F("erase", Point.Cut.Erase);
  F.Text("op", Point.Cut.Op);
  F("offset", Point.Cut.Offset);
  F("length", Point.Cut.Length);
  F.Side("by", Point.Cut.ByModule);
  F.Text("partition", Point.Cut.Partition);
  F.Maybe("row", Point.Cut.Row, int64_t(-1));
  F.Text("step", Point.Cut.Step);
  F("blockIndex", Point.Cut.BlockIndex);
  // The name is for people and is skipped on reading; the code on the next key is what restores
  // the value. The outcomes and bootAtEnd below are paired in the same way.
  F.Derived("bootAfterCut", [&] { return sim::MeBootName(Point.BootAfterCut); });
  F("bootAfterCutCode", Point.BootAfterCut);
  F("mefs1AfterCut", Point.Mefs1AfterCut);
  F("meAnswersAfterCut", Point.MeAnswersAfterCut);
  F.Object("faulted", [&](auto &O) {
    O.Derived("outcome", [&] { return sim::OutcomeName(Point.Faulted); });
    O("outcomeCode", Point.Faulted);
    O.Text("why", Point.FaultedWhy);
  });
  F.Object("second", [&](auto &O) {
    O.Derived("outcome", [&] { return sim::OutcomeName(Point.Second); });
    O("outcomeCode", Point.Second);
    O.Text("why", Point.SecondWhy);
    O.Maybe("failedRow", Point.SecondFailedRow, int64_t(-1));
    O.Text("failedStep", Point.SecondFailedStep);
    O.Text("failedStatus", Point.SecondFailedStatus);
  });
  F("attempts", Point.Attempts);
  F("reachedOnAttempt", Point.ReachedOnAttempt);
  F.Derived("bootAtEnd", [&] { return sim::MeBootName(Point.BootAtEnd); });
  F("bootAtEndCode", Point.BootAtEnd);
  F("falseSuccess", Point.FalseSuccess);
  // The verdict is a list of its own shape, so it brings its own pair of functions instead of a
  // walk over fields.
  F.Custom("propertiesBroken", Point.Properties, PropertiesJson, PropertiesFrom);
  F.Object("cutAttemptChecks", [&](auto &O) { ChecksFields(Point.CutAttempt, O); });
  F.Object("retryChecks", [&](auto &O) { ChecksFields(Point.Retries, O); });
  F.Text("workerProblem", Point.WorkerProblem);
}

/// An area of the flash whose blocks differ from the expected result.
template <typename A, typename Walk> void AreaFields(A &Area, Walk &&F) {
  F("name", Area.Name);
  F("offset", Area.Offset);
  F("size", Area.Size);
  F("blocks", Area.Blocks);
  F("blocksDifferent", Area.Different);
  F("oldImage", Area.OldImage);
  F("newImage", Area.NewImage);
  F("erased", Area.Erased);
  F("other", Area.Other);
  // Made from the fields above, so it is written but not read back; a table that was read can make
  // it again.
  F.Derived("text", [&] { return Area.Text(); });
}

/// The counts, by the columns the text table shows.
template <typename C, typename Walk> void CountsFields(C &Counts, Walk &&F) {
  // The total is not read back.
  F.Derived("cutPoints", [&] { return Counts.Total(); });
  // K.Count is a pointer to a member, so the loop reads or writes the count that belongs to each
  // key. A column added to kCountColumns is thereby written and read here with no further change.
  for (const CountColumn &K : kCountColumns) F(K.Key, Counts.*K.Count);
}

/// Writes a record by its description.
template <typename T, typename Fields> nlohmann::ordered_json Written(const T &Record, Fields &&Describe) {
  nlohmann::ordered_json J = nlohmann::ordered_json::object();
  FieldWriter W(J);
  Describe(Record, W);
  return J;
}

/// Reads a record back by its description.
template <typename T, typename Fields> T Read(const nlohmann::json &J, Fields &&Describe) {
  // The record starts as its default constructor leaves it, and a member that Describe does not
  // walk keeps that value.
  T Record;
  FieldReader R(J);
  Describe(Record, R);
  return Record;
}

nlohmann::ordered_json PointJson(const sim::CutPoint &P) {
  return Written(P, [](auto &Point, auto &W) { PointFields(Point, W); });
}

sim::CutPoint PointFrom(const nlohmann::json &E) {
  sim::CutPoint P = Read<sim::CutPoint>(E, [](auto &Point, auto &R) { PointFields(Point, R); });
  // The JSON holds this number once, as secondCut, and not again inside secondCutOp. It is copied
  // back here; without a second cut both are 0.
  P.SecondOp.Number = P.SecondCut;
  return P;
}

nlohmann::ordered_json ChecksJson(const sim::AttemptChecks &C) {
  return Written(C, [](auto &Checks, auto &W) { ChecksFields(Checks, W); });
}

sim::AttemptChecks ChecksFrom(const nlohmann::json &J) {
  return Read<sim::AttemptChecks>(J, [](auto &Checks, auto &R) { ChecksFields(Checks, R); });
}

/// A point that the tables, the problems or the map show.
bool Shown(const sim::CutPoint &P) {
  // A recovered point is still shown when it broke a property, when the checks of the cut attempt
  // or of the retries are not clean, or when its worker had a problem. Points that fail all these
  // tests survive in a report as counts only.
  return P.Class != sim::CutClass::Recovered || !P.Properties.AllHold() || !P.CutAttempt.Clean() ||
         !P.Retries.Clean() || !P.WorkerProblem.empty();
}

} // namespace

// Builds the table's object key by key; TableFrom must find these keys again. Names, "equal",
// "notRecovered" and "problems" are there for the report's reader and are not read back.
nlohmann::ordered_json TableJson(const Table &T) {
  const sim::CampaignResult &R = T.Result;
  nlohmann::ordered_json J;
  J["mode"] = T.Mode;
  J["scope"] = T.Whole ? "whole" : "operational";
  J["fault"] = sim::FaultKindName(R.Fault);
  J["torn"] = R.Torn;
  nlohmann::ordered_json Areas = nlohmann::ordered_json::array();
  for (const sim::AreaDifference &A : R.ReferenceAgainstExpected.Areas)
    Areas.push_back(Written(A, [](auto &Area, auto &W) { AreaFields(Area, W); }));
  J["uncut"] = {{"outcome", sim::OutcomeName(R.Reference.What)},
                {"outcomeCode", int(R.Reference.What)},
                {"why", R.Reference.Why},
                {"expected",
                 {{"equal", R.ReferenceAgainstExpected.Equal()},
                  {"sizeMismatch", R.ReferenceAgainstExpected.SizeMismatch},
                  {"newImageChanged", R.ReferenceAgainstExpected.NewImageChanged},
                  {"blocksDifferent", R.ReferenceAgainstExpected.BlocksDifferent},
                  {"areas", Areas}}}};
  J["structureOnly"] = R.StructureOnly;
  // Only the number of operations is written, not the operations themselves. TableFrom resizes its
  // list to that number, so size() agrees while the entries hold nothing from the run.
  J["operations"] = R.Operations.size();
  J["selected"] = R.Selected;
  // Shards count from 1 in the report and from 0 in memory: ShardIndex 0 of 4 is written as index
  // 1, count 4.
  J["shard"] = {{"index", R.ShardIndex + 1}, {"count", R.ShardCount}};
  J["counts"] = Written(R.Counts, [](auto &Counts, auto &W) { CountsFields(Counts, W); });
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  nlohmann::ordered_json All = nlohmann::ordered_json::array();
  // Both lists keep the order of R.Points, and "notRecovered" is the part of "points" whose class
  // is not Recovered. A recovered point with a broken property is thus in "points" alone.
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

// A missing key read with at(), or a value of the wrong type, throws a JSON exception, which
// RunMerge turns into a usage error that names the file. Names with no match throw UsageError
// directly.
Table TableFrom(const nlohmann::json &J) {
  Table T;
  T.Mode = J.at("mode").get<uint64_t>();
  T.Whole = J.at("scope").get<std::string>() == "whole";
  sim::CampaignResult &R = T.Result;
  // The caller's settings are not keys of their own: they follow from mode and scope,
  // "operational" giving SkipFactoryDefault true.
  R.Caller.Mode = T.Mode;
  R.Caller.SkipFactoryDefault = !T.Whole;
  if (!sim::ParseFaultKind(J.at("fault").get<std::string>(), R.Fault)) throw UsageError("unknown fault kind");
  R.Torn = J.at("torn").get<bool>();
  // A report without this key reads as false instead of failing; newImageChanged below is treated
  // alike.
  R.StructureOnly = J.value("structureOnly", false);
  R.Reference.What = sim::SessionReport::Outcome(J.at("uncut").at("outcomeCode").get<int>());
  R.Reference.Why = J.at("uncut").at("why").get<std::string>();
  const auto &X = J.at("uncut").at("expected");
  R.ReferenceAgainstExpected.SizeMismatch = X.at("sizeMismatch").get<bool>();
  R.ReferenceAgainstExpected.NewImageChanged = X.value("newImageChanged", false);
  R.ReferenceAgainstExpected.BlocksDifferent = X.at("blocksDifferent").get<uint64_t>();
  for (const auto &A : X.at("areas"))
    R.ReferenceAgainstExpected.Areas.push_back(
      Read<sim::AreaDifference>(A, [](auto &Area, auto &Rd) { AreaFields(Area, Rd); }));
  R.Operations.resize(J.at("operations").get<size_t>());
  R.Selected = J.at("selected").get<uint64_t>();
  R.ShardIndex = J.at("shard").at("index").get<unsigned>() - 1;
  R.ShardCount = J.at("shard").at("count").get<unsigned>();
  // The counts must come from their own object. They cannot be recounted from "points", which
  // leaves out the points that Shown rejects.
  R.Counts = Read<sim::CampaignCounts>(J.at("counts"), [](auto &Counts, auto &Rd) { CountsFields(Counts, Rd); });
  for (const auto &E : J.at("points")) R.Points.push_back(PointFrom(E));
  R.ReferenceChecks = ChecksFrom(J.at("uncutChecks"));
  R.ReferenceProperties = PropertiesFrom(J.at("uncutPropertiesBroken"));
  R.WallSeconds = J.at("wallSeconds").get<double>();
  return T;
}

} // namespace quorvel::campaign

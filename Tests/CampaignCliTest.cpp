// quorvel campaign, run as a user runs it: tables as text and JSON, the map,
// the exit status, and refused input.
#include "CliFixture.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using clitest::CliTest;
using clitest::Result;

class CampaignCli : public CliTest {
protected:
  void SetUp() override {
    CliTest::SetUp();
    const std::vector<std::string> Layout{"--flash-size", "2M",   "--me-size", "1M",   "--bios-size", "512K",
                                          "--ftpr",       "128K", "--mfs",     "64K",  "--mfsb",      "32K",
                                          "--sca",        "32K",  "--opr1",    "192K", "--opr2",      "192K"};
    Make("current.bin", Layout);
    std::vector<std::string> New = Layout;
    New.insert(New.end(), {"--fw-version", "4.2.0.100", "--seed", "3"});
    Make("new.bin", New);
  }
};

TEST_F(CampaignCli, TablesAsJsonAndTextAndTheMap) {
  Result J = Quorvel({"campaign", "--flash", "current.bin", "--image", "new.bin", "--mode", "2,0", "--scope",
                      "whole,operational", "--every", "31", "--jobs", "2", "--json", "--map", "map.svg"});
  // Mode 0 over the whole region bricks the ME where the caller rewrites
  // FTPR (no copy of the recovery image anywhere): exit status 4.
  ASSERT_EQ(4, J.Status) << J.Err;
  nlohmann::json Doc = J.Json();
  ASSERT_EQ(4u, Doc["tables"].size());
  for (const auto &T : Doc["tables"]) {
    SCOPED_TRACE(T["mode"].dump() + " " + T["scope"].get<std::string>());
    const bool CallerWholeRegion = T["mode"] == 0 && T["scope"] == "whole";
    EXPECT_EQ("updated", T["uncut"]["outcome"]);
    EXPECT_GT(T["counts"]["cut_points"].get<int>(), 10);
    EXPECT_EQ(T["counts"]["cut_points"].get<int>(),
              T["counts"]["recovered"].get<int>() + T["counts"]["bricked"].get<int>());
    EXPECT_EQ(CallerWholeRegion, T["counts"]["bricked"].get<int>() > 0);
    EXPECT_EQ(CallerWholeRegion, !T["not_recovered"].empty());
    for (const auto &P : T["not_recovered"]) {
      EXPECT_EQ("bricked", P["class"]);
      EXPECT_EQ("FTPR", P["partition"]);
      EXPECT_EQ("caller", P["by"]);
      EXPECT_EQ("nothing", P["boot_after_cut"]);
    }
    EXPECT_TRUE(T["problems"].empty());
  }
  std::string Svg = clitest::Slurp(Path("map.svg"));
  EXPECT_EQ(0u, Svg.find("<?xml"));
  EXPECT_NE(std::string::npos, Svg.find("upper half: a cut here leaves the update stuck"));
  // Beside the legend's entry, the blocks of FTPR carry the mark.
  const size_t Legend = Svg.find("upper half: a cut here bricks the ME");
  ASSERT_NE(std::string::npos, Legend);
  EXPECT_NE(Svg.find("a cut here bricks the ME"), Legend + std::string("upper half: ").size());

  Result T = Quorvel({"campaign", "--flash", "current.bin", "--image", "new.bin", "--torn", "--cuts", "1-40,300-",
                      "--every", "9", "--jobs", "2"});
  ASSERT_EQ(0, T.Status) << T.Err;
  EXPECT_NE(std::string::npos, T.Out.find("mode 2 (the module writes), whole ME region, the cut operation torn half-way"));
  EXPECT_NE(std::string::npos, T.Out.find("every attempt: the nonce never in the debug output"));
}

// The text table shows under each heading the count the JSON gives for it.
TEST_F(CampaignCli, TextTableShowsTheJsonCountsUnderTheirHeadings) {
  const std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin", "--mode", "0",
                                      "--every", "7", "--jobs", "2", "-q"};
  Result Text = Quorvel(Args);
  std::vector<std::string> JsonArgs = Args;
  JsonArgs.push_back("--json");
  Result Json = Quorvel(JsonArgs);
  ASSERT_EQ(4, Json.Status) << Json.Err;  // the caller's rewrite of FTPR bricks some points
  const nlohmann::json Counts = Json.Json()["tables"][0]["counts"];
  const size_t Header = Text.Out.find("\n  cut points ");
  ASSERT_NE(std::string::npos, Header) << Text.Out;
  const size_t RowStart = Text.Out.find('\n', Header + 1) + 1;
  const std::string Heading = Text.Out.substr(Header + 1, RowStart - Header - 2);
  const std::string Row = Text.Out.substr(RowStart, Text.Out.find('\n', RowStart) - RowStart);
  const struct {
    const char *Title;
    const char *Key;
  } Columns[] = {{"cut points", "cut_points"}, {"recovered", "recovered"},
                 {"late", "late"},             {"stuck", "stuck"},
                 {"bricked", "bricked"},       {"false successes", "false_successes"},
                 {"properties broken", "properties_broken"}};
  for (const auto &C : Columns) {
    SCOPED_TRACE(C.Title);
    const size_t At = Heading.find(C.Title);
    ASSERT_NE(std::string::npos, At) << Heading;
    ASSERT_LT(At, Row.size()) << Row;
    EXPECT_EQ(' ', Row[At - 1]) << Row;
    EXPECT_EQ(Counts[C.Key].get<uint64_t>(), std::stoull(Row.substr(At))) << Heading << "\n" << Row;
  }
  EXPECT_GT(Counts["bricked"].get<uint64_t>(), 0u);
}

// An update that cannot reach the new image without any cut has nothing to
// classify: exit status 4, and the reason.
TEST_F(CampaignCli, UpdateThatFailsUncutIsReportedAndNotCut) {
  Result R = Quorvel({"campaign", "--flash", "current.bin", "--image", "new.bin", "--no-hmrfpo-enable", "--jobs", "1"});
  EXPECT_EQ(4, R.Status);
  EXPECT_NE(std::string::npos, R.Out.find("no cut point tried: without power cuts the update does not reach the new image"));
}

/// The text without the lines that tell how long it took.
std::string WithoutTimes(const std::string &Text) {
  std::string Out;
  for (size_t At = 0; At < Text.size();) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Text.substr(At, End - At);
    if (Line.find(" s with ") == std::string::npos && Line.find(" s in ") == std::string::npos) Out += Line + "\n";
    At = End + 1;
  }
  return Out;
}

/// A report's tables without what differs from run to run (time, workers, shards).
nlohmann::json Tables(nlohmann::json Doc) {
  for (auto &T : Doc["tables"]) {
    T.erase("wall_seconds");
    T.erase("shard");
  }
  return Doc["tables"];
}

// Four shards run as independent jobs under GNU parallel, merged, give the
// unsharded run's tables, JSON and map, for every fault kind.
TEST_F(CampaignCli, FourShardsUnderGnuParallelMergeIntoTheUnshardedRun) {
  const std::string Parallel = clitest::OnPath("parallel");
  ASSERT_FALSE(Parallel.empty()) << "GNU parallel is missing (Scripts/install-deps.sh installs it)";
  const std::vector<std::vector<std::string>> Runs{
    {"--fault", "power-loss", "--mode", "2,0", "--scope", "whole,operational", "--torn", "--every", "17"},
    {"--fault", "flash-error", "--mode", "2", "--every", "23"},
    {"--fault", "me", "--mode", "2,0"},
    {"--fault", "double-cut", "--every", "131"}};
  for (const std::vector<std::string> &Kind : Runs) {
    SCOPED_TRACE(Kind[1]);
    std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin", "--jobs", "1", "-q"};
    Args.insert(Args.end(), Kind.begin(), Kind.end());
    std::vector<std::string> Text = Args, Json = Args;
    Text.insert(Text.end(), {"--map", "whole.svg"});
    Json.push_back("--json");
    // Exit status 4 where a point broke a property (the me campaign in mode 0).
    Result One = Quorvel(Text);
    ASSERT_TRUE(One.Status == 0 || One.Status == 4) << One.Err;
    Result OneJson = Quorvel(Json);
    ASSERT_EQ(One.Status, OneJson.Status) << OneJson.Err;

    // The shard index comes from parallel's own argument.
    std::string Command = QUORVEL_TOOL_PATH;
    for (const std::string &A : Json) Command += " " + A;
    Command += " --shard {}/4 > shard{}.json";
    // parallel exits with the number of jobs that did not exit 0.
    Result Jobs = Exec({Parallel, "--will-cite", "-j", "4", Command, ":::", "1", "2", "3", "4"});
    if (One.Status == 0) {
      ASSERT_EQ(0, Jobs.Status) << Jobs.Err;
    } else {
      ASSERT_LE(Jobs.Status, 4) << Jobs.Err;
    }
    const std::vector<std::string> Shards{"shard1.json", "shard2.json", "shard3.json", "shard4.json"};
    std::vector<std::string> Merge{"campaign", "merge"};
    Merge.insert(Merge.end(), Shards.begin(), Shards.end());
    std::vector<std::string> MergeText = Merge, MergeJson = Merge;
    MergeText.insert(MergeText.end(), {"--map", "merged.svg"});
    MergeJson.push_back("--json");
    Result Merged = Quorvel(MergeText);
    ASSERT_EQ(One.Status, Merged.Status) << Merged.Err;
    EXPECT_EQ(WithoutTimes(One.Out), WithoutTimes(Merged.Out));
    Result MergedJson = Quorvel(MergeJson);
    ASSERT_EQ(One.Status, MergedJson.Status) << MergedJson.Err;
    EXPECT_EQ(Tables(OneJson.Json()).dump(1), Tables(MergedJson.Json()).dump(1));
    EXPECT_EQ(clitest::Slurp(Path("whole.svg")), clitest::Slurp(Path("merged.svg")));
    // One shard is a part, not the whole.
    nlohmann::json Part = nlohmann::json::parse(clitest::Slurp(Path("shard2.json")));
    EXPECT_LT(Part["tables"][0]["counts"]["cut_points"].get<uint64_t>(),
              OneJson.Json()["tables"][0]["counts"]["cut_points"].get<uint64_t>());
  }

  // A merge needs every shard once, of the same campaign.
  Result Missing = Quorvel({"campaign", "merge", "shard1.json", "shard2.json", "shard4.json"});
  EXPECT_EQ(2, Missing.Status);
  EXPECT_NE(std::string::npos, Missing.Err.find("shard 3 of 4 is missing")) << Missing.Err;
  Result Twice = Quorvel({"campaign", "merge", "shard1.json", "shard1.json"});
  EXPECT_EQ(2, Twice.Status);
  EXPECT_NE(std::string::npos, Twice.Err.find("given twice")) << Twice.Err;
}

// A merge takes shards of one campaign only: a shard run with another
// setting of the heading is refused, and the same setting is merged.
TEST_F(CampaignCli, MergeRefusesAShardOfAnotherCampaign) {
  const std::vector<std::string> Base{"campaign", "--flash", "current.bin", "--image", "new.bin", "--every", "97",
                                      "-q", "--json"};
  auto Shard = [&](const std::string &Name, const std::string &Which, std::vector<std::string> Extra) {
    std::vector<std::string> Args = Base;
    Args.insert(Args.end(), {"--shard", Which});
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    Result R = Quorvel(Args);
    ASSERT_EQ(0, R.Status) << R.Err;
    clitest::WriteBytes(Path(Name), std::vector<uint8_t>(R.Out.begin(), R.Out.end()));
  };
  Shard("first.json", "1/2", {"--jobs", "1"});
  struct Case {
    const char *Setting;
    std::vector<std::string> Extra;
    bool Same;
  };
  for (const Case &C : std::vector<Case>{{"the same campaign", {"--jobs", "1"}, true},
                                         {"workers", {"--jobs", "2"}, true},
                                         {"range size", {"--jobs", "1", "--block", "8K"}, false},
                                         {"ApWaiting", {"--jobs", "1", "--ap-waiting"}, false},
                                         {"further attempts", {"--jobs", "1", "--further-attempts", "3"}, false},
                                         {"failing status", {"--jobs", "1", "--status", "WRITE_PROTECTED"}, false}}) {
    SCOPED_TRACE(C.Setting);
    Shard("second.json", "2/2", C.Extra);
    Result M = Quorvel({"campaign", "merge", "first.json", "second.json"});
    if (C.Same) {
      EXPECT_EQ(0, M.Status) << M.Err;
    } else {
      EXPECT_EQ(2, M.Status);
      EXPECT_NE(std::string::npos, M.Err.find("second.json is a report of another campaign than first.json")) << M.Err;
    }
  }
}

TEST_F(CampaignCli, BadInputIsRefusedBeforeAnyWork) {
  struct Case {
    std::vector<std::string> Args;
    const char *Message;
  };
  for (const Case &C : std::vector<Case>{
         {{"--mode", "3"}, "--mode: '3' is not 0, 1 or 2"},
         {{"--scope", "half"}, "--scope: 'half' is not whole or operational"},
         {{"--cuts", "5-2"}, "--cuts: '5-2' is not a range of operations from 1"},
         {{"--log", "l.txt", "--jobs", "2"}, "--log: needs --jobs 0"},
         {{"--fault", "heat"}, "--fault: 'heat' is not power-loss, flash-error, me or double-cut"},
         {{"--shard", "5/4"}, "--shard: '5/4' is not K/N with 1 <= K <= N"},
         {{"--status", "hot"}, "--status: 'hot' is not a status name"},
       }) {
    std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    Result R = Quorvel(Args);
    EXPECT_EQ(2, R.Status) << C.Message;
    EXPECT_NE(std::string::npos, R.Err.find(C.Message)) << R.Err;
  }
}

} // namespace

// quorvel campaign, run as a user runs it: tables as text and JSON, the map,
// the exit status, and refused input.
#include "CliFixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using clitest::CliTest;
using clitest::Result;

// Runs the quorvel tool with real arguments and judges it by exit status, standard output, error
// text and the files it writes. SetUp makes current.bin and new.bin, and nearly every test starts
// a campaign from that pair. The tests then hold the tool's own outputs against each other: text
// table against JSON, merged shards against one whole run, map marks against the listed points. In
// these tests 0 means every point came out well, 2 means refused input, and 4 means a point went
// wrong or the uncut update failed.
class CampaignCli : public CliTest {
protected:
  void SetUp() override {
    CliTest::SetUp();
    // The six partitions add up to 640K (128 + 64 + 32 + 32 + 192 + 192), which fits the 1M ME
    // region, and the 512K BIOS fits beside it in the 2M flash. Keep both sums within bounds when
    // changing a size.
    const std::vector<std::string> Layout{"--flash-size", "2M",   "--me-size", "1M",   "--bios-size", "512K",
                                          "--ftpr",       "128K", "--mfs",     "64K",  "--mfsb",      "32K",
                                          "--sca",        "32K",  "--opr1",    "192K", "--opr2",      "192K"};
    Make("current.bin", Layout);
    // The new image takes the same sizes and adds only a version and a seed, so the two files
    // differ in content and not in layout.
    std::vector<std::string> New = Layout;
    New.insert(New.end(), {"--fw-version", "4.2.0.100", "--seed", "3"});
    Make("new.bin", New);
  }
};

TEST_F(CampaignCli, TablesAsJsonAndTextAndTheMap) {
  // Two modes times two scopes give four tables from one command. The exit status covers them all,
  // so a single table with bricked points is enough for 4.
  Result J = Quorvel({"campaign", "--flash", "current.bin", "--image", "new.bin", "--mode", "2,0", "--scope",
                      "whole,operational", "--every", "31", "--jobs", "2", "--json", "--map", "map.svg"});
  // Mode 0 over the whole region bricks the ME where the caller rewrites
  // FTPR (no copy of the recovery image anywhere): exit status 4.
  ASSERT_EQ(4, J.Status) << J.Err;
  nlohmann::json Doc = J.Json();
  ASSERT_EQ(4u, Doc["tables"].size());
  for (const auto &T : Doc["tables"]) {
    SCOPED_TRACE(T["mode"].dump() + " " + T["scope"].get<std::string>());
    // Of the four combinations just this one may brick. The flag is compared with the results
    // below in both directions: the other three tables must show no bricked point, and this one
    // must show at least one.
    const bool CallerWholeRegion = T["mode"] == 0 && T["scope"] == "whole";
    EXPECT_EQ("updated", T["uncut"]["outcome"]);
    EXPECT_GT(T["counts"]["cutPoints"].get<int>(), 10);
    // The two counts must use up all cut points, so a point that ended in neither class, for
    // example a stuck one, breaks the sum.
    EXPECT_EQ(T["counts"]["cutPoints"].get<int>(),
              T["counts"]["recovered"].get<int>() + T["counts"]["bricked"].get<int>());
    EXPECT_EQ(CallerWholeRegion, T["counts"]["bricked"].get<int>() > 0);
    EXPECT_EQ(CallerWholeRegion, !T["notRecovered"].empty());
    for (const auto &P : T["notRecovered"]) {
      EXPECT_EQ("bricked", P["class"]);
      EXPECT_EQ("FTPR", P["partition"]);
      EXPECT_EQ("caller", P["by"]);
      EXPECT_EQ("nothing", P["bootAfterCut"]);
    }
    EXPECT_TRUE(T["problems"].empty());
  }
  std::string Svg = clitest::Slurp(Path("map.svg"));
  EXPECT_EQ(0u, Svg.find("<?xml"));
  EXPECT_NE(std::string::npos, Svg.find("upper half: a cut here leaves the update stuck"));
  // Beside the legend's entry, the blocks of FTPR carry the mark.
  const size_t Legend = Svg.find("upper half: a cut here bricks the ME");
  ASSERT_NE(std::string::npos, Legend);
  // The first match in the whole file must not be the legend's own text, which sits 12 characters
  // ("upper half: ") after Legend. That holds only if a marked block's title comes earlier in the
  // SVG, so the check relies on the blocks being written before the legend.
  EXPECT_NE(Svg.find("a cut here bricks the ME"), Legend + std::string("upper half: ").size());

  // Neither mode nor scope is given, so the heading expected below also pins the defaults: mode 2
  // over the whole ME region. The range "300-" is open and runs to the last operation.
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
  // Header is the line break before the heading, so both line breaks have to be left out of the
  // cut. With Header at 10 and the next break at 50, RowStart is 51 and Heading takes 39
  // characters, 11 to 49.
  const size_t Header = Text.Out.find("\n  cut points ");
  ASSERT_NE(std::string::npos, Header) << Text.Out;
  const size_t RowStart = Text.Out.find('\n', Header + 1) + 1;
  const std::string Heading = Text.Out.substr(Header + 1, RowStart - Header - 2);
  const std::string Row = Text.Out.substr(RowStart, Text.Out.find('\n', RowStart) - RowStart);
  const struct {
    const char *Title;
    const char *Key;
  } Columns[] = {{"cut points", "cutPoints"}, {"recovered", "recovered"},
                 {"late", "late"},             {"stuck", "stuck"},
                 {"bricked", "bricked"},       {"false successes", "falseSuccesses"},
                 {"properties broken", "propertiesBroken"}};
  for (const auto &C : Columns) {
    SCOPED_TRACE(C.Title);
    // Each count starts in the same text column as its title, so the title's position is used as
    // an index into the row. The blank demanded just before it shows that the number does not
    // begin further left. The search returns the first match, so a title added to the list must
    // not occur inside an earlier heading.
    const size_t At = Heading.find(C.Title);
    ASSERT_NE(std::string::npos, At) << Heading;
    ASSERT_LT(At, Row.size()) << Row;
    EXPECT_EQ(' ', Row[At - 1]) << Row;
    EXPECT_EQ(Counts[C.Key].get<uint64_t>(), std::stoull(Row.substr(At))) << Heading << "\n" << Row;
  }
  // Without a count above zero the comparison could pass on a row of nothing but zeros.
  EXPECT_GT(Counts["bricked"].get<uint64_t>(), 0u);
}

// An update that cannot reach the new image without any cut has nothing to
// classify: exit status 4, and the reason.
TEST_F(CampaignCli, UpdateThatFailsUncutIsReportedAndNotCut) {
  // Status 4 is also what bricked points give, so the message is what tells this case apart.
  Result R = Quorvel({"campaign", "--flash", "current.bin", "--image", "new.bin", "--no-hmrfpo-enable", "--jobs", "1"});
  EXPECT_EQ(4, R.Status);
  EXPECT_NE(std::string::npos, R.Out.find("no cut point tried: without power cuts the update does not reach the new image"));
}

/// The text without the lines that tell how long it took.
std::string WithoutTimes(const std::string &Text) {
  std::string Out;
  for (size_t At = 0; At < Text.size();) {
    size_t End = Text.find('\n', At);
    // A last line without a line break is taken up to the end of the text and still gets one in
    // Out, so "a\nb" and "a\nb\n" compare equal. At then becomes size + 1, which ends the loop.
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Text.substr(At, End - At);
    if (Line.find(" s with ") == std::string::npos && Line.find(" s in ") == std::string::npos) Out += Line + "\n";
    At = End + 1;
  }
  return Out;
}

/// A report's tables without what differs from run to run (time, workers, shards).
nlohmann::json Tables(nlohmann::json Doc) {
  // Doc is passed by value, so the fields are erased from a copy and the caller's report stays
  // whole. Only the tables are returned, which leaves the report's top-level fields out of the
  // comparison.
  for (auto &T : Doc["tables"]) {
    T.erase("wallSeconds");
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
    // The trace names the fault kind by position, so each list in Runs has to begin with --fault
    // and its value.
    SCOPED_TRACE(Kind[1]);
    std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin", "--jobs", "1", "-q"};
    Args.insert(Args.end(), Kind.begin(), Kind.end());
    // Both runs are the same campaign; only the text run also writes the map. This unsharded pair
    // is the reference for everything the merge produces below.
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
    // The arguments are joined with plain blanks and then read by a shell, so none of them may
    // hold a blank or a character special to the shell.
    for (const std::string &A : Json) Command += " " + A;
    // parallel replaces both {} with its argument: for 2 the job runs with --shard 2/4 and writes
    // shard2.json. Each fault kind overwrites the four files of the one before.
    Command += " --shard {}/4 > shard{}.json";
    // parallel exits with the number of jobs that did not exit 0.
    Result Jobs = Exec({Parallel, "--will-cite", "-j", "4", Command, ":::", "1", "2", "3", "4"});
    // With a clean campaign no shard may fail. Otherwise the bad points can lie in any of the
    // shards, so only the upper bound of four failed jobs is known, and the merge's own status
    // decides.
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
    // The JSON library keeps object keys sorted, so equal tables dump to equal text, and the
    // indent of 1 makes a failure readable line by line.
    EXPECT_EQ(Tables(OneJson.Json()).dump(1), Tables(MergedJson.Json()).dump(1));
    // The maps must match byte for byte, so nothing that depends on time, workers or shards may
    // get into the SVG.
    EXPECT_EQ(clitest::Slurp(Path("whole.svg")), clitest::Slurp(Path("merged.svg")));
    // One shard is a part, not the whole.
    nlohmann::json Part = nlohmann::json::parse(clitest::Slurp(Path("shard2.json")));
    // A tool that ignored --shard would count as many points here as in the whole run, hence the
    // strict comparison.
    EXPECT_LT(Part["tables"][0]["counts"]["cutPoints"].get<uint64_t>(),
              OneJson.Json()["tables"][0]["counts"]["cutPoints"].get<uint64_t>());
  }

  // A merge needs every shard once, of the same campaign.
  Result Missing = Quorvel({"campaign", "merge", "shard1.json", "shard2.json", "shard4.json"});
  EXPECT_EQ(2, Missing.Status);
  EXPECT_NE(std::string::npos, Missing.Err.find("shard 3 of 4 is missing")) << Missing.Err;
  // Shards 2 to 4 are missing as well, yet the message must name the repeated one.
  Result Twice = Quorvel({"campaign", "merge", "shard1.json", "shard1.json"});
  EXPECT_EQ(2, Twice.Status);
  EXPECT_NE(std::string::npos, Twice.Err.find("given twice")) << Twice.Err;
}

// A merge takes shards of one campaign only: a shard run with another
// setting of the heading is refused, and the same setting is merged.
TEST_F(CampaignCli, MergeRefusesAShardOfAnotherCampaign) {
  // --jobs is left out because each call of Shard brings its own, which lets one case change the
  // number of workers.
  const std::vector<std::string> Base{"campaign", "--flash", "current.bin", "--image", "new.bin", "--every", "97",
                                      "-q", "--json"};
  // ASSERT_EQ needs a function that returns nothing, so the report goes to a file and not to the
  // caller. A failed assertion leaves this lambda only, not the test around it.
  auto Shard = [&](const std::string &Name, const std::string &Which, std::vector<std::string> Extra) {
    std::vector<std::string> Args = Base;
    Args.insert(Args.end(), {"--shard", Which});
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    Result R = Quorvel(Args);
    ASSERT_EQ(0, R.Status) << R.Err;
    clitest::WriteBytes(Path(Name), std::vector<uint8_t>(R.Out.begin(), R.Out.end()));
  };
  // This shard is made once and serves as the reference, while second.json is written anew for
  // each case.
  Shard("first.json", "1/2", {"--jobs", "1"});
  struct Case {
    const char *Setting;
    std::vector<std::string> Extra;
    bool Same;
  };
  // Each row changes one thing against first.json. The number of workers does not make another
  // campaign; range size, ApWaiting, the further attempts and the fault settings do.
  for (const Case &C : std::vector<Case>{{"the same campaign", {"--jobs", "1"}, true},
                                         {"workers", {"--jobs", "2"}, true},
                                         {"range size", {"--jobs", "1", "--block", "8K"}, false},
                                         {"ApWaiting", {"--jobs", "1", "--ap-waiting"}, false},
                                         {"further attempts", {"--jobs", "1", "--further-attempts", "3"}, false},
                                         {"fault kind and its failing status", {"--jobs", "1", "--fault", "flash-error", "--status", "WRITE_PROTECTED"}, false}}) {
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
  // Each row adds its arguments to a command that is otherwise complete, so the message has one
  // possible cause. In the repeated modes and scopes another value stands between the two equal
  // ones, so comparing neighbours would not find them. The 99999 ranges are well formed and fail
  // only because the update has no operation with that number.
  for (const Case &C : std::vector<Case>{
         {{"--mode", "3"}, "--mode: '3' is not 0, 1 or 2"},
         {{"--scope", "half"}, "--scope: 'half' is not whole or operational"},
         {{"--cuts", "5-2"}, "--cuts: '5-2' is not a range of operations from 1"},
         {{"--log", "l.txt", "--jobs", "2"}, "--log: needs --jobs 0"},
         {{"--fault", "heat"}, "--fault: 'heat' is not power-loss, flash-error, me or double-cut"},
         {{"--shard", "5/4"}, "--shard: '5/4' is not K/N with 1 <= K <= N"},
         {{"--fault", "flash-error", "--status", "hot"}, "--status: 'hot' is not a status name"},
         {{"--torn", "--fault", "me"}, "--torn: only a power cut tears an operation"},
         {{"--torn", "--fault", "flash-error"}, "--torn: only a power cut tears an operation"},
         {{"--status", "write-protected"}, "--status: the status of a failing firmware-block call needs --fault flash-error"},
         {{"--fault", "me", "--status", "write-protected"}, "needs --fault flash-error"},
         {{"--mode", "2,0,2"}, "--mode: 2 is given twice"},
         {{"--scope", "operational,whole,operational"}, "--scope: operational is given twice"},
         {{"--cuts", "99999"}, "--cuts 99999 selects no point of the"},
         {{"--cuts", "99999-", "--every", "3"}, "--cuts 99999- selects no point of the"},
       }) {
    std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    // The --log row brings its own --jobs, and a second one would change what is being tested.
    if (std::find(Args.begin(), Args.end(), "--jobs") == Args.end()) Args.insert(Args.end(), {"--jobs", "2"});
    // The map is asked for in each case so that a file left behind would show that the tool went
    // on in spite of the bad input.
    Args.insert(Args.end(), {"--map", "m.svg"});
    Result R = Quorvel(Args);
    EXPECT_EQ(2, R.Status) << C.Message;
    EXPECT_NE(std::string::npos, R.Err.find(C.Message)) << R.Err;
    // One line break means one line of error, with no usage text after it.
    EXPECT_EQ(1, std::count(R.Err.begin(), R.Err.end(), '\n')) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out;
    EXPECT_FALSE(clitest::Exists(Path("m.svg"))) << C.Message;
  }
}

// --cuts and --every pick points among the uncut update's operations; a
// stride never wraps around past the last one.
TEST_F(CampaignCli, SelectionCountsThePointsItNames) {
  Result All = Quorvel({"campaign", "--flash", "current.bin", "--image", "new.bin", "--jobs", "2", "--json", "-q"});
  ASSERT_EQ(0, All.Status) << All.Err;
  const uint64_t Ops = All.Json()["tables"][0]["operations"].get<uint64_t>();
  // The cases below name operation 100 and ranges near it, so they need an update longer than
  // that.
  ASSERT_GT(Ops, 100u);
  // With neither --cuts nor --every, each operation is selected, which makes Ops the number the
  // expected counts are worked out from.
  ASSERT_EQ(Ops, All.Json()["tables"][0]["selected"].get<uint64_t>());
  const std::string Max = std::to_string(UINT64_MAX);
  // A stride of 2^64 - 1 added to 100 in 64 bits gives 99, so a plain addition would step
  // backwards and go on selecting. For "3-" with stride 7 and, say, 150 operations the points are
  // 3, 10 and so on to 150: (150 - 3) / 7 + 1 = 22. A range that reaches past the last operation
  // is cut off there, so from 2 on Ops - 1 points remain.
  struct Case {
    std::vector<std::string> Args;
    uint64_t Selected;
  } const Cases[] = {
      {{"--cuts", "100", "--every", Max}, 1},
      {{"--every", std::to_string(UINT64_MAX - 15)}, 1},
      {{"--cuts", "3-", "--every", Max}, 1},
      {{"--fault", "double-cut", "--cuts", "5", "--every", Max}, 1},  // one first cut, one second cut
      {{"--cuts", "3-", "--every", "7"}, (Ops - 3) / 7 + 1},
      {{"--cuts", "1-10,5-12", "--every", "4"}, 3},  // 1 5 9, and 5 9 again
      {{"--cuts", std::to_string(Ops) + "-", "--every", "2"}, 1},
      {{"--cuts", "2-" + std::to_string(Ops + 1000)}, Ops - 1},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin", "--jobs", "2", "--json",
                                  "-q"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    std::string Name;
    for (const std::string &A : C.Args) Name += A + " ";
    SCOPED_TRACE(Name);
    Result R = Quorvel(Args);
    ASSERT_EQ(0, R.Status) << R.Err;
    EXPECT_EQ(C.Selected, R.Json()["tables"][0]["selected"].get<uint64_t>());
  }
}

} // namespace

namespace {

// A merge knows its shards by the bytes they ran on: the reports carry the
// SHA-256 of the flash and of the new image (as sha256sum prints them).
TEST_F(CampaignCli, MergeTellsShardsByTheBytesTheyRanOnNotByTheirNames) {
  const std::vector<std::string> Layout{"--flash-size", "2M",   "--me-size", "1M",   "--bios-size", "512K",
                                        "--ftpr",       "128K", "--mfs",     "64K",  "--mfsb",      "32K",
                                        "--sca",        "32K",  "--opr1",    "192K", "--opr2",      "192K"};
  // other.bin has the layout of current.bin and differs by its seed alone, so its size cannot give
  // it away. big.bin differs in size, and copy.bin has the same bytes under another name.
  std::vector<std::string> Other = Layout;
  Other.insert(Other.end(), {"--seed", "8"});
  Make("other.bin", Other);
  Make("big.bin", {"--flash-size", "4M", "--bios-size", "1M"});
  ASSERT_EQ(0, Exec({"/bin/cp", Path("current.bin"), Path("copy.bin")}, false).Status);
  auto Shard = [&](const std::string &Flash, const std::string &Which, const std::string &Out) {
    Result R = Quorvel({"campaign", "--flash", Flash, "--image", "new.bin", "--jobs", "2", "-q", "--json", "--every",
                        "40", "--shard", Which});
    ASSERT_EQ(0, R.Status) << R.Err;
    clitest::WriteBytes(Path(Out), std::vector<uint8_t>(R.Out.begin(), R.Out.end()));
  };
  Shard("current.bin", "1/2", "s1.json");
  Shard("copy.bin", "2/2", "same.json");
  Shard("other.bin", "2/2", "other.json");
  nlohmann::json S1 = nlohmann::json::parse(clitest::Slurp(Path("s1.json")));
  for (const auto &[Key, File] : {std::pair<const char *, const char *>{"flashSha256", "current.bin"},
                                  {"imageSha256", "new.bin"}}) {
    // The lambda is called on the spot and sum.txt is overwritten for the second file. sha256sum
    // prints the digest, blanks and the file name, so the text up to the first blank is the
    // digest.
    const std::string Expected = [&] {
      std::string Command = "sha256sum " + std::string(File) + " > sum.txt";
      Exec({"/bin/sh", "-c", Command});
      std::string T = clitest::Slurp(Path("sum.txt"));
      return T.substr(0, T.find(' '));
    }();
    // 256 bits are 64 hex digits. This stops the test if sha256sum gave nothing, before an empty
    // text is compared.
    ASSERT_EQ(64u, Expected.size()) << File;
    EXPECT_EQ(Expected, S1[Key].get<std::string>()) << Key;
  }

  // The first two rows differ in the second shard's flash: the copy merges, the other seed does
  // not. The last three give the merge a flash of its own, which is checked even when no map is
  // asked for, and again by content, so copy.bin is accepted.
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Says;
  } const Cases[] = {
      {{"s1.json", "same.json"}, 0, ""},
      {{"s1.json", "other.json"}, 2, "merge: other.json ran on other files than s1.json (the flash's SHA-256 differs)"},
      {{"s1.json", "same.json", "--flash", "big.bin", "--map", "m.svg"}, 2,
       "--flash: big.bin is not the flash the campaign ran on"},
      {{"s1.json", "same.json", "--flash", "other.bin"}, 2, "--flash: other.bin is not the flash the campaign ran on"},
      {{"s1.json", "same.json", "--flash", "copy.bin", "--map", "m.svg"}, 0, ""},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args{"campaign", "merge"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    SCOPED_TRACE(C.Args[1]);
    Result R = Quorvel(Args);
    EXPECT_EQ(C.Status, R.Status) << R.Err;
    if (C.Status != 0) {
      EXPECT_NE(std::string::npos, R.Err.find(C.Says)) << R.Err;
    }
  }

  // The reports name the flash relative to their own folder: moved with
  // their flash into another folder, they still find it from here, where a
  // different current.bin now lies.
  ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
  // The reports and their flash move together, so the relative path between them stays valid.
  for (const char *F : {"s1.json", "same.json", "current.bin"})
    ASSERT_EQ(0, rename(Path(F).c_str(), Path(std::string("sub/") + F).c_str()));
  // A name looked up from the working folder would now reach the bytes of other.bin, which the
  // cases above show to be refused with status 2.
  ASSERT_EQ(0, Exec({"/bin/cp", Path("other.bin"), Path("current.bin")}, false).Status);
  Result Moved = Quorvel({"campaign", "merge", "sub/s1.json", "sub/same.json", "--map", "moved.svg"});
  EXPECT_EQ(0, Moved.Status) << Moved.Err;
  EXPECT_EQ(0u, clitest::Slurp(Path("moved.svg")).find("<?xml"));
}

} // namespace

namespace {

// Neighbouring points that tell the same story are one line of the table,
// whatever the fault kind: the runs the text lists are the runs of
// consecutive operations in the JSON's points with the same class, place
// and writer.
TEST_F(CampaignCli, PointsThatTellOneStoryAreOneLineForEveryKind) {
  for (const char *Kind : {"power-loss", "flash-error"}) {
    SCOPED_TRACE(Kind);
    // Without --every all 120 operations are tried, so neighbours in the list can have consecutive
    // numbers and form runs.
    std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin", "--fault", Kind,
                                  "--mode", "0", "--cuts", "1-120", "--jobs", "2", "-q"};
    Result Text = Quorvel(Args);
    Args.push_back("--json");
    Result Json = Quorvel(Args);
    ASSERT_EQ(4, Text.Status) << Text.Err;
    const nlohmann::json Points = Json.Json()["tables"][0]["notRecovered"];
    ASSERT_GT(Points.size(), 20u);
    size_t Runs = 0;
    for (size_t I = 0; I < Points.size(); ++I) {
      const nlohmann::json &P = Points[I];
      // A run goes on only if the operation number rises by exactly one and all the listed fields
      // agree. Operations 40, 41, 42 and 44 make two runs even with equal fields, because 43
      // recovered in between.
      const bool Continues = I > 0 && Points[I - 1]["operation"].get<uint64_t>() + 1 == P["operation"].get<uint64_t>() &&
                             Points[I - 1]["class"] == P["class"] && Points[I - 1]["partition"] == P["partition"] &&
                             Points[I - 1]["by"] == P["by"] && Points[I - 1]["row"] == P["row"] &&
                             Points[I - 1]["bootAfterCut"] == P["bootAfterCut"];
      if (!Continues) ++Runs;
    }
    size_t Lines = 0, Counted = 0;
    // Only lines that begin with "bricked" are gathered. The totals below therefore match only if
    // each point that did not recover in this range is a bricked one.
    for (size_t At = Text.Out.find("\n    bricked "); At != std::string::npos;
         At = Text.Out.find("\n    bricked ", At + 1)) {
      ++Lines;
      const std::string Line = Text.Out.substr(At + 1, Text.Out.find('\n', At + 1) - At - 1);
      const size_t Open = Line.find(" ("), Colon = Line.find(':');
      // A parenthesis before the colon holds the number of points in the run: " (12" counts 12. A
      // line without one stands for a single point, and a parenthesis after the colon belongs to
      // the description.
      Counted += Open != std::string::npos && Open < Colon ? std::stoul(Line.substr(Open + 2)) : 1;
    }
    EXPECT_EQ(Runs, Lines) << Text.Out;
    EXPECT_EQ(Points.size(), Counted) << Text.Out;
  }
}

} // namespace

namespace {

// Off a terminal a campaign's progress is the plain lines every 10 % of
// each table, named by its mode and scope; -q shows none.
TEST_F(CampaignCli, ProgressOffATerminalIsALineEveryTenPercentOfEachTable) {
  ASSERT_EQ(0, setenv("QUORVEL_PROGRESS_AFTER", "0", 1));  // show it however short the work
  const std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin", "--mode", "2,0",
                                      "--every", "9", "--jobs", "2"};
  Result R = Quorvel(Args);
  std::vector<std::string> WithQuiet = Args;
  WithQuiet.push_back("-q");
  Result Quiet = Quorvel(WithQuiet);
  // The variable is removed before the first assertion that could end the test, so it cannot leak
  // into later tests in this process.
  unsetenv("QUORVEL_PROGRESS_AFTER");
  ASSERT_EQ(4, R.Status) << R.Err;  // mode 0 over the whole region bricks
  // A carriage return is what redraws a line in place, which is of use only on a terminal.
  EXPECT_EQ(std::string::npos, R.Err.find('\r'));
  std::map<std::string, std::vector<int>> Deciles;
  std::istringstream Lines(R.Err);
  for (std::string Line; std::getline(Lines, Line);) {
    int Percent = -1;
    char Label[128] = {};
    unsigned long Done = 0, Total = 0;
    // Each line of the error output has to fit this pattern, so any other message fails the test.
    // The label is read up to its colon, and the limit of 127 leaves room for the final zero in
    // Label.
    ASSERT_EQ(4, std::sscanf(Line.c_str(), "progress: %d%% (%127[^:]: %lu of %lu points)", &Percent, Label, &Done, &Total))
        << Line;
    // Integer division rounds down to the decile: 37 of 120 points gives 370 / 120 = 3, so 30
    // percent.
    EXPECT_EQ(Percent, int(Done * 10 / Total) * 10) << Line;  // the decile the count reached
    Deciles[Label].push_back(Percent);
  }
  ASSERT_EQ(2u, Deciles.size()) << R.Err;
  EXPECT_TRUE(Deciles.count("table 1 of 2, mode 2, whole ME region")) << R.Err;
  EXPECT_TRUE(Deciles.count("table 2 of 2, mode 0, whole ME region")) << R.Err;
  for (const auto &[Label, List] : Deciles) {
    EXPECT_LE(List.size(), 11u) << Label;
    // Sorted with no equal neighbours means strictly rising, so no decile is reported twice. From
    // 0 to 100 there are at most 11 of them.
    EXPECT_TRUE(std::is_sorted(List.begin(), List.end()) && std::adjacent_find(List.begin(), List.end()) == List.end())
        << Label;
    EXPECT_EQ(100, List.back()) << Label;
  }
  EXPECT_EQ(4, Quiet.Status);
  EXPECT_TRUE(Quiet.Err.empty()) << Quiet.Err;
}

} // namespace

namespace {

/// 4 KB blocks the map marks, from the cells' titles ("... (offset 0x2000, 8 KB) ...: a cut here bricks the ME").
std::map<uint64_t, std::string> MarkedBlocks(const std::string &Svg, const std::string &Here) {
  std::map<uint64_t, std::string> Out;
  for (size_t At = Svg.find("<title>"); At != std::string::npos; At = Svg.find("<title>", At + 1)) {
    const std::string T = Svg.substr(At + 7, Svg.find("</title>", At) - At - 7);
    // The match includes the colon and blank before the words, and Mark + 2 later drops them, so
    // the stored text begins with Here.
    const size_t Mark = T.find(": " + Here);
    if (Mark == std::string::npos) continue;
    const size_t Offset = T.find("(offset ");
    const uint64_t First = std::stoull(T.substr(Offset + 8), nullptr, 16);
    const size_t Comma = T.find(", ", Offset);
    uint64_t Size = std::stoull(T.substr(Comma + 2));
    const std::string Unit = T.substr(T.find(' ', Comma + 2) + 1, 2);
    Size *= Unit == "MB" ? 0x100000 : Unit == "KB" ? 0x400 : 1;
    // The end is exclusive. Offset 0x2000 with 8 KB runs from 0x2000 / 0x1000 = 2 up to 0x4000 /
    // 0x1000 = 4 and marks blocks 2 and 3.
    for (uint64_t B = First / 0x1000; B < (First + Size) / 0x1000; ++B) Out[B] = T.substr(Mark + 2);
  }
  return Out;
}

// The campaign map marks the block of the operation the fault hit (for
// double-cut the second cut's), in words of the fault kind, over the
// protect map the module reports on that flash.
TEST_F(CampaignCli, MapsMarkWhereTheFaultHitInTheWordsOfItsKind) {
  // The ranges come from a separate command on the same flash, so the map is compared with a
  // source other than the campaign.
  Result Map = Quorvel({"protect-map", "--flash", "current.bin", "--json"});
  ASSERT_EQ(0, Map.Status) << Map.Err;
  const nlohmann::json Protect = Map.Json()["protectMap"];
  ASSERT_FALSE(Protect.empty());
  struct Case {
    std::vector<std::string> Args;
    std::string Here;
  } const Cases[] = {
      {{"--fault", "flash-error", "--mode", "0", "--cuts", "1-120"}, "a failing firmware-block call here"},
      {{"--fault", "double-cut", "--mode", "0", "--cuts", "2", "--every", "7"}, "a second cut here (during the recovery from a first)"},
      {{"--fault", "power-loss", "--mode", "0", "--cuts", "1-120"}, "a cut here"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Args[1]);
    std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin", "--jobs", "2", "-q"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    std::vector<std::string> Json = Args;
    Json.push_back("--json");
    Args.insert(Args.end(), {"--map", "m.svg"});
    Result R = Quorvel(Args), J = Quorvel(Json);
    ASSERT_EQ(4, R.Status) << R.Err;
    const std::string Svg = clitest::Slurp(Path("m.svg"));
    EXPECT_NE(std::string::npos, Svg.find("upper half: " + C.Here + " bricks the ME")) << C.Here;
    EXPECT_NE(std::string::npos, Svg.find("upper half: " + C.Here + " ends in a false success"));
    // The words for a failing call and for a second cut do not contain "a cut here", so any match
    // would be power-loss wording in the wrong map. For power-loss itself the check would
    // contradict the one above.
    if (C.Here != "a cut here") {
      EXPECT_EQ(std::string::npos, Svg.find("a cut here"));
    }
    EXPECT_EQ(std::string::npos, Svg.find("(the protect map), empty"));
    for (const auto &E : Protect) {
      char Line[64];
      std::snprintf(Line, sizeof Line, "protected: 0x%08llX-0x%08llX",
                    static_cast<unsigned long long>(E["base"].get<uint64_t>()),
                    static_cast<unsigned long long>(E["limit"].get<uint64_t>()));
      EXPECT_NE(std::string::npos, Svg.find(Line)) << Line;
    }
    // The blocks marked are those of the points that did not recover.
    std::map<uint64_t, std::string> Expected;
    const nlohmann::json Report = J.Json();
    for (const auto &P : Report["tables"][0]["notRecovered"]) {
      // A double-cut point carries two operations, and the block to mark is that of the second.
      // Where secondCut is null the point's own offset counts.
      const uint64_t Offset =
          P["secondCut"].is_null() ? P["offset"].get<uint64_t>() : P["secondCutOp"]["offset"].get<uint64_t>();
      // Keyed by 4 KB block, several points in one block fall into a single entry, as the map also
      // marks a block once.
      Expected[Offset / 0x1000] = C.Here + (P["falseSuccess"].get<bool>() ? " ends in a false success" : "");
    }
    const std::map<uint64_t, std::string> Marked = MarkedBlocks(Svg, C.Here);
    ASSERT_FALSE(Expected.empty());
    // Equal sizes, together with each expected block being found below, make the two sets of
    // blocks the same: no mark is missing and none is extra.
    EXPECT_EQ(Expected.size(), Marked.size());
    for (const auto &[Block, What] : Expected) EXPECT_TRUE(Marked.count(Block)) << "block " << Block;
  }
}

} // namespace

// quorvel campaign, run as a user runs it: tables as text and JSON, the map,
// the exit status, and refused input.
#include "CliFixture.h"

#include <string>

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

// An update that cannot reach the new image without any cut has nothing to
// classify: exit status 4, and the reason.
TEST_F(CampaignCli, UpdateThatFailsUncutIsReportedAndNotCut) {
  Result R = Quorvel({"campaign", "--flash", "current.bin", "--image", "new.bin", "--no-hmrfpo-enable", "--jobs", "1"});
  EXPECT_EQ(4, R.Status);
  EXPECT_NE(std::string::npos, R.Out.find("no cut point tried: without power cuts the update does not reach the new image"));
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
       }) {
    std::vector<std::string> Args{"campaign", "--flash", "current.bin", "--image", "new.bin"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    Result R = Quorvel(Args);
    EXPECT_EQ(2, R.Status) << C.Message;
    EXPECT_NE(std::string::npos, R.Err.find(C.Message)) << R.Err;
  }
}

} // namespace

// quorvel image inspect --json against Debian's descriptor and firmware
// tools (ifdtool -d, UEFIExtract's report) on images that image make built
// with several layouts.
#include "CliFixture.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using clitest::CliTest;
using clitest::OnPath;
using clitest::Result;
using clitest::Slurp;
using nlohmann::json;

struct Layout {
  const char *Name;
  std::vector<std::string> Args;
};

class CliFormat : public CliTest, public ::testing::WithParamInterface<Layout> {};

/// Regions as ifdtool -p lbg -d prints them: index -> (base, limit) of those in use.
std::map<unsigned, std::pair<uint64_t, uint64_t>> IfdRegions(const std::string &Dump, std::set<unsigned> &Listed) {
  std::map<unsigned, std::pair<uint64_t, uint64_t>> Regions;
  std::regex Line(R"(Flash Region (\d+) \([^)]*\):\s+([0-9a-f]+) - ([0-9a-f]+)\s*(\(unused\))?)");
  for (std::sregex_iterator It(Dump.begin(), Dump.end(), Line), End; It != End; ++It) {
    unsigned Index = std::stoul((*It)[1]);
    Listed.insert(Index);
    if ((*It)[4].matched) continue;
    Regions[Index] = {std::stoull((*It)[2], nullptr, 16), std::stoull((*It)[3], nullptr, 16)};
  }
  return Regions;
}

/// The BIOS master's (FLMSTR1) permissions in ifdtool's dump: region name -> (read, write).
std::map<std::string, std::pair<bool, bool>> IfdBiosAccess(const std::string &Dump) {
  std::map<std::string, std::pair<bool, bool>> Access;
  size_t Start = Dump.find("FLMSTR1:");
  size_t End = Dump.find("FLMSTR2:", Start);
  if (Start == std::string::npos) return Access;
  std::istringstream In(Dump.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
  std::regex Line(R"(^\s+(.*?) (Region )?(Read|Write) Access:\s+(enabled|disabled))");
  std::string L;
  std::smatch M;
  while (std::getline(In, L)) {
    if (!std::regex_search(L, M, Line)) continue;
    bool On = M[4] == "enabled";
    (M[3] == "Read" ? Access[M[1]].first : Access[M[1]].second) = On;
  }
  return Access;
}

TEST_P(CliFormat, InspectAgreesWithIfdtoolAndUefiExtract) {
  const std::string Ifdtool = OnPath("ifdtool"), UefiExtract = OnPath("UEFIExtract");
  if (Ifdtool.empty() || UefiExtract.empty()) GTEST_SKIP() << "ifdtool or UEFIExtract is not installed";
  Make("image.bin", GetParam().Args);
  Result R = Quorvel({"image", "inspect", "image.bin", "--json"});
  ASSERT_EQ(0, R.Status) << R.Err;
  json J = R.Json();
  std::map<unsigned, json> Mine;
  for (const json &G : J["descriptor"]["regions"]) Mine[G["index"].get<unsigned>()] = G;
  const uint16_t Read = static_cast<uint16_t>(std::stoul(J["descriptor"]["biosReadAccess"].get<std::string>(), nullptr, 16));
  const uint16_t Write = static_cast<uint16_t>(std::stoul(J["descriptor"]["biosWriteAccess"].get<std::string>(), nullptr, 16));

  // --- ifdtool: regions, densities, the BIOS master's permissions ---------
  Result D = Exec({Ifdtool, "-p", "lbg", "-d", "image.bin"});
  ASSERT_EQ(0, D.Status) << D.Err;
  std::set<unsigned> Listed;
  auto Theirs = IfdRegions(D.Out, Listed);
  ASSERT_FALSE(Listed.empty()) << D.Out;
  for (unsigned Index : Listed) {
    if (Theirs.count(Index)) {
      ASSERT_TRUE(Mine.count(Index)) << "region " << Index;
      EXPECT_EQ(Theirs[Index].first, Mine[Index]["base"].get<uint64_t>()) << "region " << Index;
      EXPECT_EQ(Theirs[Index].second, Mine[Index]["limit"].get<uint64_t>()) << "region " << Index;
    } else {
      EXPECT_FALSE(Mine.count(Index)) << "region " << Index << " is unused for ifdtool";
    }
  }
  const std::vector<size_t> Components = J["descriptor"]["components"];
  std::smatch M;
  ASSERT_TRUE(std::regex_search(D.Out, M, std::regex(R"(Component 1 Density:\s+(\d+)MB)")));
  EXPECT_EQ(Components[0], std::stoull(M[1]) << 20);
  ASSERT_TRUE(std::regex_search(D.Out, M, std::regex(R"(Component 2 Density:\s+(\S+))")));
  if (Components.size() == 2) EXPECT_EQ(std::to_string(Components[1] >> 20) + "MB", M[1].str());
  else EXPECT_EQ("UNUSED", M[1].str());
  const std::map<std::string, unsigned> Names{{"Flash Descriptor", 0}, {"Host CPU/BIOS", 1}, {"Intel ME", 2},
                                              {"GbE", 3},          {"Platform Data", 4}, {"EC", 8}};
  auto Access = IfdBiosAccess(D.Out);
  ASSERT_EQ(Names.size(), Access.size()) << D.Out;
  for (const auto &[Name, Index] : Names) {
    EXPECT_EQ(((Read >> Index) & 1) != 0, Access[Name].first) << Name;
    EXPECT_EQ(((Write >> Index) & 1) != 0, Access[Name].second) << Name;
    if (Mine.count(Index)) {
      EXPECT_EQ(Access[Name].first, Mine[Index]["biosRead"].get<bool>()) << Name;
      EXPECT_EQ(Access[Name].second, Mine[Index]["biosWrite"].get<bool>()) << Name;
    }
  }

  // --- UEFIExtract: regions, the table's place and every partition --------
  Result U = Exec({UefiExtract, "image.bin", "report"});
  ASSERT_EQ(0, U.Status) << U.Out << U.Err;
  const std::string Report = Slurp(Path("image.bin.report.txt"));
  ASSERT_FALSE(Report.empty());
  std::set<std::pair<uint64_t, uint64_t>> TheirRegions, MyRegions;
  std::map<std::string, std::pair<uint64_t, uint64_t>> TheirParts;
  uint64_t Store = UINT64_MAX;
  std::regex Row(R"(^\s*(Region|FPT partition|FPT store)\s*\|[^|]*\|\s*([0-9A-F]+)\s*\|\s*([0-9A-F]+)\s*\|[^|]*\|\s*-* ?(\S+))");
  std::istringstream In(Report);
  for (std::string L; std::getline(In, L);) {
    if (!std::regex_search(L, M, Row)) continue;
    const uint64_t Base = std::stoull(M[2], nullptr, 16), Size = std::stoull(M[3], nullptr, 16);
    if (M[1] == "Region") TheirRegions.insert({Base, Size});
    else if (M[1] == "FPT store") Store = Base;
    else TheirParts[M[4]] = {Base, Size};
  }
  for (const auto &[Index, G] : Mine) MyRegions.insert({G["base"].get<uint64_t>(), G["size"].get<uint64_t>()});
  EXPECT_EQ(TheirRegions, MyRegions) << Report;
  const json &Me = J["meRegion"];
  EXPECT_EQ(Store, Me["fptOffset"].get<uint64_t>());
  std::map<std::string, std::pair<uint64_t, uint64_t>> MyParts;
  for (const json &P : Me["partitions"])
    if (P["name"] != "$FPT") MyParts[P["name"]] = {P["base"].get<uint64_t>(), P["size"].get<uint64_t>()};
  EXPECT_EQ(TheirParts, MyParts) << Report;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CliFormat,
    ::testing::Values(
        Layout{"SingleImage", {"--flash-size", "4M", "--bios-size", "1M"}},
        Layout{"DualImageTwoComponents",
               {"--flash-size", "4M,2M", "--me-base", "0x3000", "--me-size", "1M", "--bios-size", "2M", "--region",
                "3:0x1000:0x2000", "--region", "4:0x103000:0x10000", "--ftpr", "192K", "--mfs", "64K", "--opr1",
                "256K", "--opr2", "256K", "--bios-write", "0x0812"}},
        Layout{"NoScaWithTenGbe",
               {"--flash-size", "8M", "--me-size", "0x180000", "--bios-size", "4M", "--no-sca", "--10gbe",
                "0x200000:0x20000", "--region", "8:0x300000:0x1000", "--bios-read", "0x091F", "--bios-write",
                "0x0102"}}),
    [](const ::testing::TestParamInfo<Layout> &I) { return std::string(I.param.Name); });

} // namespace

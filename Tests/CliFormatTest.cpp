// quorvel image inspect --json against Debian's descriptor and firmware
// tools (ifdtool -d, UEFIExtract's report) on images that image make built
// with several layouts.
#include "CliFixture.h"

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace {

using clitest::CliTest;
using clitest::OnPath;
using clitest::Result;
using clitest::Slurp;
using nlohmann::json;

// Name becomes part of the gtest case name, so it has to be unique among the layouts and made of
// letters, digits and underscores. Args are the options handed to image make.
struct Layout {
  const char *Name;
  std::vector<std::string> Args;
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const Layout &C, std::ostream *Os) { *Os << C.Name; }

class CliFormat : public CliTest, public ::testing::WithParamInterface<Layout> {};

// Leading dashes are stripped along with blanks, but trailing ones stay: "-- FTPR " has A = 3 and
// B = 6, which leaves the four characters "FTPR". Text of only blanks and dashes gives an empty
// string.
std::string Trim(const std::string &T) {
  size_t A = T.find_first_not_of(" \t-"), B = T.find_last_not_of(" \t\r");
  return A == std::string::npos ? "" : T.substr(A, B - A + 1);
}

// A carriage return before the newline stays on the line; callers that compare whole words pass
// the text through Trim, which drops it at the end.
std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string L; std::getline(In, L);) Out.push_back(L);
  return Out;
}

/// Regions as ifdtool -p lbg -d prints them ("Flash Region 1 (BIOS): 00800000 - 00ffffff"):
/// index -> (base, limit) of those in use; Listed gets every region it prints,
/// Labels the name it gives each.
std::map<unsigned, std::pair<uint64_t, uint64_t>> IfdRegions(const std::string &Dump, std::set<unsigned> &Listed,
                                                             std::map<std::string, unsigned> &Labels) {
  std::map<unsigned, std::pair<uint64_t, uint64_t>> Regions;
  for (const std::string &L : Lines(Dump)) {
    size_t At = L.find("Flash Region ");
    // The search starts at 0 when the marker is missing only to keep the call valid; the check on
    // At below rejects such a line.
    size_t Open = L.find(" (", At == std::string::npos ? 0 : At);
    size_t Colon = L.find("): ");
    unsigned Index = 0;
    unsigned long long Base = 0, Limit = 0;
    // Colon < Open has to be ruled out here, because the label's length, Colon - Open - 2, is
    // unsigned and would wrap.
    if (At == std::string::npos || Open == std::string::npos || Colon == std::string::npos || Colon < Open) continue;
    if (std::sscanf(L.c_str() + At, "Flash Region %u", &Index) != 1) continue;
    if (std::sscanf(L.c_str() + Colon + 3, "%llx - %llx", &Base, &Limit) != 2) continue;
    // Recorded before the "(unused)" test, so the caller can tell a region ifdtool calls unused
    // from one it does not print. Labels also needs the unused ones, since permission lines are
    // matched through it.
    Listed.insert(Index);
    Labels[L.substr(Open + 2, Colon - Open - 2)] = Index;
    if (L.find("(unused)") == std::string::npos) Regions[Index] = {Base, Limit};
  }
  return Regions;
}

/// The BIOS master's (FLMSTR1) permissions in ifdtool's dump: region name -> (read, write).
std::map<std::string, std::pair<bool, bool>> IfdBiosAccess(const std::string &Dump) {
  std::map<std::string, std::pair<bool, bool>> Access;
  // The text is cut at the next master because only the lines under FLMSTR1 are wanted. If either
  // heading is missing the map comes back empty, and the test's size check then fails.
  size_t Start = Dump.find("FLMSTR1:"), End = Dump.find("FLMSTR2:");
  if (Start == std::string::npos || End == std::string::npos) return Access;
  for (const std::string &L : Lines(Dump.substr(Start, End - Start))) {
    size_t At = L.find(" Access:");
    if (At == std::string::npos) continue;
    std::string Left = Trim(L.substr(0, At));
    const bool Read = Left.size() > 5 && Left.compare(Left.size() - 5, 5, " Read") == 0;
    const bool Write = Left.size() > 6 && Left.compare(Left.size() - 6, 6, " Write") == 0;
    if (!Read && !Write) continue;
    // "Host CPU/BIOS Region Read" loses " Read" (5 characters) here and " Region" (7) below,
    // leaving "Host CPU/BIOS". The read and write lines of one region thus share a key, and each
    // fills its half of the pair.
    std::string Name = Left.substr(0, Left.size() - (Read ? 5 : 6));
    if (Name.size() > 7 && Name.compare(Name.size() - 7, 7, " Region") == 0) Name.resize(Name.size() - 7);
    // "disabled" does not contain "enabled", so a plain search tells the two apart.
    const bool On = L.find("enabled", At) != std::string::npos;
    (Read ? Access[Name].first : Access[Name].second) = On;
  }
  return Access;
}

/// The word after Label in the dump ("Component 1 Density:   4MB" -> "4MB").
std::string After(const std::string &Dump, const std::string &Label) {
  size_t At = Dump.find(Label);
  if (At == std::string::npos) return "";
  // Extraction with >> skips the padding after the label, however wide it is.
  std::istringstream In(Dump.substr(At + Label.size()));
  std::string Word;
  In >> Word;
  return Word;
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
  // Bit N of each mask stands for region N; base 16 accepts the text with or without a 0x prefix.
  const uint16_t Read = static_cast<uint16_t>(std::stoul(J["descriptor"]["biosReadAccess"].get<std::string>(), nullptr, 16));
  const uint16_t Write = static_cast<uint16_t>(std::stoul(J["descriptor"]["biosWriteAccess"].get<std::string>(), nullptr, 16));

  // --- ifdtool: regions, densities, the BIOS master's permissions ---------
  Result D = Exec({Ifdtool, "-p", "lbg", "-d", "image.bin"});
  ASSERT_EQ(0, D.Status) << D.Err;
  std::set<unsigned> Listed;
  std::map<std::string, unsigned> Labels;
  auto Theirs = IfdRegions(D.Out, Listed, Labels);
  // Without a parsed region the loop below would compare nothing and pass.
  ASSERT_FALSE(Listed.empty()) << D.Out;
  // Only regions ifdtool prints are compared here. Others, such as region 11 of the 10GbE layout,
  // are left to the UEFIExtract comparison.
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
  // Sizes are in bytes: 0x400000 >> 20 is 4, hence "4MB".
  EXPECT_EQ(std::to_string(Components[0] >> 20) + "MB", After(D.Out, "Component 1 Density:"));
  EXPECT_EQ(Components.size() == 2 ? std::to_string(Components[1] >> 20) + "MB" : "UNUSED",
            After(D.Out, "Component 2 Density:"));
  // The permission lines name regions as the region lines do ("Host CPU/BIOS"
  // for "BIOS"): each is matched to its region number through those labels.
  auto Access = IfdBiosAccess(D.Out);
  std::map<std::string, unsigned> Names;
  for (const auto &[Name, Bits] : Access) {
    // "Host CPU/BIOS" is looked up as "BIOS", but Names keeps the full text because Access is
    // keyed by it.
    const size_t Slash = Name.rfind('/');
    auto Label = Labels.find(Slash == std::string::npos ? Name : Name.substr(Slash + 1));
    ASSERT_NE(Labels.end(), Label) << Name << "\n" << D.Out;
    Names[Name] = Label->second;
  }
  EXPECT_EQ((std::set<unsigned>{0, 1, 2, 3, 4, 8}), Listed) << D.Out;
  // Each listed region needs a permission line, or the loop below would leave some unchecked.
  ASSERT_EQ(Listed.size(), Names.size()) << D.Out;
  for (const auto &[Name, Index] : Names) {
    // A write mask of 0x0102 has bits 1 and 8 set, so only regions 1 and 8 may show write enabled.
    // The masks also cover unused regions, which have no entry in Mine.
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
  // Stays at this value if the report has no "FPT store" row, so the offset comparison fails
  // instead of matching a default of 0.
  uint64_t Store = UINT64_MAX;
  for (const std::string &L : Lines(Report)) {
    // Type | Subtype | Base | Size | CRC32 | Name
    std::vector<std::string> F;
    std::istringstream Row(L);
    for (std::string Field; std::getline(Row, Field, '|');) F.push_back(Trim(Field));
    // Filtering comes before the conversion: F[5] needs six fields, and stoull throws on a cell
    // that holds no number.
    if (F.size() < 6 || (F[0] != "Region" && F[0] != "FPT partition" && F[0] != "FPT store")) continue;
    const uint64_t Base = std::stoull(F[2], nullptr, 16), Size = std::stoull(F[3], nullptr, 16);
    if (F[0] == "Region") TheirRegions.insert({Base, Size});
    else if (F[0] == "FPT store") Store = Base;
    else TheirParts[F[5]] = {Base, Size};
  }
  // Regions are matched by place and size alone, so the names the two tools give them do not
  // matter.
  for (const auto &[Index, G] : Mine) MyRegions.insert({G["base"].get<uint64_t>(), G["size"].get<uint64_t>()});
  EXPECT_EQ(TheirRegions, MyRegions) << Report;
  const json &Me = J["meRegion"];
  EXPECT_EQ(Store, Me["fptOffset"].get<uint64_t>());
  std::map<std::string, std::pair<uint64_t, uint64_t>> MyParts;
  // inspect lists the table itself as the partition $FPT, while the report's "FPT store" row went
  // into Store, so it is left out of this comparison.
  for (const json &P : Me["partitions"])
    if (P["name"] != "$FPT") MyParts[P["name"]] = {P["base"].get<uint64_t>(), P["size"].get<uint64_t>()};
  EXPECT_EQ(TheirParts, MyParts) << Report;
}

// Regions must not collide within a layout. In the second one, region 3 fills 0x1000-0x2FFF, the
// ME region starts at 0x3000 and ends 1 MB later, and region 4 follows at 0x103000. One-component
// and two-component layouts are both needed to reach both branches of the Component 2 check.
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

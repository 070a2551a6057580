// The quorvel command as a user runs it: a separate process on real files.
#include "CliFixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <cstring>
#include <functional>

namespace {

using clitest::Bytes;
using clitest::CliTest;
using clitest::Exists;
using clitest::Result;
using clitest::WriteBytes;
using clitest::Slurp;
using nlohmann::json;

/// A 4 MB flash: descriptor, 2 MB ME region at 0x1000, 1 MB BIOS region at the top.
const std::vector<std::string> kSmall{"--flash-size", "4M", "--bios-size", "1M"};

std::vector<std::string> With(std::vector<std::string> A, const std::vector<std::string> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

size_t CountLines(const std::string &Text) { return std::count(Text.begin(), Text.end(), '\n'); }

/// The value of attribute Name in the element that starts at At.
std::string Attribute(const std::string &Svg, size_t At, const std::string &Name) {
  const size_t Close = Svg.find('>', At);
  const size_t A = Svg.find(" " + Name + "=\"", At);
  if (A == std::string::npos || A > Close) return "";
  const size_t V = A + Name.size() + 3;
  return Svg.substr(V, Svg.find('"', V) - V);
}

/// Legend text -> the fill of its swatch ("#rrggbb", or a pattern).
std::map<std::string, std::string> LegendSwatches(const std::string &Svg) {
  std::map<std::string, std::string> Out;
  for (size_t At = Svg.find("<rect class=\"swatch\""); At != std::string::npos;
       At = Svg.find("<rect class=\"swatch\"", At + 1)) {
    const size_t Text = Svg.find("<text", At), Start = Svg.find('>', Text) + 1;
    Out[Svg.substr(Start, Svg.find("</text>", Start) - Start)] = Attribute(Svg, At, "fill");
  }
  return Out;
}

/// CIE76 distance of two "#rrggbb" colours (sRGB, D65).
double ColourDistance(const std::string &A, const std::string &B) {
  auto Lab = [](const std::string &Hex) {
    double C[3];
    for (int I = 0; I < 3; ++I) {
      const double V = std::stoi(Hex.substr(1 + 2 * I, 2), nullptr, 16) / 255.0;
      C[I] = V <= 0.04045 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4);
    }
    const double X = (0.4124 * C[0] + 0.3576 * C[1] + 0.1805 * C[2]) / 0.95047;
    const double Y = 0.2126 * C[0] + 0.7152 * C[1] + 0.0722 * C[2];
    const double Z = (0.0193 * C[0] + 0.1192 * C[1] + 0.9505 * C[2]) / 1.08883;
    auto F = [](double T) { return T > 0.008856 ? std::cbrt(T) : 7.787 * T + 16.0 / 116.0; };
    return std::array<double, 3>{116 * F(Y) - 16, 500 * (F(X) - F(Y)), 200 * (F(Y) - F(Z))};
  };
  const auto P = Lab(A), Q = Lab(B);
  return std::sqrt((P[0] - Q[0]) * (P[0] - Q[0]) + (P[1] - Q[1]) * (P[1] - Q[1]) + (P[2] - Q[2]) * (P[2] - Q[2]));
}

/// Every legend entry's colour (and the hatch's) is plainly distinct from every other's.
void ExpectDistinctLegendColours(const std::string &Svg, const std::string &Name) {
  std::map<std::string, std::string> Colours;
  for (const auto &[Text, Fill] : LegendSwatches(Svg))
    if (Fill.size() == 7 && Fill[0] == '#') Colours[Text] = Fill;
  const size_t Hatch = Svg.find("<pattern id=\"hatch\"");
  ASSERT_NE(std::string::npos, Hatch) << Name;
  const size_t Red = Svg.find("<line", Svg.find("<line", Hatch) + 1);  // the second line: the red one
  Colours["hatch"] = Attribute(Svg, Red, "stroke");
  ASSERT_GT(Colours.size(), 8u) << Name;
  for (auto A = Colours.begin(); A != Colours.end(); ++A)
    for (auto B = std::next(A); B != Colours.end(); ++B)
      EXPECT_GE(ColourDistance(A->second, B->second), 12.0)
          << Name << ": '" << A->first << "' " << A->second << " and '" << B->first << "' " << B->second;
}

TEST_F(CliTest, WithoutArgumentsRunsTheDemoUpdate) {
  Result R = Quorvel(std::vector<std::string>{});
  ASSERT_EQ(0, R.Status) << R.Err;
  EXPECT_NE(std::string::npos, R.Out.find("outcome:  updated")) << R.Out;
  EXPECT_NE(std::string::npos, R.Out.find("recovery 4.1.4.339 -> 4.2.0.100, operational 4.1.4.339 -> 4.2.0.100"));
  EXPECT_NE(std::string::npos, R.Out.find("scope whole ME region, final Progress 0x40 (upgrade done)"));
  // ApWaiting: the caller was answered EFI_NOT_READY between steps.
  EXPECT_EQ(std::string::npos, R.Out.find(" 0 EFI_NOT_READY answers"));

  Result J = Quorvel({"demo", "--json"});
  ASSERT_EQ(0, J.Status) << J.Err;
  json D = J.Json();
  EXPECT_EQ("updated", D["outcome"]);
  EXPECT_EQ(2, D["mode"]);
  EXPECT_TRUE(D["apWaiting"].get<bool>());
  EXPECT_TRUE(D["wholeRegion"].get<bool>());
  EXPECT_GT(D["caller"]["notReadyAnswers"].get<uint64_t>(), 0u);
}

TEST_F(CliTest, HelpOfEveryCommandListsItsOptionsAndTheExitStatus) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Mentions;
  } Cases[] = {
      {{"--help"}, {"image make", "image inspect", "protect-map", "update --flash", "Exit status"}},
      {{"image", "make", "--help"}, {"--flash-size", "--me-size", "--opr2", "--dual", "--no-sca", "--fw-version",
                                     "--10gbe", "--region", "--bios-write", "Exit status"}},
      {{"image", "inspect", "--help"}, {"--json", "--map", "Exit status"}},
      {{"protect-map", "--help"}, {"--flash", "--protect-me", "--log-level", "Exit status"}},
      {{"update", "--help"}, {"--mode", "--ap-waiting", "--block", "--out", "--log", "--log-level", "--verbose",
                              "--json", "--map", "--erase-ms", "--page-ms", "--me-refuse", "--me-silent",
                              "--flash-fail", "--power-cut", "--no-policy", "--me-set", "fpt-bad", "Exit status"}},
      {{"demo", "--help"}, {"--map", "--json", "Exit status"}},
  };
  for (const Case &C : Cases) {
    Result R = Quorvel(C.Args);
    EXPECT_EQ(0, R.Status) << C.Args[0];
    for (const std::string &M : C.Mentions) EXPECT_NE(std::string::npos, R.Out.find(M)) << C.Args[0] << ": " << M;
  }
}

TEST_F(CliTest, MakeThenInspectShowsTheLayoutTheModuleReads) {
  Make("dual.bin", With(kSmall, {"--dual", "--opr1", "256K", "--opr2", "256K", "--no-sca", "--recovery-version",
                                 "4.3.0.1", "--opr1-version", "4.3.0.2", "--opr2-version", "4.3.0.3"}));
  Result R = Quorvel({"image", "inspect", "dual.bin", "--json"});
  ASSERT_EQ(0, R.Status) << R.Err;
  json J = R.Json();
  EXPECT_EQ(0x400000u, J["size"].get<uint64_t>());
  EXPECT_EQ("0x0FF0A55A", J["descriptor"]["signature"]);
  EXPECT_EQ(0xFFC00000u, J["descriptor"]["romBase"].get<uint64_t>());
  EXPECT_EQ("4.3.0.1", J["versions"]["recovery"]);
  EXPECT_EQ("4.3.0.2", J["versions"]["operational1"]);
  EXPECT_EQ("4.3.0.3", J["versions"]["operational2"]);
  const json &Me = J["meRegion"];
  EXPECT_TRUE(Me["dualImage"].get<bool>());
  EXPECT_EQ(0x1000u, Me["base"].get<uint64_t>());
  std::vector<std::string> Names;
  for (const json &P : Me["partitions"]) {
    Names.push_back(P["name"]);
    EXPECT_TRUE(P["inRegion"].get<bool>());
  }
  EXPECT_EQ((std::vector<std::string>{"$FPT", "FTPR", "MFS", "MFSB", "OPR1", "OPR2"}), Names);
  // The BIOS may read its own region and write it, but not the ME region.
  for (const json &G : J["descriptor"]["regions"]) {
    if (G["index"] == 1) {
      EXPECT_TRUE(G["biosWrite"].get<bool>());
    }
    if (G["index"] == 2) {
      EXPECT_FALSE(G["biosRead"].get<bool>() || G["biosWrite"].get<bool>());
    }
  }

  // The text form says the same, one partition a line.
  Result T = Quorvel({"image", "inspect", "dual.bin"});
  ASSERT_EQ(0, T.Status) << T.Err;
  EXPECT_NE(std::string::npos, T.Out.find("dual image"));
  EXPECT_NE(std::string::npos, T.Out.find("operational 2 (OPR2) 4.3.0.3"));
}

TEST_F(CliTest, InspectFindsAPartitionThatRunsPastTheMeRegion) {
  // A table entry that reaches past the region: the module's region info marks it.
  Make("cur.bin", kSmall);
  std::vector<uint8_t> B = Bytes(Path("cur.bin"));
  const size_t Table = 0x1000 + 0x30;
  for (size_t K = 0; K < 5; ++K) {
    uint8_t *E = B.data() + Table + 0x20 * K;
    if (std::memcmp(E, "OPR1", 4) == 0) {
      uint32_t Length = 0x300000;
      std::memcpy(E + 0x0C, &Length, 4);
    }
  }
  std::FILE *F = std::fopen(Path("long.bin").c_str(), "wb");
  ASSERT_NE(nullptr, F);
  std::fwrite(B.data(), 1, B.size(), F);
  std::fclose(F);
  Result R = Quorvel({"image", "inspect", "long.bin", "--json"});
  ASSERT_EQ(0, R.Status) << R.Err;
  bool Found = false;
  const json J = R.Json();
  for (const json &P : J["meRegion"]["partitions"])
    if (P["name"] == "OPR1") {
      Found = true;
      EXPECT_FALSE(P["inRegion"].get<bool>());
    }
  EXPECT_TRUE(Found);
}

TEST_F(CliTest, TenGbeRegionIsSummarisedAndItsPreservationStated) {
  Make("gbe.bin", With(kSmall, {"--10gbe", "0x201000:0x20000"}));
  Make("gbe-erased.bin", With(kSmall, {"--10gbe", "0x201000:0x20000", "--10gbe-erase-first-bank", "--seed", "4",
                                       "--fw-version", "4.2.0.100"}));
  Result R = Quorvel({"image", "inspect", "gbe.bin", "--json"});
  ASSERT_EQ(0, R.Status) << R.Err;
  json G = R.Json()["tenGbe"];
  ASSERT_TRUE(G.is_object());
  EXPECT_EQ(0x201000u, G["base"].get<uint64_t>());
  EXPECT_TRUE(G["firstBankValid"].get<bool>());
  EXPECT_TRUE(G["x722"].get<bool>());
  EXPECT_EQ(bool(QUORVEL_10GBE_SUPPORT), G["moduleSupport"].get<bool>());
  if (QUORVEL_10GBE_SUPPORT) {
    EXPECT_EQ(G["storedChecksum"], G["computedChecksum"]);
    EXPECT_EQ(12u, G["boardData"].size());
  }
  Result E = Quorvel({"image", "inspect", "gbe-erased.bin", "--json"});
  ASSERT_EQ(0, E.Status) << E.Err;
  // The summary describes the file, also when the module's start-up restores
  // the first bank in the board's flash.
  EXPECT_FALSE(E.Json()["tenGbe"]["firstBankValid"].get<bool>());
  EXPECT_EQ(QUORVEL_10GBE_SUPPORT ? 16u : 0u, E.Json()["startupChangedBlocks"].get<uint64_t>());
  // Without a 10GbE region there is no summary.
  Make("plain.bin", kSmall);
  EXPECT_TRUE(Quorvel({"image", "inspect", "plain.bin", "--json"}).Json()["tenGbe"].is_null());

  Result U = Quorvel({"update", "--flash", "gbe.bin", "--image", "gbe-erased.bin", "--json"});
  ASSERT_EQ(0, U.Status) << U.Err;
  const bool Noted = U.Json()["notes"].dump().find("not built with 10GbE support") != std::string::npos;
  EXPECT_EQ(!QUORVEL_10GBE_SUPPORT, Noted);
}

// Board data the module cannot find: the protect map holds region 11 whole,
// the report says why, and the result keeps the current flash's region.
TEST_F(CliTest, TenGbeRegionWithoutFoundBoardDataComesOutOfTheUpdateUnchanged) {
  if (!QUORVEL_10GBE_SUPPORT) GTEST_SKIP() << "built without 10GbE support";
  const size_t Gbe = 0x201000, Size = 0x20000;
  Make("gbe.bin", With(kSmall, {"--10gbe", "0x201000:0x20000"}));
  Make("new.bin", With(kSmall, {"--10gbe", "0x201000:0x20000", "--10gbe-seed", "5", "--seed", "4", "--fw-version",
                                "4.2.0.100"}));
  std::vector<uint8_t> B = Bytes(Path("gbe.bin"));
  std::memset(B.data() + Gbe, 0xFF, 4);            // both bank headers
  std::memset(B.data() + Gbe + 0x10000, 0xFF, 4);
  std::FILE *F = std::fopen(Path("cur.bin").c_str(), "wb");
  ASSERT_NE(nullptr, F);
  std::fwrite(B.data(), 1, B.size(), F);
  std::fclose(F);

  Result R = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--out", "result.bin", "--json"});
  ASSERT_EQ(0, R.Status) << R.Err;
  const json J = R.Json();
  EXPECT_NE(std::string::npos, J["notes"].dump().find("the module found no board data in it"));
  const uint64_t Rom = 0x100000000ull - B.size();
  bool Whole = false;
  for (const json &E : J["protectMap"])
    Whole = Whole || (E["base"].get<uint64_t>() == Rom + Gbe && E["limit"].get<uint64_t>() == Rom + Gbe + Size - 1);
  EXPECT_TRUE(Whole) << J["protectMap"].dump();
  const std::vector<uint8_t> Out = Bytes(Path("result.bin"));
  ASSERT_EQ(B.size(), Out.size());
  EXPECT_TRUE(std::equal(B.begin() + Gbe, B.begin() + Gbe + Size, Out.begin() + Gbe));

  Result P = Quorvel({"protect-map", "--flash", "cur.bin"});
  ASSERT_EQ(0, P.Status) << P.Err;
  EXPECT_NE(std::string::npos, P.Out.find("10GbE region whole (the module found no board data in it"));
}

// Descriptor tables a tool may be handed: each view of inspect (region
// table, 10GbE summary, protect map) reads the descriptor as the SPI
// controller does, from its first 4 KB, and says what is odd about it; an
// update with such a new image writes nothing past what the controller
// reads as a region inside the image.
TEST_F(CliTest, HostileDescriptorTablesGiveOnePicture) {
  struct Case {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> Patch;
    const char *Warning;
    bool TenGbeShown;
  };
  auto Put = [](std::vector<uint8_t> &B, size_t At, uint32_t V) { std::memcpy(B.data() + At, &V, 4); };
  const Case Cases[] = {
      {"region pointer 0xFF",
       [&](std::vector<uint8_t> &B) {
         std::memcpy(B.data() + 0xFF0, B.data() + 0x40, 16);  // regions 0-3 where the pointer now looks
         B[0x16] = 0xFF;
       },
       "the region section at 0xFF0 runs past the descriptor's first 4 KB", false},
      {"ME base above limit", [&](std::vector<uint8_t> &B) { Put(B, 0x40 + 4 * 2, 0x00010005u); },
       "region 2 (ME) is not in use", true},
      {"10GbE limit past the image", [&](std::vector<uint8_t> &B) { Put(B, 0x40 + 4 * 11, 0x1FFF0201u); },
       "region 11 (10GbE) at 0x00201000-0x01FFFFFF lies past the end of the image", true},
  };
  Make("gbe.bin", With(kSmall, {"--10gbe", "0x201000:0x20000"}));
  const std::vector<uint8_t> Clean = Bytes(Path("gbe.bin"));
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<uint8_t> B = Clean;
    C.Patch(B);
    std::FILE *F = std::fopen(Path("hostile.bin").c_str(), "wb");
    ASSERT_NE(nullptr, F);
    std::fwrite(B.data(), 1, B.size(), F);
    std::fclose(F);

    Result R = Quorvel({"image", "inspect", "hostile.bin", "--json"});
    ASSERT_EQ(0, R.Status) << R.Err;
    const json J = R.Json();
    EXPECT_NE(std::string::npos, J["descriptor"]["warnings"].dump().find(C.Warning)) << J["descriptor"].dump();
    // The 10GbE summary is of the region 11 the region table lists.
    const json *Region11 = nullptr;
    for (const json &G : J["descriptor"]["regions"])
      if (G["index"] == 11) Region11 = &G;
    ASSERT_NE(nullptr, Region11);
    EXPECT_EQ(C.TenGbeShown, J["tenGbe"].is_object());
    if (J["tenGbe"].is_object()) {
      EXPECT_EQ((*Region11)["base"], J["tenGbe"]["base"]);
    }
    const uint64_t Rom = 0x100000000ull - B.size();
    for (const json &E : J["protectMap"]) {
      const bool Past = E["limit"].get<uint64_t>() > 0xFFFFFFFFull;
      EXPECT_EQ(Past, E["what"].get<std::string>().rfind("past the end of the flash", 0) == 0) << E.dump();
      EXPECT_EQ(std::string::npos, E["what"].get<std::string>().find("Descriptor")) << E.dump();
      EXPECT_GE(E["base"].get<uint64_t>(), Rom);
    }
    Result T = Quorvel({"image", "inspect", "hostile.bin"});
    EXPECT_NE(std::string::npos, T.Out.find(std::string("warning: ") + C.Warning)) << T.Out;

    // The hostile table in the new image: the caller writes only regions the
    // controller would read inside the image, and the report says why.
    Result U = Quorvel({"update", "--flash", "gbe.bin", "--image", "hostile.bin", "--out", "result.bin", "--json"});
    EXPECT_NE(std::string::npos, U.Json()["notes"].dump().find(std::string("the new image's descriptor: ") + C.Warning))
        << U.Out;
    const json Written = U.Json()["caller"]["written"];
    // A new image the module refuses stops the caller before it writes anything.
    const bool Taken = U.Json()["caller"]["setNewImageStatus"] == "Success";
    EXPECT_EQ(Taken, !Written.empty()) << U.Json()["caller"].dump();
    if (!Taken) {
      EXPECT_EQ("SetNewImage", U.Json()["caller"]["failure"]["what"]);
    }
    for (const json &W : Written) {
      const uint64_t First = W["base"].get<uint64_t>() - Rom, Last = W["limit"].get<uint64_t>() - Rom;
      bool Inside = false;
      for (const json &G : J["descriptor"]["regions"])
        Inside = Inside || (G["limit"].get<uint64_t>() < B.size() && G["base"].get<uint64_t>() <= First &&
                            Last <= G["limit"].get<uint64_t>());
      EXPECT_TRUE(Inside) << W.dump();
    }
  }
}

struct ModeCase {
  const char *Name;
  std::vector<std::string> Args;
  bool ModuleWrites;
  bool NotReady;
  bool RecoveryUpdated;  ///< the caller or the module rewrote the factory-default area
};
/// The case by its name: gtest would print the bytes of the record.
void PrintTo(const ModeCase &C, std::ostream *Os) { *Os << C.Name; }

class CliUpdateModes : public CliTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CliUpdateModes, UpdateReachesTheNewImage) {
  const ModeCase &C = GetParam();
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  Result R = Quorvel(With({"update", "--flash", "cur.bin", "--image", "new.bin", "--out", "result.bin", "--json"},
                          C.Args));
  ASSERT_EQ(0, R.Status) << R.Err << R.Out;
  json J = R.Json();
  EXPECT_EQ("updated", J["outcome"]);
  EXPECT_EQ(0, J["exitStatus"]);
  EXPECT_EQ("4.2.0.100", J["versions"]["after"]["operational1"]);
  EXPECT_EQ(C.RecoveryUpdated ? "4.2.0.100" : "4.1.4.339", J["versions"]["after"]["recovery"]);
  EXPECT_EQ("4.1.4.339", J["versions"]["before"]["operational1"]);
  EXPECT_TRUE(J["versions"]["after"]["regionVerified"].get<bool>());
  EXPECT_EQ(C.ModuleWrites, !J["moduleProgrammed"].empty());
  EXPECT_EQ(C.NotReady, J["caller"]["notReadyAnswers"].get<uint64_t>() > 0);
  EXPECT_EQ(0u, J["flash"]["refusedOperations"].get<uint64_t>());
  EXPECT_EQ(0u, J["flash"]["programsOverUnerased"].get<uint64_t>());
  EXPECT_EQ(0u, J["flash"]["blocksDifferentFromExpected"].get<uint64_t>());
  EXPECT_TRUE(J["expected"]["equal"].get<bool>());
  EXPECT_GT(J["time"]["hardwareMs"].get<double>(), J["time"]["simulatedMs"].get<double>());

  // The result holds the new image except what the caller skipped as protected.
  std::vector<uint8_t> Out = Bytes(Path("result.bin")), New = Bytes(Path("new.bin")), Cur = Bytes(Path("cur.bin"));
  ASSERT_EQ(New.size(), Out.size());
  const uint64_t Rom = 0x100000000ull - New.size();
  for (const json &Run : J["caller"]["skippedProtected"]) {
    const uint64_t First = Run["base"].get<uint64_t>() - Rom, Size = Run["size"].get<uint64_t>();
    EXPECT_TRUE(std::equal(Cur.begin() + First, Cur.begin() + First + Size, Out.begin() + First));
    std::copy(Cur.begin() + First, Cur.begin() + First + Size, New.begin() + First);
  }
  // The descriptor is the caller's to leave alone.
  std::copy(Cur.begin(), Cur.begin() + 0x1000, New.begin());
  EXPECT_TRUE(New == Out);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CliUpdateModes,
    ::testing::Values(ModeCase{"Mode0CallerWrites", {"--mode", "0"}, false, false, false},
                      ModeCase{"Mode1WholeRegion", {"--mode", "1", "--whole-region", "--block", "64K"}, false, false,
                               true},
                      ModeCase{"Mode2Operational", {"--mode", "2"}, true, false, false},
                      ModeCase{"Mode2WholeRegionApWaiting", {"--mode", "2", "--whole-region", "--ap-waiting"}, true,
                               true, true}),
    [](const ::testing::TestParamInfo<ModeCase> &I) { return std::string(I.param.Name); });

// A lone file: no genuine images to compare its bytes with, so inspect
// says it checks the structure only, even where the builder's integrity
// records match. In an update the board knows the genuine images: the
// images are checked by their bytes, the table and the data partitions
// without integrity data stay on structure only.
TEST_F(CliTest, ImageWithoutIntegrityDataIsVerifiedOnStructureOnly) {
  Make("cur.bin", kSmall);
  Make("plain.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9", "--no-integrity", "ftpr",
                                  "--no-integrity", "opr1", "--no-integrity", "table"}));
  Result I = Quorvel({"image", "inspect", "plain.bin"});
  ASSERT_EQ(0, I.Status) << I.Err;
  EXPECT_NE(std::string::npos,
            I.Out.find("ME verdict at boot: verified on structure only (no genuine images to compare the bytes with; "
                       "no integrity data for $FPT, FTPR, MFS, MFSB, SCA, OPR1); boots operational image 4.2.0.100"))
    << I.Out;
  EXPECT_NE(std::string::npos, I.Out.find("a lone image can be checked on its structure only")) << I.Out;
  json J = Quorvel({"image", "inspect", "plain.bin", "--json"}).Json();
  EXPECT_TRUE(J["meVerdict"]["verified"].get<bool>());
  EXPECT_TRUE(J["meVerdict"]["onStructureOnly"].get<bool>());
  EXPECT_EQ((std::vector<std::string>{"$FPT", "FTPR", "MFS", "MFSB", "SCA", "OPR1"}),
            J["meVerdict"]["structureOnly"].get<std::vector<std::string>>());
  Result C = Quorvel({"image", "inspect", "cur.bin"});
  EXPECT_NE(std::string::npos, C.Out.find("ME verdict at boot: verified on structure only (no genuine images to "
                                          "compare the bytes with; the integrity records match); boots operational "
                                          "image 4.1.4.339"))
    << C.Out;

  Result U = Quorvel({"update", "--flash", "cur.bin", "--image", "plain.bin", "--whole-region"});
  ASSERT_EQ(0, U.Status) << U.Err << U.Out;
  EXPECT_NE(std::string::npos, U.Out.find("outcome: updated (the flash is the expected result and the ME region "
                                          "verifies on structure only for $FPT, MFS, MFSB, SCA (no integrity data))"))
    << U.Out;
  EXPECT_NE(std::string::npos, U.Out.find("ME after the reboot: normal, region verified on structure only for $FPT, "
                                          "MFS, MFSB, SCA (no integrity data)"));
  json UJ = Quorvel({"update", "--flash", "cur.bin", "--image", "plain.bin", "--whole-region", "--json"}).Json();
  EXPECT_FALSE(UJ["versions"]["after"]["onStructureOnly"].get<bool>());

  // A damaged MFS in an image with integrity data is not verified, and the
  // verdict names it.
  std::vector<uint8_t> Bad = Bytes(Path("cur.bin"));
  json Layout = Quorvel({"image", "inspect", "cur.bin", "--json"}).Json();
  for (const json &P : Layout["meRegion"]["partitions"])
    if (P["name"] == "MFS") Bad[P["base"].get<size_t>() + 0x10] ^= 1;
  WriteBytes(Path("bad.bin"), Bad);
  Result B = Quorvel({"image", "inspect", "bad.bin"});
  EXPECT_NE(std::string::npos,
            B.Out.find("ME verdict at boot: not verified: MFS: content does not match the table's integrity record"))
    << B.Out;
}

// Images without the builder's markers, and the board variations the
// yardsticks run, from the command line: the update of a marker-free image
// is judged by its bytes; OPR2 below OPR1 makes OPR2 the inactive one; a
// factory-default base above the table makes the update a whole-region one.
TEST_F(CliTest, ImagesWithoutMarkersAndBoardVariations) {
  const std::vector<std::string> Plain = With(kSmall, {"--no-markers", "--dual", "--opr2-below-opr1"});
  Make("cur.bin", Plain);
  Make("new.bin", With(Plain, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  json I = Quorvel({"image", "inspect", "new.bin", "--json"}).Json();
  EXPECT_TRUE(I["meVerdict"]["onStructureOnly"].get<bool>());
  EXPECT_EQ((std::vector<std::string>{"$FPT", "FTPR", "MFS", "MFSB", "SCA", "OPR2", "OPR1"}),
            I["meVerdict"]["structureOnly"].get<std::vector<std::string>>());
  EXPECT_EQ(2, Quorvel({"image", "make", "-o", "x.bin", "--no-markers", "--no-integrity", "ftpr"}).Status);
  EXPECT_EQ(2, Quorvel({"image", "make", "-o", "x.bin", "--opr2-below-opr1"}).Status);

  json U = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--json"}).Json();
  EXPECT_EQ("updated", U["outcome"].get<std::string>()) << U.dump(2);
  EXPECT_FALSE(U["versions"]["after"]["onStructureOnly"].get<bool>());
  Result T = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin"});
  EXPECT_NE(std::string::npos, T.Out.find("scope operational region")) << T.Out;
  EXPECT_NE(std::string::npos, T.Out.find("operational 2     4.1.4.339      4.2.0.100")) << T.Out;
  EXPECT_NE(std::string::npos, T.Out.find("operational 1     4.1.4.339      4.1.4.339")) << T.Out;
  Result B = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--me-set", "factory-default-base=0x10000"});
  EXPECT_EQ(0, B.Status) << B.Out << B.Err;
  EXPECT_NE(std::string::npos, B.Out.find("scope whole ME region")) << B.Out;
}

TEST_F(CliTest, RefusedDowngradeHasItsOwnExitStatusAndLeavesTheMeRegion) {
  Make("cur.bin", kSmall);
  Make("old.bin", With(kSmall, {"--fw-version", "4.0.0.1", "--seed", "5"}));
  Result R = Quorvel({"update", "--flash", "cur.bin", "--image", "old.bin", "--whole-region", "--out", "result.bin"});
  EXPECT_EQ(3, R.Status) << R.Err;
  EXPECT_NE(std::string::npos, R.Out.find("outcome: refused (the module refused the new image as a downgrade)"));
  EXPECT_NE(std::string::npos, R.Out.find("stopped: Update of 0xFFC01000-0xFFC01FFF answered Aborted"));
  std::vector<uint8_t> Out = Bytes(Path("result.bin")), Cur = Bytes(Path("cur.bin"));
  ASSERT_EQ(Cur.size(), Out.size());
  EXPECT_TRUE(std::equal(Cur.begin() + 0x1000, Cur.begin() + 0x201000, Out.begin() + 0x1000));

  // The policy may allow it.
  Result A = Quorvel({"update", "--flash", "cur.bin", "--image", "old.bin", "--whole-region", "--allow-downgrade",
                      "--json"});
  EXPECT_EQ(0, A.Status) << A.Err;
  EXPECT_EQ("4.0.0.1", A.Json()["versions"]["after"]["operational1"]);

  // An ME that reports an interrupted update skips the rows up to the
  // first verification; the downgrade is still refused before any erase.
  for (const char *Knob : {"fpt-bad=on", "recovery-bup-load-fault=on"}) {
    SCOPED_TRACE(Knob);
    Result I = Quorvel({"update", "--flash", "cur.bin", "--image", "old.bin", "--whole-region", "--me-set", Knob,
                        "--out", "interrupted.bin", "--json"});
    EXPECT_EQ(3, I.Status) << I.Err;
    EXPECT_TRUE(I.Json()["module"]["downgradeRefused"].get<bool>());
    EXPECT_EQ(0, I.Json()["flash"]["erases"].get<int>());
    EXPECT_EQ(Bytes(Path("cur.bin")), Bytes(Path("interrupted.bin")));
    Result IA = Quorvel({"update", "--flash", "cur.bin", "--image", "old.bin", "--whole-region", "--me-set", Knob,
                         "--allow-downgrade", "--json"});
    EXPECT_EQ(0, IA.Status) << IA.Err;
    EXPECT_EQ("4.0.0.1", IA.Json()["versions"]["after"]["operational1"]);
  }
}

// A new image whose table places what the whole-region update writes
// elsewhere than the flash's table is refused before anything is erased: the
// flash keeps its bytes and the ME its image.
TEST_F(CliTest, ImagesThatMovePartitionsAreRefusedBeforeTheFirstErase) {
  Make("cur.bin", kSmall);
  Make("nosca.bin", With(kSmall, {"--no-sca"}));
  Make("ftpr384.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "5", "--ftpr", "384K"}));
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "5"}));
  struct Case {
    const char *Flash, *Image, *Line;
  } Cases[] = {
      {"cur.bin", "ftpr384.bin",
       "[SMM QUORVEL] ERROR: New (MFSB) starts at 0x000a1000, the SPI flash's table has it at 0x000b1000"},
      {"nosca.bin", "new.bin",
       "[SMM QUORVEL] ERROR: New (OPR1) starts at 0x000d1000, the SPI flash's table has it at 0x000c1000"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Image);
    Result R = Quorvel({"update", "--flash", C.Flash, "--image", C.Image, "--whole-region", "--out", "out.bin",
                        "--log", "log.txt", "--json"});
    EXPECT_EQ(4, R.Status) << R.Err;
    json J = R.Json();
    EXPECT_EQ("Volume Corrupt", J["caller"]["failure"]["status"]);
    EXPECT_EQ(0, J["flash"]["erases"].get<int>());
    EXPECT_EQ("4.1.4.339", J["versions"]["after"]["operational1"]);
    EXPECT_EQ(Bytes(Path(C.Flash)), Bytes(Path("out.bin")));
    EXPECT_NE(std::string::npos, Slurp(Path("log.txt")).find(std::string(C.Line) + "\r\n"));
    // The outcome carries the module's line, without its tag.
    EXPECT_EQ("Update failed at 0xFFC01000 with Volume Corrupt: " + std::string(C.Line).substr(21), J["reason"]);
  }
}

// A flash failure in the middle of an optional partition is a failure, not
// an absent partition: the Update answers the flash's status, and the next
// attempt rewrites the region.
TEST_F(CliTest, FlashFailureInsideTheScaStopsTheUpdate) {
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "5"}));
  // The 146th erase is SCA's second block: OPR1's 128 blocks, the table's one, MFSB's 16, SCA's first.
  Result R = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--whole-region", "--flash-fail",
                      "erase:100:not-found:146", "--out", "failed.bin", "--log", "log.txt", "--json"});
  EXPECT_EQ(4, R.Status) << R.Err;
  EXPECT_EQ("Not Found", R.Json()["caller"]["failure"]["status"]);
  const std::string Log = Slurp(Path("log.txt"));
  EXPECT_NE(std::string::npos, Log.find("[SMM QUORVEL] ERROR: QuorvelSpiErase (0xffcc3000, 0x00001000) => (Not Found)\r\n"));
  // The run stops at the SCA row; the erase of FTPR does not start a block late.
  EXPECT_NE(std::string::npos, Log.find("[SMM QUORVEL] INFO: UpgradeTable[14] => (Not Found)\r\n"));
  EXPECT_EQ(std::string::npos, Log.find("[SMM QUORVEL] INFO: UpgradeTable[15] =>"));
  Result Again = Quorvel({"update", "--flash", "failed.bin", "--image", "new.bin", "--whole-region", "--json"});
  EXPECT_EQ(0, Again.Status) << Again.Err;
  EXPECT_EQ("4.2.0.100", Again.Json()["versions"]["after"]["recovery"]);
}

TEST_F(CliTest, FaultOptionsReachTheModels) {
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  auto Run = [&](const std::vector<std::string> &Args) {
    return Quorvel(With({"update", "--flash", "cur.bin", "--image", "new.bin", "--json"}, Args));
  };
  Result Plain = Run({});
  ASSERT_EQ(0, Plain.Status) << Plain.Err;
  const double PlainMs = Plain.Json()["time"]["simulatedMs"].get<double>();
  auto True = [](const char *Pointer) {
    return [Pointer](const json &J) { EXPECT_TRUE(J.at(json::json_pointer(Pointer)).get<bool>()) << Pointer; };
  };
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Failure;  ///< status of the range that stopped the caller ("" none)
    std::function<void(const json &)> Check;
  } Cases[] = {
      {{"--me-refuse", "enable"}, 4, "Access Denied", nullptr},
      {{"--me-silent", "enable"}, 4, "Access Denied", nullptr},
      {{"--me-refuse", "lock"}, 4, "Aborted", nullptr},
      {{"--flash-fail", "erase:always"}, 4, "Device Error", nullptr},
      {{"--power-cut", "40"}, 4, "", True("/flash/powerLost")},
      {{"--no-flash-service"}, 4, "", nullptr},
      {{"--no-policy"}, 4, "", nullptr},
      // Faults the module rides out: one failed write (retried), a slower ME.
      {{"--flash-fail", "write:1"}, 0, "", True("/module/newImageVerified")},
      {{"--me-set", "reply-latency-us=3000"}, 0, "",
       [&](const json &J) { EXPECT_GT(J["time"]["simulatedMs"].get<double>(), PlainMs); }},
  };
  for (const Case &C : Cases) {
    Result R = Run(C.Args);
    const std::string What = C.Args[0] + (C.Args.size() > 1 ? " " + C.Args[1] : "");
    ASSERT_EQ(C.Status, R.Status) << What << "\n" << R.Err << R.Out.substr(0, 400);
    json J = R.Json();
    EXPECT_EQ(C.Status == 0 ? "updated" : "failed", J["outcome"]) << What;
    if (!C.Failure.empty()) {
      ASSERT_TRUE(J["caller"]["failure"].is_object()) << What;
      EXPECT_EQ(C.Failure, J["caller"]["failure"]["status"]) << What;
    }
    if (C.Check) C.Check(J);
  }
}

TEST_F(CliTest, BadInputIsOneLineAndWritesNothing) {
  Make("cur.bin", kSmall);
  Make("big.bin", {"--flash-size", "8M", "--bios-size", "1M"});
  {
    std::FILE *F = std::fopen(Path("junk.bin").c_str(), "wb");
    for (int I = 0; I < 0x400000; ++I) std::fputc(I * 7 & 0xFF, F);
    std::fclose(F);
    std::vector<uint8_t> Half = Bytes(Path("cur.bin"));
    Half.resize(Half.size() / 2);
    F = std::fopen(Path("half.bin").c_str(), "wb");
    std::fwrite(Half.data(), 1, Half.size(), F);
    std::fclose(F);
  }
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  } Cases[] = {
      {{"update", "--flash", "missing.bin", "--image", "cur.bin"}, "cannot open missing.bin"},
      {{"update", "--flash", "cur.bin", "--image", "junk.bin"}, "junk.bin is not a flash image"},
      {{"update", "--flash", "half.bin", "--image", "cur.bin"}, "its descriptor describes a flash of 4194304 bytes"},
      {{"update", "--flash", "cur.bin", "--image", "big.bin"}, "sizes do not match"},
      {{"update", "--flash", "cur.bin", "--image", "cur.bin", "--mode", "3"}, "--mode: '3' is not 0, 1 or 2"},
      {{"update", "--flash", "cur.bin", "--image", "cur.bin", "--block", "6K"}, "not a multiple of 4 KB"},
      {{"update", "--flash", "cur.bin", "--image", "cur.bin", "--me-refuse", "unlock"}, "is not an ME request"},
      {{"update", "--flash", "cur.bin", "--image", "cur.bin", "--flash-fail", "erase:2:bogus"}, "not a status name"},
      {{"update", "--flash", "cur.bin", "--image", "cur.bin", "--me-set", "colour=red"}, "unknown ME knob"},
      {{"update", "--flash", "cur.bin", "--image", "cur.bin", "--log-level", "loud"}, "--log-level"},
      {{"update", "--flash", "cur.bin", "--image", "cur.bin", "--frobnicate"}, "--frobnicate"},
      {{"update", "--flash", "cur.bin"}, "--image is required"},
      {{"image", "inspect", "junk.bin"}, "not a flash image"},
      {{"image", "make", "-o", "x.bin", "--flash-size", "3M"}, "not a power of two"},
      {{"image", "make", "-o", "x.bin", "--me-size", "12M"}, "image layout"},
      {{"image", "make", "-o", "x.bin", "--fw-version", "4.2"}, "not a version"},
      {{"protect-map", "--flash", "junk.bin"}, "not a flash image"},
      {{"nonsense"}, "nonsense"},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args = C.Args;
    if (Args[0] == "update") Args = With(Args, {"--out", "out.bin", "--log", "log.txt", "--map", "map.svg"});
    Result R = Quorvel(Args);
    EXPECT_EQ(2, R.Status) << C.Says;
    EXPECT_NE(std::string::npos, R.Err.find(C.Says)) << R.Err;
    EXPECT_EQ(1u, CountLines(R.Err)) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out;
    for (const char *F : {"out.bin", "log.txt", "map.svg", "x.bin"}) EXPECT_FALSE(Exists(Path(F))) << C.Says << F;
  }
}

TEST_F(CliTest, DebugLogIsWrittenLikeASerialConsoleAndFilteredByLevel) {
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  Result R = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--log", "info.log", "--quiet"});
  ASSERT_EQ(0, R.Status) << R.Err;
  std::string Info = Slurp(Path("info.log"));
  EXPECT_NE(std::string::npos, Info.find("[SMM QUORVEL] INFO: UpgradeTable[0] => (Success)\r\n"));
  EXPECT_NE(std::string::npos, Info.find("[SMM QUORVEL] INFO: Only update operational region\r\n"));
  EXPECT_EQ(std::count(Info.begin(), Info.end(), '\n'), std::count(Info.begin(), Info.end(), '\r'));
  EXPECT_EQ(std::string::npos, R.Out.find("UpgradeTable["));  // not streamed without --verbose

  // Errors only: a refused enable logs its error line and nothing informational.
  Result E = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--log", "error.log", "--log-level",
                      "error", "--me-refuse", "enable"});
  EXPECT_EQ(4, E.Status);
  std::string Errors = Slurp(Path("error.log"));
  EXPECT_NE(std::string::npos,
            Errors.find("[SMM QUORVEL] ERROR: SPS ME HMRFPO_ENEABLE fail. ME region is not opened.\r\n"));
  EXPECT_EQ(std::string::npos, Errors.find("UpgradeTable["));
  EXPECT_EQ(std::string::npos, Errors.find("Install SMM Quorvel Support protocol"));
  // Information only: the same failure's error lines (which the report reads) stay out.
  Result I = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--log", "infoonly.log", "--log-level",
                      "0x40", "--me-refuse", "enable"});
  EXPECT_EQ(4, I.Status);
  std::string InfoOnly = Slurp(Path("infoonly.log"));
  EXPECT_NE(std::string::npos, InfoOnly.find("[SMM QUORVEL] INFO: QuorvelSmmEntryPoint\r\n"));
  EXPECT_EQ(std::string::npos, InfoOnly.find("ERROR"));
  EXPECT_NE(std::string::npos, I.Out.find("ME region is not opened.)\n"));

  // --verbose streams the same lines to standard output.
  Result V = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--verbose", "--quiet"});
  ASSERT_EQ(0, V.Status);
  EXPECT_NE(std::string::npos, V.Out.find("[SMM QUORVEL] INFO: UpgradeTable[0] => (Success)\r\n"));
}

TEST_F(CliTest, DebugLogHoldsOnlyWhatTheModulePrinted) {
  // With the service off the module prints its entry at each of the two
  // boots and nothing else; the tool's own reading of the new image and of
  // the flash (for the report and the map) stays out of the log and out of
  // the streamed output.
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  Result R = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--service-off", "--log", "f.log", "--map",
                      "m.svg", "--verbose", "--json", "--quiet"});
  ASSERT_EQ(4, R.Status) << R.Err;
  EXPECT_TRUE(R.Json()["versions"]["newImage"]["operational1"].is_string());  // the tool did read the new image
  const std::string Entry = "[SMM QUORVEL] INFO: QuorvelSmmEntryPoint\r\n[SMM QUORVEL] INFO: Quorvel => Not Supported\r\n";
  EXPECT_EQ(Entry + Entry, Slurp(Path("f.log")));
  EXPECT_EQ(Entry + Entry, R.Err);
}

TEST_F(CliTest, OutcomeOfAFailedUpdateCarriesTheModulesReason) {
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  // FTPR and SCA of this image do not fit into the flash's OPR1.
  Make("big.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9", "--ftpr", "480K"}));
  struct Case {
    std::vector<std::string> Args;
    std::string Why;
  } Cases[] = {
      {{"--image", "big.bin", "--whole-region"},
       "Update failed at 0xFFC01000 with Volume Corrupt: New (FTPR) (0x00088000 bytes) does not fit into (OPR1) "
       "(0x00080000 bytes)"},
      {{"--image", "new.bin", "--me-refuse", "lock"},
       "with Aborted: HMRFPO Lock failed (result : 1), could not perform update procedure!"},
      {{"--image", "new.bin", "--flash-fail", "erase:always"}, "with Device Error: QuorvelSpiErase (0x"},
  };
  for (const Case &C : Cases) {
    Result T = Quorvel(With({"update", "--flash", "cur.bin", "--quiet"}, C.Args));
    EXPECT_EQ(4, T.Status) << C.Why;
    const size_t At = T.Out.find("\noutcome: failed (");
    ASSERT_NE(std::string::npos, At) << T.Out;
    const std::string Line = T.Out.substr(At + 1, T.Out.find('\n', At + 1) - At - 1);
    EXPECT_NE(std::string::npos, Line.find(C.Why)) << Line;
    Result J = Quorvel(With({"update", "--flash", "cur.bin", "--json"}, C.Args));
    EXPECT_EQ("outcome: failed (" + J.Json()["reason"].get<std::string>() + ")", Line);
  }
}

TEST_F(CliTest, MapsArePlainSvgWithTheLayoutAndTheWrittenBlocks) {
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  ASSERT_EQ(0, Quorvel({"image", "inspect", "cur.bin", "--map", "inspect.svg"}).Status);
  ASSERT_EQ(0, Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--map", "update.svg"}).Status);
  for (const char *Name : {"inspect.svg", "update.svg"}) {
    std::string Svg = Slurp(Path(Name));
    EXPECT_EQ(0u, Svg.find("<?xml")) << Name;
    EXPECT_NE(std::string::npos, Svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    for (const char *Text : {"ME partition FTPR", "ME partition OPR1", "BIOS (region 1)", "protected: 0xFFC01000"})
      EXPECT_NE(std::string::npos, Svg.find(Text)) << Name << ": " << Text;
    size_t Open = 0, Close = 0;
    for (size_t At = Svg.find("<g>"); At != std::string::npos; At = Svg.find("<g>", At + 1)) ++Open;
    for (size_t At = Svg.find("</g>"); At != std::string::npos; At = Svg.find("</g>", At + 1)) ++Close;
    EXPECT_EQ(Open, Close) << Name;
    EXPECT_NE(std::string::npos, Svg.find("</svg>"));
  }
  std::string Update = Slurp(Path("update.svg"));
  EXPECT_NE(std::string::npos, Update.find(">the module</text>"));
  // The module rewrote OPR1 in 4 KB blocks; the tooltip of its first block says so.
  EXPECT_NE(std::string::npos, Update.find("ME / OPR1: erased 1x, programmed 1x per block (module 1/1)"));
}

TEST_F(CliTest, MapColoursEveryEntryApartAndNamesSmallPartitions) {
  // Every region kind the board knows, two operational images, a 4 KB table.
  const std::vector<std::string> Layout = With(kSmall, {"--region", "3:0x201000:0x2000", "--region",
                                                        "4:0x203000:0x10000", "--10gbe", "0x280000:0x20000", "--dual",
                                                        "--ftpr", "192K", "--opr1", "384K", "--opr2", "384K"});
  Make("cur.bin", Layout);
  Make("new.bin", With(Layout, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  ASSERT_EQ(0, Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "--whole-region", "--map", "u.svg"})
                   .Status);
  ASSERT_EQ(0, Quorvel({"image", "inspect", "cur.bin", "--map", "i.svg"}).Status);
  ASSERT_EQ(0, Quorvel({"campaign", "--flash", "cur.bin", "--image", "new.bin", "--scope", "whole", "--every", "400",
                        "--jobs", "2", "--map", "c.svg"})
                   .Status);
  for (const char *Name : {"u.svg", "i.svg", "c.svg"}) {
    const std::string Svg = Slurp(Path(Name));
    ExpectDistinctLegendColours(Svg, Name);
    const auto Legend = LegendSwatches(Svg);
    for (const char *Part : {"$FPT", "FTPR", "MFS", "MFSB", "SCA", "OPR1", "OPR2"}) {
      // The partition has a swatch, its cells carry the swatch's colour, and its name is in the picture.
      auto Entry = std::find_if(Legend.begin(), Legend.end(), [&](const auto &E) {
        return E.first.rfind(std::string("ME partition ") + Part + ":", 0) == 0;
      });
      ASSERT_NE(Legend.end(), Entry) << Name << " " << Part;
      size_t Cell = Svg.find(std::string(" / ") + Part);
      while (Cell != std::string::npos && std::strchr(":,<", Svg[Cell + 3 + std::strlen(Part)]) == nullptr)
        Cell = Svg.find(std::string(" / ") + Part, Cell + 1);
      const size_t At = Cell == std::string::npos ? Cell : Svg.find("<rect", Cell);
      ASSERT_NE(std::string::npos, At) << Name << " " << Part;
      EXPECT_EQ(Entry->second, Attribute(Svg, At, "fill")) << Name << " " << Part;
      EXPECT_NE(std::string::npos, Svg.find(std::string(">") + Part + "</text>")) << Name << " " << Part;
    }
    for (const char *Region : {">GbE</text>", ">Platform Data</text>", ">10GbE</text>", ">Descriptor</text>"})
      EXPECT_NE(std::string::npos, Svg.find(Region)) << Name << " " << Region;
  }
  // The 4 KB table is named under its row, with a leader line.
  EXPECT_NE(std::string::npos, Slurp(Path("i.svg")).find("class=\"callout\">$FPT</text>"));
  const auto Update = LegendSwatches(Slurp(Path("u.svg")));
  for (const char *Entry : {"erased once", "erased twice", "erased 3 times or more", "the caller", "the module", "both"})
    EXPECT_TRUE(Update.count(Entry)) << Entry;
}

TEST_F(CliTest, ProtectMapFollowsTheDescriptorAndThePolicy) {
  // GbE region the BIOS may not write: the module protects it, with the factory-default area last.
  Make("gbe.bin", With(kSmall, {"--region", "3:0x201000:0x2000", "--bios-write", "0x0012"}));
  Result R = Quorvel({"protect-map", "--flash", "gbe.bin", "--json"});
  ASSERT_EQ(0, R.Status) << R.Err;
  json Entries = R.Json()["protectMap"];
  ASSERT_EQ(2u, Entries.size());
  EXPECT_EQ(0xFFE01000u, Entries[0]["base"].get<uint64_t>());
  EXPECT_EQ(0xFFE02FFFu, Entries[0]["limit"].get<uint64_t>());
  EXPECT_EQ(0, Entries[0]["attribute"]);
  EXPECT_EQ(1, Entries[1]["attribute"]);
  EXPECT_EQ(0xFFC01000u, Entries[1]["base"].get<uint64_t>());

  Result Off = Quorvel({"protect-map", "--flash", "gbe.bin", "--service-off"});
  EXPECT_EQ(4, Off.Status);
  EXPECT_NE(std::string::npos, Off.Err.find("reports no protect map"));
}

} // namespace

namespace {

// An injected pool fault is for the module: the tool's own reading of the
// new image (its versions, before the caller runs) neither uses it up nor
// fails with it, whichever allocation it is armed for.
TEST_F(CliTest, InjectedPoolFaultsReachTheModuleOnly) {
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  bool SomeFailed = false;
  for (int N = 1; N <= 8; ++N) {
    for (bool AtBoot : {true, false}) {
      std::vector<std::string> Args{"update", "--flash", "cur.bin", "--image", "new.bin", "--json", "-q",
                                    "--pool-fail", std::to_string(N)};
      if (AtBoot) Args.push_back("--faults-at-boot");
      SCOPED_TRACE(std::to_string(N) + (AtBoot ? " at boot" : ""));
      Result R = Quorvel(Args);
      ASSERT_TRUE(R.Status == 0 || R.Status == 4) << R.Err;
      json J = R.Json();
      EXPECT_EQ("4.2.0.100", J["versions"]["newImage"]["recovery"]);
      EXPECT_EQ("4.2.0.100", J["versions"]["newImage"]["operational1"]);
      EXPECT_EQ(std::string::npos, J["reason"].get<std::string>().find("the new image has no readable")) << J["reason"];
      // The outcome follows the board: updated exactly when the ME runs the new image.
      const bool OnNew = J["versions"]["after"]["operational1"] == "4.2.0.100" && J["expected"]["equal"] == true;
      EXPECT_EQ(OnNew, R.Status == 0) << J["reason"];
      SomeFailed = SomeFailed || R.Status == 4;
    }
  }
  EXPECT_TRUE(SomeFailed) << "no allocation of the module was hit";
}

} // namespace

namespace {

uint64_t RunBytes(const json &Runs) {
  uint64_t Total = 0;
  for (const json &R : Runs) Total += R["size"].get<uint64_t>();
  return Total;
}

// A power cut is the first thing the outcome says; the counts keep cycles
// refused for the lost power apart from those refused with power on; the
// module's blocks are erased or programmed as the counters say; a cut that
// never came is said too.
TEST_F(CliTest, PowerCutsAreToldAsTheyHappened) {
  Make("cur.bin", kSmall);
  Make("new.bin", With(kSmall, {"--fw-version", "4.2.0.100", "--seed", "9"}));
  struct Case {
    std::vector<std::string> Args;
    bool Lost;
  } const Cases[] = {
      {{"--power-cut", "100"}, true},
      {{"--power-cut", "100", "--power-cut-tear"}, true},
      {{"--power-cut", "3", "--whole-region"}, true},
      {{"--power-cut", "500", "--mode", "0"}, true},
      {{"--power-cut", "99999999"}, false},
      {{}, false},
  };
  for (const Case &C : Cases) {
    std::string Name;
    for (const std::string &A : C.Args) Name += A + " ";
    SCOPED_TRACE(Name);
    Result R = Quorvel(With({"update", "--flash", "cur.bin", "--image", "new.bin", "--json", "-q"}, C.Args));
    ASSERT_EQ(C.Lost ? 4 : 0, R.Status) << R.Err;
    json J = R.Json();
    const json &F = J["flash"];
    EXPECT_EQ(C.Lost, F["powerLost"].get<bool>());
    const std::string Said = C.Args.empty() ? "" : "power lost after flash operation " + C.Args[1] + " ";
    EXPECT_EQ(C.Lost, !Said.empty() && J["reason"].get<std::string>().rfind(Said, 0) == 0) << J["reason"];
    EXPECT_EQ(0u, F["refusedOperations"].get<uint64_t>());
    EXPECT_EQ(C.Lost, F["operationsAfterPowerLoss"].get<uint64_t>() > 0);
    bool NeverNote = false;
    for (const json &N : J["notes"]) NeverNote = NeverNote || N.get<std::string>().find("power was never lost") != std::string::npos;
    EXPECT_EQ(!C.Lost && !C.Args.empty(), NeverNote);
    // Blocks the module erased or programmed, as its counters tell.
    const uint64_t Erased = RunBytes(J["moduleErased"]), Programmed = RunBytes(J["moduleProgrammed"]);
    EXPECT_EQ(F["moduleErases"].get<uint64_t>() > 0, Erased > 0);
    EXPECT_LE(Erased, F["moduleErases"].get<uint64_t>() * 0x1000);
    EXPECT_EQ(F["moduleBytesProgrammed"].get<uint64_t>() > 0, Programmed > 0);
    EXPECT_GE(Programmed, F["moduleBytesProgrammed"].get<uint64_t>() > 0 ? 0x1000u : 0u);
  }
  Result Text = Quorvel({"update", "--flash", "cur.bin", "--image", "new.bin", "-q", "--power-cut", "100"});
  EXPECT_NE(std::string::npos, Text.Out.find("outcome: failed (power lost after flash operation 100 (--power-cut); "))
      << Text.Out;
  EXPECT_NE(std::string::npos, Text.Out.find("power lost during the update: ")) << Text.Out;
  EXPECT_NE(std::string::npos, Text.Out.find("programmed by the module     none")) << Text.Out;
}

} // namespace

namespace {

uint32_t Le32At(const std::vector<uint8_t> &B, size_t At) {
  uint32_t V;
  std::memcpy(&V, B.data() + At, 4);
  return V;
}

// Layouts the module cannot work with are said before anything is written:
// a 10GbE region too small for its NVM image, regions that overlap, an
// image whose regions lie elsewhere than the flash's.
TEST_F(CliTest, LayoutProblemsAreSaidBeforeAnythingIsWritten) {
  for (const char *Size : {"4K", "64K", "0x1F000"}) {
    Result R = Quorvel({"image", "make", "-o", "x.bin", "--10gbe", std::string("0x280000:") + Size});
    EXPECT_EQ(2, R.Status) << Size;
    EXPECT_NE(std::string::npos, R.Err.find("is smaller than an NVM image's two 64 KB banks")) << R.Err;
    EXPECT_FALSE(Exists(Path("x.bin")));
  }
  // With its own bytes a small region is the user's to have.
  clitest::WriteBytes(Path("nvm.bin"), std::vector<uint8_t>(0x1000, 0x5A));
  Make("own.bin", With(kSmall, {"--10gbe", "0x280000:4K:nvm.bin"}));

  // Descriptors patched to overlap: the BIOS region reaching down into the
  // ME region, the ME region running up into the BIOS region.
  Make("cur.bin", kSmall);
  const std::vector<uint8_t> Clean = Bytes(Path("cur.bin"));
  const size_t Frba = ((Le32At(Clean, 0x14) >> 16) & 0xFF) << 4;
  const uint32_t Me = Le32At(Clean, Frba + 8), Bios = Le32At(Clean, Frba + 4);
  const uint32_t MeBase = (Me & 0x7FFF) << 12, MeLimit = ((Me >> 16) & 0x7FFF) << 12 | 0xFFF;
  const uint32_t BiosBase = (Bios & 0x7FFF) << 12, BiosLimit = ((Bios >> 16) & 0x7FFF) << 12 | 0xFFF;
  struct Case {
    const char *What;
    size_t Entry;
    uint32_t Value;
  } const Cases[] = {
      {"BIOS over ME", 1, ((BiosLimit >> 12) << 16) | ((MeLimit - 0xFFFF) >> 12)},
      {"ME over BIOS", 2, (((BiosBase + 0x10000) >> 12) << 16) | (MeBase >> 12)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    std::vector<uint8_t> B = Clean;
    std::memcpy(B.data() + Frba + 4 * C.Entry, &C.Value, 4);
    clitest::WriteBytes(Path("overlap.bin"), B);
    Result R = Quorvel({"image", "inspect", "overlap.bin", "--json"});
    ASSERT_EQ(0, R.Status) << R.Err;
    EXPECT_NE(std::string::npos, R.Json()["descriptor"]["warnings"].dump().find(
                                     "region 1 (BIOS) at ")) << R.Out;
    EXPECT_NE(std::string::npos, R.Json()["descriptor"]["warnings"].dump().find(
                                     "overlaps region 2 (ME) at ")) << R.Out;
    Result T = Quorvel({"image", "inspect", "overlap.bin"});
    EXPECT_NE(std::string::npos, T.Out.find("warning: region 1 (BIOS)")) << T.Out;
  }
  Result Clear = Quorvel({"image", "inspect", "cur.bin", "--json"});
  EXPECT_EQ(std::string::npos, Clear.Out.find("overlaps")) << Clear.Out;

  // Flash and image with the 10GbE region in other places: nothing written.
  Make("g64.bin", With(kSmall, {"--10gbe", "0x280000:4K:nvm.bin"}));
  Make("g128.bin", With(kSmall, {"--10gbe", "0x280000:128K", "--fw-version", "4.2.0.100", "--seed", "2"}));
  for (const auto &[Flash, Image] : {std::pair<const char *, const char *>{"g64.bin", "g128.bin"},
                                     {"g128.bin", "g64.bin"}}) {
    SCOPED_TRACE(Flash);
    const std::vector<uint8_t> Before = Bytes(Path(Flash));
    for (const char *Command : {"update", "campaign"}) {
      const bool Campaign = std::string(Command) == "campaign";
      Result R = Campaign ? Quorvel({Command, "--flash", Flash, "--image", Image, "--map", "r.svg", "--jobs", "1"})
                          : Quorvel({Command, "--flash", Flash, "--image", Image, "--out", "r.bin"});
      EXPECT_EQ(2, R.Status) << Command;
      EXPECT_NE(std::string::npos, R.Err.find("places region 11 (10GbE) at 0x00280000-")) << R.Err;
      EXPECT_TRUE(R.Out.empty());
      EXPECT_FALSE(Exists(Path("r.bin")) || Exists(Path("r.svg")));
    }
    EXPECT_EQ(Before, Bytes(Path(Flash)));
  }

  // One bank of a real NVM image in a 64 KB region: the module finds no
  // board data (it needs both banks) and inspect says so, not a count.
  const std::vector<uint8_t> Big = Bytes(Path("g128.bin"));
  clitest::WriteBytes(Path("bank.bin"), std::vector<uint8_t>(Big.begin() + 0x280000, Big.begin() + 0x290000));
  Make("gb64.bin", With(kSmall, {"--10gbe", "0x280000:64K:bank.bin"}));
  Result G = Quorvel({"image", "inspect", "gb64.bin", "--json"});
  ASSERT_EQ(0, G.Status) << G.Err;
  const json GJ = G.Json();
  const json &Gbe = GJ["tenGbe"];
  bool WholeInMap = false;
  for (const json &E : GJ["protectMap"])
    WholeInMap = WholeInMap || E["what"].get<std::string>().rfind("10GbE region whole", 0) == 0;
  EXPECT_EQ(WholeInMap, Gbe["keptWhole"].get<bool>());
  EXPECT_EQ(QUORVEL_10GBE_SUPPORT != 0, WholeInMap);
  Result GT = Quorvel({"image", "inspect", "gb64.bin"});
  EXPECT_EQ(WholeInMap, GT.Out.find("board data: none used, the module's protect map keeps the whole region") !=
                            std::string::npos) << GT.Out;
  if (WholeInMap) {
    EXPECT_EQ(std::string::npos, GT.Out.find(" board-data ranges\n")) << GT.Out;
  }
}

} // namespace

namespace {

// Every command takes -q, speaks of its own exit statuses and points an
// error at its own help, in the command's words rather than the parser's.
TEST_F(CliTest, EveryCommandHasItsOwnHelpQuietAndErrors) {
  struct Help {
    std::vector<std::string> Command;
    std::string Zero;  ///< what exit status 0 means for it
  } const Helps[] = {
      {{"image", "make"}, "0 the image is written"},
      {{"image", "inspect"}, "0 the report is printed"},
      {{"protect-map"}, "0 the protect map is printed"},
      {{"update"}, "0 the board runs the new image after the reboot"},
      {{"demo"}, "0 the board runs the new image after the reboot"},
      {{"campaign"}, "0 every point recovered"},
      {{"campaign", "merge"}, "0 every point recovered"},
  };
  for (const Help &H : Helps) {
    std::vector<std::string> Args = H.Command;
    Args.push_back("--help");
    std::string Name;
    for (const std::string &A : H.Command) Name += (Name.empty() ? "" : " ") + A;
    SCOPED_TRACE(Name);
    Result R = Quorvel(Args);
    ASSERT_EQ(0, R.Status);
    EXPECT_NE(std::string::npos, R.Out.find("Usage: quorvel " + Name)) << R.Out;
    EXPECT_NE(std::string::npos, R.Out.find("-q,--quiet")) << R.Out;
    EXPECT_NE(std::string::npos, R.Out.find("Exit status: " + H.Zero)) << R.Out;
    EXPECT_EQ(std::string::npos, R.Out.find("for update:")) << R.Out;
    EXPECT_EQ(std::string::npos, R.Out.find("Commands:")) << R.Out;  // the top level's list
    for (const char *Twice : {"FILE FILE", "REPORT REPORT"}) EXPECT_EQ(std::string::npos, R.Out.find(Twice)) << R.Out;
  }

  Make("cur.bin", kSmall);
  struct Error {
    std::vector<std::string> Args;
    std::string Says;
  } const Errors[] = {
      {{"update", "-f", "cur.bin"}, "quorvel update: unknown option '-f' (see quorvel update --help)"},
      {{"update", "--flash", "a", "--flash", "b", "--image", "c"},
       "quorvel update: --flash is given more than once (see quorvel update --help)"},
      {{"update", "--image", "cur.bin", "--flash"}, "quorvel update: --flash needs a value (see quorvel update --help)"},
      {{"image", "inspect", "cur.bin", "other.bin"},
       "quorvel image inspect: unexpected argument 'other.bin' (see quorvel image inspect --help)"},
      {{"campaign", "merge"}, "quorvel campaign merge: REPORT is required (see quorvel campaign merge --help)"},
      {{"image"}, "quorvel image: a command is required (see quorvel image --help)"},
      {{"frobnicate"}, "quorvel: unexpected argument 'frobnicate' (see quorvel --help)"},
  };
  for (const Error &E : Errors) {
    Result R = Quorvel(E.Args);
    EXPECT_EQ(2, R.Status) << E.Says;
    EXPECT_EQ(E.Says + "\n", R.Err);
  }

  // -q is accepted everywhere it is not a help request.
  struct Quiet {
    std::vector<std::string> Args;
    int Status;
  } const Quiets[] = {
      {{"image", "make", "-o", "q.bin", "-q"}, 0},
      {{"image", "inspect", "cur.bin", "-q"}, 0},
      {{"protect-map", "--flash", "cur.bin", "-q"}, 0},
  };
  for (const Quiet &Q : Quiets) {
    Result R = Quorvel(Q.Args);
    EXPECT_EQ(Q.Status, R.Status) << Q.Args[0] << R.Err;
  }
  EXPECT_TRUE(Quorvel({"image", "make", "-o", "q2.bin", "-q"}).Out.empty());
}

} // namespace

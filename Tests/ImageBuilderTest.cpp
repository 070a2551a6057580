// The image builder's output read by the standard open tools, the ME's
// verifier rules on it, and the ME checking the flash on HMRFPO_LOCK.
#include <GenuineImages.h>
#include <ImageBuilder.h>
#include <MeRegionVerifier.h>
#include <QuorvelContext.h>
#include <QuorvelHmrfpo.h>
#include <QuorvelSpiAccess.h>
#include <SimPlatform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sim::image::Name;
using sim::image::PutLe32;

/// Full path of Tool on PATH, or empty.
std::string OnPath(const std::string &Tool) {
  const char *Path = std::getenv("PATH");
  // getenv returns null when PATH is unset, and a stream cannot be built from null. An empty
  // string gives no directories, so the tool counts as not found.
  std::stringstream Dirs(Path ? Path : "");
  std::string Dir;
  while (std::getline(Dirs, Dir, ':')) {
    // An empty entry in PATH, as in "/usr/bin::/bin", stands for the current directory.
    std::string Candidate = (Dir.empty() ? "." : Dir) + "/" + Tool;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
  }
  // Callers take the empty string as the sign to skip their test, not to fail it.
  return "";
}

/// A fresh directory for one test's files, removed at the end.
class TempDir {
public:
  TempDir() {
    // mkdtemp requires the name to end in six X characters, which it replaces to make a name not
    // yet in use.
    std::string Pattern = ::testing::TempDir() + "quorvel-image-XXXXXX";
    // mkdtemp edits its argument in place, so it gets a writable copy with a terminating zero.
    // Path is taken from that copy afterwards, when it holds the real name.
    std::vector<char> Buffer(Pattern.begin(), Pattern.end());
    Buffer.push_back('\0');
    if (mkdtemp(Buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    Path = Buffer.data();
  }
  // The quotes keep a path with spaces as one argument to the shell.
  ~TempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string Write(const std::string &File, const std::vector<uint8_t> &Bytes) const {
    std::string Full = Path + "/" + File;
    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before the path is returned and a tool opens it.
    std::ofstream(Full, std::ios::binary).write(reinterpret_cast<const char *>(Bytes.data()), Bytes.size());
    return Full;
  }
  std::string Path;
};

/// Output (stdout and stderr) of a command run in Dir, and its exit status.
std::string RunTool(const std::string &Dir, const std::string &Command, int &Exit) {
  // Running inside Dir lets commands use bare file names and leaves their reports there. Standard
  // error is merged in, so an empty output means the tool had no complaint either.
  FILE *P = popen(("cd '" + Dir + "' && " + Command + " 2>&1").c_str(), "r");
  if (P == nullptr) throw std::runtime_error("popen failed");
  std::string Out;
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof Buffer, P)) > 0) Out.append(Buffer, N);
  // pclose comes after the output has been read to its end. It returns a wait status, not the
  // plain exit code, so callers should compare it with 0 and nothing else.
  Exit = pclose(P);
  return Out;
}

// The newline goes but other trailing characters stay. That matters to the exact comparisons:
// ifdtool ends its region lines with a space, and so do the expected strings.
std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Out;
  std::stringstream S(Text);
  std::string L;
  while (std::getline(S, L)) Out.push_back(L);
  return Out;
}

bool Has(const std::vector<std::string> &L, const std::string &Line) { return std::find(L.begin(), L.end(), Line) != L.end(); }

/// A line that starts with Head and ends with Tail (whatever name the tool prints between them).
bool HasAround(const std::vector<std::string> &L, const std::string &Head, const std::string &Tail) {
  return std::any_of(L.begin(), L.end(), [&](const std::string &Line) {
    // The length test comes first: it keeps Head and Tail from matching the same characters and
    // keeps the subtraction below from going under zero. An empty Tail accepts any line that
    // starts with Head.
    return Line.size() >= Head.size() + Tail.size() && Line.compare(0, Head.size(), Head) == 0 &&
           Line.compare(Line.size() - Tail.size(), Tail.size(), Tail) == 0;
  });
}

/// The lines of one master's block in ifdtool's dump.
std::vector<std::string> MasterBlock(const std::vector<std::string> &L, const std::string &Master) {
  // ifdtool prints the same permission lines for several masters, so a search of the whole dump
  // could find another master's line. Indented lines are taken from the wanted header until the
  // next line that is not indented.
  std::vector<std::string> Out;
  bool In = false;
  for (const std::string &Line : L) {
    // Any FLMSTR header decides anew, so the next master's header ends the block of the one
    // wanted.
    if (Line.rfind("FLMSTR", 0) == 0) In = Line.rfind(Master, 0) == 0;
    else if (In && Line.rfind("  ", 0) == 0) Out.push_back(Line);
    else In = false;
  }
  return Out;
}

sim::ImageParams TwoComponentsWithExtraRegions() {
  sim::ImageParams P;
  // 16 MB and 8 MB make an image of 0x1800000 bytes.
  P.Components = {0x1000000, 0x800000};
  P.WithOpr2 = true;
  // Region 3 starts right behind the ME region, which ends at 0x200FFF, and has no filler. Region
  // 11 is filled with 0x49 so that a test can see its filler ran.
  P.ExtraRegions = {{3, 0x201000, 0x2000, nullptr},
                    {11, 0x300000, 0x20000, [](uint8_t *B, size_t N) { std::fill(B, B + N, 0x49); }}};
  // One bit per region number: 0x0803 lets the BIOS read regions 0, 1 and 11, and 0x0002 lets it
  // write region 1. Bit 3 is clear in both, which is why ifdtool shows GbE access as disabled.
  P.BiosRead = 0x0803;
  P.BiosWrite = 0x0002;
  return P;
}

TEST(ImageBuilderTest, IfdtoolReadsTheDescriptor) {
  const std::string Tool = OnPath("ifdtool");
  // The tool is an optional helper on the machine, so its absence skips the test.
  if (Tool.empty()) GTEST_SKIP() << "ifdtool is not on PATH";
  TempDir Dir;
  int Exit = 0;

  // The default image, with the platform given (this generation's master
  // section) and without it (the regions read the same).
  const std::string Default = Dir.Write("default.bin", sim::ImageBuilder::Default().Bytes);
  for (const std::string &Options : {std::string("-p lbg -d"), std::string("-d")}) {
    auto L = Lines(RunTool(Dir.Path, Tool + " " + Options + " '" + Default + "'", Exit));
    ASSERT_EQ(0, Exit) << Options;
    EXPECT_TRUE(Has(L, "  Flash Region 0 (Flash Descriptor): 00000000 - 00000fff ")) << Options;
    EXPECT_TRUE(Has(L, "  Flash Region 1 (BIOS): 00800000 - 00ffffff ")) << Options;
    EXPECT_TRUE(HasAround(L, "  Flash Region 2 (", " ME): 00001000 - 00200fff ")) << Options;
    EXPECT_TRUE(Has(L, "  NC:      1")) << Options;
    EXPECT_TRUE(Has(L, "  Component 1 Density:                 16MB")) << Options;
  }
  // Run again with the platform named, because the loop's last pass was the one without it and the
  // access lines below are read for this generation.
  auto L = Lines(RunTool(Dir.Path, Tool + " -p lbg -d '" + Default + "'", Exit));
  // With the platform given, the dump names the chipset generation.
  EXPECT_TRUE(HasAround(L, "PCH Revision: ", "")) << "no PCH revision line";
  EXPECT_TRUE(Has(L, "  Component 2 Density:                 UNUSED"));
  // FLMSTR1 holds the BIOS's rights and FLMSTR2 the ME's: the BIOS may not touch the ME region,
  // while the ME may write its own.
  auto Bios = MasterBlock(L, "FLMSTR1:");
  EXPECT_TRUE(Has(Bios, "  Flash Descriptor Read Access:      enabled"));
  EXPECT_TRUE(Has(Bios, "  Flash Descriptor Write Access:     disabled"));
  EXPECT_TRUE(HasAround(Bios, "  ", " ME Region Read Access:       disabled"));
  EXPECT_TRUE(HasAround(Bios, "  ", " ME Region Write Access:      disabled"));
  EXPECT_TRUE(Has(Bios, "  Host CPU/BIOS Region Write Access: enabled"));
  auto Me = MasterBlock(L, "FLMSTR2:");
  EXPECT_TRUE(HasAround(Me, "  ", " ME Region Write Access:      enabled"));
  EXPECT_TRUE(Has(Me, "  GbE Region Write Access:           enabled"));

  // Two components, a GbE region and other permissions.
  const std::string Two = Dir.Write("two.bin", sim::ImageBuilder::Build(TwoComponentsWithExtraRegions()).Bytes);
  L = Lines(RunTool(Dir.Path, Tool + " -p lbg -d '" + Two + "'", Exit));
  ASSERT_EQ(0, Exit);
  EXPECT_TRUE(Has(L, "  NC:      2"));
  EXPECT_TRUE(Has(L, "  Component 1 Density:                 16MB"));
  EXPECT_TRUE(Has(L, "  Component 2 Density:                 8MB"));
  // With two components the BIOS region fills the second one: it starts at 16 MB and runs to the
  // last byte of the 24 MB.
  EXPECT_TRUE(Has(L, "  Flash Region 1 (BIOS): 01000000 - 017fffff "));
  EXPECT_TRUE(Has(L, "  Flash Region 3 (GbE): 00201000 - 00202fff "));
  Bios = MasterBlock(L, "FLMSTR1:");
  EXPECT_TRUE(Has(Bios, "  GbE Region Read Access:            disabled"));
  EXPECT_TRUE(Has(Bios, "  GbE Region Write Access:           disabled"));
  EXPECT_TRUE(Has(Bios, "  Host CPU/BIOS Region Read Access:  enabled"));
}

TEST(ImageBuilderTest, UefiExtractReportsRegionsPartitionsAndTheBiosVolume) {
  const std::string Tool = OnPath("UEFIExtract");
  if (Tool.empty()) GTEST_SKIP() << "UEFIExtract is not on PATH";
  TempDir Dir;
  Dir.Write("two.bin", sim::ImageBuilder::Build(TwoComponentsWithExtraRegions()).Bytes);
  int Exit = 0;
  // The tool writes its report next to the image, under the image's name with ".report.txt" added,
  // so it lands in the temporary directory and is removed with it.
  const std::string Out = RunTool(Dir.Path, "'" + Tool + "' two.bin report", Exit);
  ASSERT_EQ(0, Exit) << Out;
  EXPECT_EQ("", Out);  // no complaint about the image
  std::ifstream Report(Dir.Path + "/two.bin.report.txt");
  ASSERT_TRUE(Report.good());
  std::stringstream Text;
  Text << Report.rdbuf();
  // Type, subtype, base, size and name of each row, without the CRC.
  std::vector<std::string> Rows;
  // A row is split at '|' and trimmed, then put together again without the fifth cell, the CRC.
  // Rows with fewer than six cells, such as separators, are dropped.
  for (const std::string &Line : Lines(Text.str())) {
    std::vector<std::string> Cells;
    std::stringstream S(Line);
    std::string Cell;
    while (std::getline(S, Cell, '|')) {
      // A blank cell works too: nothing but spaces is found, so the whole cell is erased, and the
      // next line then erases from position 0 of an empty string. It shows up as "||" in the
      // expected rows.
      Cell.erase(0, Cell.find_first_not_of(' '));
      Cell.erase(Cell.find_last_not_of(' ') + 1);
      Cells.push_back(Cell);
    }
    // The image row's subtype and name are the maker's: only its type, base and size count.
    if (Cells.size() >= 6 && Cells[0] == "Image") Rows.push_back("Image|" + Cells[2] + "|" + Cells[3]);
    else if (Cells.size() >= 6) Rows.push_back(Cells[0] + "|" + Cells[1] + "|" + Cells[2] + "|" + Cells[3] + "|" + Cells[5]);
  }
  // Bases count from the start of the image, so the ME base 0x1000 is included. The partitions
  // follow each other: FTPR at 0x2000 plus 0x70000 gives MFS at 0x72000, and so on up to OPR2 at
  // 0x152000. The table is 0x30 + 6 * 0x20 = 0xF0 bytes long.
  for (const char *Row : {"Image|00000000|01800000",
                          "Region|Descriptor|00000000|00001000|- Descriptor region",
                          "Region|ME|00001000|00200000|- ME region",
                          "FPT store||00001000|000000F0|-- FPT partition table",
                          "FPT entry|Valid|00001030|00000020|--- FTPR",
                          "FPT entry|Valid|000010D0|00000020|--- OPR2",
                          "FPT partition|Code|00002000|00070000|-- FTPR",
                          "FPT partition|Data|00072000|00040000|-- MFS",
                          "FPT partition|Data|000B2000|00010000|-- MFSB",
                          "FPT partition|Data|000C2000|00010000|-- SCA",
                          "FPT partition|Code|000D2000|00080000|-- OPR1",
                          "FPT partition|Code|00152000|00080000|-- OPR2",
                          "Region|GbE|00201000|00002000|- GbE region",
                          "Region|10GbE1|00300000|00020000|- 10GbE1 region",
                          "Region|BIOS|01000000|00800000|- BIOS region",
                          "Volume|FFSv2|01000000|00800000|-- 8C8CE578-8A3D-4F1C-9935-896185C32DD3"})
    EXPECT_TRUE(Has(Rows, Row)) << Row;
  EXPECT_NE(std::string::npos, Text.str().find("Volume Top File"));
}

TEST(ImageBuilderTest, LayoutAndRecordsAreWhereTheLayoutSays) {
  sim::ImageParams P = TwoComponentsWithExtraRegions();
  P.Opr2Version = sim::MeVersion(4, 1, 5, 12);
  const sim::FlashImage Image = sim::ImageBuilder::Build(P);
  const sim::ImageLayout &L = Image.Layout;
  const uint8_t *B = Image.Bytes.data();
  EXPECT_EQ(0x1800000u, Image.Bytes.size());
  // The image ends at 4 GB in the address space: 0x100000000 - 0x1800000 = 0xFE800000.
  EXPECT_EQ(0xFE800000ull, L.RomBase());
  EXPECT_EQ(0x0FF0A55Au, sim::image::Le32(B + 0x10));
  // Region 11 entry: base 0x300, limit 0x31F.
  EXPECT_EQ(0x031F0300u, sim::image::Le32(B + 0x40 + 4 * 11));
  ASSERT_NE(nullptr, L.FindRegion(11));
  // The first and the last byte are checked, which shows the filler was given the region's base
  // and its full 0x20000 bytes.
  EXPECT_EQ(0x49, B[L.FindRegion(11)->Base]);  // the region's filler ran
  EXPECT_EQ(0x49, B[L.FindRegion(11)->Base + 0x1FFFF]);

  const uint8_t *Me = B + L.MeBase;
  // The four characters "$FPT" read as a little-endian number.
  EXPECT_EQ(0x54504624u, sim::image::Le32(Me + 0x10));
  // Asserted because the loop reads this many entries and compares them with the names in Order.
  ASSERT_EQ(6u, sim::image::Le32(Me + 0x14));
  const char *Order[] = {"FTPR", "MFS", "MFSB", "SCA", "OPR1", "OPR2"};
  for (size_t K = 0; K < 6; ++K) {
    // Entries are 0x20 bytes long and start at 0x30, with the name first, the offset at 8 and the
    // size at 12. The sixth, OPR2, is therefore at 0xD0. Offsets in the table count from the start
    // of the ME region, not of the image.
    const uint8_t *E = Me + 0x30 + 0x20 * K;
    EXPECT_EQ(Name(Order[K]), sim::image::Le32(E));
    EXPECT_EQ(L.Partitions[K].Offset, sim::image::Le32(E + 8));
    EXPECT_EQ(L.Partitions[K].Size, sim::image::Le32(E + 12));
  }
  EXPECT_EQ(L.Find(Name("OPR1"))->Offset, L.FactoryDefaultLimit);
  const uint8_t *Opr2 = Me + L.Find(Name("OPR2"))->Offset;
  EXPECT_EQ(0x8086, sim::image::Le16(Opr2 + 0x10));
  EXPECT_EQ(0x324E4D24u, sim::image::Le32(Opr2 + 0x1C));
  // The version is four 16-bit numbers in a row from 0x24; a build number such as 400 would not
  // fit in a byte.
  EXPECT_EQ((std::vector<int>{4, 1, 5, 12}), (std::vector<int>{sim::image::Le16(Opr2 + 0x24), sim::image::Le16(Opr2 + 0x26),
                                                             sim::image::Le16(Opr2 + 0x28), sim::image::Le16(Opr2 + 0x2A)}));

  // Layouts that do not fit are refused.
  auto Refused = [](std::function<void(sim::ImageParams &)> Change) {
    // Starts from the default parameters and changes one thing, so the exception can be put down
    // to that change.
    sim::ImageParams Q;
    Change(Q);
    EXPECT_THROW(sim::ImageBuilder::Build(Q), std::invalid_argument);
  };
  Refused([](sim::ImageParams &Q) { Q.ExtraRegions = {{3, 0x100000, 0x1000, nullptr}}; });  // inside the ME region
  Refused([](sim::ImageParams &Q) { Q.FtprSize = 0x200000; });                              // partitions too large
  Refused([](sim::ImageParams &Q) { Q.Components = {0x1800000}; });                        // not a power of two
  Refused([](sim::ImageParams &Q) { Q.ExtraRegions = {{2, 0x300000, 0x1000, nullptr}}; }); // the ME region again
  Refused([](sim::ImageParams &Q) { Q.MeSize = 0x1800; });                                   // not in 4 KB blocks
}

TEST(ImageBuilderTest, VerifierRules) {
  const sim::FlashImage Dual = [] {
    sim::ImageParams P;
    P.WithOpr2 = true;
    P.Opr2Version = sim::MeVersion(4, 1, 4, 400);
    return sim::ImageBuilder::Build(P);
  }();
  const sim::ImageLayout &L = Dual.Layout;
  // The verifier takes the ME region alone, so its offsets count from the region's start. This
  // copy stays intact as the source for the cases below.
  const std::vector<uint8_t> Region(Dual.Bytes.begin() + L.MeBase, Dual.Bytes.begin() + L.MeBase + L.MeSize);
  // Finds the table entry by the partition's place in the layout, which is also its place in the
  // table. An unknown name throws, so a typing error in a case cannot pass for a finding of the
  // verifier.
  auto Entry = [&](std::vector<uint8_t> &R, const char *Part) {
    for (size_t K = 0; K < L.Partitions.size(); ++K)
      if (L.Partitions[K].Name == Name(Part)) return R.data() + 0x30 + 0x20 * K;
    throw std::logic_error("no such partition");
  };
  auto Part = [&](std::vector<uint8_t> &R, const char *P) { return R.data() + L.Find(Name(P))->Offset; };

  // The unbroken region must verify first; otherwise the failures below would say nothing about
  // the damage done.
  sim::MeRegionVerdict Good = sim::MeRegionVerifier::InspectRegion(Region.data(), Region.size());
  EXPECT_TRUE(Good.Verified) << Good.Reason;
  EXPECT_TRUE(Good.DualImage);
  EXPECT_TRUE(Good.RecoveryBootable && Good.OperationalBootable);
  // The two build numbers differ, 400 set above and 339 by default, so swapping the images would
  // be noticed.
  EXPECT_EQ(400, Good.OperationImage2.BuildNumber);
  EXPECT_EQ(339, Good.OperationImage1.BuildNumber);
  EXPECT_EQ(4, Good.Recovery.MajorNumber);
  EXPECT_EQ(0u, Good.FactoryDefaultBase);
  EXPECT_EQ(L.FactoryDefaultLimit, Good.FactoryDefaultLimit);

  // Break damages a copy of the good region, and Reason is the complete text expected, not a part
  // of it.
  struct Case {
    const char *What;
    std::function<void(std::vector<uint8_t> &)> Break;
    std::string Reason;
  };
  // The wording also fixes which rule speaks first: a changed entry is reported by its structural
  // rule and not as a table mismatch. Numbers in the text follow from the layout: OPR2 starts at
  // 0x151000, and with size 0x100000 it ends at 0x251000.
  const std::vector<Case> Cases = {
      {"no table", [](std::vector<uint8_t> &R) { R[0x10] = 0; }, "no $FPT at the start of the ME region"},
      {"no entries", [](std::vector<uint8_t> &R) { PutLe32(&R[0x14], 0); }, "$FPT entry count 0 not sane"},
      {"huge count", [](std::vector<uint8_t> &R) { PutLe32(&R[0x14], 0xFFFFFFF0u); }, "$FPT entry count 4294967280 not sane"},
      {"entry past the region", [&](std::vector<uint8_t> &R) { PutLe32(Entry(R, "OPR2") + 0xC, 0x100000); },
       "partition OPR2 ends past the ME region (0x251000)"},
      {"entry over the table", [&](std::vector<uint8_t> &R) { PutLe32(Entry(R, "MFSB") + 8, 0); }, "partition MFSB overlaps the table"},
      {"overlapping entries", [&](std::vector<uint8_t> &R) { PutLe32(Entry(R, "SCA") + 8, L.Find(Name("MFS"))->Offset); },
       "partition SCA overlaps MFS"},
      {"unaligned entry", [&](std::vector<uint8_t> &R) { PutLe32(Entry(R, "SCA") + 8, L.Find(Name("SCA"))->Offset + 0x10); },
       "partition SCA not on a 4 KB boundary"},
      {"empty entry", [&](std::vector<uint8_t> &R) { PutLe32(Entry(R, "MFSB") + 0xC, 0); }, "partition MFSB is empty"},
      {"name twice", [&](std::vector<uint8_t> &R) { PutLe32(Entry(R, "SCA"), Name("MFS")); }, "partition MFS listed twice"},
      {"no OPR1", [&](std::vector<uint8_t> &R) { PutLe32(Entry(R, "OPR1"), Name("OPRX")); }, "no OPR1 partition"},
      {"wrong vendor", [&](std::vector<uint8_t> &R) { Part(R, "OPR1")[0x10] = 0x87; }, "OPR1: manifest vendor is not 0x8086"},
      {"no manifest", [&](std::vector<uint8_t> &R) { Part(R, "FTPR")[0x1C] = 0; }, "FTPR: no $MN2 manifest"},
      {"half-written image", [&](std::vector<uint8_t> &R) { std::fill(Part(R, "OPR1") + 0x7F000, Part(R, "OPR1") + 0x80000, 0xFF); },
       "OPR1: integrity value does not match the image"},
      {"one byte changed", [&](std::vector<uint8_t> &R) { Part(R, "FTPR")[0x4000] ^= 1; }, "FTPR: integrity value does not match the image"},
      {"version changed", [&](std::vector<uint8_t> &R) { Part(R, "FTPR")[0x24] ^= 1; }, "FTPR: integrity value does not match the image"},
      {"integrity past the partition", [&](std::vector<uint8_t> &R) { PutLe32(Part(R, "OPR2") + 0x64, 0x80000); },
       "OPR2: integrity record covers more than the partition"},
      // The data partitions and the table, against the table's integrity record.
      {"MFS changed", [&](std::vector<uint8_t> &R) { Part(R, "MFS")[0x100] ^= 1; },
       "MFS: content does not match the table's integrity record"},
      {"MFSB half-written", [&](std::vector<uint8_t> &R) { std::fill(Part(R, "MFSB") + 0x8000, Part(R, "MFSB") + 0x9000, 0); },
       "MFSB: content does not match the table's integrity record"},
      {"SCA erased", [&](std::vector<uint8_t> &R) { std::fill(Part(R, "SCA"), Part(R, "SCA") + 0x1000, 0xFF); },
       "SCA: content does not match the table's integrity record"},
      {"table changed", [](std::vector<uint8_t> &R) { R[0x04] ^= 1; }, "$FPT: integrity value does not match the table"},
  };
  for (const Case &C : Cases) {
    // A fresh copy per case, so damage does not add up.
    std::vector<uint8_t> R = Region;
    C.Break(R);
    sim::MeRegionVerdict V = sim::MeRegionVerifier::InspectRegion(R.data(), R.size());
    EXPECT_FALSE(V.Verified) << C.What;
    EXPECT_EQ(C.Reason, V.Reason) << C.What;
  }

  // A broken second image: not verified and no dual image, but the first still boots.
  std::vector<uint8_t> R = Region;
  // Damage to the second image alone costs the verdict and the dual image, but the ME could still
  // run from OPR1. The version of the broken image is reported as 0.
  Part(R, "OPR2")[0x2000] ^= 0xFF;
  sim::MeRegionVerdict V = sim::MeRegionVerifier::InspectRegion(R.data(), R.size());
  EXPECT_FALSE(V.Verified);
  EXPECT_FALSE(V.DualImage);
  EXPECT_TRUE(V.OperationalBootable);
  EXPECT_EQ(0, V.OperationImage2.BuildNumber);

  // All records were present in the good region, so nothing had to be accepted on its structure
  // alone.
  EXPECT_TRUE(Good.StructureOnly.empty());

  // A user's image without the integrity value is checked on its structure
  // alone, and says so for every partition it could not check.
  sim::ImageParams P;
  P.FtprIntegrity = P.Opr1Integrity = false;
  P.TableIntegrity = false;
  sim::FlashImage Plain = sim::ImageBuilder::Build(P);
  std::vector<uint8_t> U(Plain.Bytes.begin() + P.MeBase, Plain.Bytes.begin() + P.MeBase + P.MeSize);
  // Both changes fall inside content that has no integrity value here. The region still verifies,
  // and the StructureOnly list is what tells the caller how little was checked.
  U[Plain.Layout.Find(Name("OPR1"))->Offset + 0x5000] ^= 0x55;
  U[Plain.Layout.Find(Name("MFS"))->Offset + 0x100] ^= 0x55;
  V = sim::MeRegionVerifier::InspectRegion(U.data(), U.size());
  EXPECT_TRUE(V.Verified) << V.Reason;
  EXPECT_FALSE(V.DualImage);
  // The table comes first, then the partitions in table order.
  EXPECT_EQ((std::vector<std::string>{"$FPT", "FTPR", "MFS", "MFSB", "SCA", "OPR1"}), V.StructureOnly);

  // One byte of a record's marker changed: that record is not there, and
  // what it covered is checked on structure only.
  std::vector<uint8_t> M = Region;
  Part(M, "OPR1")[0x60] ^= 1;
  // The table's record follows directly after the last entry: 0x30 + 0x20 * 6 = 0xF0.
  M[0x30 + 0x20 * L.Partitions.size()] ^= 1;
  V = sim::MeRegionVerifier::InspectRegion(M.data(), M.size());
  EXPECT_TRUE(V.Verified) << V.Reason;
  // FTPR and OPR2 keep records of their own and stay off the list. MFS, MFSB and SCA were covered
  // by the table's record alone, so they join it together with the table.
  EXPECT_EQ((std::vector<std::string>{"$FPT", "MFS", "MFSB", "SCA", "OPR1"}), V.StructureOnly);
}

// Without markers the images carry none of the builder's records; with a
// genuine set the verifier tells their images by their bytes alone, and
// the same bytes with the records agree.
TEST(ImageBuilderTest, ImagesWithoutMarkersAreToldByTheirBytes) {
  sim::ImageParams P;
  P.WithOpr2 = true;
  P.Opr2BelowOpr1 = true;
  P.Markers = false;
  const sim::FlashImage Image = sim::ImageBuilder::Build(P);
  const sim::ImageLayout &L = Image.Layout;
  const uint8_t *Me = Image.Bytes.data() + L.MeBase;
  EXPECT_LT(L.Find(Name("OPR2"))->Offset, L.Find(Name("OPR1"))->Offset);
  // The limit follows the lower of the two operational images: OPR2 here, and OPR1 in the usual
  // order.
  EXPECT_EQ(L.Find(Name("OPR2"))->Offset, L.FactoryDefaultLimit);
  // The loop variable hides the flash image of the same name; the bytes are reached through Me,
  // taken before the loop.
  for (const char *Image : {"FTPR", "OPR1", "OPR2"}) {
    const uint8_t *Part = Me + L.Find(Name(Image))->Offset;
    EXPECT_EQ(0u, sim::image::Le32(Part + sim::image::kManifestPartitionOffset)) << Image;
    EXPECT_NE(sim::image::kIntegrityMarker, sim::image::Le32(Part + sim::image::kIntegrityMarkerOffset)) << Image;
  }
  EXPECT_NE(sim::image::kTableIntegrityMarker, sim::image::Le32(Me + 0x30 + 0x20 * L.Partitions.size()));

  sim::GenuineImages Set;
  // Three images are learnt: FTPR, OPR1 and OPR2. The data partitions are not among them.
  EXPECT_EQ(3u, Set.AddRegion(Me, L.MeSize));
  EXPECT_EQ(0u, Set.AddRegion(Me, L.MeSize));  // equal images are kept once
  const uint8_t *Ftpr = Me + L.Find(Name("FTPR"))->Offset;
  const size_t FtprSize = L.Find(Name("FTPR"))->Size;
  using K = sim::GenuineImages::Kind;
  size_t Length = 0;
  // More bytes may be passed than the image has: the match covers the image itself and Length
  // returns its true size without the extra 0x1000.
  EXPECT_TRUE(Set.Matches(Ftpr, FtprSize + 0x1000, K::Recovery, &Length));
  EXPECT_EQ(FtprSize, Length);
  EXPECT_FALSE(Set.Matches(Ftpr, FtprSize - 1, K::Recovery));  // shorter than the image
  EXPECT_FALSE(Set.Matches(Ftpr, FtprSize, K::Operational));
  std::vector<uint8_t> Torn(Ftpr, Ftpr + FtprSize);
  // Changing the very last byte shows that the comparison runs to the end of the image.
  Torn[FtprSize - 1] ^= 1;
  EXPECT_FALSE(Set.Matches(Torn.data(), Torn.size(), K::Recovery));

  const sim::MeRegionVerdict Judged = sim::MeRegionVerifier::InspectRegion(Me, L.MeSize, &Set);
  EXPECT_TRUE(Judged.Verified) << Judged.Reason;
  // The flag concerns the bootable images, which the set recognised. The table and the data
  // partitions still appear in the StructureOnly list, as the set knows nothing of them.
  EXPECT_FALSE(Judged.OnStructureOnly);
  EXPECT_TRUE(Judged.DualImage);
  EXPECT_EQ(L.FactoryDefaultLimit, Judged.FactoryDefaultLimit);
  EXPECT_EQ((std::vector<std::string>{"$FPT", "MFS", "MFSB", "SCA"}), Judged.StructureOnly);
  // Without the set the same bytes have nothing to be compared with, so the three images join the
  // list, with OPR2 before OPR1 because it now lies lower.
  const sim::MeRegionVerdict Alone = sim::MeRegionVerifier::InspectRegion(Me, L.MeSize);
  EXPECT_TRUE(Alone.OnStructureOnly);
  EXPECT_EQ((std::vector<std::string>{"$FPT", "FTPR", "MFS", "MFSB", "SCA", "OPR2", "OPR1"}), Alone.StructureOnly);
}

TEST(ImageBuilderTest, TheMeVerifiesTheFlashOnHmrfpoLock) {
  sim::SimPlatform Sim;
  // With no delays the ME changes state at once, so the waits in enable and lock do not matter to
  // this test.
  Sim.Me.Firmware.EnableDelayUs = 0;
  Sim.Me.Firmware.LockDelayUs = 0;
  ASSERT_EQ(EFI_SUCCESS, Sim.PowerOn());
  EXPECT_EQ(0u, +QV_VAR(Sim, mNonceInfo).Result);  // the start-up lock verified the default flash
  EXPECT_EQ(sim::ImageBuilder::Default().Layout.FactoryDefaultLimit, +QV_VAR(Sim, mNonceInfo).FactoryDefaultLimit);

  NONCE_INFO Out{};
  // Enable must be given the nonce the ME currently accepts, which the start-up lock left in
  // mNonceInfo.
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoEnable)(QV_VAR(Sim, mNonceInfo).Nonce, &Out));
  const sim::ImageLayout &L = sim::ImageBuilder::Default().Layout;
  // The SPI functions take memory addresses, so the flash's base is added. OPR1 is 0x80000 bytes
  // long and 0x7F000 is its last 4 KB block.
  const uint64_t LastBlock = Sim.Flash.RomBase() + L.MeBase + L.Find(Name("OPR1"))->Offset + 0x7F000;
  // Read before the erase, because the same bytes are needed to complete the image later. The chip
  // is addressed from 0, hence the base is taken off again.
  const std::vector<uint8_t> Saved = Sim.Flash.Chip.ReadBytes(LastBlock - Sim.Flash.RomBase(), 0x1000);

  // OPR1 half-written: its last block still erased.
  UINT64 Size = 0x1000;
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiErase)(LastBlock, &Size));
  // The ME checks the flash content itself: one erased block in OPR1 breaks its integrity value,
  // so the lock is refused and Result is not 0.
  EXPECT_EQ(EFI_NOT_READY, QV_FN(Sim, QuorvelHmrfpoLock)(&Out));
  EXPECT_NE(0u, Out.Result);

  // Opened again and the rest written: the lock verifies.
  if (!Sim.Links.MeRegionOpenForHost()) {
    ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoEnable)(QV_VAR(Sim, mNonceInfo).Nonce, &Out));
  }
  // The write takes a pointer to changeable data, so it gets a copy while Saved stays const.
  std::vector<uint8_t> Copy = Saved;
  // Size is passed by address to the erase as well, so it is set again here and not relied on to
  // be unchanged.
  Size = Copy.size();
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelSpiWrite)(LastBlock, &Size, Copy.data()));
  // With the saved block back the image is whole again, and the same lock call that was refused
  // above now succeeds.
  ASSERT_EQ(EFI_SUCCESS, QV_FN(Sim, QuorvelHmrfpoLock)(&Out));
  EXPECT_EQ(0u, Out.Result);
  EXPECT_EQ(L.FactoryDefaultLimit, +Out.FactoryDefaultLimit);
}

} // namespace

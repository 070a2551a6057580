// quorvel image make / quorvel image inspect
#include "Cli.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <MeRegionVerifier.h>
#include <SimPlatform.h>
#include <TenGbeNvm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel {

namespace {

/// The layout the command builds by default: the builder's.
sim::ImageParams DefaultParams() { return sim::ImageParams{}; }

// Option values as typed on the command line. The sizes, masks, versions and seeds stay text so
// that an empty string can mean "not given"; BuildParams then leaves the builder's own default in
// place, which a number preset to 0 could not express.
struct MakeOptions {
  std::string Output;
  // Unlike the other sizes this one has a value from the start, because BuildParams clears the
  // builder's component list and fills it again from this text.
  std::string FlashSize = "16M";
  std::string DescriptorSize, MeBase, MeSize, BiosSize;
  std::vector<std::string> Regions;
  std::string TenGbe;
  std::string TenGbeDeviceId, TenGbeSeed;
  bool TenGbeEraseFirstBank = false;
  std::string BiosRead, BiosWrite, MeRead, MeWrite, GbeRead, GbeWrite;
  std::string FptArea, Ftpr, Mfs, Mfsb, Sca, Opr1, Opr2;
  bool NoSca = false;
  bool Opr2BelowOpr1 = false;
  bool NoMarkers = false;
  bool FillRegions = false;
  bool Dual = false;
  bool Single = false;
  std::string FwVersion, RecoveryVersion, Opr1Version, Opr2Version;
  std::vector<std::string> NoIntegrity;
  std::string Seed;
  bool NoBiosVolume = false;
  bool Json = false;
  bool Quiet = false;
};

struct InspectOptions {
  std::string File;
  bool Json = false;
  bool Quiet = false;
  std::string Map;
};

// Parses into 64 bits first and narrows only after the range check. 0xFFFFFFFF still passes, while
// 0x100000000 is refused; a direct cast would have turned it into 0.
uint32_t Size32(const std::string &Option, const std::string &Text) {
  uint64_t V = ParseSize(Option, Text);
  if (V > UINT32_MAX) throw UsageError(Option + ": " + Text + " is larger than 4 GB");
  return static_cast<uint32_t>(V);
}

// An access mask with one bit per region, bit n for region n. The limit handed to ParseNumber
// matches the 16 bits that the cast keeps.
uint16_t Mask16(const std::string &Option, const std::string &Text) {
  return static_cast<uint16_t>(ParseNumber(Option, Text, 0xFFFF));
}

/// An extra region: INDEX:BASE:SIZE[:FILE] (or BASE:SIZE[:FILE] for a fixed index).
sim::ImageParams::Region ParseRegion(const std::string &Option, const std::string &Arg, int FixedIndex) {
  // The colon separates fields everywhere, also inside the file name: 3:0x300000:8K:a:b splits
  // into five fields and is refused by the count check below.
  auto F = Split(Arg, ':');
  // Number of fields without the optional FILE: three when the index is part of the text
  // (FixedIndex negative), two when the caller supplies it.
  const size_t Need = FixedIndex < 0 ? 3 : 2;
  if (F.size() != Need && F.size() != Need + 1)
    throw UsageError(Option + ": '" + Arg + "' is not " + (FixedIndex < 0 ? "INDEX:" : "") + "BASE:SIZE[:FILE]");
  // At walks over the fields. Reading an index moves it on by one and a fixed index does not, so
  // from the base onwards both forms are read by the same code.
  size_t At = 0;
  unsigned Index = FixedIndex < 0 ? static_cast<unsigned>(ParseNumber(Option, F[At++], 15)) : unsigned(FixedIndex);
  // Region 0 is the descriptor, 1 the BIOS region and 2 the ME region. Their sizes are separate
  // fields of ImageParams, so taking them here too would describe the same region twice.
  if (Index <= 2) throw UsageError(Option + ": regions 0, 1 and 2 are set with their own options");
  sim::ImageParams::Region R;
  R.Index = Index;
  R.Base = Size32(Option, F[At++]);
  R.Size = Size32(Option, F[At++]);
  if (At < F.size()) {
    // The lambda below outlives this function, since the region is returned and stored in the
    // parameters until the image is built. Shared ownership keeps the bytes alive that long, and
    // copies of the lambda share one buffer.
    auto Content = std::make_shared<std::vector<uint8_t>>(ReadFile(Option, F[At]));
    // This check is what keeps the copy below inside the region, because the lambda ignores the
    // length it is passed. A file of exactly the region's size is accepted.
    if (Content->size() > R.Size)
      throw UsageError(Option + ": " + F[At] + " (" + std::to_string(Content->size()) +
                       " bytes) does not fit into the region (" + std::to_string(R.Size) + " bytes)");
    // Writes just the file's bytes. When the file is shorter than the region, the remainder keeps
    // whatever the buffer held before the call.
    R.Fill = [Content](uint8_t *Bytes, size_t) { std::copy(Content->begin(), Content->end(), Bytes); };
  }
  return R;
}

// Turns the option texts into builder parameters: it starts from the defaults and overwrites what
// was given. Malformed values and contradicting options end in a UsageError. Regions are not
// compared with each other or with the flash size here; RunMake reports what the builder itself
// refuses.
sim::ImageParams BuildParams(const MakeOptions &O) {
  sim::ImageParams P = DefaultParams();
  auto Sizes = Split(O.FlashSize, ',');
  if (Sizes.size() > 2) throw UsageError("--flash-size: one or two component sizes");
  // The defaults may already name components, and the loop appends, so without clearing the given
  // sizes would come on top of them.
  P.Components.clear();
  for (const std::string &S : Sizes) {
    uint64_t V = ParseSize("--flash-size", S);
    // A power of two has a single bit set, so V & (V - 1) is 0: 0x1000000 & 0xFFFFFF gives 0 and
    // passes, 0x600000 & 0x5FFFFF gives 0x400000 and is refused. Zero would pass that test, but
    // the lower bound has already excluded it.
    if (V < 0x80000 || V > 0x4000000 || (V & (V - 1)) != 0)
      throw UsageError("--flash-size: " + S + " is not a power of two from 512K to 64M");
    P.Components.push_back(static_cast<size_t>(V));
  }
  if (!O.DescriptorSize.empty()) P.DescriptorSize = Size32("--descriptor-size", O.DescriptorSize);
  if (!O.MeBase.empty()) P.MeBase = Size32("--me-base", O.MeBase);
  if (!O.MeSize.empty()) P.MeSize = Size32("--me-size", O.MeSize);
  if (!O.BiosSize.empty()) P.BiosSize = Size32("--bios-size", O.BiosSize);
  for (const std::string &R : O.Regions) P.ExtraRegions.push_back(ParseRegion("--region", R, -1));
  if (!O.TenGbe.empty()) {
    // R.Fill is set exactly when a FILE was given, and the two tests below use it to tell the
    // forms apart.
    sim::ImageParams::Region R = ParseRegion("--10gbe", O.TenGbe, 11);
    // Two banks of 64 KB make 0x20000 bytes. The minimum applies to the generated image alone;
    // with a FILE the region may be smaller, as long as the file fits.
    if (!R.Fill && R.Size < 0x20000)
      throw UsageError("--10gbe: " + SizeText(R.Size) + " is smaller than an NVM image's two 64 KB banks (give at "
                       "least 128K, or a FILE with the region's bytes)");
    if (!R.Fill) {
      // No file: an X722 NVM image with both banks and its board data.
      sim::TenGbeParams G;
      G.RegionSize = R.Size;
      if (!O.TenGbeDeviceId.empty())
        G.DeviceId = static_cast<uint16_t>(ParseNumber("--10gbe-device-id", O.TenGbeDeviceId, 0xFFFF));
      if (!O.TenGbeSeed.empty()) G.BoardSeed = static_cast<uint32_t>(ParseNumber("--10gbe-seed", O.TenGbeSeed, UINT32_MAX));
      G.EraseFirstBank = O.TenGbeEraseFirstBank;
      try {
        // Replaces the whole parsed region: of the original R only base and size go on, as
        // arguments. The builder's invalid_argument becomes a UsageError that names the option.
        R = sim::TenGbeNvm::Region(R.Base, G);
      } catch (const std::invalid_argument &E) {
        throw UsageError(std::string("--10gbe: ") + E.what());
      }
    }
    // Joins the same list as the --region entries and comes after them.
    P.ExtraRegions.push_back(R);
  } else if (!O.TenGbeDeviceId.empty() || !O.TenGbeSeed.empty() || O.TenGbeEraseFirstBank) {
    // Without --10gbe these values would have no image to go into, so they are refused instead of
    // being dropped silently.
    throw UsageError("the --10gbe-... options need --10gbe");
  }
  if (!O.BiosRead.empty()) P.BiosRead = Mask16("--bios-read", O.BiosRead);
  if (!O.BiosWrite.empty()) P.BiosWrite = Mask16("--bios-write", O.BiosWrite);
  if (!O.MeRead.empty()) P.MeRead = Mask16("--me-read", O.MeRead);
  if (!O.MeWrite.empty()) P.MeWrite = Mask16("--me-write", O.MeWrite);
  if (!O.GbeRead.empty()) P.GbeRead = Mask16("--gbe-read", O.GbeRead);
  if (!O.GbeWrite.empty()) P.GbeWrite = Mask16("--gbe-write", O.GbeWrite);
  if (!O.FptArea.empty()) P.FptAreaSize = Size32("--fpt-area", O.FptArea);
  if (!O.Ftpr.empty()) P.FtprSize = Size32("--ftpr", O.Ftpr);
  if (!O.Mfs.empty()) P.MfsSize = Size32("--mfs", O.Mfs);
  if (!O.Mfsb.empty()) P.MfsbSize = Size32("--mfsb", O.Mfsb);
  if (!O.Sca.empty()) P.ScaSize = Size32("--sca", O.Sca);
  if (!O.Opr1.empty()) P.Opr1Size = Size32("--opr1", O.Opr1);
  if (!O.Opr2.empty()) P.Opr2Size = Size32("--opr2", O.Opr2);
  if (O.NoSca && !O.Sca.empty()) throw UsageError("--no-sca and --sca exclude each other");
  if (O.Single && (O.Dual || !O.Opr2.empty())) throw UsageError("--single excludes --dual and --opr2");
  P.WithSca = !O.NoSca;
  // Giving an OPR2 size is enough to ask for a dual image. This must be settled before the
  // --opr2-below-opr1 check further down, so that "--opr2 512K --opr2-below-opr1" is accepted
  // without --dual.
  P.WithOpr2 = O.Dual || !O.Opr2.empty();
  if (!O.FwVersion.empty()) P.RecoveryVersion = P.Opr1Version = P.Opr2Version = ParseVersion("--fw-version", O.FwVersion);
  if (!O.RecoveryVersion.empty()) P.RecoveryVersion = ParseVersion("--recovery-version", O.RecoveryVersion);
  if (!O.Opr1Version.empty()) P.Opr1Version = ParseVersion("--opr1-version", O.Opr1Version);
  if (!O.Opr2Version.empty()) P.Opr2Version = ParseVersion("--opr2-version", O.Opr2Version);
  // Each name switches one flag off, so naming a part twice has the same effect as once. The
  // comparison is exact: "FTPR" in capitals is refused.
  for (const std::string &Part : O.NoIntegrity) {
    if (Part == "ftpr") P.FtprIntegrity = false;
    else if (Part == "opr1") P.Opr1Integrity = false;
    else if (Part == "opr2") P.Opr2Integrity = false;
    else if (Part == "table") P.TableIntegrity = false;
    else throw UsageError("--no-integrity: '" + Part + "' is not ftpr, opr1, opr2 or table");
  }
  if (!O.Seed.empty()) P.ContentSeed = static_cast<uint32_t>(ParseNumber("--seed", O.Seed, UINT32_MAX));
  P.BiosVolume = !O.NoBiosVolume;
  if (O.Opr2BelowOpr1 && !P.WithOpr2) throw UsageError("--opr2-below-opr1 needs --dual or --opr2");
  P.Opr2BelowOpr1 = O.Opr2BelowOpr1;
  if (O.NoMarkers && !O.NoIntegrity.empty()) throw UsageError("--no-markers already leaves out every integrity record");
  P.Markers = !O.NoMarkers;
  P.FillExtraRegions = O.FillRegions;
  return P;
}

// Collects the input files, checks them against the output, then parses, builds and commits. Usage
// errors leave as exceptions before Commit is reached, and the layout is printed after it, so a
// printed layout belongs to an image that was handed over for writing.
int RunMake(const MakeOptions &O) {
  std::vector<NamedFile> Files;
  for (const std::string &R : O.Regions) {
    auto F = Split(R, ':');
    // Four fields mean INDEX:BASE:SIZE:FILE. Texts with another field count are passed over here
    // without complaint, as ParseRegion rejects the malformed ones with a proper message.
    if (F.size() == 4) Files.push_back({"--region", F[3]});
  }
  // The index is fixed for this option, so a FILE is the third field, not the fourth.
  if (auto F = Split(O.TenGbe, ':'); F.size() == 3) Files.push_back({"--10gbe", F[2]});
  // Has to come before the output is opened and before BuildParams reads the region files: the
  // output path must not be one of the inputs.
  CheckDistinct(Files, {{"--output", O.Output}});
  OutputFile Output("--output", O.Output);
  sim::ImageParams P = BuildParams(O);
  sim::FlashImage Image;
  try {
    // The builder reports parameters it cannot lay out as invalid_argument. To the user that is a
    // wrong command line, hence the change to UsageError.
    Image = sim::ImageBuilder::Build(P);
  } catch (const std::invalid_argument &E) {
    throw UsageError(E.what());
  }
  Output.Commit(Image.Bytes.data(), Image.Bytes.size());
  const sim::ImageLayout &L = Image.Layout;
  if (O.Json) {
    nlohmann::ordered_json Regions = nlohmann::ordered_json::array(), Parts = nlohmann::ordered_json::array();
    // Limits are the last byte inside a region, not the first one after it: base 0x1000 with size
    // 0x200000 gives 0x200FFF.
    for (const auto &R : L.Regions)
      Regions.push_back({{"index", R.Index},
                         {"name", sim::RegionName(R.Index)},
                         {"base", R.Base},
                         {"limit", uint64_t(R.Base) + R.Size - 1},
                         {"size", R.Size}});
    // The table's own area first, as inspect lists it.
    bool TableListed = false;
    // The builder's partition list may or may not contain the table's own area. Looking first
    // avoids listing $FPT twice.
    for (const auto &Part : L.Partitions) TableListed = TableListed || sim::image::NameText(Part.Name) == "$FPT";
    // The table's area begins the ME region, so its offset is 0 and its flash address is the
    // region's base.
    if (!TableListed)
      Parts.push_back({{"name", "$FPT"}, {"offset", 0}, {"base", L.MeBase}, {"size", P.FptAreaSize}});
    // Partition offsets count from the start of the ME region, while "base" is the address in the
    // flash: offset 0x1000 in a region at 0x1000 is at 0x2000.
    for (const auto &Part : L.Partitions)
      Parts.push_back({{"name", sim::image::NameText(Part.Name)},
                       {"offset", Part.Offset},
                       {"base", uint64_t(L.MeBase) + Part.Offset},
                       {"size", Part.Size}});
    // The exit status can be a constant, since failures above leave by exception. In a single
    // image operational2 is null; both branches of the conditional are wrapped in ordered_json
    // because they need a common type.
    nlohmann::ordered_json J = {{"file", O.Output},         {"exitStatus", kExitOk}, {"size", L.FlashSize},
                        {"components", L.Components}, {"regions", Regions},
                        {"meBase", L.MeBase},         {"meLimit", uint64_t(L.MeBase) + L.MeSize - 1},
                        {"meSize", L.MeSize},
                        {"partitions", Parts},        {"dualImage", P.WithOpr2},
                        {"versions",
                         {{"recovery", sim::VersionText(P.RecoveryVersion)},
                          {"operational1", sim::VersionText(P.Opr1Version)},
                          {"operational2", P.WithOpr2 ? nlohmann::ordered_json(sim::VersionText(P.Opr2Version))
                                                      : nlohmann::ordered_json(nullptr)}}}};
    std::printf("%s\n", J.dump(2).c_str());
    return kExitOk;
  }
  // Tested after the JSON branch, so --quiet drops the summary line but not the JSON that was
  // asked for.
  if (O.Quiet) return kExitOk;
  std::printf("wrote %s: %s flash, ME region %s-%s (%s, %s image, recovery %s, operational %s%s%s), BIOS region %s\n",
              O.Output.c_str(), SizeText(L.FlashSize).c_str(), Hex(L.MeBase).c_str(),
              Hex(L.MeBase + L.MeSize - 1).c_str(), SizeText(L.MeSize).c_str(), P.WithOpr2 ? "dual" : "single",
              sim::VersionText(P.RecoveryVersion).c_str(), sim::VersionText(P.Opr1Version).c_str(),
              P.WithOpr2 ? " and " : "", P.WithOpr2 ? sim::VersionText(P.Opr2Version).c_str() : "",
              (Hex(L.BiosBase) + "-" + Hex(uint64_t(L.BiosBase) + L.BiosSize - 1)).c_str());
  return kExitOk;
}

// Loads the file into a simulated board, starts it and gathers one report from two sources: the
// board as it is after start-up, and the file's bytes as they were read. Both output forms are
// then made from that report.
int RunInspect(const InspectOptions &O) {
  // Keeps the picture from being written over the image that is being inspected.
  CheckDistinct({{"FILE", O.File}}, {{"--map", O.Map}});
  // Without --map this is a default OutputFile, which tests false below and skips the drawing.
  OutputFile MapFile = O.Map.empty() ? OutputFile() : OutputFile("--map", O.Map);
  FlashFile F = ReadFlashFile("FILE", O.File);
  auto Board = NewBoard();
  sim::SimPlatform &Sim = *Board;
  // The contents must be in place before power-on, because start-up works on them. The component
  // sizes come from the file's descriptor.
  Sim.Flash.Load(F.Bytes, F.Descriptor.Components);
  Sim.PowerOn();
  // The file's own bytes: start-up may already have changed the board's flash
  // (a module with 10GbE support restores a first bank that lost its header).
  const std::vector<uint8_t> &Bytes = F.Bytes;

  ImageReport R;
  R.Path = O.File;
  R.Size = Bytes.size();
  R.Descriptor = F.Descriptor;
  // Taken from the running board, whereas the ME and 10GbE descriptions below get the file's own
  // bytes, so that repairs made during start-up do not hide what the file holds.
  R.Board = sim::DescribeBoardFlash(Sim);
  R.Me = sim::DescribeMeImage(Sim, Bytes.data(), Bytes.size());
  R.TenGbe = sim::DescribeTenGbe(Sim, Bytes.data(), Bytes.size(), F.Descriptor);
  // The count is tested first, as Regions[2] must exist before it is read. Limit is the region's
  // last byte, so it has to be below the file size. If any condition fails, the verdict keeps its
  // initial state and the region is not examined.
  if (F.Descriptor.Regions.size() > 2 && F.Descriptor.Regions[2].InUse && F.Descriptor.Regions[2].Limit < Bytes.size()) {
    const sim::DescriptorView::Region &MeRegion = F.Descriptor.Regions[2];
    // The + 1 follows from the inclusive limit: 0x200FFF - 0x1000 + 1 is 0x200000 bytes.
    R.Verdict = sim::MeRegionVerifier::InspectRegion(Bytes.data() + MeRegion.Base, MeRegion.Limit - MeRegion.Base + 1);
  }
  R.ProtectMap = ProtectMapOf(Sim);
  // The chip's contents after start-up, compared below with the file to count the 4 KB blocks that
  // start-up rewrote.
  const std::vector<uint8_t> &Now = Sim.Flash.Chip.Bytes();
  // A block counts once however many of its bytes differ. The condition admits whole blocks only,
  // so a shorter remainder at the end would not be compared.
  for (size_t At = 0; At + 0x1000 <= Now.size(); At += 0x1000)
    if (!std::equal(Now.begin() + At, Now.begin() + At + 0x1000, Bytes.begin() + At)) ++R.StartupChangedBlocks;
  // Trouble with writing the picture is collected here instead of ending the command, so the
  // report is still printed.
  std::vector<std::string> IoProblems;
  if (MapFile) {
    FlashMapInput M;
    M.Title = "quorvel image inspect " + O.File;
    M.FlashSize = Bytes.size();
    M.RomBase = Sim.Flash.RomBase();
    M.Regions = R.Board.Regions;
    M.MeBase = R.Me.MeBase;
    // Partitions of an ME region that is not usable are left off the picture; the regions and the
    // protect map are drawn all the same.
    if (R.Me.Usable()) M.Partitions = R.Me.Partitions;
    M.ProtectMap = R.ProtectMap;
    std::string Svg = FlashMapSvg(M);
    CommitInto(IoProblems, MapFile, Svg.data(), Svg.size());
  }
  // Set before printing because the report is passed to the printers with its status, so a failed
  // picture has to be known by now.
  R.ExitStatus = IoProblems.empty() ? kExitOk : kExitIo;
  if (O.Json) std::printf("%s\n", ImageJson(R).dump(2).c_str());
  else PrintImage(stdout, R);
  return ReportIoProblems(IoProblems, kExitOk);
}

} // namespace

// Declares the options and binds each subcommand to its function; nothing is built or inspected
// here. The checks that involve several options are left to BuildParams.
void AddImageCommands(CLI::App &App, const BindAction &Bind) {
  CLI::App *Image = App.add_subcommand("image", "Build and inspect flash images");
  // "quorvel image" alone is an error: one of the subcommands has to follow.
  Image->require_subcommand(1);
  Image->footer(ExitStatusHelp("image"));

  // CLI11 keeps references to the fields and fills them while parsing, after this function has
  // returned. The handler bound below holds a copy of the pointer, which keeps the struct alive; a
  // local struct would leave those references dangling.
  auto Make = std::make_shared<MakeOptions>();
  CLI::App *M = Image->add_subcommand("make", "Build a flash image: descriptor, ME region with its partitions, BIOS "
                                              "region, optional extra regions");
  M->add_option("-o,--output", Make->Output, "Image file to write")->required()->type_name("FILE");
  // The strings passed to group() are headings in the help text and have no influence on parsing.
  const char *L = "Layout (sizes: 4096, 0x1000, 4K, 2M)";
  M->add_option("--flash-size", Make->FlashSize, "Flash component size, or two sizes SIZE,SIZE for two components "
                                                 "(powers of two, 512K to 64M; default 16M)")
      ->type_name("SIZE[,SIZE]")
      ->group(L);
  M->add_option("--descriptor-size", Make->DescriptorSize, "Descriptor region (region 0) size (default 4K)")
      ->type_name("SIZE")
      ->group(L);
  M->add_option("--me-base", Make->MeBase, "ME region (region 2) offset (default 0x1000)")->type_name("OFFSET")->group(L);
  M->add_option("--me-size", Make->MeSize, "ME region size (default 2M)")->type_name("SIZE")->group(L);
  M->add_option("--bios-size", Make->BiosSize, "BIOS region (region 1) size, ending at the top of the flash (default 8M)")
      ->type_name("SIZE")
      ->group(L);
  // expected(1) makes each --region take a single value, where a vector option would otherwise go
  // on collecting the arguments after it. TakeAll then keeps the values of all repetitions in
  // order.
  M->add_option("--region", Make->Regions,
                "An extra region INDEX:BASE:SIZE[:FILE] (3 GbE, 4 platform data, 8 EC, 11 10GbE, ...), erased or "
                "holding FILE's bytes (repeatable)")
      ->type_name("INDEX:BASE:SIZE[:FILE]")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group(L);
  M->add_flag("--fill-regions", Make->FillRegions,
              "Extra regions without FILE hold bytes from --seed (images with other seeds differ there) instead of "
              "staying erased")
      ->group(L);
  M->add_option("--10gbe", Make->TenGbe,
                "The 10GbE region (region 11) BASE:SIZE[:FILE]: an X722 NVM image with two 64 KB banks and board "
                "data (SIZE at least 128K), or FILE's bytes")
      ->type_name("BASE:SIZE[:FILE]")
      ->group(L);
  M->add_option("--10gbe-device-id", Make->TenGbeDeviceId, "PCI device identifier in the NVM image (default 0x37D0)")
      ->type_name("ID")
      ->group(L);
  M->add_option("--10gbe-seed", Make->TenGbeSeed, "Seed of the board data (board addresses) in the NVM image")
      ->type_name("N")
      ->group(L);
  M->add_flag("--10gbe-erase-first-bank", Make->TenGbeEraseFirstBank,
              "Leave the NVM image's first bank erased (the module restores it from the second)")
      ->group(L);
  const char *Pm = "Descriptor permissions (bit n = region n)";
  // As an example of the bits, 0x081B stands for regions 0, 1, 3, 4 and 11, and the write mask
  // 0x081A is the same without region 0, the descriptor. The defaults named in these texts are not
  // applied here; the values come from ImageParams, so both have to be changed together.
  M->add_option("--bios-read", Make->BiosRead, "BIOS master read access (default 0x081B)")->type_name("MASK")->group(Pm);
  M->add_option("--bios-write", Make->BiosWrite, "BIOS master write access (default 0x081A)")->type_name("MASK")->group(Pm);
  M->add_option("--me-read", Make->MeRead, "ME master read access (default 0x000D)")->type_name("MASK")->group(Pm);
  M->add_option("--me-write", Make->MeWrite, "ME master write access (default 0x000C)")->type_name("MASK")->group(Pm);
  M->add_option("--gbe-read", Make->GbeRead, "GbE master read access (default 0x0008)")->type_name("MASK")->group(Pm);
  M->add_option("--gbe-write", Make->GbeWrite, "GbE master write access (default 0x0008)")->type_name("MASK")->group(Pm);
  const char *Pt = "ME partitions, in this order after the table's area";
  M->add_option("--fpt-area", Make->FptArea, "Table area ($FPT) size (default 4K)")->type_name("SIZE")->group(Pt);
  M->add_option("--ftpr", Make->Ftpr, "FTPR (recovery image) size (default 448K)")->type_name("SIZE")->group(Pt);
  M->add_option("--mfs", Make->Mfs, "MFS size (default 256K)")->type_name("SIZE")->group(Pt);
  M->add_option("--mfsb", Make->Mfsb, "MFSB size (default 64K)")->type_name("SIZE")->group(Pt);
  M->add_option("--sca", Make->Sca, "SCA size (default 64K)")->type_name("SIZE")->group(Pt);
  M->add_flag("--no-sca", Make->NoSca, "No SCA partition")->group(Pt);
  M->add_option("--opr1", Make->Opr1, "OPR1 (operational image) size (default 512K)")->type_name("SIZE")->group(Pt);
  M->add_option("--opr2", Make->Opr2, "OPR2 size; implies --dual (default 512K)")->type_name("SIZE")->group(Pt);
  M->add_flag("--dual", Make->Dual, "Dual image: an OPR2 partition too")->group(Pt);
  M->add_flag("--opr2-below-opr1", Make->Opr2BelowOpr1,
              "OPR2 before OPR1 (the factory-default area then ends where OPR2 starts)")
      ->group(Pt);
  // Changes nothing in the parameters; BuildParams reads it to refuse a combination with --dual or
  // --opr2.
  M->add_flag("--single", Make->Single, "Single image (the default)")->group(Pt);
  const char *V = "Firmware (versions Major.Minor.Patch.Build)";
  M->add_option("--fw-version", Make->FwVersion, "Version of every image (default 4.1.4.339)")->type_name("V")->group(V);
  M->add_option("--recovery-version", Make->RecoveryVersion, "FTPR version")->type_name("V")->group(V);
  M->add_option("--opr1-version", Make->Opr1Version, "OPR1 version")->type_name("V")->group(V);
  M->add_option("--opr2-version", Make->Opr2Version, "OPR2 version")->type_name("V")->group(V);
  // One value per use again, so that "--no-integrity ftpr --no-integrity table" collects two
  // names. BuildParams checks them, not the parser.
  M->add_option("--no-integrity", Make->NoIntegrity,
                "No integrity value in that image's manifest (ftpr, opr1, opr2), or no integrity record of the "
                "table and the data partitions MFS, MFSB, SCA (table); repeatable")
      ->type_name("PART")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group(V);
  M->add_flag("--no-markers", Make->NoMarkers,
              "None of this builder's own records, as in an image from another builder: no partition name in the "
              "manifests, no integrity values, no table record (the ME then tells images by their bytes alone)")
      ->group(V);
  M->add_option("--seed", Make->Seed, "Seed of the images' content, so that two images differ (default 1)")
      ->type_name("N")
      ->group(V);
  M->add_flag("--no-bios-volume", Make->NoBiosVolume, "Leave the BIOS region erased (no firmware volume)")->group(V);
  M->add_flag("--json", Make->Json, "Print the layout as JSON");
  M->add_flag("-q,--quiet", Make->Quiet, "Print nothing but errors (no summary line; --json still prints)");
  M->footer(std::string("Example: quorvel image make -o new.bin --fw-version 4.2.0.100 --seed 2\n\n") +
            ExitStatusHelp("image make"));
  // Capturing the shared pointer by value is what carries the parsed options to the time the
  // command runs.
  Bind(M, [Make] { return RunMake(*Make); });

  auto Inspect = std::make_shared<InspectOptions>();
  CLI::App *I = Image->add_subcommand(
      "inspect", "Show what a flash image holds, as the module reads it: descriptor (signature, components, ROM base, "
                 "regions with the BIOS master's permissions), the ME region's partitions, manifest versions, the "
                 "verdict the ME would give on its region at boot, the 10GbE region, and the protect map the module "
                 "reports on it");
  // Having no leading dashes, FILE is a positional argument. The empty type name keeps a type
  // label from appearing next to it in the help.
  I->add_option("FILE", Inspect->File, "Flash image")->required()->type_name("");
  I->add_flag("--json", Inspect->Json, "Print JSON");
  I->add_flag("-q,--quiet", Inspect->Quiet, "No progress display (inspect shows none; accepted as by every command)");
  I->add_option("--map", Inspect->Map, "Write a picture of the flash (SVG)")->type_name("FILE.svg");
  I->footer(ExitStatusHelp("image inspect"));
  Bind(I, [Inspect] { return RunInspect(*Inspect); });
}

} // namespace quorvel

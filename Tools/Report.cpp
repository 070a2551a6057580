// What the commands print: plain text for people, JSON for programs.
#include "Cli.h"

#include <nlohmann/json.hpp>

#include <HostMachine.h>
#include <FaultCampaign.h>
#include <Library/SpsUpdateLib.h>

namespace quorvel {

using json = nlohmann::ordered_json;

namespace {

// No version becomes JSON null rather than an empty string, so a program can tell "none" from
// text. Both arms are wrapped in json because the conditional operator needs one common type.
json VersionJson(const std::optional<SPS_ME_FW_VERSION> &V) {
  return V ? json(sim::VersionText(*V)) : json(nullptr);
}

/// A version the ME reports: all zero means none.
std::optional<SPS_ME_FW_VERSION> Reported(const SPS_ME_FW_VERSION &V) {
  if (V.MajorNumber == 0 && V.MinorNumber == 0 && V.PatchNumber == 0 && V.BuildNumber == 0) return std::nullopt;
  return V;
}

std::string VersionOrDash(const std::optional<SPS_ME_FW_VERSION> &V) { return V ? sim::VersionText(*V) : "-"; }

const char *YesNo(bool B) { return B ? "yes" : "no"; }

// Read and Write are bit masks with one bit per region index. With Read 0x5, Write 0x1 and Index 2
// the shifted values end in 1 and 0, which gives "r-".
std::string Permission(uint32_t Read, uint32_t Write, unsigned Index) {
  std::string P;
  P += (Read >> Index) & 1 ? 'r' : '-';
  P += (Write >> Index) & 1 ? 'w' : '-';
  return P;
}

std::string MeStateName(unsigned State) {
  switch (State) {
  case 5:
    return "normal";
  case 2:
    return "recovery";
  case 0:
    return "reset";
  case 1:
    return "initialising";
  default:
    return "state " + std::to_string(State);
  }
}

const char *ScopeName(uint32_t Scope) {
  switch (Scope) {
  case 0:
    return "whole ME region";
  case 1:
    return "operational region";
  default:
    return "undecided";
  }
}

// Both ends are inclusive, so the size is Last - First + 1 and an empty run cannot be expressed.
// Code that builds runs must leave out empty input.
struct Run {
  uint64_t First;
  uint64_t Last;
};

/// Consecutive 4 KB blocks for which Pick holds, as flash-address runs.
std::vector<Run> BlockRuns(size_t Blocks, uint64_t RomBase, const std::function<bool(size_t)> &Pick) {
  std::vector<Run> Runs;
  for (size_t B = 0; B < Blocks; ++B) {
    if (!Pick(B)) continue;
    uint64_t First = RomBase + B * 0x1000ull;
    // Blocks come in ascending order, so only the last run can touch the new block. With RomBase
    // 0xFF000000 and blocks 2, 3 and 5 picked, the runs are 0xFF002000-0xFF003FFF and
    // 0xFF005000-0xFF005FFF.
    if (!Runs.empty() && Runs.back().Last + 1 == First) Runs.back().Last = First + 0xFFF;
    else Runs.push_back({First, First + 0xFFF});
  }
  return Runs;
}

/// Consecutive caller ranges with the same action.
std::vector<Run> CallerRuns(const std::vector<sim::CallerRange> &Ranges, sim::CallerRange::Action What) {
  std::vector<Run> Runs;
  for (const sim::CallerRange &R : Ranges) {
    // An empty range would give a limit below its base, so it is dropped.
    if (R.What != What || R.Length == 0) continue;
    // Joins only with the run before it, so ranges that do not follow each other in address order
    // stay separate runs. A range of another action in between leaves an address gap and so ends
    // the run.
    if (!Runs.empty() && Runs.back().Last + 1 == R.Address) Runs.back().Last = R.Address + R.Length - 1;
    else Runs.push_back({R.Address, R.Address + R.Length - 1});
  }
  return Runs;
}

// The result is an array even when there is no run, so readers need no null check. The limit is
// inclusive like Run::Last.
json RunsJson(const std::vector<Run> &Runs) {
  json A = json::array();
  for (const Run &R : Runs) A.push_back({{"base", R.First}, {"limit", R.Last}, {"size", R.Last - R.First + 1}});
  return A;
}

void PrintRuns(std::FILE *Out, const char *What, const std::vector<Run> &Runs) {
  uint64_t Total = 0;
  for (const Run &R : Runs) Total += R.Last - R.First + 1;
  // The strings built here are temporaries that live until the call ends, so their c_str()
  // pointers hold for fprintf. Keeping such a pointer in a variable for a later call would leave
  // it dangling.
  std::fprintf(Out, "  %-28s %s%s\n", What, Runs.empty() ? "none" : SizeText(Total).c_str(),
               Runs.empty() ? "" : (" in " + std::to_string(Runs.size()) + (Runs.size() == 1 ? " run" : " runs")).c_str());
  // The total above covers every run, but only the first eight are listed: 11 runs print eight
  // lines and "... 3 more".
  const size_t Shown = std::min<size_t>(Runs.size(), 8);
  for (size_t I = 0; I < Shown; ++I)
    std::fprintf(Out, "    %s-%s  %s\n", Hex(Runs[I].First).c_str(), Hex(Runs[I].Last).c_str(),
                 SizeText(Runs[I].Last - Runs[I].First + 1).c_str());
  if (Runs.size() > Shown) std::fprintf(Out, "    ... %zu more\n", Runs.size() - Shown);
}

std::string Joined(const std::vector<std::string> &Names) {
  std::string T;
  for (const std::string &N : Names) T += (T.empty() ? "" : ", ") + N;
  return T;
}

json MeJson(const sim::MeSnapshot &S) {
  json J = {{"state", MeStateName(S.CurrentState)},
            {"initComplete", S.InitComplete},
            {"recovery", VersionJson(Reported(S.Recovery))},
            {"operational1", VersionJson(Reported(S.Operational1))},
            {"operational2", VersionJson(Reported(S.Operational2))}};
  // Without a verdict the fields below are null, which differs from false: there is no judgement
  // to report. The reason is given only when a verdict exists and failed.
  J["regionVerified"] = S.Verdict ? json(S.Verdict->Verified) : json(nullptr);
  J["structureOnly"] = S.Verdict ? json(S.Verdict->StructureOnly) : json(nullptr);
  J["regionProblem"] = S.Verdict && !S.Verdict->Verified ? json(S.Verdict->Reason) : json(nullptr);
  J["onStructureOnly"] = S.Verdict ? json(S.Verdict->OnStructureOnly) : json(nullptr);
  return J;
}

} // namespace

// The numbers go out next to the sentence from Text(), so a program need not parse the sentence
// that PrintUpdate shows.
json AreaJson(const sim::AreaDifference &A) {
  return {{"name", A.Name},       {"offset", A.Offset},     {"size", A.Size},
          {"blocks", A.Blocks},   {"blocksDifferent", A.Different}, {"oldImage", A.OldImage},
          {"newImage", A.NewImage}, {"erased", A.Erased},   {"other", A.Other},
          {"text", A.Text()}};
}

namespace {

/// The flash against the expected result: every area with differing blocks.
json ExpectedJson(const sim::SessionReport &R) {
  // Null says that there is no expected result to compare with, which is not the same as equal.
  // UpdateJson puts null in blocksDifferentFromExpected in the same case.
  if (!R.Expected) return nullptr;
  json Areas = json::array();
  for (const sim::AreaDifference &A : R.Expected->Areas) Areas.push_back(AreaJson(A));
  return {{"equal", R.Expected->Equal()},
          {"newImageChanged", R.Expected->NewImageChanged},
          {"blocksDifferent", R.Expected->BlocksDifferent},
          {"areas", Areas}};
}

// Takes milliseconds and keeps three decimals below ten seconds: 1234 gives "1.234 s", 12345 gives
// "12.3 s".
std::string Seconds(double Ms) {
  char T[32];
  std::snprintf(T, sizeof T, Ms < 10000 ? "%.3f s" : "%.1f s", Ms / 1000.0);
  return T;
}

} // namespace

// The wording follows two questions: was the verdict reached on structure only, and did it pass. A
// failed verdict carries V.Reason, and the partitions without integrity data are named whenever
// there are some, on a pass too, so that a reader sees what was not checked.
std::string VerdictText(const sim::MeRegionVerdict &V) {
  if (V.OnStructureOnly) {
    // No genuine images to compare with: even matching integrity records
    // say only that the bytes are whole, not that they are genuine.
    const std::string Records = V.StructureOnly.empty()
                                  ? "the integrity records match"
                                  : "no integrity data for " + Joined(V.StructureOnly);
    const std::string Why = " (no genuine images to compare the bytes with; " + Records + ")";
    return V.Verified ? "verified on structure only" + Why : "not verified: " + V.Reason + "; on structure only" + Why;
  }
  std::string Structure;
  if (!V.StructureOnly.empty()) Structure = "structure only for " + Joined(V.StructureOnly) + " (no integrity data)";
  if (!V.Verified) return "not verified: " + V.Reason + (Structure.empty() ? "" : "; " + Structure);
  return Structure.empty() ? "verified (the content of every partition checked)" : "verified on " + Structure;
}

// Null fields follow the verdict: no problem when it passed, no boot version when nothing boots.
// The two table faults are merged into fptBad, and the sentence for people is included so that
// both outputs agree.
json VerdictJson(const sim::MeRegionVerdict &V) {
  return {{"verified", V.Verified},
          {"onStructureOnly", V.OnStructureOnly},
          {"structureOnly", V.StructureOnly},
          {"problem", V.Verified ? json(nullptr) : json(V.Reason)},
          {"boots", sim::MeBootName(V.Boot)},
          {"bootVersion", V.Boot == sim::MeBoot::Nothing ? json(nullptr) : json(sim::VersionText(V.BootVersion))},
          {"fptBad", V.TableBad || V.TableMismatch},
          {"recoveryLoadFault", V.RecoveryLoadFault},
          {"text", VerdictText(V)}};
}

// Codes are turned into names by position, so the order of Parts must follow the order of the
// codes.
std::string ProgressName(uint64_t Progress) {
  static const char *const Parts[] = {"$FPT", "MFSB", "SCA", "FTPR", "MFS", "OPR1", "OPR2", "ASAP"};
  if (Progress == 0) return "none";
  if (Progress == 0x0D) return "ME region opened";
  if (Progress == 0x0E) return "ME region not opened";
  // Eight erase codes map onto all eight names: 0x20 - 0x1D is 3, so 0x20 is the erase of FTPR.
  if (Progress >= 0x1D && Progress <= 0x24) return std::string("erase of ") + Parts[Progress - 0x1D] + " finished";
  // The write codes start again at the first name: 0x30 - 0x2F is 1, which is MFSB. The span stops
  // at index 6, so no code here stands for a write of ASAP.
  if (Progress >= 0x2F && Progress <= 0x35) return std::string("write of ") + Parts[Progress - 0x2F] + " finished";
  if (Progress == 0x3D) return "verification failed";
  if (Progress == 0x3E) return "verification passed";
  if (Progress == 0x40) return "upgrade done";
  return "unknown";
}

std::string ProtectEntryWhat(const SPI_PROTECT_MAP_ENTRY &E, uint64_t RomBase, const sim::BoardFlashView &Board) {
  // The order of the tests decides the answer. The attribute wins over any region the entry lies
  // in, then come entries beyond 4 GB, then exact regions, and last the region around the entry.
  if (E.Attribute == SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT) return "ME factory-default area";
  // The flash ends at 4 GB: a region of a broken descriptor can lie beyond.
  if (E.Limit > 0xFFFFFFFFull) return "past the end of the flash (a descriptor region outside the image)";
  // Entry limits and region limits are both inclusive. Region addresses are offsets into the
  // flash, so RomBase is added to compare them with the mapped addresses of the entry.
  for (const auto &R : Board.Regions)
    if (E.Base == RomBase + R.Base && E.Limit == RomBase + R.Limit) {
      const std::string Name = std::string(sim::RegionName(R.Index)) + " region";
      // Tested before the read bit, so a region that the BIOS can neither write nor read is
      // described as not writable.
      if (((Board.BiosWrite >> R.Index) & 1) == 0) return Name + " (BIOS may not write it)";
      if (((Board.BiosRead >> R.Index) & 1) == 0) return Name + " (BIOS may not read it)";
      if (R.Index == SPI_REGION_10GBE) return Name + " whole (the module found no board data in it; kept as it is)";
      return Name + " whole";
    }
  // The innermost region that holds the entry: regions of a broken
  // descriptor may overlap.
  const sim::BoardFlashView::Region *Holder = nullptr;
  // The strict comparison keeps the smallest region and, among equal sizes, the first. If one
  // region spans 0x0-0xFFFFFF and another 0x3000-0x12FFF, an entry inside both is named after the
  // second.
  for (const auto &R : Board.Regions)
    if (E.Base >= RomBase + R.Base && E.Limit <= RomBase + R.Limit &&
        (Holder == nullptr || R.Limit - R.Base < Holder->Limit - Holder->Base))
      Holder = &R;
  if (Holder != nullptr) return std::string("data in the ") + sim::RegionName(Holder->Index) + " region";
  return "range";
}

// Gives both the mapped address and the offset into the flash: base 0xFF003000 with RomBase
// 0xFF000000 has offset 0x3000. RomBase must belong to the flash the map describes, or the offset
// and the description come out wrong.
json ProtectEntryJson(const SPI_PROTECT_MAP_ENTRY &E, uint64_t RomBase, const sim::BoardFlashView &Board) {
  return {{"base", uint64_t(E.Base)},
          {"limit", uint64_t(E.Limit)},
          {"offset", uint64_t(E.Base - RomBase)},
          {"size", uint64_t(E.Limit - E.Base + 1)},
          {"attribute", uint32_t(E.Attribute)},
          {"what", ProtectEntryWhat(E, RomBase, Board)}};
}

// --- inspect ---------------------------------------------------------------------

/// The module's protect map holds the whole 10GbE region: it uses none of
/// the board-data ranges it may read in the first bank.
bool TenGbeKeptWhole(const ImageReport &R) {
  if (!R.TenGbe) return false;
  const uint64_t Base = R.Board.RomBase + R.TenGbe->Base;
  // Both ends must match. An entry over only a part of the region does not count, since the rest
  // of the region would then not be kept.
  for (const auto &E : R.ProtectMap)
    if (E.Base == Base && E.Limit == Base + R.TenGbe->Size - 1) return true;
  return false;
}

// Addresses and sizes are JSON numbers, while masks, the signature, control words and checksums
// are Hex strings. Absent parts are null rather than left out, so the top-level keys are the same
// for each image.
json ImageJson(const ImageReport &R) {
  const sim::DescriptorView &D = R.Descriptor;
  json Regions = json::array();
  for (const auto &G : R.Board.Regions) {
    Regions.push_back({{"index", G.Index},
                       {"name", sim::RegionName(G.Index)},
                       {"base", G.Base},
                       {"limit", G.Limit},
                       {"size", G.Limit - G.Base + 1},
                       {"biosRead", ((R.Board.BiosRead >> G.Index) & 1) != 0},
                       {"biosWrite", ((R.Board.BiosWrite >> G.Index) & 1) != 0}});
  }
  json J = {{"file", R.Path},
            {"exitStatus", R.ExitStatus},
            {"size", R.Size},
            {"descriptor",
             {{"signature", Hex(D.Signature)},
              {"valid", D.DescriptorMode},
              {"components", D.Components},
              {"romBase", R.Board.RomBase},
              {"biosReadAccess", Hex(R.Board.BiosRead, 4)},
              {"biosWriteAccess", Hex(R.Board.BiosWrite, 4)},
              {"regions", Regions},
              {"warnings", D.Warnings}}}};
  const sim::MeImageView &M = R.Me;
  // The keys are filled with null first and overwritten below. ordered_json keeps the order of
  // insertion, so the layout stays the same whether or not the ME region was usable.
  json Me = {{"fptSearch", host::StatusName(M.SearchStatus)},
             {"imageCheck", host::StatusName(M.CheckStatus)},
             {"base", nullptr},
             {"limit", nullptr},
             {"size", nullptr},
             {"fptOffset", nullptr},
             {"partitions", nullptr},
             {"dualImage", nullptr}};
  // Address, size and partitions go out only for a usable image. When the search found a table but
  // the image did not check, the branch below gives just the table's offset, and the two status
  // fields say why.
  if (M.Usable()) {
    json Parts = json::array();
    for (const sim::PartitionView &P : M.Partitions)
      Parts.push_back({{"name", sim::image::NameText(P.Name)},
                       {"offset", P.Offset},
                       {"size", P.Size},
                       {"base", M.MeBase + P.Offset},
                       {"inRegion", P.InRegion}});
    Me["base"] = M.MeBase;
    Me["limit"] = M.MeBase + M.MeSize - 1;
    Me["size"] = M.MeSize;
    Me["fptOffset"] = M.FptOffset;
    Me["partitions"] = Parts;
    Me["dualImage"] = M.DualImage();
  } else if (!EFI_ERROR(M.SearchStatus)) {
    Me["fptOffset"] = M.FptOffset;
  }
  J["meRegion"] = Me;
  J["meVerdict"] = R.Verdict ? VerdictJson(*R.Verdict) : json(nullptr);
  J["versions"] = {{"recovery", VersionJson(M.Recovery)},
                   {"operational1", VersionJson(M.Operational1)},
                   {"operational2", VersionJson(M.Operational2)}};
  // deviceId and computedChecksum can be null on their own, even when the region exists. keptWhole
  // tells a reader that the protect map covers the whole region, so the boardData ranges listed
  // were read but not used.
  if (R.TenGbe) {
    const sim::TenGbeView &G = *R.TenGbe;
    J["tenGbe"] = {{"base", G.Base},
                   {"size", G.Size},
                   {"pastImage", G.PastImage},
                   {"controlWord", Hex(G.ControlWord, 4)},
                   {"roCommandVersion", Hex(G.RoCommandVersion, 4)},
                   {"firstBankValid", G.FirstBankValid},
                   {"deviceId", G.DeviceId ? json(Hex(*G.DeviceId, 4)) : json(nullptr)},
                   {"x722", G.X722},
                   {"storedChecksum", Hex(G.StoredChecksum, 4)},
                   {"moduleSupport", G.ModuleSupport},
                   {"keptWhole", TenGbeKeptWhole(R)},
                   {"computedChecksum", G.ComputedChecksum ? json(Hex(*G.ComputedChecksum, 4)) : json(nullptr)},
                   {"boardData", [&] {
                      // The array is built in a lambda called on the spot, so it can stand inside
                      // the initialiser and stays an array even when empty.
                      json A = json::array();
                      for (const auto &B : G.BoardData) A.push_back({{"offset", B.Offset}, {"size", B.Size}});
                      return A;
                    }()}};
  } else {
    J["tenGbe"] = nullptr;
  }
  J["startupChangedBlocks"] = R.StartupChangedBlocks;
  json Map = json::array();
  for (const auto &E : R.ProtectMap) Map.push_back(ProtectEntryJson(E, R.Board.RomBase, R.Board));
  J["protectMap"] = Map;
  J["exitStatus"] = R.ExitStatus;
  return J;
}

// Goes from the whole to its parts: file, descriptor, regions, ME region, 10GbE region, protect
// map. It reads the same ImageReport as ImageJson, so a field added to one output has to be added
// to the other as well if both are to tell the same.
void PrintImage(std::FILE *Out, const ImageReport &R) {
  const sim::DescriptorView &D = R.Descriptor;
  std::fprintf(Out, "%s: %s flash image (%llu bytes)\n", R.Path.c_str(), SizeText(R.Size).c_str(),
               static_cast<unsigned long long>(R.Size));
  std::string Parts;
  for (size_t S : D.Components) Parts += (Parts.empty() ? "" : " + ") + SizeText(S);
  std::fprintf(Out, "descriptor: signature %s (%s), %zu component%s: %s\n", Hex(D.Signature).c_str(),
               D.DescriptorMode ? "valid" : "not valid", D.Components.size(), D.Components.size() == 1 ? "" : "s",
               Parts.c_str());
  for (const std::string &W : D.Warnings) std::fprintf(Out, "warning: %s\n", W.c_str());
  if (EFI_ERROR(R.Board.RomBaseStatus))
    std::fprintf(Out, "ROM base: unknown (%s)\n", host::StatusName(R.Board.RomBaseStatus).c_str());
  else
    std::fprintf(Out, "ROM base: %s\n", Hex(R.Board.RomBase).c_str());
  std::fprintf(Out, "regions (BIOS master: read %s, write %s):\n", Hex(R.Board.BiosRead, 4).c_str(),
               Hex(R.Board.BiosWrite, 4).c_str());
  std::fprintf(Out, "  %-3s %-14s %-10s %-10s %-9s %s\n", "#", "region", "base", "limit", "size", "BIOS");
  for (const auto &G : R.Board.Regions)
    std::fprintf(Out, "  %-3u %-14s %-10s %-10s %-9s %s\n", G.Index, sim::RegionName(G.Index), Hex(G.Base).c_str(),
                 Hex(G.Limit).c_str(), SizeText(G.Limit - G.Base + 1).c_str(),
                 Permission(R.Board.BiosRead, R.Board.BiosWrite, G.Index).c_str());

  const sim::MeImageView &M = R.Me;
  // Three cases: no table found, a table in an image that does not check, and a usable image. The
  // second prints CheckStatus if that is an error and RegionInfoStatus otherwise, so the stage
  // that stopped is the one shown.
  if (EFI_ERROR(M.SearchStatus)) {
    std::fprintf(Out, "ME region: no Flash Partition Table found (%s)\n", host::StatusName(M.SearchStatus).c_str());
  } else if (!M.Usable()) {
    std::fprintf(Out, "ME region: a table at %s, but the image does not check as a full flash image (%s)\n",
                 Hex(M.FptOffset).c_str(),
                 host::StatusName(EFI_ERROR(M.CheckStatus) ? M.CheckStatus : M.RegionInfoStatus).c_str());
  } else {
    // The heading counts one entry less than the rows listed below, so six rows are announced as
    // five entries. The test for an empty list is needed because 0 - 1 in an unsigned type would
    // wrap to a huge number.
    std::fprintf(Out, "ME region: %s-%s (%s), Flash Partition Table with %zu entries, %s image\n",
                 Hex(M.MeBase).c_str(), Hex(M.MeBase + M.MeSize - 1).c_str(), SizeText(M.MeSize).c_str(),
                 M.Partitions.empty() ? 0 : M.Partitions.size() - 1, M.DualImage() ? "dual" : "single");
    std::fprintf(Out, "  %-9s %-10s %-10s %-9s %s\n", "partition", "offset", "base", "size", "in region");
    for (const sim::PartitionView &P : M.Partitions)
      std::fprintf(Out, "  %-9s %-10s %-10s %-9s %s\n", sim::image::NameText(P.Name).c_str(), Hex(P.Offset).c_str(),
                   Hex(M.MeBase + P.Offset).c_str(), SizeText(P.Size).c_str(), YesNo(P.InRegion));
  }
  std::fprintf(Out, "versions: recovery (FTPR) %s, operational 1 (OPR1) %s, operational 2 (OPR2) %s\n",
               VersionOrDash(M.Recovery).c_str(), VersionOrDash(M.Operational1).c_str(),
               VersionOrDash(M.Operational2).c_str());
  if (R.Verdict) {
    const sim::MeRegionVerdict &V = *R.Verdict;
    // The version is added only when something boots, and it brings its own leading blank, so the
    // line has no stray space otherwise.
    std::fprintf(Out, "ME verdict at boot: %s; boots %s%s\n", VerdictText(V).c_str(), sim::MeBootName(V.Boot),
                 V.Boot == sim::MeBoot::Nothing ? "" : (" " + sim::VersionText(V.BootVersion)).c_str());
    if (V.OnStructureOnly)
      std::fprintf(Out, "  a lone image can be checked on its structure only: the ME tells a genuine image by its "
                        "bytes, and only an update (the flash before it and the new image) gives the genuine set\n");
  }
  if (R.TenGbe) {
    const sim::TenGbeView &G = *R.TenGbe;
    std::fprintf(Out, "10GbE region: %s-%s (%s%s), first bank %s (control word %s, RO command version %s)\n",
                 Hex(G.Base).c_str(), Hex(G.Base + G.Size - 1).c_str(), SizeText(G.Size).c_str(),
                 G.PastImage ? " up to the end of the image" : "",
                 G.FirstBankValid ? "valid" : "not valid", Hex(G.ControlWord, 4).c_str(),
                 Hex(G.RoCommandVersion, 4).c_str());
    // Left without a newline: exactly one branch of the chain below completes the line. A new
    // branch has to end it too.
    std::fprintf(Out, "  device %s%s, checksum stored %s", G.DeviceId ? Hex(*G.DeviceId, 4).c_str() : "unknown",
                 G.X722 ? " (X722)" : " (not an X722 image)", Hex(G.StoredChecksum, 4).c_str());
    // The order of the branches matters. Without module support, or with less than one 64 KB bank
    // (0x10000 bytes), there is no checksum to show. A region kept whole must be caught before the
    // plain count of ranges, which would otherwise read as if the ranges were in use.
    if (!G.ModuleSupport)
      std::fprintf(Out, "; checksum and board data: not built with 10GbE support\n");
    else if (G.Size < 0x10000)
      std::fprintf(Out, "; checksum and board data: none, the region is smaller than one 64 KB bank\n");
    else if (TenGbeKeptWhole(R))
      std::fprintf(Out, ", computed %s; board data: none used, the module's protect map keeps the whole region "
                        "(%zu ranges read in the first bank)\n",
                   G.ComputedChecksum ? Hex(*G.ComputedChecksum, 4).c_str() : "- (range words outside the bank)",
                   G.BoardData.size());
    else
      std::fprintf(Out, ", computed %s, %zu board-data ranges\n",
                   G.ComputedChecksum ? Hex(*G.ComputedChecksum, 4).c_str() : "- (range words outside the bank)",
                   G.BoardData.size());
  }
  if (R.StartupChangedBlocks != 0)
    std::fprintf(Out, "note: the module's start-up rewrote %llu blocks of 4 KB on the board; the report shows the file\n",
                 static_cast<unsigned long long>(R.StartupChangedBlocks));
  std::fprintf(Out, "protect map (as the module reports it on this flash): %zu entr%s\n", R.ProtectMap.size(),
               R.ProtectMap.size() == 1 ? "y" : "ies");
  for (const auto &E : R.ProtectMap)
    std::fprintf(Out, "  %s-%s  %s\n", Hex(E.Base).c_str(), Hex(E.Limit).c_str(),
                 ProtectEntryWhat(E, R.Board.RomBase, R.Board).c_str());
}

// --- protect map -------------------------------------------------------------------

json ProtectMapJson(const std::vector<SPI_PROTECT_MAP_ENTRY> &Map, uint64_t RomBase, const sim::BoardFlashView &Board) {
  json A = json::array();
  for (const auto &E : Map) A.push_back(ProtectEntryJson(E, RomBase, Board));
  return {{"romBase", RomBase}, {"protectMap", A}};
}

void PrintProtectMap(std::FILE *Out, const std::vector<SPI_PROTECT_MAP_ENTRY> &Map, uint64_t RomBase,
                     const sim::BoardFlashView &Board) {
  std::fprintf(Out, "protect map: %zu entr%s (ROM base %s)\n", Map.size(), Map.size() == 1 ? "y" : "ies",
               Hex(RomBase).c_str());
  if (!Map.empty())
    std::fprintf(Out, "  %-3s %-10s %-10s %-10s %-9s %-9s %s\n", "#", "base", "limit", "offset", "size", "attribute",
                 "covers");
  for (size_t I = 0; I < Map.size(); ++I) {
    const auto &E = Map[I];
    std::fprintf(Out, "  %-3zu %-10s %-10s %-10s %-9s %-9u %s\n", I, Hex(E.Base).c_str(), Hex(E.Limit).c_str(),
                 Hex(E.Base - RomBase).c_str(), SizeText(E.Limit - E.Base + 1).c_str(), E.Attribute,
                 ProtectEntryWhat(E, RomBase, Board).c_str());
  }
}

// --- update --------------------------------------------------------------------------

json UpdateJson(const UpdateRun &U) {
  const sim::SessionReport &R = U.Report;
  const sim::CallerReport &C = R.Caller;
  // The flash is mapped so that it ends at 4 GB: a flash of 16 MB, 0x1000000 bytes, starts at
  // 0xFF000000. The block runs and the offsets of the protect map below are counted from this
  // value.
  const uint64_t RomBase = 0x100000000ull - U.FlashSize;
  // The count of erase records serves for the program records too, so ModuleErases and
  // ModulePrograms must have the same length, one element per 4 KB block.
  const size_t Blocks = R.ModuleErases.size();
  json Failure = nullptr;
  if (C.Failure)
    Failure = {{"what", C.FailureWhat},
               {"address", C.Failure->Address},
               {"length", C.Failure->Length},
               {"status", host::StatusName(C.Failure->Status)}};
  json Map = json::array();
  for (const auto &E : C.ProtectMap) Map.push_back(ProtectEntryJson(E, RomBase, U.Board));
  const auto &T = U.Timing;
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string, and into an array otherwise, so one malformed pair changes the shape of the output.
  // Optional parts are null instead of left out. blocksDifferentFromExpected is null without an
  // expected result, since 0 would read as a match. Times kept in nanoseconds are divided by 1e6:
  // 2500000 ns is 2.5 ms.
  return {
      {"outcome", sim::OutcomeName(R.What)},
      {"reason", R.Why},
      {"exitStatus", U.ExitStatus},
      {"image", U.ImagePath},
      {"mode", U.Caller.Mode},
      {"apWaiting", U.ApWaiting},
      {"blockSize", U.Caller.BlockSize},
      {"wholeRegion", !U.Caller.SkipFactoryDefault},
      {"module",
       {{"entryStatus", host::StatusName(R.EntryStatus)},
        {"serviceInstalled", R.ServiceInstalled},
        {"scope", ScopeName(R.UpdateScope)},
        {"progress", R.Progress},
        {"progressName", ProgressName(R.Progress)},
        {"newImageVerified", R.NewImageVerified},
        {"downgradeRefused", R.DowngradeRefused},
        {"rebootEntryStatus", host::StatusName(R.RebootEntryStatus)}}},
      {"versions",
       {{"before", MeJson(R.Before)},
        {"after", MeJson(R.After)},
        {"newImage",
         {{"recovery", VersionJson(R.NewRecovery)},
          {"operational1", VersionJson(R.NewOperational1)},
          {"operational2", VersionJson(R.NewOperational2)}}}}},
      {"protectMap", Map},
      {"caller",
       {{"protectMapStatus", host::StatusName(C.ProtectMapStatus)},
        {"setNewImageStatus", host::StatusName(C.SetNewImageStatus)},
        {"setUpgradeModeStatus", host::StatusName(C.SetUpgradeModeStatus)},
        {"finishStatus", host::StatusName(C.FinishStatus)},
        {"rangesWritten", C.RangesWritten},
        {"rangesSkipped", C.RangesSkipped},
        {"rangesWriteProtected", C.RangesWriteProtected},
        {"updateCalls", C.UpdateCalls},
        {"notReadyAnswers", C.NotReadyAnswers},
        {"smiCalls", C.SmiCalls},
        {"failure", Failure},
        {"written", RunsJson(CallerRuns(C.Ranges, sim::CallerRange::Action::Written))},
        {"skippedProtected", RunsJson(CallerRuns(C.Ranges, sim::CallerRange::Action::SkippedProtected))},
        {"skippedWriteProtected", RunsJson(CallerRuns(C.Ranges, sim::CallerRange::Action::SkippedWriteProtected))}}},
      {"moduleErased", RunsJson(BlockRuns(Blocks, RomBase, [&](size_t B) { return R.ModuleErases[B] > 0; }))},
      {"moduleProgrammed", RunsJson(BlockRuns(Blocks, RomBase, [&](size_t B) { return R.ModulePrograms[B] > 0; }))},
      {"flash",
       {{"file", U.FlashPath},
        {"size", U.FlashSize},
        {"erases", R.Total.Erases},
        {"programs", R.Total.Programs},
        {"bytesProgrammed", R.Total.BytesProgrammed},
        {"callerErases", R.ByCaller.Erases},
        {"callerBytesProgrammed", R.ByCaller.BytesProgrammed},
        {"moduleErases", R.ByModule.Erases},
        {"moduleBytesProgrammed", R.ByModule.BytesProgrammed},
        {"refusedOperations", R.RefusedOperations},
        {"programsOverUnerased", R.ProgramsOverUnerased},
        {"powerLost", R.PowerLost},
        {"operationsAfterPowerLoss", R.OperationsAfterPowerLoss},
        {"blocksDifferentFromExpected", R.Expected ? json(R.BlocksDifferent) : json(nullptr)}}},
      {"expected", ExpectedJson(R)},
      {"time",
       {{"eraseMsPer4K", T.EraseMsPer4K},
        {"programMsPerPage", T.ProgramMsPerPage},
        {"simulatedMs", double(R.UpdateVirtualNs) / 1e6},
        {"flashMs", R.Total.FlashMs(T)},
        {"hardwareMs", R.HardwareMs},
        {"longestSmiMs", double(R.LongestSmiNs) / 1e6},
        {"longestSmiCall", R.LongestSmiCall.empty() ? json(nullptr) : json(R.LongestSmiCall)},
        {"longestSmiHardwareMs", R.LongestSmiHardwareMs},
        {"longestSmiHardwareCall",
         R.LongestSmiHardwareCall.empty() ? json(nullptr) : json(R.LongestSmiHardwareCall)}}},
      {"result", U.ResultPath.empty() ? json(nullptr) : json(U.ResultPath)},
      {"notes", U.Notes},
  };
}

// The outcome and versions come first, then what the module and the caller did, the address runs,
// the flash work and the times. Lines for a failure, a power loss, an expected result or a result
// file are printed only when there is one.
void PrintUpdate(std::FILE *Out, const UpdateRun &U) {
  const sim::SessionReport &R = U.Report;
  const sim::CallerReport &C = R.Caller;
  const uint64_t RomBase = 0x100000000ull - U.FlashSize;
  const size_t Blocks = R.ModuleErases.size();
  std::fprintf(Out, "update of %s (%s) with %s: mode %llu, ApWaiting %s, %s ranges, %s\n", U.FlashPath.c_str(),
               SizeText(U.FlashSize).c_str(), U.ImagePath.c_str(), static_cast<unsigned long long>(U.Caller.Mode),
               U.ApWaiting ? "on" : "off", SizeText(U.Caller.BlockSize).c_str(),
               U.Caller.SkipFactoryDefault ? "caller skips the whole protect map"
                                           : "caller writes the factory-default area");
  std::fprintf(Out, "outcome: %s (%s)\n", sim::OutcomeName(R.What), R.Why.c_str());
  std::fprintf(Out, "versions            %-14s %-14s %s\n", "before", "after", "new image");
  // Before and after come from ME snapshots, where all zero means none, so they pass through
  // Reported. The version of the new image is already optional and is printed as it comes.
  auto Row = [&](const char *Name, const SPS_ME_FW_VERSION &B, const SPS_ME_FW_VERSION &A,
                 const std::optional<SPS_ME_FW_VERSION> &N) {
    std::fprintf(Out, "  %-17s %-14s %-14s %s\n", Name, VersionOrDash(Reported(B)).c_str(),
                 VersionOrDash(Reported(A)).c_str(), VersionOrDash(N).c_str());
  };
  Row("recovery", R.Before.Recovery, R.After.Recovery, R.NewRecovery);
  Row("operational 1", R.Before.Operational1, R.After.Operational1, R.NewOperational1);
  Row("operational 2", R.Before.Operational2, R.After.Operational2, R.NewOperational2);
  std::fprintf(Out, "ME after the reboot: %s, region %s\n", MeStateName(R.After.CurrentState).c_str(),
               R.After.Verdict ? VerdictText(*R.After.Verdict).c_str() : "unknown");
  std::fprintf(Out, "module: entry %s, scope %s, final Progress 0x%02llX (%s)%s\n",
               host::StatusName(R.EntryStatus).c_str(), ScopeName(R.UpdateScope),
               static_cast<unsigned long long>(R.Progress), ProgressName(R.Progress).c_str(),
               R.DowngradeRefused ? ", downgrade refused" : "");
  std::fprintf(Out, "caller: GetProtectMap %s, SetNewImage %s, SetUpgradeMode %s, Finish %s\n",
               host::StatusName(C.ProtectMapStatus).c_str(), host::StatusName(C.SetNewImageStatus).c_str(),
               host::StatusName(C.SetUpgradeModeStatus).c_str(), host::StatusName(C.FinishStatus).c_str());
  std::fprintf(Out, "  %llu ranges written, %llu skipped (protect map), %llu skipped (write protected)%s\n",
               static_cast<unsigned long long>(C.RangesWritten), static_cast<unsigned long long>(C.RangesSkipped),
               static_cast<unsigned long long>(C.RangesWriteProtected), C.Failure ? ", 1 failed" : "");
  std::fprintf(Out, "  %llu Update calls, %llu EFI_NOT_READY answers, %llu SMIs\n",
               static_cast<unsigned long long>(C.UpdateCalls), static_cast<unsigned long long>(C.NotReadyAnswers),
               static_cast<unsigned long long>(C.SmiCalls));
  // A failure of length 0 has no flash range, so only the call and its status are named. The other
  // form prints Address + Length - 1 as the last address, which for length 0 would fall before the
  // first.
  if (C.Failure && C.Failure->Length == 0)
    std::fprintf(Out, "  stopped: %s answered %s\n", C.FailureWhat.c_str(), host::StatusName(C.Failure->Status).c_str());
  else if (C.Failure)
    std::fprintf(Out, "  stopped: %s of %s-%s answered %s\n", C.FailureWhat.c_str(), Hex(C.Failure->Address).c_str(),
                 Hex(C.Failure->Address + C.Failure->Length - 1).c_str(), host::StatusName(C.Failure->Status).c_str());
  std::fprintf(Out, "protect map: %zu entr%s\n", C.ProtectMap.size(), C.ProtectMap.size() == 1 ? "y" : "ies");
  for (const auto &E : C.ProtectMap)
    std::fprintf(Out, "  %s-%s  attribute %u%s\n", Hex(E.Base).c_str(), Hex(E.Limit).c_str(), E.Attribute,
                 E.Attribute == SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT ? " (factory-default area)" : "");
  std::fprintf(Out, "ranges:\n");
  // The first three lists filter C.Ranges by action. The last two come from the module's counters
  // per 4 KB block, so a block erased five times appears once.
  PrintRuns(Out, "written by the caller", CallerRuns(C.Ranges, sim::CallerRange::Action::Written));
  PrintRuns(Out, "skipped (protect map)", CallerRuns(C.Ranges, sim::CallerRange::Action::SkippedProtected));
  PrintRuns(Out, "skipped (write protected)", CallerRuns(C.Ranges, sim::CallerRange::Action::SkippedWriteProtected));
  PrintRuns(Out, "erased by the module", BlockRuns(Blocks, RomBase, [&](size_t B) { return R.ModuleErases[B] > 0; }));
  PrintRuns(Out, "programmed by the module",
            BlockRuns(Blocks, RomBase, [&](size_t B) { return R.ModulePrograms[B] > 0; }));
  std::fprintf(Out, "flash work: %llu erases of 4 KB, %s programmed (caller %llu erases, %s; module %llu erases, %s)\n",
               static_cast<unsigned long long>(R.Total.Erases), SizeText(R.Total.BytesProgrammed).c_str(),
               static_cast<unsigned long long>(R.ByCaller.Erases), SizeText(R.ByCaller.BytesProgrammed).c_str(),
               static_cast<unsigned long long>(R.ByModule.Erases), SizeText(R.ByModule.BytesProgrammed).c_str());
  std::fprintf(Out, "  cycles refused with power on %llu, writes over unerased flash %llu\n",
               static_cast<unsigned long long>(R.RefusedOperations),
               static_cast<unsigned long long>(R.ProgramsOverUnerased));
  // Cycles refused after the power loss are kept apart from those refused with power on, because
  // the first follow from the loss and the second do not.
  if (R.PowerLost)
    std::fprintf(Out, "  power lost during the update: %llu flash cycles after it refused\n",
                 static_cast<unsigned long long>(R.OperationsAfterPowerLoss));
  if (R.Expected) {
    std::fprintf(Out, "  blocks that differ from the expected result (the whole flash, protect map included): %llu\n",
                 static_cast<unsigned long long>(R.BlocksDifferent));
    for (const sim::AreaDifference &A : R.Expected->Areas) std::fprintf(Out, "    %s\n", A.Text().c_str());
  }
  const auto &T = U.Timing;
  // Seconds wants milliseconds and UpdateVirtualNs is in nanoseconds, hence the division by 1e6:
  // 3000000000 becomes 3000 and prints "3.000 s".
  std::fprintf(Out, "time on hardware: %s (flash %s at %.3g ms per 4 KB erase and %.3g ms per 256-byte page; "
                    "ME waits %s)\n",
               Seconds(R.HardwareMs).c_str(), Seconds(R.Total.FlashMs(T)).c_str(), T.EraseMsPer4K, T.ProgramMsPerPage,
               Seconds(double(R.UpdateVirtualNs) / 1e6).c_str());
  // Different calls can be the longest by time on hardware and by simulated time, so each measure
  // names its own call and duration. A "-" stands for a measure with no call recorded.
  std::fprintf(Out, "longest SMI on hardware: %s, %s (longest in simulated time: %s, %s of ME waits)\n",
               R.LongestSmiHardwareCall.empty() ? "-" : R.LongestSmiHardwareCall.c_str(),
               Seconds(R.LongestSmiHardwareMs).c_str(), R.LongestSmiCall.empty() ? "-" : R.LongestSmiCall.c_str(),
               Seconds(double(R.LongestSmiNs) / 1e6).c_str());
  for (const std::string &N : U.Notes) std::fprintf(Out, "note: %s\n", N.c_str());
  if (!U.ResultPath.empty()) std::fprintf(Out, "resulting flash written to %s\n", U.ResultPath.c_str());
}

// Short form of PrintUpdate: address runs give way to byte totals, and the notes, the protect map
// and the comparison with the expected result are left out.
void PrintSummary(std::FILE *Out, const UpdateRun &U) {
  const sim::SessionReport &R = U.Report;
  const sim::CallerReport &C = R.Caller;
  const uint64_t RomBase = 0x100000000ull - U.FlashSize;
  // Limits are inclusive, hence the + 1: runs 0x1000-0x2FFF and 0x5000-0x5FFF add up to 0x3000
  // bytes.
  auto Total = [](const std::vector<Run> &Runs) {
    uint64_t T = 0;
    for (const Run &X : Runs) T += X.Last - X.First + 1;
    return T;
  };
  // Measures the area touched, not the work: a block erased three times adds its 4 KB once. The
  // number of erases by module and caller together is in the flash line further down.
  const uint64_t ModuleErased =
      Total(BlockRuns(R.ModuleErases.size(), RomBase, [&](size_t B) { return R.ModuleErases[B] > 0; }));
  // A block with a single programmed page counts with its full 4 KB, so the figure can exceed the
  // bytes really programmed.
  const uint64_t ModuleProgrammed =
      Total(BlockRuns(R.ModulePrograms.size(), RomBase, [&](size_t B) { return R.ModulePrograms[B] > 0; }));
  std::fprintf(Out, "  flash:    %s\n  new:      %s\n", U.FlashPath.c_str(), U.ImagePath.c_str());
  std::fprintf(Out, "  outcome:  %s (%s)\n", sim::OutcomeName(R.What), R.Why.c_str());
  // Operational 2 is not shown here, so a change there is seen only in PrintUpdate and UpdateJson.
  std::fprintf(Out, "  ME:       recovery %s -> %s, operational %s -> %s, %s after the reboot\n",
               VersionOrDash(Reported(R.Before.Recovery)).c_str(), VersionOrDash(Reported(R.After.Recovery)).c_str(),
               VersionOrDash(Reported(R.Before.Operational1)).c_str(),
               VersionOrDash(Reported(R.After.Operational1)).c_str(), MeStateName(R.After.CurrentState).c_str());
  std::fprintf(Out, "  module:   scope %s, final Progress 0x%02llX (%s), erased %s and programmed %s of the ME region\n",
               ScopeName(R.UpdateScope), static_cast<unsigned long long>(R.Progress), ProgressName(R.Progress).c_str(),
               SizeText(ModuleErased).c_str(), SizeText(ModuleProgrammed).c_str());
  // Only write-protected ranges count as skipped here. What the protect map excluded is listed by
  // PrintUpdate, so written and skipped need not add up to the size of the flash.
  std::fprintf(Out, "  caller:   %llu Update calls, %llu EFI_NOT_READY answers; wrote %s, skipped %s (write protected)\n",
               static_cast<unsigned long long>(C.UpdateCalls), static_cast<unsigned long long>(C.NotReadyAnswers),
               SizeText(Total(CallerRuns(C.Ranges, sim::CallerRange::Action::Written))).c_str(),
               SizeText(Total(CallerRuns(C.Ranges, sim::CallerRange::Action::SkippedWriteProtected))).c_str());
  std::fprintf(Out, "  flash:    %llu erases of 4 KB, %s programmed\n", static_cast<unsigned long long>(R.Total.Erases),
               SizeText(R.Total.BytesProgrammed).c_str());
  std::fprintf(Out, "  hardware: %s for the whole update, longest SMI %s (%s)\n", Seconds(R.HardwareMs).c_str(),
               Seconds(R.LongestSmiHardwareMs).c_str(),
               R.LongestSmiHardwareCall.empty() ? "-" : R.LongestSmiHardwareCall.c_str());
  if (!U.ResultPath.empty()) std::fprintf(Out, "  result:   %s\n", U.ResultPath.c_str());
}

} // namespace quorvel

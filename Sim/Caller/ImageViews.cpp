/*
 * Turns the raw bytes of a flash image, or the state of a powered board, into plain structs that
 * say what is there. The descriptor is decoded from bytes alone, so it needs no module; the ME,
 * board and 10GbE views call into the loaded module and make the machine current first.
 * DescribeTenGbe works from a DescriptorView, so ReadDescriptor has to run before it. Whatever
 * cannot be read ends up in a status field, in Problem or in an empty optional, which a caller
 * must check before using the numbers beside it.
 */
#include "ImageViews.h"

#include "ImageBuilder.h"
#include "SimPlatform.h"

#include <Library/Sps10GbeLib.h>
#include <Library/SpsUpdateLib.h>

#include <cstdio>
#include <cstring>

namespace sim {

using image::Le16;
using image::Le32;

namespace {
/// Bytes of the flash the SPI controller reads its descriptor records from.
constexpr size_t kDescriptorBytes = 0x1000;
} // namespace

// The strings are static, so the pointer stays valid for the whole run; an index above 15 gives
// "?" instead of reading past the table.
const char *RegionName(unsigned Index) {
  static const char *const Names[16] = {"Descriptor", "BIOS",    "ME",      "GbE",     "Platform Data", "Region 5",
                                        "Region 6",   "Region 7", "EC",      "Region 9", "Region 10",    "10GbE",
                                        "Region 12",  "Region 13", "Region 14", "Region 15"};
  return Index < 16 ? Names[Index] : "?";
}

std::string VersionText(const SPS_ME_FW_VERSION &V) {
  // Four numbers of up to five digits and three dots make 23 characters, so 32 bytes leave room
  // for the terminator.
  char Text[32];
  std::snprintf(Text, sizeof Text, "%u.%u.%u.%u", V.MajorNumber, V.MinorNumber, V.PatchNumber, V.BuildNumber);
  return Text;
}

// Compares field by field, so padding or other contents of the struct cannot make equal versions
// differ.
bool SameVersion(const SPS_ME_FW_VERSION &A, const SPS_ME_FW_VERSION &B) {
  return A.MajorNumber == B.MajorNumber && A.MinorNumber == B.MinorNumber && A.PatchNumber == B.PatchNumber &&
         A.BuildNumber == B.BuildNumber;
}

// Gives 0 when ReadDescriptor found no usable component densities, because Components is then
// empty.
size_t DescriptorView::FlashSize() const {
  size_t Total = 0;
  for (size_t S : Components) Total += S;
  return Total;
}

// Decoding stops early only when the signature cannot be read or does not match; Regions is then
// empty. An unusable component count or density sets Problem too, but the regions and permissions
// are still decoded.
DescriptorView ReadDescriptor(const uint8_t *Bytes, size_t Size) {
  DescriptorView D;
  if (Size < 0x20) {
    D.Problem = "too small to hold a flash descriptor";
    return D;
  }
  // What the SPI controller latches at power-on: the first 4 KB, every byte
  // past the image erased. Records beyond them read as 0xFFFFFFFF.
  std::vector<uint8_t> Latched(kDescriptorBytes, 0xFF);
  std::copy(Bytes, Bytes + std::min(Size, kDescriptorBytes), Latched.begin());
  // An offset whose four bytes do not all fit in the latched 4 KB reads as erased flash, so the
  // section addresses below need no check of their own.
  auto At = [&](size_t Offset) -> uint32_t {
    return Offset + 4 <= Latched.size() ? Le32(Latched.data() + Offset) : 0xFFFFFFFFu;
  };
  auto Note = [&](const char *Format, auto... Args) {
    char Text[200];
    std::snprintf(Text, sizeof Text, Format, Args...);
    D.Warnings.push_back(Text);
  };
  D.Signature = At(0x10);
  D.DescriptorMode = D.Signature == image::kDescriptorSignature;
  if (!D.DescriptorMode) {
    D.Problem = "no flash descriptor signature at offset 0x10";
    return D;
  }
  const uint32_t Map0 = At(0x14);
  const uint32_t Map1 = At(0x18);
  // Each section address is stored in units of 16 bytes. With Map0 = 0x00040003 the component
  // section is at 0x30 and the region section at 0x40.
  const size_t Fcba = (Map0 & 0xFFu) << 4;
  const size_t Frba = ((Map0 >> 16) & 0xFFu) << 4;
  const size_t Fmba = (Map1 & 0xFFu) << 4;
  // The count is stored less one: 0 means one component, 1 means two. That is why the loop below
  // runs up to and including Nc.
  const unsigned Nc = (Map0 >> 8) & 0x3u;
  if (Nc > 1) {
    D.Problem = "the descriptor's component count is not recognised";
  } else {
    const uint32_t Flcomp = At(Fcba);
    for (unsigned C = 0; C <= Nc; ++C) {
      unsigned Code = (Flcomp >> (4 * C)) & 0xFu;
      if (Code > 7) {
        D.Problem = "the density of flash component " + std::to_string(C) + " is not recognised";
        // One bad density makes the total meaningless, so the sizes already collected are dropped
        // as well.
        D.Components.clear();
        break;
      }
      // Code 0 is 512 KB and each step doubles it. If the low byte of Flcomp is 0x65, component 0
      // has code 5 (16 MB) and component 1 has code 6 (32 MB).
      D.Components.push_back(size_t(0x80000) << Code);
    }
  }
  // Only a region section near the top of the 4 KB gets here. At 0xFF0 just 16 bytes remain, so
  // entries 0-3 are real and the message names 4-15.
  if (Frba + 64 > kDescriptorBytes)
    Note("the region section at 0x%03zX runs past the descriptor's first 4 KB: region entries %zu-15 read as "
         "0xFFFFFFFF, as the SPI controller reads them",
         Frba, (kDescriptorBytes - Frba + 3) / 4);
  for (unsigned N = 0; N < 16; ++N) {
    const uint32_t Entry = At(Frba + 4 * N) & 0x7FFF7FFFu;
    // Base and limit count 4 KB blocks, and the limit is widened to the last byte of its block.
    // Entry 0x07FF0003 gives base 0x3000 and limit 0x7FFFFF.
    DescriptorView::Region R{N, (Entry & 0x7FFFu) << 12, (((Entry >> 16) & 0x7FFFu) << 12) | 0xFFFu, false};
    // An entry such as 0x00007FFF has its base (0x07FFF000) above its limit (0xFFF) and counts as
    // unused.
    R.InUse = R.Base < R.Limit;
    D.Regions.push_back(R);
  }
  // Regions past the end of the image, one line per extent.
  std::vector<bool> Told(16, false);
  for (const DescriptorView::Region &R : D.Regions) {
    // Told marks regions already named in an earlier line, so entries with the same base and limit
    // share one warning.
    if (!R.InUse || R.Limit < Size || Told[R.Index]) continue;
    std::string Which;
    unsigned Count = 0;
    for (const DescriptorView::Region &O : D.Regions)
      if (O.InUse && O.Base == R.Base && O.Limit == R.Limit) {
        Which += (Which.empty() ? "" : ", ") + std::to_string(O.Index);
        Told[O.Index] = true;
        ++Count;
      }
    if (Count == 1) Which += std::string(" (") + RegionName(R.Index) + ")";
    Note("region%s %s at 0x%08X-0x%08X lie%s past the end of the image (0x%zX bytes): nothing is written there",
         Count == 1 ? "" : "s", Which.c_str(), R.Base, R.Limit, Count == 1 ? "s" : "", Size);
  }
  // Regions that share bytes: a write to one lands in the other.
  for (const DescriptorView::Region &A : D.Regions)
    for (const DescriptorView::Region &B : D.Regions)
      if (A.InUse && B.InUse && A.Index < B.Index && A.Base <= B.Limit && B.Base <= A.Limit)
        Note("region %u (%s) at 0x%08X-0x%08X overlaps region %u (%s) at 0x%08X-0x%08X: a write to one changes "
             "the other",
             A.Index, RegionName(A.Index), A.Base, A.Limit, B.Index, RegionName(B.Index), B.Base, B.Limit);
  if (!D.Regions[2].InUse)
    Note("region 2 (ME) is not in use: its base 0x%08X lies above its limit 0x%08X, so the module sees no ME region",
         D.Regions[2].Base, D.Regions[2].Limit);
  const uint32_t Master = At(Fmba);
  // The low 12 permission bits and the top 4 lie apart in the master record. Master 0x00A00F25
  // gives BiosRead 0x500F and BiosWrite 0x200A.
  D.BiosRead = static_cast<uint16_t>(((Master >> 8) & 0xFFFu) | ((Master & 0xFu) << 12));
  D.BiosWrite = static_cast<uint16_t>(((Master >> 20) & 0xFFFu) | (((Master >> 4) & 0xFu) << 12));
  return D;
}

const PartitionView *MeImageView::Find(uint32_t Name) const {
  for (const PartitionView &P : Partitions)
    if (P.Name == Name) return &P;
  return nullptr;
}

bool MeImageView::DualImage() const { return Find(SPS_PARTITION_OPR2) != nullptr; }

// Each module call depends on the one before, so the function returns at the first failure that
// matters and leaves the later statuses at EFI_NOT_STARTED.
MeImageView DescribeMeImage(SimPlatform &Sim, const uint8_t *Bytes, size_t Size) {
  MeImageView V;
  Sim.Machine.MakeCurrent();
  VOID *Image = const_cast<uint8_t *>(Bytes);
  VOID *Fpt = nullptr;
  V.SearchStatus = QV_FN(Sim, QuorvelSearchFpt)(Image, Size, &Fpt);
  if (!EFI_ERROR(V.SearchStatus)) V.FptOffset = static_cast<const uint8_t *>(Fpt) - Bytes;
  // The check runs even when the search failed, with a null table, so that CheckStatus always
  // holds the module's own answer.
  V.CheckStatus = QV_FN(Sim, QuorvelCheckPassedImage)(Image, Size, EFI_ERROR(V.SearchStatus) ? nullptr : Fpt);
  if (EFI_ERROR(V.SearchStatus) || EFI_ERROR(V.CheckStatus)) return V;

  // The check has placed the table at the start of an ME region inside the image.
  V.MeBase = V.FptOffset;
  V.MeSize = QV_FN(Sim, QuorvelGetPassedImageMeRegionSize)(Image);
  SPS_ME_REGION_INFO Info;
  std::memset(&Info, 0, sizeof Info);
  Info.MeRegionBase = V.MeBase;
  V.RegionInfoStatus = QV_FN(Sim, QuorvelCreateRegionInfo)(Fpt, V.MeSize, &Info);
  if (EFI_ERROR(V.RegionInfoStatus)) return V;

  for (UINT64 K = 0; K < Info.NumberOfSubRegion; ++K) {
    const SPS_ME_SUB_REGION &S = Info.SubRegion[K];
    V.Partitions.push_back({S.Signature, S.Offset, S.Size, S.DataValid != FALSE});
    const bool Code = S.Signature == SPS_PARTITION_FTPR || S.Signature == SPS_PARTITION_OPR1 ||
                      S.Signature == SPS_PARTITION_OPR2;
    // Only code partitions carry a manifest to read, and the header is touched only if the
    // partition lies inside the region and is large enough to hold one.
    if (!Code || !S.DataValid || S.Size < sizeof(SPS_MANIFEST_HEADER)) continue;
    SPS_ME_FW_VERSION Version{};
    UINT16 Major = 0, Minor = 0, Patch = 0, Build = 0;
    if (EFI_ERROR(QV_FN(Sim, QuorvelGetManifestVersion)(reinterpret_cast<VOID *>(S.Data), &Major, &Minor, &Patch,
                                                        &Build)))
      continue;
    Version = MeVersion(Major, Minor, Patch, Build);
    auto &Slot = S.Signature == SPS_PARTITION_FTPR   ? V.Recovery
                 : S.Signature == SPS_PARTITION_OPR1 ? V.Operational1
                                                     : V.Operational2;
    if (!Slot) Slot = Version;  // the first entry of a name is the one the module uses
  }
  // The sub-region array comes from the SMM pool and is ours to free. S refers into it, so this
  // has to follow the loop.
  Sim.Machine.SmmPool.Free(Info.SubRegion);
  return V;
}

BoardFlashView DescribeBoardFlash(SimPlatform &Sim) {
  BoardFlashView B;
  Sim.Machine.MakeCurrent();
  UINT64 RomBase = 0;
  B.RomBaseStatus = QV_FN(Sim, QuorvelGetRomBaseAddress)(&RomBase);
  B.RomBase = RomBase;
  UINT32 Read = 0, Write = 0;
  B.AccessStatus = QV_FN(Sim, QuorvelGetBiosMasterAccess)(&Read, &Write);
  B.BiosRead = Read;
  B.BiosWrite = Write;
  for (UINT8 N = 0; N < SPI_REGION_COUNT; ++N) {
    UINT64 Base = 0, Limit = 0;
    // Unused or unreadable regions are left out, so a position in Regions is not a region number;
    // use the Index field.
    if (EFI_ERROR(QV_FN(Sim, GetSpiRegion)(N, &Base, &Limit)) || Base >= Limit) continue;
    B.Regions.push_back({N, Base, Limit});
  }
  return B;
}

namespace {
constexpr size_t kGbeBank = 0x10000;
} // namespace

std::optional<TenGbeView> DescribeTenGbe(SimPlatform &Sim, const uint8_t *Bytes, size_t Size,
                                        const DescriptorView &Descriptor) {
  // Regions is empty when the descriptor had no signature, and indexing it would then read out of
  // bounds.
  if (Descriptor.Regions.size() <= SPI_REGION_10GBE) return std::nullopt;
  const DescriptorView::Region &R = Descriptor.Regions[SPI_REGION_10GBE];
  if (!R.InUse || uint64_t(R.Base) >= Size) return std::nullopt;
  TenGbeView G;
  G.Base = R.Base;
  G.Size = uint64_t(R.Limit) - R.Base + 1;
  if (uint64_t(R.Limit) >= Size) {  // described up to the end of the image
    // A region from 0xFF8000 to 0x1007FFF in a 16 MB image is cut to 0x8000 bytes. That is less
    // than a bank, so the module's functions are not called on it below.
    G.Size = Size - R.Base;
    G.PastImage = true;
  }
  const uint8_t *Nvm = Bytes + R.Base;
  const size_t Bank = std::min<size_t>(kGbeBank, G.Size);
  // Takes a word index, not a byte offset, and gives nothing for a word that does not fit wholly
  // in the bank.
  auto Word = [&](size_t Index) -> std::optional<uint16_t> {
    if (2 * Index + 2 > Bank) return std::nullopt;
    return Le16(Nvm + 2 * Index);
  };
  G.ControlWord = Word(0).value_or(0xFFFF);
  G.RoCommandVersion = Word(1).value_or(0xFFFF);
  G.FirstBankValid = G.ControlWord == 0x0249 && G.RoCommandVersion == 0xFFFF;
  G.StoredChecksum = Word(0x3F).value_or(0xFFFF);
  if (auto P = Word(0x48)) {
    // Word 0x48 is a pointer counted in words: 0x0100 leads to word 0x107, at byte 0x20E. The sum
    // is kept to 16 bits.
    G.DeviceId = Word(static_cast<uint16_t>(*P + 7));
    G.X722 = G.DeviceId && *G.DeviceId >= 0x37CC && *G.DeviceId <= 0x37D3;
  }
  // A module built with 10GbE support exports these two.
  Sim.Machine.MakeCurrent();
  // Symbol throws when the module lacks a name; here that is an expected answer, so it becomes a
  // null pointer.
  auto Optional = [&](const char *Name) -> void * {
    try {
      return Sim.Symbol(Name);
    } catch (const std::logic_error &) {
      return nullptr;
    }
  };
  auto Calc = reinterpret_cast<decltype(&::QuorvelCalc10GbeChecksum)>(Optional("QuorvelCalc10GbeChecksum"));
  auto Ranges = reinterpret_cast<decltype(&::QuorvelGet10GbeProtectRanges)>(Optional("QuorvelGet10GbeProtectRanges"));
  G.ModuleSupport = Calc != nullptr && Ranges != nullptr;
  // A shorter bank is skipped because copying a full one would read past the image.
  if (Bank == kGbeBank) {
    std::vector<uint8_t> Copy(Nvm, Nvm + kGbeBank);  // the module reads exactly one bank
    UINT16 Sum = 0;
    if (Calc != nullptr && !EFI_ERROR(Calc(Copy.data(), &Sum))) G.ComputedChecksum = Sum;
    SPI_PROTECT_MAP_ENTRY Map[32];
    UINT8 Count = 0;
    if (Ranges != nullptr && !EFI_ERROR(Ranges(Copy.data(), 0, Map, &Count)))
      for (UINT8 K = 0; K < Count; ++K) G.BoardData.push_back({Map[K].Base, Map[K].Limit - Map[K].Base + 1});
  }
  return G;
}

} // namespace sim

#include "ExpectedResult.h"

#include "Digest.h"
#include "ImageBuilder.h"
#include "ImageViews.h"
#include "MeRegionVerifier.h"
#include "WriteWatch.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sim {

using image::Le16;
using image::Le32;

namespace {

constexpr uint64_t kBlock = 0x1000;
constexpr unsigned kMeRegion = 2;
constexpr unsigned kTenGbeRegion = 11;

struct Partition {
  std::string Name;
  uint64_t Offset = 0;  ///< from the start of the ME region
  uint64_t Size = 0;
};

/// The partitions of a table at the start of an ME region of Size bytes,
/// "$FPT" (the area before the first entry) first; empty when there is no
/// sane table.
std::vector<Partition> ReadTable(const uint8_t *Me, uint64_t Size) {
  std::vector<Partition> Out;
  if (Size < image::kFptHeaderSize || Le32(Me + 0x10) != image::kFptMarker) return Out;
  const uint32_t Count = Le32(Me + 0x14);
  if (Count == 0 || Count > 64 || image::kFptHeaderSize + uint64_t(image::kFptEntrySize) * Count > Size) return Out;
  Out.push_back({"$FPT", 0, 0});
  for (uint32_t K = 0; K < Count; ++K) {
    const uint8_t *E = Me + image::kFptHeaderSize + image::kFptEntrySize * K;
    Out.push_back({image::NameText(Le32(E)), Le32(E + 0x08), Le32(E + 0x0C)});
  }
  Out[0].Size = Out[1].Offset;
  return Out;
}

const Partition *Find(const std::vector<Partition> &Table, const std::string &Name) {
  for (const Partition &P : Table)
    if (P.Name == Name) return &P;
  return nullptr;
}

bool IsDowngrade(const SPS_ME_FW_VERSION &New, const SPS_ME_FW_VERSION &Current) {
  const uint16_t A[] = {New.MajorNumber, New.MinorNumber, New.PatchNumber, New.BuildNumber};
  const uint16_t B[] = {Current.MajorNumber, Current.MinorNumber, Current.PatchNumber, Current.BuildNumber};
  for (int I = 0; I < 4; ++I)
    if (A[I] != B[I]) return A[I] < B[I];
  return false;
}

/// The version the module reads from a manifest (zero when it reads none).
SPS_ME_FW_VERSION ManifestVersion(const uint8_t *Part, uint64_t Size) {
  if (Size < 0x2C || Le16(Part + 0x10) != image::kManifestVendor || Le32(Part + 0x1C) != image::kManifestMarker)
    return SPS_ME_FW_VERSION{};
  return MeVersion(Le16(Part + 0x24), Le16(Part + 0x26), Le16(Part + 0x28), Le16(Part + 0x2A));
}

/// The regions the caller walks: those the image's descriptor declares, in
/// address order (the flash-update caller's own reading).
struct Extent {
  uint64_t First, Last;
};
std::vector<Extent> CallerRegions(const uint8_t *Image, size_t Size, bool SkipDescriptor) {
  std::vector<Extent> Out;
  if (Size < 0x18 || Le32(Image + 0x10) != image::kDescriptorSignature) {
    Out.push_back({0, Size - 1});
    return Out;
  }
  const size_t Frba = ((Le32(Image + 0x14) >> 16) & 0xFF) << 4;
  for (unsigned Index = SkipDescriptor ? 1 : 0; Index < 16; ++Index) {
    if (Frba + 4 * Index + 4 > Size) break;
    const uint32_t Entry = Le32(Image + Frba + 4 * Index);
    const uint64_t First = uint64_t(Entry & 0x7FFF) << 12;
    const uint64_t Last = (uint64_t((Entry >> 16) & 0x7FFF) << 12) | 0xFFF;
    if (First <= Last && Last < Size) Out.push_back({First, Last});
  }
  std::sort(Out.begin(), Out.end(), [](const Extent &A, const Extent &B) { return A.First < B.First; });
  return Out;
}

// --- 10GbE ------------------------------------------------------------------------

constexpr uint32_t kTenGbeBank = 0x10000;
constexpr uint32_t kTenGbeValidHeader = 0xFFFF0249u;

/// Word Index of a 64 KB bank; nothing when it lies outside.
std::optional<uint16_t> Word(const uint8_t *Bank, uint32_t Index) {
  if (Index >= kTenGbeBank / 2) return std::nullopt;
  return Le16(Bank + 2 * Index);
}

/// The twelve per-board byte ranges of a first bank, as offsets in the
/// region; nothing when the bank is not an X722 image or a pointer leads
/// outside the bank.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> BoardData(const uint8_t *Bank) {
  auto W = [&](uint32_t I) { return Word(Bank, I & 0xFFFF); };
  auto P = W(0x48), J = W(0x07);
  if (!P || !J) return std::nullopt;
  auto Device = W(uint32_t(*P) + 7);
  if (!Device || *Device < 0x37CC || *Device > 0x37D3) return std::nullopt;
  auto Pointed = [&](uint32_t At) -> std::optional<uint32_t> {  // 2 x (W[At] + 1 + At)
    auto V = W(At & 0xFFFF);
    if (!V) return std::nullopt;
    return uint32_t(uint16_t(2 * uint16_t(*V + 1 + (At & 0xFFFF))));
  };
  auto Summed = [&](uint32_t A, uint32_t B) -> std::optional<uint32_t> {  // 2 x (W[A] + W[B])
    auto X = W(A & 0xFFFF), Y = W(B & 0xFFFF);
    if (!X || !Y) return std::nullopt;
    return uint32_t(uint16_t(2 * uint16_t(*X + *Y)));
  };
  auto A1 = Pointed(*P + 0x18), A2 = Summed(*J + 11, *J + 12), A3 = Summed(*J + 13, *J + 14),
       A4 = Pointed(*P + 0x17), A5 = Summed(*J + 7, *J + 8), A6 = Summed(*J + 9, *J + 10);
  if (!A1 || !A2 || !A3 || !A4 || !A5 || !A6) return std::nullopt;
  std::vector<std::pair<uint32_t, uint32_t>> R;
  for (uint32_t K = 0; K < 4; ++K) R.push_back({*A1 + 8 * K, 6});
  R.push_back({*A2, 16});
  for (uint32_t K = 0; K < 4; ++K) R.push_back({*A3 + 4 * K, 2});
  R.push_back({*A4, 24});
  R.push_back({*A5, 4});
  R.push_back({*A6, 2});
  for (const auto &[Offset, Length] : R)
    if (Offset + Length > kTenGbeBank) return std::nullopt;
  // An area (from its offset to the end of its last piece) over the header
  // words or the checksum word, which Finish rewrites, is not the board's.
  const std::pair<uint32_t, uint32_t> Spans[] = {{*A1, 30}, {*A2, 16}, {*A3, 14}, {*A4, 24}, {*A5, 4}, {*A6, 2}};
  for (const auto &[Offset, Span] : Spans)
    if (Offset < 4 || (Offset < 2 * 0x3F + 2 && Offset + Span > 2 * 0x3F)) return std::nullopt;
  return R;
}

/// The checksum Finish writes into W[0x3F]; nothing when the range words
/// lead outside the bank.
std::optional<uint16_t> TenGbeChecksum(const uint8_t *Bank) {
  const uint16_t N = Le16(Bank + 2 * 0x2F), End = Le16(Bank + 2 * 0x3E);
  const uint16_t M = static_cast<uint16_t>(End - N - 0x200);
  if (N > kTenGbeBank / 2 || uint32_t(N) + 0x200 + M > kTenGbeBank / 2) return std::nullopt;
  uint16_t Sum = 0;
  for (uint32_t I = 0; I < N; ++I)
    if (I != 0x3F) Sum = static_cast<uint16_t>(Sum + Le16(Bank + 2 * I));
  for (uint32_t I = 0; I < M; ++I) Sum = static_cast<uint16_t>(Sum + Le16(Bank + 2 * (N + 0x200 + I)));
  return static_cast<uint16_t>(0xBABA - Sum);
}

// --- digests --------------------------------------------------------------------

uint64_t Load64(const uint8_t *P) {
  uint64_t V;
  std::memcpy(&V, P, sizeof V);
  return V;
}
bool AllErased(const uint8_t *Bytes, size_t Length) {
  size_t I = 0;
  uint64_t All = ~uint64_t(0);
  for (; I + 8 <= Length; I += 8) All &= Load64(Bytes + I);
  for (; I < Length; ++I) All &= 0xFFFFFFFFFFFFFF00ull | Bytes[I];
  return All == ~uint64_t(0);
}

ExpectedFlash::Digest DigestOf(const uint8_t *P, size_t Length) {
  const Digest128 D = Digest128Of(P, Length);
  return {D.Low, D.High};
}

// --- the expectation as it is built ----------------------------------------------

/// Where a run of expected bytes comes from while the update is followed:
/// the board's bytes, the new image's, erased, or bytes held (made by the
/// update). From: where the run's first byte lies in its source. Origin:
/// what the area's classification sees (0 the board's, 1 the new image's,
/// 2 made by the update).
struct Source {
  enum Kind : uint8_t { Board, New, Erased, Held } What = Board;
  uint64_t From = 0;
  uint8_t Origin = 0;
};

/// Disjoint runs covering [0, Size): each later assignment replaces what
/// it covers, as writes over a copy of the flash would.
class Overlay {
public:
  struct Run {
    uint64_t End;
    Source Src;
  };
  Overlay(uint64_t Size, const uint8_t *Board, const uint8_t *New) : Size_(Size), Board_(Board), New_(New) {
    Runs_[0] = {Size, Source{}};
  }

  void Assign(uint64_t First, uint64_t End, Source S) {
    End = std::min(End, Size_);
    if (First >= End) return;
    Split(First);
    Split(End);
    Runs_.erase(Runs_.lower_bound(First), Runs_.lower_bound(End));
    Runs_[First] = {End, S};
  }
  /// Bytes made by the update: held in the expectation itself.
  void AssignHeld(uint64_t First, const uint8_t *Bytes, uint64_t Length, uint8_t Origin) {
    Source S{Source::Held, Held_.size(), Origin};
    Held_.insert(Held_.end(), Bytes, Bytes + Length);
    Assign(First, First + Length, S);
  }
  void Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const {
    for (auto It = Containing(Offset); Length != 0; ++It) {
      const uint64_t Start = It->first, Take = std::min(Length, It->second.End - Offset);
      const Source &S = It->second.Src;
      const uint64_t At = S.From + (Offset - Start);
      switch (S.What) {
      case Source::Board: std::memcpy(Out, Board_ + At, Take); break;
      case Source::New: std::memcpy(Out, New_ + At, Take); break;
      case Source::Erased: std::memset(Out, 0xFF, Take); break;
      case Source::Held: std::memcpy(Out, Held_.data() + At, Take); break;
      }
      Out += Take;
      Offset += Take;
      Length -= Take;
    }
  }
  /// Which origins [First, End) holds: bit N set for origin N.
  unsigned Origins(uint64_t First, uint64_t End) const {
    unsigned Bits = 0;
    for (auto It = Containing(First); It != Runs_.end() && It->first < End; ++It) Bits |= 1u << It->second.Src.Origin;
    return Bits;
  }
  const std::map<uint64_t, Run> &Runs() const { return Runs_; }
  const std::vector<uint8_t> &Held() const { return Held_; }

private:
  std::map<uint64_t, Run>::const_iterator Containing(uint64_t Offset) const { return std::prev(Runs_.upper_bound(Offset)); }
  void Split(uint64_t At) {
    if (At >= Size_) return;
    auto It = std::prev(Runs_.upper_bound(At));
    if (It->first == At) return;
    Run Right = It->second;
    if (Right.Src.What != Source::Erased) Right.Src.From += At - It->first;
    It->second.End = At;
    Runs_[At] = Right;
  }

  uint64_t Size_;
  const uint8_t *Board_, *New_;
  std::map<uint64_t, Run> Runs_;
  std::vector<uint8_t> Held_;
};

} // namespace

SharedBytes ShareBytes(std::vector<uint8_t> &&Bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(Bytes));
}

SharedBytes BorrowBytes(const std::vector<uint8_t> &Bytes) {
  return SharedBytes(std::shared_ptr<const void>(), &Bytes);  // owns nothing
}

const char *ExpectedSourceName(ExpectedSource Source) {
  switch (Source) {
  case ExpectedSource::NewImage:
    return "new image";
  case ExpectedSource::Board:
    return "board";
  default:
    return "mixed";
  }
}

namespace {

/// What the inputs say about the flash: the board's descriptor, the ME
/// region and its table on the board (where the module writes) and in the
/// new image (what it writes), and what the ME reports at start-up.
struct Layout {
  explicit Layout(const UpdateInputs &In)
      : Size(In.Board.Size), BoardBytes(In.Board.Data), NewBytes(In.NewImage->data()),
        D(ReadDescriptor(BoardBytes, Size)) {
    Me = RegionOf(kMeRegion);
    MeBase = Me ? Me->Base : 0;
    MeSize = Me ? uint64_t(Me->Limit) - Me->Base + 1 : 0;
    if (Me) BoardTable = ReadTable(BoardBytes + MeBase, MeSize);
    const DescriptorView ND = ReadDescriptor(NewBytes, Size);
    if (ND.DescriptorMode && ND.Regions.size() > kMeRegion && ND.Regions[kMeRegion].InUse &&
        ND.Regions[kMeRegion].Limit < Size) {
      NewMeBase = ND.Regions[kMeRegion].Base;
      NewMeSize = uint64_t(ND.Regions[kMeRegion].Limit) - NewMeBase + 1;
    }
    if (NewMeSize) NewTable = ReadTable(NewBytes + NewMeBase, NewMeSize);
    Report = MeReportOf(In);
    Mode2 = In.Caller.Mode == 2 && !NewTable.empty();
  }
  Layout(const Layout &) = delete;
  Layout &operator=(const Layout &) = delete;

  /// Region Index of the board's descriptor when in use and inside the flash.
  const DescriptorView::Region *RegionOf(unsigned Index) const {
    if (!D.DescriptorMode || Index >= D.Regions.size()) return nullptr;
    const DescriptorView::Region &R = D.Regions[Index];
    return R.InUse && R.Limit < Size ? &R : nullptr;
  }

  const size_t Size;
  const uint8_t *const BoardBytes, *const NewBytes;
  const DescriptorView D;
  const DescriptorView::Region *Me = nullptr;
  uint64_t MeBase = 0, MeSize = 0;
  std::vector<Partition> BoardTable;
  uint64_t NewMeBase = 0, NewMeSize = 0;
  std::vector<Partition> NewTable;
  MeReport Report;
  bool Mode2 = false;  ///< the module writes the ME region itself (a new table to write it by)

private:
  /// What the ME reports: given, or what the ME model reports on the board's flash.
  MeReport MeReportOf(const UpdateInputs &In) const {
    MeReport R;
    if (In.Me) return *In.Me;
    if (!Me) return R;
    MeRegionVerdict V = MeRegionVerifier::InspectRegion(BoardBytes + MeBase, MeSize);
    if (!V.TableBad) {
      R.FactoryDefaultBase = V.FactoryDefaultBase;
      R.FactoryDefaultLimit = V.FactoryDefaultLimit;
    }
    R.DualImage = V.DualImage;
    R.Operational1 = V.OperationImage1;
    R.Recovery = V.Recovery;
    R.Operational2 = V.OperationImage2;
    return R;
  }
};

/// The 10GbE region as the module's start-up leaves it.
struct TenGbeStart {
  const DescriptorView::Region *Region = nullptr;  ///< with Pcd10GbeSupport only
  bool Reachable = false;                          ///< the BIOS may read and write it
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> BoardData;  ///< found in the valid first bank
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> SecondBoardData;  ///< kept in the second bank
};

/// Start-up: a first 10GbE bank without a valid header is restored from a
/// valid second one; the board data is read from the first bank then, and
/// from the second bank (as the board holds it, or at the first bank's
/// places when the second is no image) when the first has some.
TenGbeStart RestoreTenGbeBank(const UpdateInputs &In, const Layout &L, Overlay &Out) {
  TenGbeStart T;
  T.Region = In.TenGbeSupport ? L.RegionOf(kTenGbeRegion) : nullptr;
  T.Reachable = T.Region && ((L.D.BiosRead >> kTenGbeRegion) & 1) && ((L.D.BiosWrite >> kTenGbeRegion) & 1);
  if (!T.Reachable || uint64_t(T.Region->Limit) - T.Region->Base + 1 < 2 * kTenGbeBank) return T;
  const uint64_t Base = T.Region->Base;
  const uint8_t *Board = L.BoardBytes + Base;
  if (Le32(Board) != kTenGbeValidHeader && Le32(Board + kTenGbeBank) == kTenGbeValidHeader)
    Out.Assign(Base, Base + kTenGbeBank, Source{Source::Board, Base + kTenGbeBank, 2});
  std::vector<uint8_t> Bank(kTenGbeBank);
  Out.Read(Base, kTenGbeBank, Bank.data());
  if (Le32(Bank.data()) == kTenGbeValidHeader) T.BoardData = BoardData(Bank.data());
  if (T.BoardData) T.SecondBoardData = BoardData(Board + kTenGbeBank);
  if (!T.SecondBoardData) T.SecondBoardData = T.BoardData;  // no image there: the first bank's places
  return T;
}

/// The protect map the module hands the caller: regions the BIOS may not
/// write, the 10GbE region or its board data, the ME factory-default area.
std::vector<KeptRange> ProtectMapOf(const UpdateInputs &In, const Layout &L, const TenGbeStart &T) {
  std::vector<KeptRange> Map;
  for (unsigned N = 0; N < 16; ++N) {
    const DescriptorView::Region *R = L.RegionOf(N);
    if (R == nullptr || N == 0 || N == kMeRegion || (N == kTenGbeRegion && In.TenGbeSupport)) continue;
    if ((L.D.BiosWrite >> N) & 1) continue;
    Map.push_back({R->Base, uint64_t(R->Limit) - R->Base + 1, false,
                   std::string(RegionName(N)) + " region (BIOS may not write it)"});
  }
  if (T.Region) {
    const uint64_t Base = T.Region->Base, Length = uint64_t(T.Region->Limit) - Base + 1;
    if (!T.Reachable)
      Map.push_back({Base, Length, false, "10GbE region (BIOS may not reach it)"});
    else if (!T.BoardData)
      Map.push_back({Base, Length, false, "10GbE region (its board data cannot be found)"});
    else {
      for (const auto &[Offset, Bytes] : *T.BoardData) Map.push_back({Base + Offset, Bytes, false, "10GbE board data"});
      for (const auto &[Offset, Bytes] : *T.SecondBoardData)
        Map.push_back({Base + kTenGbeBank + Offset, Bytes, false, "10GbE board data (second bank)"});
    }
  }
  const MeReport &Report = L.Report;
  if (L.Me && Report.FactoryDefaultLimit != 0 && Report.FactoryDefaultLimit > Report.FactoryDefaultBase)
    Map.push_back({L.MeBase + Report.FactoryDefaultBase, uint64_t(Report.FactoryDefaultLimit) - Report.FactoryDefaultBase,
                   true, "ME factory-default area"});
  return Map;
}

/// Mode 2 refuses a new image whose FTPR, OPR1 or OPR2 manifest is older
/// than what the ME reports (unless the policy allows a downgrade).
bool ModuleRefusesDowngrade(const UpdateInputs &In, const Layout &L) {
  if (!L.Mode2 || In.AllowDowngrade) return false;
  const struct {
    const char *Name;
    const SPS_ME_FW_VERSION &Current;
  } Checked[] = {{"FTPR", L.Report.Recovery}, {"OPR1", L.Report.Operational1}, {"OPR2", L.Report.Operational2}};
  for (const auto &C : Checked) {
    const Partition *P = Find(L.NewTable, C.Name);
    if (P == nullptr || P->Offset + P->Size > L.NewMeSize) continue;
    if (IsDowngrade(ManifestVersion(L.NewBytes + L.NewMeBase + P->Offset, P->Size), C.Current)) return true;
  }
  return false;
}

/// The caller's walk over the new image's regions, range by range: a range
/// that touches the protect map is skipped (the factory-default entry only
/// when the caller skips that area); the first ME-region range selects the
/// scope; the caller writes every other range of the new image, except the
/// ME region's in mode 2 (the module writes them) and, once mode 2 refuses
/// the image, any range from the first ME-region one on. Returns whether
/// the caller reached the ME region.
bool WalkCallerRanges(const UpdateInputs &In, const Layout &L, ExpectedFlash &X, Overlay &Out) {
  const uint64_t Block = In.Caller.BlockSize == 0 ? 0x10000 : In.Caller.BlockSize;
  bool MeRangeSeen = false;
  for (const Extent &E : CallerRegions(L.NewBytes, L.Size, In.Caller.SkipDescriptor)) {
    bool Stop = false;
    for (uint64_t O = E.First; O <= E.Last && !Stop; O += Block) {
      const uint64_t Length = std::min<uint64_t>(Block, E.Last + 1 - O);
      bool Protected = false;
      for (const KeptRange &K : X.ProtectMap) {
        if (K.FactoryDefault && !In.Caller.SkipFactoryDefault) continue;
        if (O < K.Offset + K.Size && K.Offset < O + Length) Protected = true;
      }
      if (Protected) continue;
      const bool InMe = L.Me && O + Length > L.MeBase && O < L.MeBase + L.MeSize;
      if (InMe && !MeRangeSeen) {
        MeRangeSeen = true;
        const uint64_t End = L.MeBase + L.Report.FactoryDefaultLimit;
        X.Scope = (O < End || L.Report.FactoryDefaultLimit == 0) ? "whole ME region" : "operational region";
        if (L.Mode2 && X.DowngradeRefused) Stop = true;  // the caller stops at the refused range
      }
      if (Stop || (InMe && L.Mode2)) continue;
      Out.Assign(O, O + Length, Source{Source::New, O, 1});
    }
    if (Stop) break;
  }
  return MeRangeSeen;
}

/// The module's erases and writes in the ME region, at offsets in it; a
/// write takes the new image's bytes at SourceOffset of its ME region.
class MeRegionWrites {
public:
  MeRegionWrites(const Layout &L, ExpectedFlash &X, Overlay &Out) : L_(L), X_(X), Out_(Out) {}

  void Erase(uint64_t Offset, uint64_t Length) {
    Length = std::min<uint64_t>(Length, L_.MeSize - std::min(Offset, L_.MeSize));
    Out_.Assign(L_.MeBase + Offset, L_.MeBase + Offset + Length, Source{Source::Erased, 0, 2});
  }
  void Write(uint64_t Offset, uint64_t Length, uint64_t SourceOffset) {
    Length = std::min<uint64_t>(Length, L_.MeSize - std::min(Offset, L_.MeSize));
    if (SourceOffset + Length > L_.NewMeSize) {
      X_.Notes.push_back("a partition's extent in the flash runs past the new image's ME region");
      Length = SourceOffset < L_.NewMeSize ? L_.NewMeSize - SourceOffset : 0;
    }
    Out_.Assign(L_.MeBase + Offset, L_.MeBase + Offset + Length, Source{Source::New, L_.NewMeBase + SourceOffset, 1});
  }

private:
  const Layout &L_;
  ExpectedFlash &X_;
  Overlay &Out_;
};

/// Whole ME region: every partition erased over its extent in the flash and
/// written with the new image's (a partition the flash lacks at the new
/// image's place).
void RewriteWholeRegion(const Layout &L, ExpectedFlash &X, Overlay &Out) {
  MeRegionWrites W(L, X, Out);
  for (const char *Name : {"$FPT", "MFSB", "SCA", "FTPR", "MFS", "OPR1", "OPR2"}) {
    const Partition *Flash = Find(L.BoardTable, Name), *New = Find(L.NewTable, Name);
    if (Flash) W.Erase(Flash->Offset, Flash->Size);
    if (New == nullptr || New->Offset + New->Size > L.NewMeSize) continue;
    if (Flash) W.Write(Flash->Offset, Flash->Size, New->Offset);
    else W.Write(New->Offset, New->Size, New->Offset);
    if (Flash && Flash->Size != New->Size)
      X.Notes.push_back(std::string(Name) + " has another size in the new image; it is written over its extent in the flash");
  }
}

/// Operational region: the operational partition right after the
/// factory-default area (OPR1, or OPR2 of a dual image) erased and written
/// with the new image's OPR1.
void RewriteOperationalRegion(const Layout &L, ExpectedFlash &X, Overlay &Out) {
  MeRegionWrites W(L, X, Out);
  const Partition *Opr1 = Find(L.BoardTable, "OPR1"), *Opr2 = Find(L.BoardTable, "OPR2");
  const Partition *Target = Opr1;
  if (!(Opr1 && Opr1->Offset == L.Report.FactoryDefaultLimit) && L.Report.DualImage && Opr2 &&
      Opr2->Offset == L.Report.FactoryDefaultLimit)
    Target = Opr2;
  const Partition *New = Find(L.NewTable, "OPR1");
  if (Target) {
    W.Erase(Target->Offset, Target->Size);
    if (New && New->Offset + New->Size <= L.NewMeSize) W.Write(Target->Offset, std::min(New->Size, Target->Size), New->Offset);
  }
}

/// Finish: the first 10GbE bank gets a valid header and its checksum.
void FinishTenGbeBank(const TenGbeStart &T, Overlay &Out) {
  if (!T.Reachable || !T.BoardData) return;
  const uint64_t Base = T.Region->Base;
  std::vector<uint8_t> Bank(kTenGbeBank);
  Out.Read(Base, kTenGbeBank, Bank.data());
  if (Le32(Bank.data()) != kTenGbeValidHeader) image::PutLe32(Bank.data(), kTenGbeValidHeader);
  if (std::optional<uint16_t> Sum = TenGbeChecksum(Bank.data())) image::PutLe16(Bank.data() + 2 * 0x3F, *Sum);
  Out.AssignHeld(Base, Bank.data(), 4, 2);
  Out.AssignHeld(Base + 0x7E, Bank.data() + 0x7E, 2, 2);
}

/// The areas that cover the flash once: ME partitions (by the board's
/// table), the rest of the ME region, the other regions, and the bytes
/// outside every region; each says where its expected bytes come from.
std::vector<ExpectedArea> AreasOf(const Layout &L, const Overlay &Out) {
  struct Piece {
    std::string Name;
    uint64_t Offset, Size;
  };
  std::vector<Piece> Pieces;
  for (unsigned N = 0; L.D.DescriptorMode && N < L.D.Regions.size(); ++N) {
    const DescriptorView::Region *R = L.RegionOf(N);
    if (R == nullptr) continue;
    const uint64_t Base = R->Base, Length = uint64_t(R->Limit) - Base + 1;
    if (N == kMeRegion && !L.BoardTable.empty()) {
      uint64_t At = 0;
      std::vector<Partition> Sorted = L.BoardTable;
      std::sort(Sorted.begin(), Sorted.end(), [](const Partition &A, const Partition &B) { return A.Offset < B.Offset; });
      for (const Partition &P : Sorted) {
        if (P.Size == 0 || P.Offset < At || P.Offset + P.Size > Length) continue;
        if (P.Offset > At) Pieces.push_back({"ME region outside its partitions", Base + At, P.Offset - At});
        Pieces.push_back({P.Name, Base + P.Offset, P.Size});
        At = P.Offset + P.Size;
      }
      if (At < Length) Pieces.push_back({"ME region outside its partitions", Base + At, Length - At});
    } else {
      Pieces.push_back({std::string(RegionName(N)) + " region", Base, Length});
    }
  }
  std::sort(Pieces.begin(), Pieces.end(), [](const Piece &A, const Piece &B) { return A.Offset < B.Offset; });
  std::vector<ExpectedArea> Areas;
  uint64_t At = 0;
  auto Add = [&](const std::string &Name, uint64_t Offset, uint64_t Length) {
    if (Length == 0) return;
    const unsigned Origins = Out.Origins(Offset, Offset + Length);
    const bool AnyNew = (Origins & 2) != 0, AnyOther = (Origins & 5) != 0, Made = (Origins & 4) != 0;
    ExpectedSource S = Made || (AnyNew && AnyOther) ? ExpectedSource::Mixed
                       : AnyNew                     ? ExpectedSource::NewImage
                                                    : ExpectedSource::Board;
    Areas.push_back({Name, Offset, Length, S});
  };
  for (const Piece &P : Pieces) {
    if (P.Offset < At) continue;  // overlapping regions: the first one names the bytes
    Add("outside every region", At, P.Offset - At);
    Add(P.Name, P.Offset, P.Size);
    At = P.Offset + P.Size;
  }
  Add("outside every region", At, L.Size - At);
  return Areas;
}

/// What the comparison needs of the board to tell old bytes: a digest of
/// every piece of an area within a 4 KB block.
std::vector<ExpectedFlash::Digest> BoardDigests(const std::vector<ExpectedArea> &Areas, const uint8_t *BoardBytes) {
  std::vector<ExpectedFlash::Digest> Pieces;
  for (const ExpectedArea &A : Areas)
    for (uint64_t First = A.Offset; First < A.Offset + A.Size;) {
      const uint64_t End = std::min<uint64_t>(A.Offset + A.Size, (First / kBlock + 1) * kBlock);
      Pieces.push_back(DigestOf(BoardBytes + First, size_t(End - First)));
      First = End;
    }
  return Pieces;
}

/// The overlay as the expectation's spans: the board's bytes that stay are
/// copied into Held (after the bytes the update made), or referred to where
/// the board is kept; the new image's are referred to, erased bytes are a
/// length; neighbouring spans of one kind that continue each other are joined.
void SpansOf(const Overlay &Out, const uint8_t *BoardBytes, bool BoardKept, std::vector<ExpectedFlash::Span> &Spans,
             std::vector<uint8_t> &Held) {
  Held = Out.Held();
  for (const auto &[First, R] : Out.Runs()) {
    ExpectedFlash::Span S;
    S.Offset = First;
    S.Length = R.End - First;
    switch (R.Src.What) {
    case Source::Board:
      if (BoardKept) {
        S.What = ExpectedFlash::Span::Kind::Board;
        S.From = R.Src.From;
        break;
      }
      S.What = ExpectedFlash::Span::Kind::Held;
      S.From = Held.size();
      Held.insert(Held.end(), BoardBytes + R.Src.From, BoardBytes + R.Src.From + S.Length);
      break;
    case Source::Held:
      S.What = ExpectedFlash::Span::Kind::Held;
      S.From = R.Src.From;
      break;
    case Source::New:
      S.What = ExpectedFlash::Span::Kind::NewImage;
      S.From = R.Src.From;
      break;
    case Source::Erased:
      S.What = ExpectedFlash::Span::Kind::Erased;
      break;
    }
    ExpectedFlash::Span *Last = Spans.empty() ? nullptr : &Spans.back();
    if (Last && Last->What == S.What && (S.What == ExpectedFlash::Span::Kind::Erased || Last->From + Last->Length == S.From))
      Last->Length += S.Length;
    else
      Spans.push_back(S);
  }
  Held.shrink_to_fit();
}

} // namespace

ExpectedFlash ComputeExpectedResult(const UpdateInputs &In) {
  if (In.NewImage == nullptr || In.NewImage->size() != In.Board.Size || In.Board.Size == 0)
    throw std::invalid_argument("expected result: the new image is not the size of the board's flash");
  ExpectedFlash X;
  const Layout L(In);
  // The flash as the update leaves it, run by run; each run also says
  // whether its bytes are the new image's (1), the board's (0) or made by
  // the update (2).
  Overlay Out(L.Size, L.BoardBytes, L.NewBytes);
  const TenGbeStart TenGbe = RestoreTenGbeBank(In, L, Out);
  X.ProtectMap = ProtectMapOf(In, L, TenGbe);
  X.DowngradeRefused = ModuleRefusesDowngrade(In, L);
  const bool MeRangeSeen = WalkCallerRanges(In, L, X, Out);
  if (L.Mode2 && MeRangeSeen && !X.DowngradeRefused && L.Me) {
    if (X.Scope == "whole ME region") RewriteWholeRegion(L, X, Out);
    else RewriteOperationalRegion(L, X, Out);
  }
  FinishTenGbeBank(TenGbe, Out);
  X.Areas = AreasOf(L, Out);
  if (In.KeptBoard && In.KeptBoard->data() == In.Board.Data && In.KeptBoard->size() == In.Board.Size)
    X.KeptBoard_ = In.KeptBoard;
  else
    X.BoardPieces_ = BoardDigests(X.Areas, L.BoardBytes);
  SpansOf(Out, L.BoardBytes, X.KeptBoard_ != nullptr, X.Spans_, X.Held_);
  X.Size_ = L.Size;
  X.New_ = In.NewImage;
  X.NewDigest_ = DigestOf(X.New_->data(), X.New_->size());
  X.NewDigestKept_ = true;
  if (In.WatchNewImage) X.WatchNewImageFromDigest();
  return X;
}

const std::vector<ExpectedFlash::Digest> &ExpectedFlash::BoardPieces() const {
  if (KeptBoard_ && BoardPieces_.empty()) BoardPieces_ = BoardDigests(Areas, KeptBoard_->data());
  return BoardPieces_;
}

// --- comparing ----------------------------------------------------------------------

std::string AreaDifference::Text() const {
  const std::string Of = std::to_string(Different) + " of " + std::to_string(Blocks) + " block" + (Blocks == 1 ? "" : "s");
  const uint64_t Kinds = (OldImage ? 1 : 0) + (NewImage ? 1 : 0) + (Erased ? 1 : 0) + (Other ? 1 : 0);
  const char *Verb = Different == 1 ? " holds" : " hold";
  if (Kinds == 1) {
    if (OldImage) return Name + ": " + Of + Verb + " the old image";
    if (NewImage) return Name + ": " + Of + Verb + " the new image's bytes where the board's own must stay";
    if (Erased) return Name + ": " + Of + (Different == 1 ? " is" : " are") + " erased";
    return Name + ": " + Of + Verb + " other bytes than expected";
  }
  std::string Parts;
  auto Part = [&](uint64_t N, const char *What) {
    if (N == 0) return;
    Parts += (Parts.empty() ? "" : ", ") + std::to_string(N) + " " + What;
  };
  Part(OldImage, "the old image");
  Part(NewImage, "the new image's");
  Part(Erased, "erased");
  Part(Other, "other bytes");
  return Name + ": " + Of + " differ (" + Parts + ")";
}

std::string FlashComparison::Summary(size_t Max) const {
  if (SizeMismatch) return "the flash is not the size of the expected result";
  std::string T = NewImageChanged ? "the new image changed while the update ran" : "";
  for (size_t I = 0; I < Areas.size() && I < Max; ++I) T += (T.empty() ? "" : "; ") + Areas[I].Text();
  if (Areas.size() > Max)
    T += "; and " + std::to_string(Areas.size() - Max) + " more area" + (Areas.size() - Max == 1 ? "" : "s");
  return T;
}

size_t ExpectedFlash::SpanAt(uint64_t Offset) const {
  auto It = std::upper_bound(Spans_.begin(), Spans_.end(), Offset,
                             [](uint64_t O, const Span &S) { return O < S.Offset; });
  return size_t(It - Spans_.begin()) - 1;
}

void ExpectedFlash::Read(uint64_t Offset, uint64_t Length, uint8_t *Out) const {
  if (Length == 0) return;
  if (Offset > Size_ || Length > Size_ - Offset) throw std::out_of_range("expected result: read past the flash");
  for (size_t I = SpanAt(Offset); Length != 0; ++I) {
    const Span &S = Spans_[I];
    const uint64_t Take = std::min(Length, S.Offset + S.Length - Offset), At = S.From + (Offset - S.Offset);
    if (const uint8_t *From = BytesOf(S)) std::memcpy(Out, From + At, Take);
    else std::memset(Out, 0xFF, Take);
    Out += Take;
    Offset += Take;
    Length -= Take;
  }
}

ExpectedFlash ExpectedFlash::Exactly(SharedBytes Bytes) {
  ExpectedFlash X;
  X.Size_ = Bytes ? Bytes->size() : 0;
  if (X.Size_ != 0) X.Spans_.push_back({0, X.Size_, 0, Span::Kind::NewImage});
  X.New_ = std::move(Bytes);
  return X;
}

std::vector<uint8_t> ExpectedFlash::Bytes() const {
  std::vector<uint8_t> B(Size_);
  Read(0, Size_, B.data());
  return B;
}

bool ExpectedFlash::Matches(uint64_t Offset, const uint8_t *Flash, uint64_t Length) const {
  if (Length == 0) return true;
  if (Offset > Size_ || Length > Size_ - Offset) return false;
  for (size_t I = SpanAt(Offset); Length != 0; ++I) {
    const Span &S = Spans_[I];
    const uint64_t Take = std::min(Length, S.Offset + S.Length - Offset), At = S.From + (Offset - S.Offset);
    const uint8_t *From = BytesOf(S);
    if (From != nullptr ? std::memcmp(Flash, From + At, Take) != 0 : !AllErased(Flash, Take)) return false;
    Flash += Take;
    Offset += Take;
    Length -= Take;
  }
  return true;
}

const uint8_t *ExpectedFlash::SourceOf(uint64_t Offset, uint64_t Length) const {
  if (Length == 0 || Offset > Size_ || Length > Size_ - Offset) return nullptr;
  const Span &S = Spans_[SpanAt(Offset)];
  const uint8_t *From = BytesOf(S);
  if (Offset + Length > S.Offset + S.Length || From == nullptr) return nullptr;
  return From + S.From + (Offset - S.Offset);
}

const uint8_t *ExpectedFlash::BytesOf(const Span &S) const {
  switch (S.What) {
  case Span::Kind::Held:
    return Held_.data();
  case Span::Kind::NewImage:
    return New_->data();
  case Span::Kind::Board:
    return KeptBoard_->data();
  default:
    return nullptr;
  }
}

bool ExpectedFlash::ReadsFrom(uint64_t Offset, const uint8_t *Bytes, uint64_t Length) const {
  return Bytes != nullptr && SourceOf(Offset, Length) == Bytes;
}

namespace {

/// The comparison once the blocks are counted: the new image's digest, and
/// the differing blocks' areas and what they hold (BoardPiecesOf() gives the
/// board's digests, asked for only when a block differs).
template <typename Pieces>
void FinishComparison(const ExpectedFlash &X, const uint8_t *Flash, FlashComparison &C, bool NewImageChanged,
                      const std::vector<uint8_t> &NewBytes, const Pieces &BoardPiecesOf) {
  C.NewImageChanged = NewImageChanged;
  if (C.BlocksDifferent == 0) return;
  const std::vector<ExpectedFlash::Digest> &BoardPieces = BoardPiecesOf();
  size_t Piece = 0;
  for (const ExpectedArea &A : X.Areas) {
    AreaDifference D;
    D.Name = A.Name;
    D.Offset = A.Offset;
    D.Size = A.Size;
    for (uint64_t First = A.Offset; First < A.Offset + A.Size;) {
      const uint64_t End = std::min<uint64_t>(A.Offset + A.Size, (First / kBlock + 1) * kBlock);
      const size_t Length = size_t(End - First);
      ++D.Blocks;
      if (!X.Matches(First, Flash + First, Length)) {
        ++D.Different;
        if (DigestOf(Flash + First, Length) == BoardPieces[Piece]) ++D.OldImage;
        else if (std::memcmp(Flash + First, NewBytes.data() + First, Length) == 0) ++D.NewImage;
        else if (AllErased(Flash + First, Length)) ++D.Erased;
        else ++D.Other;
      }
      ++Piece;
      First = End;
    }
    if (D.Different != 0) C.Areas.push_back(D);
  }
}

} // namespace

FlashComparison CompareWithExpected(const ExpectedFlash &X, const uint8_t *Flash, size_t Size) {
  FlashComparison C;
  if (Size != X.Size()) {
    C.SizeMismatch = true;
    return C;
  }
  for (size_t B = 0; B * kBlock < Size; ++B) {
    const size_t First = B * kBlock, Length = std::min<size_t>(kBlock, Size - First);
    if (X.Matches(First, Flash + First, Length)) continue;
    if (C.BlocksDifferent++ == 0) C.FirstDifferentBlock = B;
  }
  FinishComparison(X, Flash, C, X.NewImageChanged(), *X.New_, [&X]() -> const auto & { return X.BoardPieces(); });
  return C;
}

struct ExpectedFlash::NewImageWatch {
  std::unique_ptr<WriteWatch> Watch;  ///< the image since its last digest
  bool Changed = false;               ///< what that digest said
  uint64_t Generation = 0;            ///< digests so far
};

void ExpectedFlash::WatchNewImageFromDigest() {
  NewWatch_ = std::make_shared<NewImageWatch>();
  NewWatch_->Watch = std::make_unique<WriteWatch>(New_->data(), New_->size());
  NewWatch_->Generation = 1;  // as though the first comparison had digested the image now
}

bool ExpectedFlash::NewImageChanged() const {
  if (!NewDigestKept_) return false;
  const std::vector<uint8_t> &New = *New_;
  if (!NewWatch_) NewWatch_ = std::make_shared<NewImageWatch>();
  NewImageWatch &W = *NewWatch_;
  // Unwritten since its last digest: the image holds the bytes it held then.
  if (W.Watch && W.Watch->Data() == New.data() && W.Watch->Size() == New.size() && !W.Watch->MayHaveChanged())
    return W.Changed;
  W.Watch.reset();
  ++W.Generation;
  W.Changed = !(DigestOf(New.data(), New.size()) == NewDigest_);
  W.Watch = std::make_unique<WriteWatch>(New.data(), New.size());
  return W.Changed;
}

uint64_t ExpectedFlash::NewImageGeneration() const {
  if (!NewDigestKept_) return 0;
  NewImageChanged();
  return NewWatch_->Generation;
}

void FollowedComparison::Restart(const SpiFlash &Flash) {
  const uint64_t Generation = X_->NewImageGeneration();
  if (Flash_ == &Flash && Seen_.size() == Flash.BlockCount() && Generation_ == Generation) return;
  Flash_ = &Flash;
  Generation_ = Generation;
  Seen_.assign(Flash.BlockCount(), 0);
  Matched_.assign(Flash.BlockCount(), 0);
}

void FollowedComparison::ExamineBlock(const SpiFlash &Flash, size_t B, const uint8_t *Copied) {
  const size_t First = B * kBlock, Length = std::min<size_t>(kBlock, Flash.Size() - First);
  Matched_[B] = X_->ReadsFrom(First, Copied, Length) || X_->Matches(First, Flash.Read(First, Length), Length);
  Seen_[B] = Flash.BlockVersion(B);
  // Flash is mostly written block after block: the next block's expected
  // bytes start on their way from memory now.
  if (const uint8_t *Next = X_->SourceOf(First + kBlock, kBlock))
    for (size_t K = 0; K < kBlock; K += 64) __builtin_prefetch(Next + K);
}

void FollowedComparison::Follow(const SpiFlash &Flash) {
  Restart(Flash);
  // Versions never repeat: a block whose version is the one it was
  // examined at holds the bytes it held then.
  for (size_t B = 0; B < Seen_.size(); ++B)
    if (Seen_[B] != Flash.BlockVersion(B)) ExamineBlock(Flash, B);
}

FlashComparison FollowedComparison::Compare(const SpiFlash &Flash) {
  const ExpectedFlash &X = *X_;
  const std::vector<uint8_t> &Bytes = Flash.Bytes();
  if (Bytes.size() != X.Size()) return CompareWithExpected(X, Bytes.data(), Bytes.size());
  Follow(Flash);
  FlashComparison C;
  for (size_t B = 0; B < Seen_.size(); ++B)
    if (Matched_[B] == 0 && C.BlocksDifferent++ == 0) C.FirstDifferentBlock = B;
  FinishComparison(X, Bytes.data(), C, X.NewImageChanged(), *X.New_, [&X]() -> const auto & { return X.BoardPieces(); });
  return C;
}

void FollowedComparison::LoadFollowing(SpiFlash &Board, FollowedComparison &SourceSide, const SpiFlash &Source) {
  if (SourceSide.X_ != X_ || &SourceSide == this)
    throw std::invalid_argument("a followed load needs another comparison with the same expectation");
  if (Board.Size() != X_->Size() || Source.Size() != X_->Size()) {
    Board.LoadFrom(Source);
    return;
  }
  // Both sides as of the new image's current generation.
  SourceSide.Follow(Source);
  Restart(Board);
  Board.LoadFrom(Source, [&](size_t B) { return KnownToMatch(Board, B) && SourceSide.KnownToMatch(Source, B); });
  // The blocks just copied hold what the source holds, as SourceSide found it.
  for (size_t B = 0; B < Seen_.size(); ++B) {
    if (Board.BlockVersion(B) != Board.ContentsVersion()) continue;
    Seen_[B] = Board.BlockVersion(B);
    Matched_[B] = SourceSide.Matched_[B];
  }
}

} // namespace sim

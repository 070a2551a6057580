/*
 * Supports campaign runs on a simulated board: it turns flash offsets and upgrade table rows into
 * readable names, watches the log for failed steps and leaked nonces, and returns the board to a
 * known start. LineWatch receives each log line once attached and keeps its findings until
 * NewAttempt clears them. StartAfresh puts back flash, CMOS, nonces and fault settings together,
 * so that one campaign point cannot influence the next.
 */
#include "CampaignBoard.h"

#include "ImageBuilder.h"

#include <QuorvelContext.h>
#include <QuorvelSteps.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <limits>
#include <string_view>

namespace sim::campaign {

using image::Le32;

// Keeps the regions in use and, if region 2 starts with a partition table, the partitions as
// linear flash ranges. Without the marker At can still name regions.
FlashNames::FlashNames(const std::vector<uint8_t> &Flash) {
  DescriptorView D = ReadDescriptor(Flash.data(), Flash.size());
  for (const DescriptorView::Region &R : D.Regions)
    if (R.InUse) Regions_.push_back(R);
  for (const DescriptorView::Region &R : Regions_) {
    if (R.Index != 2 || uint64_t(R.Base) + 0x30 > Flash.size()) continue;
    const uint8_t *Me = Flash.data() + R.Base;
    const uint64_t MeSize = uint64_t(R.Limit) - R.Base + 1;
    if (Le32(Me + 0x10) != image::kFptMarker) break;
    const uint32_t Count = std::min<uint32_t>(Le32(Me + 0x14), 64);
    if (0x30 + uint64_t(Count) * 0x20 > MeSize) break;
    uint64_t First = MeSize;
    for (uint32_t K = 0; K < Count; ++K) {
      // Entries are 0x20 bytes long and follow a 0x30-byte header; name, offset and size are read
      // at bytes 0, 8 and 12.
      const uint8_t *E = Me + 0x30 + 0x20 * K;
      Parts_.push_back({image::NameText(Le32(E)), R.Base + uint64_t(Le32(E + 8)), uint64_t(Le32(E + 12))});
      First = std::min<uint64_t>(First, Le32(E + 8));
    }
    // The table's own area runs from the region base to the lowest partition. Partitions at 0x1000
    // and 0x41000 give it 0x1000 bytes; with no entries it covers the whole region.
    Parts_.push_back({"$FPT", R.Base, First});
  }
}

// Partitions are tried first because they lie within a region and say more. The subtraction
// follows the lower bound check, so it cannot wrap.
std::string FlashNames::At(uint64_t Offset) const {
  for (const Part &P : Parts_)
    if (Offset >= P.Start && Offset - P.Start < P.Size) return P.Name;
  for (const DescriptorView::Region &R : Regions_)
    if (Offset >= R.Base && Offset <= R.Limit) return std::string(RegionName(R.Index)) + " region";
  return "outside every region";
}

std::string StepName(SimPlatform &Sim, uint32_t Scope, int64_t Row) {
  if (!Sim.ModuleLoaded() || Row < 0) return "";
  auto *Table = static_cast<const UPGRADE_TABLE_ENTRY *>(
    Sim.Symbol(Scope == QUORVEL_UPDATE_SCOPE_OPERATIONAL ? "mOperationalRegionTable" : "mWholeRegionTable"));
  // The table ends at a row with a null Step. Walking up to Row keeps an index past the end from
  // being read as a function pointer.
  for (int64_t I = 0; I < Row; ++I)
    if (Table[I].Step == nullptr) return "";
  UPGRADE_STEP Step = Table[Row].Step;
  if (Step == nullptr) return "";
  Dl_info Info{};
  // The name comes from the dynamic symbol table, so a step without a symbol there gives an empty
  // string.
  if (dladdr(reinterpret_cast<void *>(Step), &Info) == 0 || Info.dli_sname == nullptr) return "";
  return Info.dli_sname;
}

// Takes over the log's listener slot. Sim must outlive this watch, since the destructor looks at
// it again.
void LineWatch::Attach(SimPlatform &Sim, std::function<void(const std::string &)> Forward) {
  Sim_ = &Sim;
  Forward_ = std::move(Forward);
  Sim.Machine.Log.OnLine = nullptr;
  Sim.Machine.Log.Listener = this;
}

LineWatch::~LineWatch() {
  // Detaches only if this watch is still the listener, so a later one stays in place.
  if (Sim_ != nullptr && Sim_->Machine.Log.Listener == this) Sim_->Machine.Log.Listener = nullptr;
}

void LineWatch::NewAttempt() {
  NonceLogged = false;
  NonceLine.clear();
  FailedRow = -1;
  FailedStatus.clear();
  Nonces_.Clear();
}

namespace {
const char kRow[] = "[SMM QUORVEL] INFO: UpgradeTable[";
constexpr size_t kRowLength = sizeof kRow - 1;
} // namespace

void LineWatch::OnLine(const host::LineView &Line, const host::LogFields &Fields) {
  // Every line of a long run passes here: the rare work is out of line.
  const std::string_view Text = Line.Text;
  // The nonce can change during a run, so the current one is learned before the line is searched.
  if (Sim_ != nullptr) Nonces_.Learn(Sim_->Me.Firmware.Nonce());
  // Most lines differ from kRow in its first 8 characters or in the 8 after
  // the unit's tag and level ("UpgradeT"): those two words are compared
  // first, inline.
  auto Word = [](const char *At) {
    uint64_t W;
    // Copying avoids an unaligned read, as the text can start at any address.
    std::memcpy(&W, At, sizeof W);
    return W;
  };
  if (Text.size() >= kRowLength && Word(Text.data()) == Word(kRow) &&
      Word(Text.data() + kRowLength - 13) == Word(kRow + kRowLength - 13))
    ReadRow(Text);
  if (!NonceLogged && Nonces_.FindAround(Text.data(), Text.size(), Fields) != nullptr) NoteNonce(Text);
  if (Forward_) ForwardLine(Text);
}

void LineWatch::ReadRow(std::string_view Text) {
  // The caller compared only 16 of the 33 prefix characters; this settles the rest.
  if (std::memcmp(Text.data(), kRow, kRowLength) != 0) return;
  const size_t Close = Text.find("] => (", kRowLength);
  if (Close == std::string_view::npos || Text.size() <= Close + 7) return;
  // Takes what stands between "(" and the final character. For row 12 with "(Aborted)", Close is
  // 35 and the status is the 7 characters from 41.
  const std::string_view Status = Text.substr(Close + 6, Text.size() - Close - 7);
  if (Status == "Success") return;
  // The row as strtoll reads it: the digits after the '[' (the text is not
  // terminated; "] => (" follows them).
  const std::string Row(Text.substr(kRowLength, Close - kRowLength));
  // A later failing row replaces an earlier one, so the last failure of the attempt remains.
  FailedRow = std::strtoll(Row.c_str(), nullptr, 10);
  FailedStatus = std::string(Status);
}

void LineWatch::NoteNonce(std::string_view Text) {
  NonceLogged = true;
  NonceLine = std::string(Text);
}

void LineWatch::ForwardLine(std::string_view Text) { Forward_(std::string(Text)); }

std::array<UINT8, 256> SaveCmos(const SimPlatform &Sim) {
  std::array<UINT8, 256> B{};
  for (unsigned I = 0; I < 256; ++I) B[I] = Sim.Cmos.Byte(I);
  return B;
}

void RestoreCmos(SimPlatform &Sim, const std::array<UINT8, 256> &B) {
  for (unsigned I = 0; I < 256; ++I) Sim.Cmos.SetByte(I, B[I]);
}

void Board::StartAfresh(const SpiFlash &Flash) {
  SimPlatform &S = *Sim;
  // Counters and power-cut state too.
  if (AgainstGoal) {
    // Built on first use against the same expected image and kept for later starts.
    if (!SourceAgainstGoal) SourceAgainstGoal = std::make_unique<FollowedComparison>(AgainstGoal->Expected());
    AgainstGoal->LoadFollowing(S.Flash.Chip, *SourceAgainstGoal, Flash);
  } else {
    S.Flash.Chip.LoadFrom(Flash);
  }
  RestoreCmos(S, FreshCmos);
  // Must follow the restore, whose own writes would otherwise stay on record.
  S.Cmos.ClearWrites();
  S.Me.Firmware.SetNonceGenerator(FreshNonces);
  // Faults an attempt left armed (the session clears them only when it reboots).
  S.Me.Firmware.ClearFaults();
  S.Flash.Service.ClearFaults();
  S.Machine.SmmPool.FailAllocation(std::numeric_limits<uint64_t>::max() / 2);
  S.Machine.SmmPool.FailAllocationsOfAtLeast(0);
  PoolBaseline = 0;
  InService = false;
  Point = 0;
  AttemptNo = 1;
}

MeBoot BootOf(SimPlatform &Sim) {
  std::optional<MeBoot> B = Sim.Me.Firmware.BootedFrom();
  if (B) return *B;
  // With no recorded boot source, firmware that is present counts as operational.
  return Sim.Me.Firmware.NoFirmware() ? MeBoot::Nothing : MeBoot::Operational;
}

} // namespace sim::campaign

// The input is a sequence of protocol calls and board events on the small
// board: SetNewImage of the flash's own image, the newer one, an older one
// or a mutated newer one; SetUpgradeMode with any value; Update with any
// address and length (straddling a region's end or wrapping the 64-bit end
// included), the caller writing what it is told to write; Finish;
// GetProtectMap; a power cut after a number of flash operations (the board
// powers on again and the module starts afresh); a reboot; and a whole run
// of the platform's flash-update caller. A caller that retries, changes its
// image half-way or ignores an error is what this target is about.
//
// Checked while the sequence runs (besides the guards of every target):
//   - Update never tells the caller to write a range that reaches into the
//     ME region (computed without wrapping) unless the ME holds the region
//     open and the module holds an image SetNewImage accepted;
//   - in mode 2 the module changes no flash while it holds an image that a
//     mode-2 update must refuse (older than the running ME, or its versions
//     unreadable, and downgrades not allowed: sim::ComputeExpectedResult's
//     DowngradeRefused);
//   - after every Finish the SMM pool is back at what start-up left.
// After the sequence the board is powered on without the module and the
// update's properties are checked (sim::CheckProperties) against the flash
// and the ME before the sequence:
//   - no downgrade (unless the caller wrote ME-region blocks itself: the
//     version test is the upgrade table's), board data kept (what the caller wrote is its own; the
//     factory-default area is the board's unless some range of the sequence
//     started a whole-region update), no flash cycle of the module refused,
//     no program over unerased flash;
//   - no false success: when the last Finish returned EFI_SUCCESS after an
//     update that reached it (SetNewImage accepted an image since the boot or
//     the Finish before, an ME-region range was answered as written by the
//     module or for the caller to write, and no Update failed) and the flash
//     has not changed since, the ME must accept its region; when that Finish closed a whole caller run that was
//     the first thing of its boot, the flash must also be the expected one;
//   - nothing lost: the ME boots something, unless the caller wrote ME-region
//     blocks itself (modes 0 and 1 rewrite the region without copies) or
//     SetNewImage accepted an image the ME itself refuses.
//
// Format. Byte 0: bit 0 downgrades allowed, bit 1 ApWaiting, bit 2 the ME
// accepts any region at its locks (Board::AcceptEveryRegion), bit 3 the Nth
// pool allocation of the first start-up fails (N = next byte + 1). Then a
// count byte (low 3 bits) of patches that make the mutated image from the
// newer one: offset (U32, modulo the flash size), length (U16, at most 4 KB)
// and fill byte. Then events, one op byte each (kind in bits 0-2):
//   0 SetNewImage: bits 3-4 the image (current, newer, older, mutated);
//     bits 5-6 its size: 0 the whole flash, 1 up to the ME region's end, 2 a
//     U32 (modulo the flash size, plus 1), 3 a degenerate call (next byte
//     odd: no buffer with the whole size, even: the buffer with size 0);
//   1 SetUpgradeMode: bits 3-4: 0, 1, 2, or 3 for a U64 that follows;
//   2 Update: bits 3-4 the address: the ME region's block of the next byte,
//     the flash offset of a U32, a U64, or the block below the ME region;
//     bits 5-6 the length: 4 KB, a U32, a U64, 64 KB; next byte: one call
//     more than its value; bit 7: walk (after an answer other than
//     EFI_NOT_READY the next call moves on by the length; an error stops it),
//     else the calls repeat the same range;
//   3 Finish;
//   4 GetProtectMap: bits 3-4: the caller's two calls, a buffer of one
//     entry, no count, no buffer;
//   5 power cut after 1 + (U16 modulo 1024) more flash operations, bit 3 the
//     last one torn half-way;
//   6 reboot; bit 3: the Nth pool allocation of the start-up fails (N = next
//     byte + 1);
//   7 the platform's caller runs a whole update: bits 3-4 the image, bits 5-6
//     the mode (3 is 2), bit 7 the whole ME region (else above the
//     factory-default area).
#include "FuzzSupport.h"

#include <MeRegionVerifier.h>
#include <Protocol/SmmFirmwareBlock.h>
#include <QuorvelContext.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kMaxEvents = 64;
constexpr uint64_t kMaxUpdateCalls = 2048;
// An ME that stays in recovery holds the module in five-second state waits
// at every call; past this much virtual time the sequence takes no further
// event (and no further Update call), so that an input stays fast.
constexpr uint64_t kMaxVirtualNs = 60'000'000'000ULL;

enum ImageChoice { kCurrent, kNewer, kOlder, kMutated };
const char *const kImageNames[] = {"current", "newer", "older", "mutated"};

const sim::FlashImage &Board() { return fuzz::CurrentImage(); }

class Sequence {
public:
  Sequence(const uint8_t *Data, size_t Size) : B_(Data, Size), In_(Data, Size) {}
  void Run();

private:
  // --- events -------------------------------------------------------------
  void SetNewImage(uint8_t Op);
  void SetUpgradeMode(uint8_t Op);
  void Update(uint8_t Op);
  void Finish();
  void GetProtectMap(uint8_t Op);
  void CutPower(uint8_t Op);
  void Reboot(uint8_t Op);
  void CallerRun(uint8_t Op);

  void Boot();
  /// One Update call with the checks on its answer, and the caller's write
  /// when it is told to write.
  EFI_STATUS CallUpdate(uint64_t Address, uint64_t Length);
  void CallerWrites(uint64_t Address, uint64_t Length);
  void Judge();

  const std::vector<uint8_t> &Image(int Which) const {
    return Which == kCurrent ? Board().Bytes
           : Which == kNewer ? fuzz::NewerImage().Bytes
           : Which == kOlder ? fuzz::OlderImage().Bytes
                             : Mutated_;
  }
  uint64_t RomBase() const { return Board().Layout.RomBase(); }
  uint64_t MeFirst() const { return RomBase() + Board().Layout.MeBase; }
  uint64_t MeLast() const { return MeFirst() + Board().Layout.MeSize - 1; }
  uint64_t ModuleMode();
  /// Whether a mode-2 update of Image must refuse it by its versions.
  bool VersionRefused(int Which);
  /// Virtual time the events took so far (the clock starts again at each power-on).
  bool OutOfTime() {
    const uint64_t Now = B_.Sim.Machine.Clock.NowNs();
    Spent_ += Now >= Mark_ ? Now - Mark_ : Now;
    Mark_ = Now;
    return Spent_ > kMaxVirtualNs;
  }
  void Note(const std::string &What) {
    if (Trail_.size() < 600) Trail_ += (Trail_.empty() ? "" : ", ") + What;
  }

  fuzz::Board B_;
  fuzz::Reader In_;
  std::vector<uint8_t> Mutated_;
  bool MeAccepts_[4] = {};  ///< the ME's own check passes the image's ME region
  std::optional<bool> Refused_[4];  ///< VersionRefused, per image, this boot

  // --- the board before the sequence -------------------------------------------
  std::vector<uint8_t> Before_;
  sim::RunningMe MeBefore_;
  uint64_t FactoryLimit_ = 0;
  uint64_t Refused0_ = 0, Over0_ = 0;

  // --- the sequence so far ---------------------------------------------------
  SMM_QUORVEL_SUPPORT_PROTOCOL *S_ = nullptr;
  bool FreshBoot_ = true;       ///< no protocol call since the last start-up
  int Held_ = -1;               ///< the image SetNewImage accepted since the last Finish or boot
  bool HeldRefused_ = false;    ///< ... one a mode-2 update must refuse
  /// Since that image was accepted: an ME-region range was answered as done
  /// (the module wrote it, EFI_WRITE_PROTECTED) or for the caller to write
  /// (EFI_SUCCESS), and no Update failed: the update reaches Finish.
  bool Reached_ = false, UpdateFailed_ = false;
  int Passed_ = kCurrent;       ///< the image of the caller's last SetNewImage (what it writes from)
  uint64_t UpdateCalls_ = 0;
  bool AnyWhole_ = false;       ///< a range started a whole-region update
  bool CallerWroteMe_ = false;  ///< the caller wrote ME-region blocks itself
  bool AcceptedRefusedByMe_ = false;  ///< SetNewImage accepted an image the ME refuses
  bool MutatedAccepted_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> CallerWrote_;
  struct Claim {
    uint64_t Contents;  ///< the flash's contents version when it was made
    std::optional<sim::ExpectedFlash> Expected;
    std::shared_ptr<const std::vector<uint8_t>> Image;  ///< what Expected shares
  };
  std::optional<Claim> Claim_;
  std::string Trail_;
  uint64_t Spent_ = 0, Mark_ = 0;
};

uint64_t Sequence::ModuleMode() {
  if (!B_.Sim.ModuleLoaded()) return 0;
  uint64_t Mode;
  const auto *Context = reinterpret_cast<const uint8_t *>(&QV_VAR(B_.Sim, mContext));
  std::memcpy(&Mode, Context + offsetof(QUORVEL_SUPPORT_CONTEXT, UpgradeMode), sizeof Mode);
  return Mode;
}

bool Sequence::VersionRefused(int Which) {
  // The refusal follows from the image and what the ME reported at start-up
  // alone: worked out once per image and boot.
  std::optional<bool> &Known = Refused_[Which];
  if (!Known) {
    const std::optional<sim::ExpectedFlash> E =
        B_.ExpectedAfter(B_.Sim.Flash.Chip.Bytes(), Image(Which), fuzz::CallerFor(true, 2));
    Known = E && E->DowngradeRefused;
  }
  return *Known;
}

void Sequence::Boot() {
  B_.Boot();
  B_.BootPoolFailure = 0;
  S_ = B_.Service();
  FreshBoot_ = true;
  Held_ = -1;
  HeldRefused_ = false;
  for (std::optional<bool> &R : Refused_) R.reset();
}

void Sequence::SetNewImage(uint8_t Op) {
  const int Which = (Op >> 3) & 3;
  const std::vector<uint8_t> &Full = Image(Which);
  const sim::ImageLayout &L = Board().Layout;
  uint64_t Size = Full.size();
  bool NoBuffer = false;
  switch ((Op >> 5) & 3) {
  case 1:
    Size = L.MeBase + L.MeSize;
    break;
  case 2:
    Size = In_.U32() % Full.size() + 1;
    break;
  case 3:
    if (In_.U8() & 1) NoBuffer = true;
    else Size = 0;
    break;
  default:
    break;
  }
  // The caller's buffer, exactly the size it hands over (the whole image is one already).
  std::vector<uint8_t> Cut;
  if (Size < Full.size()) Cut.assign(Full.begin(), Full.begin() + long(Size));
  const uint8_t *Buffer = Size < Full.size() ? Cut.data() : Full.data();
  const EFI_STATUS Status =
      S_->SetNewImage(S_, NoBuffer || Size == 0 ? nullptr : const_cast<uint8_t *>(Buffer), Size);
  Note(std::string("SetNewImage(") + kImageNames[Which] + ", 0x" + [&] {
    char T[24];
    std::snprintf(T, sizeof T, "%" PRIx64, Size);
    return std::string(T);
  }() + (NoBuffer ? ", no buffer" : "") + ") " + host::StatusName(Status));
  if (NoBuffer || Size == 0) return;  // the held image stays as it was
  Passed_ = Which;
  // Refused because the module's own rewrite is under way: that run goes on
  // with the image it holds.
  if (Status == EFI_ALREADY_STARTED) return;
  if (Status != EFI_SUCCESS) {
    Held_ = -1;
    HeldRefused_ = false;
    return;
  }
  Held_ = Which;
  Reached_ = UpdateFailed_ = false;
  HeldRefused_ = VersionRefused(Which);
  if (!MeAccepts_[Which]) AcceptedRefusedByMe_ = true;
  if (Which == kMutated) MutatedAccepted_ = true;
}

void Sequence::SetUpgradeMode(uint8_t Op) {
  const uint64_t Mode = ((Op >> 3) & 3) == 3 ? In_.U64() : (Op >> 3) & 3;
  const EFI_STATUS Status = S_->SetUpgradeMode(S_, Mode);
  Note("SetUpgradeMode(" + std::to_string(Mode) + ") " + host::StatusName(Status));
}

void Sequence::CallerWrites(uint64_t Address, uint64_t Length) {
  // The caller writes whole blocks of the flash from its image, as the
  // platform's caller does: erase, then program.
  const uint64_t Rom = RomBase(), Flash = Board().Bytes.size();
  if (Address < Rom || Length == 0 || (Address | Length) & 0xFFF || Length > Flash || Address - Rom > Flash - Length)
    return;
  SMM_FW_BLOCK_SERVICE_PROTOCOL *Fw = B_.Sim.Flash.Service.Protocol();
  const uint64_t Offset = Address - Rom;
  // A range whose erase fails may be changed in part: it counts as written.
  CallerWrote_.push_back({Offset, Offset + Length - 1});
  if (Address + Length > MeFirst() && Address <= MeLast()) CallerWroteMe_ = true;
  std::vector<uint8_t> Data(Image(Passed_).begin() + long(Offset), Image(Passed_).begin() + long(Offset + Length));
  for (uint64_t Done = 0; Done < Length; Done += 0x1000) {
    UINT64 Size = 0x1000;
    if (EFI_ERROR(Fw->Erase(Fw, Address + Done, &Size))) return;
    Size = 0x1000;
    if (EFI_ERROR(Fw->Write(Fw, Address + Done, &Size, Data.data() + Done))) return;
  }
}

EFI_STATUS Sequence::CallUpdate(uint64_t Address, uint64_t Length) {
  ++UpdateCalls_;
  const bool ReachesMe =
      Length != 0 && Address <= MeLast() && (Address + Length < Address || Address + Length > MeFirst());
  const uint64_t FactoryEnd = MeFirst() + FactoryLimit_;
  if (ReachesMe && Address < FactoryEnd) AnyWhole_ = true;
  const bool Mode2 = ModuleMode() == 2;
  const uint64_t Ops = B_.Sim.Flash.Chip.Operations();
  const EFI_STATUS Status = S_->Update(S_, Address, Length);
  if (Mode2 && HeldRefused_ && B_.Sim.Flash.Chip.Operations() != Ops) {
    fuzz::Violation("in mode 2 the module changed the flash while it holds the " + std::string(kImageNames[Held_]) +
                    " image, which a mode-2 update must refuse by its versions (" + Trail_ + ")");
  }
  if (Status == EFI_SUCCESS && ReachesMe) {
    char Range[80];
    std::snprintf(Range, sizeof Range, "Update(0x%" PRIx64 ", 0x%" PRIx64 ")", Address, Length);
    if (!B_.Sim.Me.Firmware.RegionOpen())
      fuzz::Violation(std::string(Range) + " reaches into the ME region and is answered EFI_SUCCESS (the caller " +
                      "writes it) while the ME holds the region closed (" + Trail_ + ")");
    if (Held_ < 0)
      fuzz::Violation(std::string(Range) + " reaches into the ME region and is answered EFI_SUCCESS (the caller " +
                      "writes it) while the module holds no image SetNewImage accepted (" + Trail_ + ")");
  }
  if (ReachesMe && (Status == EFI_SUCCESS || Status == EFI_WRITE_PROTECTED)) Reached_ = true;
  if (EFI_ERROR(Status) && Status != EFI_WRITE_PROTECTED) UpdateFailed_ = true;
  if (Status == EFI_SUCCESS) CallerWrites(Address, Length);
  return Status;
}

void Sequence::Update(uint8_t Op) {
  const sim::ImageLayout &L = Board().Layout;
  uint64_t Address = 0, Length = 0;
  switch ((Op >> 3) & 3) {
  case 0:
    Address = MeFirst() + 0x1000ULL * In_.U8();
    break;
  case 1:
    Address = RomBase() + In_.U32();
    break;
  case 2:
    Address = In_.U64();
    break;
  default:
    Address = RomBase() + L.MeBase - 0x1000;
    break;
  }
  switch ((Op >> 5) & 3) {
  case 0:
    Length = 0x1000;
    break;
  case 1:
    Length = In_.U32();
    break;
  case 2:
    Length = In_.U64();
    break;
  default:
    Length = 0x10000;
    break;
  }
  const unsigned Calls = In_.U8() + 1u;
  const bool Walk = (Op & 0x80) != 0;
  EFI_STATUS Status = EFI_SUCCESS;
  unsigned Done = 0;
  for (; Done < Calls && UpdateCalls_ < kMaxUpdateCalls && !OutOfTime(); ++Done) {
    Status = CallUpdate(Address, Length);
    if (!Walk || Status == EFI_NOT_READY) continue;
    if (EFI_ERROR(Status) && Status != EFI_WRITE_PROTECTED) break;
    Address += Length;
  }
  char T[96];
  std::snprintf(T, sizeof T, "%s %u x Update(0x%" PRIx64 ", 0x%" PRIx64 ") last ", Walk ? "walk" : "repeat", Done,
                Address, Length);
  Note(T + host::StatusName(Status));
}

void Sequence::Finish() {
  const EFI_STATUS Status = S_->Finish(S_);
  B_.FlushLog();
  B_.CheckPool("Finish");
  Note("Finish " + host::StatusName(Status));
  // The caller's verdict on an update under way.
  if (Status == EFI_SUCCESS && Held_ >= 0 && Reached_ && !UpdateFailed_)
    Claim_ = Claim{B_.Sim.Flash.Chip.ContentsVersion(), std::nullopt, nullptr};
  Held_ = -1;
  HeldRefused_ = false;
}

void Sequence::GetProtectMap(uint8_t Op) {
  std::vector<SPI_PROTECT_MAP_ENTRY> Map(8);
  UINT64 Count = 0;
  EFI_STATUS Status;
  switch ((Op >> 3) & 3) {
  case 0:
    Status = S_->GetProtectMap(S_, nullptr, &Count);
    if (!EFI_ERROR(Status) && Count != 0) {
      Map.resize(Count);
      Status = S_->GetProtectMap(S_, Map.data(), &Count);
    }
    break;
  case 1:
    Count = 1;
    Status = S_->GetProtectMap(S_, Map.data(), &Count);
    break;
  case 2:
    Status = S_->GetProtectMap(S_, Map.data(), nullptr);
    break;
  default:
    Count = 5;
    Status = S_->GetProtectMap(S_, nullptr, &Count);
    break;
  }
  Note("GetProtectMap " + host::StatusName(Status));
}

void Sequence::CutPower(uint8_t Op) {
  const uint64_t After = 1 + In_.U16() % 1024;
  B_.Sim.Flash.Chip.CutPowerAfter(After, (Op & 8) != 0);
  Note("power cut after " + std::to_string(After) + ((Op & 8) ? " operations, torn" : " operations"));
}

void Sequence::Reboot(uint8_t Op) {
  if (Op & 8) B_.BootPoolFailure = In_.U8() + 1u;
  Note(B_.BootPoolFailure ? "reboot, pool allocation " + std::to_string(B_.BootPoolFailure) + " fails" : "reboot");
  OutOfTime();
  Boot();
  Mark_ = B_.Sim.Machine.Clock.NowNs();
}

void Sequence::CallerRun(uint8_t Op) {
  const int Which = (Op >> 3) & 3;
  const uint64_t Mode = std::min<uint64_t>((Op >> 5) & 3, 2);
  const bool Whole = (Op & 0x80) != 0;
  const sim::CallerOptions Options = fuzz::CallerFor(Whole, Mode);
  if (Whole) AnyWhole_ = true;
  const bool Fresh = FreshBoot_;
  const std::vector<uint8_t> BeforeRun = B_.Sim.Flash.Chip.Bytes();
  auto Shared = std::make_shared<const std::vector<uint8_t>>(Image(Which));
  std::optional<sim::ExpectedFlash> Expected;
  if (Fresh) Expected = B_.ExpectedAfter(BeforeRun, *Shared, Options);
  const sim::CallerReport R = B_.RunCaller(*Shared, Options);
  B_.FlushLog();
  // A caller that stopped before Finish (its SetNewImage or protect map
  // failed) leaves the module holding what the update under way holds.
  if (R.FinishStatus != EFI_NOT_STARTED) B_.CheckPool("Finish");
  Passed_ = Which;
  const uint64_t Rom = RomBase();
  for (const sim::CallerRange &C : R.Ranges) {
    const bool Began = C.What == sim::CallerRange::Action::Written ||
                       (C.What == sim::CallerRange::Action::Failed && R.FailureWhat != "Update");
    if (!Began || C.Length == 0 || C.Address < Rom) continue;
    CallerWrote_.push_back({C.Address - Rom, C.Address - Rom + C.Length - 1});
    if (C.Address + C.Length > MeFirst() && C.Address <= MeLast()) CallerWroteMe_ = true;
  }
  if (R.SetNewImageStatus == EFI_SUCCESS) {
    if (!MeAccepts_[Which]) AcceptedRefusedByMe_ = true;
    if (Which == kMutated) MutatedAccepted_ = true;
  }
  Note(std::string("caller run (") + kImageNames[Which] + ", mode " + std::to_string(Mode) +
       (Whole ? ", whole" : ", operational") + "): SetNewImage " + host::StatusName(R.SetNewImageStatus) + ", " +
       std::to_string(R.RangesWritten) + " ranges written, Finish " + host::StatusName(R.FinishStatus) +
       (R.Failure ? ", stopped at " + R.FailureWhat : ""));
  if (R.FinishStatus != EFI_NOT_STARTED) {
    Held_ = -1;
    HeldRefused_ = false;
  }
  if (R.SetNewImageStatus == EFI_SUCCESS && R.Completed() && R.FinishStatus == EFI_SUCCESS) {
    Claim_ = Claim{B_.Sim.Flash.Chip.ContentsVersion(), std::move(Expected), Shared};
    if (!Fresh) Claim_->Expected.reset();
  }
}

void Sequence::Run() {
  const uint8_t Flags = In_.U8();
  B_.LoadFlash(Board());
  B_.Sim.Policy.Record.AllowDowngrade = Flags & 1;
  B_.Sim.Policy.Record.ApWaiting = (Flags >> 1) & 1;
  if (Flags & 8) B_.BootPoolFailure = In_.U8() + 1u;

  Mutated_ = fuzz::NewerImage().Bytes;
  for (unsigned N = In_.U8() & 7; N > 0; --N) {
    const size_t At = In_.U32() % Mutated_.size();
    const size_t Length = std::min<size_t>(In_.U16() % 0x1001, Mutated_.size() - At);
    std::fill_n(Mutated_.begin() + long(At), Length, In_.U8());
  }
  const sim::ImageLayout &L = Board().Layout;
  auto Accepts = [&](const std::vector<uint8_t> &Image) {
    return sim::MeRegionVerifier::InspectRegion(Image.data() + L.MeBase, L.MeSize).Verified;
  };
  static const bool GenuineAccepted[3] = {Accepts(Image(kCurrent)), Accepts(Image(kNewer)), Accepts(Image(kOlder))};
  std::copy(GenuineAccepted, GenuineAccepted + 3, MeAccepts_);
  MeAccepts_[kMutated] = Mutated_ == fuzz::NewerImage().Bytes ? MeAccepts_[kNewer] : Accepts(Mutated_);

  Before_ = B_.Sim.Flash.Chip.Bytes();
  Boot();
  if (S_ == nullptr && B_.BootPoolFailure == 0 && (Flags & 8) == 0)
    fuzz::Violation("the module did not start on the small board");
  MeBefore_ = B_.RunningNow();
  FactoryLimit_ = B_.Sim.Me.Firmware.RunningFactoryDefaultLimit();
  Refused0_ = B_.ModuleRefused();
  Over0_ = B_.Sim.Flash.Chip.ProgramsOverUnerased();
  if (Flags & 4) B_.AcceptEveryRegion();

  Mark_ = B_.Sim.Machine.Clock.NowNs();
  for (size_t E = 0; E < kMaxEvents && !In_.Empty() && !OutOfTime(); ++E) {
    const uint8_t Op = In_.U8();
    const int Kind = Op & 7;
    if (S_ == nullptr && Kind != 5 && Kind != 6) {
      Note("no service");
      continue;
    }
    switch (Kind) {
    case 0:
      SetNewImage(Op);
      break;
    case 1:
      SetUpgradeMode(Op);
      break;
    case 2:
      Update(Op);
      break;
    case 3:
      Finish();
      break;
    case 4:
      GetProtectMap(Op);
      break;
    case 5:
      CutPower(Op);
      break;
    case 6:
      Reboot(Op);
      break;
    default:
      CallerRun(Op);
      break;
    }
    if (Kind != 5 && Kind != 6) FreshBoot_ = false;
    // Power lost during the event: nothing else of that boot happens; the
    // board powers on again.
    if (B_.Sim.Flash.Chip.PowerLost()) {
      Note("power lost; power on");
      OutOfTime();
      Boot();
      Mark_ = B_.Sim.Machine.Clock.NowNs();
    }
  }
  B_.Sim.Flash.Chip.CancelPowerCut();
  B_.FlushLog();
  Judge();
}

void Sequence::Judge() {
  sim::AttemptChecks Rules;
  Rules.Refused = B_.ModuleRefused() - Refused0_;
  if (Rules.Refused != 0) Rules.LastRefusal = B_.ModuleRefusal();
  Rules.OverUnerased = B_.Sim.Flash.Chip.ProgramsOverUnerased() - Over0_;

  sim::PropertyInputs In;
  In.Before = &Before_;
  In.MeBefore = MeBefore_;
  In.FactoryDefaultLimit = FactoryLimit_;
  // The partitions the module may have written: the newer image's layout is
  // the board's, a mutated image may declare others.
  In.NewImage = MutatedAccepted_ ? &Mutated_ : &fuzz::NewerImage().Bytes;
  // The version test is the upgrade table's: a caller that writes an older
  // image into the ME region itself (modes 0 and 1) downgrades the ME by
  // design, so a downgrade is judged only when the module wrote the region.
  In.AllowDowngrade = B_.Sim.Policy.Record.AllowDowngrade != 0 || CallerWroteMe_;
  In.Caller = fuzz::CallerFor(AnyWhole_, 2);
  In.CallerWrote = CallerWrote_;
  const bool ClaimStands = Claim_ && Claim_->Contents == B_.Sim.Flash.Chip.ContentsVersion();
  In.ReportedSuccess = ClaimStands;
  if (ClaimStands && Claim_->Expected) In.Expected = &*Claim_->Expected;
  In.Rules = &Rules;
  // Modes 0 and 1 rewrite the region without copies, and an image the ME
  // refuses cannot boot once written: whether the ME boots is judged
  // only without either.
  const bool MustBoot = !CallerWroteMe_ && !AcceptedRefusedByMe_;
  B_.JudgeAfterPowerOn(In, Trail_, MustBoot);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Sequence(Data, Size).Run();
  return 0;
}

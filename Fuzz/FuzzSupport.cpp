#include "FuzzSupport.h"

#include <ExpectedResult.h>
#include <Protocol/SmmFirmwareBlock.h>
#include <QuorvelContext.h>
#include <UpdateProperties.h>

#include <algorithm>
#include <cstddef>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#ifdef QUORVEL_FUZZ_COVERAGE
#include "CoverageBridge.h"

// The module is mapped afresh for every input, so libFuzzer cannot keep its
// counters; they are folded into these extra counters before each unload.
// libFuzzer reads and clears them at every input: they are sized for the
// module (some 2 500 edges today) with room to grow, and edges past the end
// share a counter with one before them.
namespace {
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t QuorvelModuleCoverage[1u << 14];
}
#endif

/// Kept out of libFuzzer's coverage and comparison tracing (and not inlined
/// into a caller that has it): the harness's own bookkeeping loops.
#if defined(__clang__)
#define QUORVEL_FUZZ_UNTRACED __attribute__((no_sanitize("coverage"), noinline))
#else
#define QUORVEL_FUZZ_UNTRACED
#endif

/// Kept out of libFuzzer's tracing and out of the sanitizers' checks (and
/// not inlined): for a loop over the input that guides nothing, whose every
/// read lies inside it (Data[0, Size)).
#if defined(__clang__)
#define QUORVEL_FUZZ_UNCHECKED __attribute__((no_sanitize("coverage", "address", "undefined"), noinline))
#else
#define QUORVEL_FUZZ_UNCHECKED
#endif

namespace fuzz {

// --- Reader ------------------------------------------------------------------
uint8_t Reader::U8() { return Pos_ < Size_ ? Data_[Pos_++] : 0; }
uint16_t Reader::U16() {
  const uint16_t Low = U8();
  return static_cast<uint16_t>(Low | U8() << 8);
}
uint32_t Reader::U32() {
  const uint32_t Low = U16();
  return Low | uint32_t(U16()) << 16;
}
uint64_t Reader::U64() {
  const uint64_t Low = U32();
  return Low | uint64_t(U32()) << 32;
}

std::vector<uint8_t> Reader::Bytes(size_t Max) {
  size_t N = Max < Left() ? Max : Left();
  std::vector<uint8_t> Out(Data_ + Pos_, Data_ + Pos_ + N);
  Pos_ += N;
  return Out;
}

void Violation(const std::string &What) {
  std::fprintf(stderr, "\n==== INVARIANT BROKEN: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

// Eight bytes a step, each step one multiply and a fold of the high bits
// into the low ones (a byte at a time was a serial multiply per byte, some
// 5 % of a 52 KB input), then the last bytes and the length. Not traced for
// libFuzzer: its loop would report a comparison per step and guide nothing;
// not inlined either: a caller's instrumentation would cover the loop.
QUORVEL_FUZZ_UNCHECKED uint64_t InputHash(const uint8_t *Data, size_t Size) {
  constexpr uint64_t K = 0x9E3779B97F4A7C15ULL;
  uint64_t H = 0xCBF29CE484222325ULL;
  size_t I = 0;
  for (; I + 8 <= Size; I += 8) {
    uint64_t W;
    std::memcpy(&W, Data + I, 8);
    H = (H ^ W) * K;
    H ^= H >> 29;
  }
  uint64_t Tail = 0;
  for (size_t J = 0; I + J < Size; ++J) Tail |= uint64_t(Data[I + J]) << (8 * J);
  H = (H ^ Tail) * K;
  H ^= H >> 29;
  H = (H ^ Size) * K;
  return H ^ (H >> 32);
}

// --- small boards ----------------------------------------------------------------
sim::ImageParams SmallParams(bool Dual, SPS_ME_FW_VERSION Version, uint32_t Seed) {
  sim::ImageParams P;
  P.Components = {0x80000};
  P.DescriptorSize = 0x1000;
  P.MeBase = 0x1000;
  P.MeSize = 0xC000;
  P.BiosSize = 0x4000;
  P.FptAreaSize = 0x1000;
  P.FtprSize = 0x2000;
  P.MfsSize = 0x1000;
  P.MfsbSize = 0x1000;
  P.WithSca = true;
  P.ScaSize = 0x1000;
  P.Opr1Size = 0x3000;  // room for the new FTPR and SCA
  P.WithOpr2 = Dual;
  P.Opr2Size = 0x3000;
  P.RecoveryVersion = P.Opr1Version = P.Opr2Version = Version;
  P.ContentSeed = Seed;
  return P;
}

SPS_ME_FW_VERSION CurrentVersion() { return sim::MeVersion(4, 1, 4, 339); }
SPS_ME_FW_VERSION NewerVersion() { return sim::MeVersion(4, 2, 0, 100); }

const sim::FlashImage &CurrentImage(bool Dual) {
  static const sim::FlashImage Single = sim::ImageBuilder::Build(SmallParams(false, CurrentVersion(), 1));
  static const sim::FlashImage Two = sim::ImageBuilder::Build(SmallParams(true, CurrentVersion(), 1));
  return Dual ? Two : Single;
}

const sim::FlashImage &NewerImage(bool Dual) {
  static const sim::FlashImage Single = sim::ImageBuilder::Build(SmallParams(false, NewerVersion(), 77));
  static const sim::FlashImage Two = sim::ImageBuilder::Build(SmallParams(true, NewerVersion(), 77));
  return Dual ? Two : Single;
}

const sim::FlashImage &OlderImage() {
  static const sim::FlashImage Single = sim::ImageBuilder::Build(SmallParams(false, sim::MeVersion(4, 0, 0, 1), 5));
  return Single;
}

namespace {

/// What outlives a board: buffers of a flash's size, which a new one would
/// map and fault in afresh. The fuzz targets run one input at a time.
struct Kept {
  sim::SpiFlash Chip;                 ///< the last board's flash chip
  host::Buses Bus;                    ///< the last board's buses (their PCI function table)
  std::vector<uint8_t> Input;         ///< what AsFlashImage builds
  std::vector<uint8_t> Patch;         ///< the bytes a LoadFlash puts over an image
  std::vector<uint8_t> CallerImage;   ///< the caller's buffer in RunCaller
  std::vector<uint8_t> Before;        ///< the flash before a checked update
  /// A chip holding each fixed image the targets load, for LoadFrom.
  std::vector<std::pair<const sim::FlashImage *, std::unique_ptr<sim::SpiFlash>>> Templates;
};

Kept &Keep() {
  static Kept K;
  return K;
}

/// Dst becomes the N bytes at Src: by memcpy, not vector::assign, whose
/// memmove is a byte loop under AddressSanitizer (its interceptor copies
/// with the runtime's own memmove); the buffers are a flash's size.
void CopyInto(std::vector<uint8_t> &Dst, const uint8_t *Src, size_t N) {
  Dst.resize(N);
  if (N != 0) std::memcpy(Dst.data(), Src, N);
}

const sim::SpiFlash &TemplateOf(const sim::FlashImage &Image) {
  for (const auto &T : Keep().Templates)
    if (T.first == &Image) return *T.second;
  auto Chip = std::make_unique<sim::SpiFlash>();
  Chip->Load(Image.Bytes, Image.Layout.Components);
  Keep().Templates.emplace_back(&Image, std::move(Chip));
  return *Keep().Templates.back().second;
}

} // namespace

// Traced for libFuzzer (unlike InputHash): its comparisons hand libFuzzer
// the name to try in the window, where it chooses the dual-image board.
// Untraced (memchr, 6 % of an Update input less), a CurrentMeRegion run
// from the same seed kept 25 inputs instead of 45 and ran 30 % fewer a second.
bool NamesOpr2(const uint8_t *Data, size_t Size, size_t Window) {
  static const uint8_t Name[4] = {'O', 'P', 'R', '2'};
  const uint8_t *End = Data + std::min(Size, Window);
  return Size >= 4 && std::search(Data, End, Name, Name + 4) != End;
}

const std::vector<uint8_t> &AsFlashImage(const uint8_t *Data, size_t Size, size_t FlashSize) {
  std::vector<uint8_t> &Out = Keep().Input;
  const size_t N = std::min(Size, FlashSize);
  CopyInto(Out, Data, N);
  Out.resize(FlashSize, 0xFF);
  return Out;
}

sim::CallerOptions CallerFor(bool Whole, uint64_t Mode) {
  sim::CallerOptions O;
  O.Mode = Mode;
  O.BlockSize = 0x1000;
  O.SkipFactoryDefault = !Whole;
  O.MaxNotReady = 100000;
  return O;
}

// --- the board and its guards -------------------------------------------------------
namespace {
Board *gActive = nullptr;

} // namespace

ModulePathOnce::ModulePathOnce() {
  static const bool Done = [] {
    const char *Set = std::getenv("QUORVEL_MODULE");
    if (Set == nullptr || *Set == '\0') setenv("QUORVEL_MODULE", host::ModuleImage::DefaultPath().c_str(), 1);
    return true;
  }();
  (void)Done;
}

Board::Board(const uint8_t *Data, size_t Size) {
  gActive = this;
  // Nothing reads the service's call history here; the counts stay.
  Sim.Flash.Service.KeepHistory = false;
  // The buses of the board before: PowerOn detaches every device before it
  // attaches its own, so all that carries over is what DetachAll keeps,
  // set here as a new Buses has it.
  host::Buses &Bus = Sim.Machine.Bus;
  std::swap(Bus, Keep().Bus);
  Bus.DetachAll();
  Bus.Trace = false;
  Bus.UnclaimedMmioWrites = 0;
  sim::MeFirmware &Me = Sim.Me.Firmware;
  Me.SeedNonce(InputHash(Data, Size));
  // What the ME runs when its region does not pass its check: the versions
  // and factory-default bounds of the small board.
  const sim::ImageLayout &Layout = CurrentImage().Layout;
  Me.OperationImage1Version = Me.RecoveryImageVersion = CurrentVersion();
  Me.FactoryDefaultBase = 0;
  Me.FactoryDefaultLimit = Layout.FactoryDefaultLimit;
  host::DebugLog &Log = Sim.Machine.Log;
  Log.Keep = false;
  Log.Mask = ~UINTN(0);
  // QUORVEL_FUZZ_LOG=1 shows the module's lines, for reading a saved input.
  static const bool Show = [] {
    const char *E = std::getenv("QUORVEL_FUZZ_LOG");
    return E != nullptr && *E != '\0' && *E != '0';
  }();
  Log.OnLine = [this](const host::LogLine &Line) {
    if (Show) std::fprintf(stderr, "%s\n", Line.Text.c_str());
    CheckLine(Line.Text);
  };
}

Board::~Board() {
  FoldCoverage();
  Sim.Machine.Log.OnLine = nullptr;
  gActive = nullptr;
  std::swap(Sim.Machine.Bus, Keep().Bus);
  if (ChipTaken_) std::swap(Sim.Flash.Chip, Keep().Chip);
}

void Board::TakeKeptChip() {
  if (!ChipTaken_) std::swap(Sim.Flash.Chip, Keep().Chip);
  ChipTaken_ = true;
  // A load resets contents, counters and power; a new chip has no hook and
  // tracks nothing either.
  Sim.Flash.Chip.BeforeOperation = nullptr;
  Sim.Flash.Chip.TrackTouched(false);
}

void Board::LoadFlash(const sim::FlashImage &Image) {
  const sim::SpiFlash &Template = TemplateOf(Image);
  TakeKeptChip();
  Sim.Flash.Chip.LoadFrom(Template);
}

void Board::LoadFlash(const std::vector<uint8_t> &Bytes, std::vector<size_t> Components) {
  TakeKeptChip();
  Sim.Flash.Load(Bytes, std::move(Components));
}

void Board::LoadFlash(const sim::FlashImage &Image, size_t At, size_t Length, const uint8_t *Data, size_t Size,
                      bool Pad) {
  LoadFlash(Image);
  // Put in as the test set-up does (no NOR rules, nothing counted): the chip
  // is as if loaded with the patched bytes, and the next LoadFlash of Image
  // copies the patched blocks back.
  std::vector<uint8_t> &Patch = Keep().Patch;
  const size_t N = std::min(Size, Length);
  CopyInto(Patch, Data, N);
  if (Pad) Patch.resize(Length, 0xFF);
  Sim.Flash.Chip.Poke(At, Patch);
}

void Board::NoteNonce(uint64_t Nonce) { Nonces_.Learn(Nonce); }

namespace {
// Whether two lines are equal, compared eight bytes at a time from the end
// (the lines of a status poll differ in their last digits). Not
// std::string's ==: the sanitizer's memcmp hands every unequal pair to
// libFuzzer's comparison hook, thousands of times per status wait, and
// checks both ranges of every equal one. Every read lies inside the two
// lines (N bytes each), so the function goes without the sanitizers'
// checks too; like InputHash, untraced.
#if defined(__clang__)
__attribute__((no_sanitize("coverage", "address", "undefined"), noinline))
#endif
bool SameLine(const char *P, size_t N, const char *Q, size_t M) {
  if (N != M) return false;
  for (; N >= 8; N -= 8) {
    uint64_t X, Y;
    std::memcpy(&X, P + N - 8, 8);
    std::memcpy(&Y, Q + N - 8, 8);
    if (X != Y) return false;
  }
  for (; N > 0; --N)
    if (P[N - 1] != Q[N - 1]) return false;
  return true;
}
} // namespace

// A guard, not a place for libFuzzer to look for new paths.
QUORVEL_FUZZ_UNTRACED void Board::CheckLine(const std::string &Line) {
  NoteNonce(Sim.Me.Firmware.Nonce());
  // A line already searched for every nonce known now needs no second search.
  if (Nonces_.Count() != CheckedNonces_) {
    for (std::string &L : Checked_) L.clear();
    CheckedNonces_ = Nonces_.Count();
  }
  // A status poll prints its lines in turn: the slot after the last one
  // matched is tried first.
  constexpr size_t Slots = sizeof Checked_ / sizeof Checked_[0];
  for (size_t K = 1; K <= Slots; ++K) {
    const size_t At = (CheckedHit_ + K) % Slots;
    if (SameLine(Checked_[At].data(), Checked_[At].size(), Line.data(), Line.size())) {
      CheckedHit_ = At;
      return;
    }
  }
  if (const std::string *Spelling = Nonces_.Find(Line))
    Violation("the nonce (as \"" + *Spelling + "\") is in the debug line \"" + Line + "\"");
  Checked_[CheckedNext_] = Line;
  CheckedHit_ = CheckedNext_;
  CheckedNext_ = (CheckedNext_ + 1) % Slots;
}

void Board::FlushLog() { Sim.Machine.Log.Flush(); }

struct Board::InModule {
  explicit InModule(Board *B) : B_(B), Was_(B->InModule_) { B->InModule_ = true; }
  ~InModule() { B_->InModule_ = Was_; }
  Board *B_;
  bool Was_;
};

EFI_STATUS Board::Boot() {
  FoldCoverage();
  RomBaseVar_ = nullptr;  // the module's globals move with each mapping
  Sim.StartModuleOnPowerOn = false;
  Sim.PowerOn();
  if (BootPoolFailure != 0) Sim.Machine.SmmPool.FailAllocation(BootPoolFailure);
  NoteNonce(Sim.Me.Firmware.Nonce());
  GuardFirmwareBlockService();
  EFI_STATUS Status;
  {
    InModule Scope(this);
    Status = Sim.StartModule();
  }
  // What the ME told the module at start-up: what an expected flash follows from.
  const sim::MeFirmware &Me = Sim.Me.Firmware;
  const sim::RunningMe Runs = RunningNow();
  MeAtBoot_ = sim::MeReport{};
  MeAtBoot_.FactoryDefaultBase = Me.RunningFactoryDefaultBase();
  MeAtBoot_.FactoryDefaultLimit = Me.RunningFactoryDefaultLimit();
  MeAtBoot_.Operational1 = Runs.Operational1;
  MeAtBoot_.Recovery = Runs.Recovery;
  MeAtBoot_.Operational2 = Runs.Operational2;
  const SPS_ME_FW_VERSION Zero{};
  MeAtBoot_.DualImage = std::memcmp(&Runs.Operational2, &Zero, sizeof Zero) != 0;
  Baseline_ = Sim.Machine.SmmPool.OutstandingBlocks();
  GuardService();
  return Status;
}

void Board::GuardService() {
  static EFI_GUID Guid = SMM_QUORVEL_SUPPORT_PROTOCOL_GUID;
  Module_ = Sim.QuorvelProtocol();
  if (Module_ == nullptr) return;
  // The module's instance sits inside its packed context: copy the members
  // out byte by byte rather than through a typed access.
  std::memcpy(&Forward_, Module_, sizeof Forward_);
  Forward_.GetProtectMap = GuardedGetProtectMap;
  Forward_.Update = GuardedUpdate;
  Forward_.Finish = GuardedFinish;
  Forward_.SetNewImage = GuardedSetNewImage;
  Forward_.SetUpgradeMode = GuardedSetUpgradeMode;
  host::ProtocolDatabase &Db = Sim.Machine.SmmProtocols;
  Db.Remove(Guid);
  EFI_HANDLE Handle = nullptr;
  Db.Install(&Handle, Guid, &Forward_);
}

namespace {
template <typename Member> Member ModuleMember(SMM_QUORVEL_SUPPORT_PROTOCOL *Module, size_t Offset) {
  Member M;
  std::memcpy(&M, reinterpret_cast<const uint8_t *>(Module) + Offset, sizeof M);
  return M;
}
} // namespace

EFI_STATUS EFIAPI Board::GuardedGetProtectMap(SMM_QUORVEL_SUPPORT_PROTOCOL *, SPI_PROTECT_MAP_ENTRY *Buffer,
                                              UINT64 *Count) {
  Board *B = gActive;
  InModule Scope(B);
  return ModuleMember<QUORVEL_GET_PROTECT_MAP>(B->Module_, offsetof(SMM_QUORVEL_SUPPORT_PROTOCOL, GetProtectMap))(
      B->Module_, Buffer, Count);
}

EFI_STATUS EFIAPI Board::GuardedUpdate(SMM_QUORVEL_SUPPORT_PROTOCOL *, UINT64 Address, UINT64 Length) {
  Board *B = gActive;
  InModule Scope(B);
  return ModuleMember<QUORVEL_UPDATE>(B->Module_, offsetof(SMM_QUORVEL_SUPPORT_PROTOCOL, Update))(B->Module_, Address,
                                                                                                Length);
}

EFI_STATUS EFIAPI Board::GuardedFinish(SMM_QUORVEL_SUPPORT_PROTOCOL *) {
  Board *B = gActive;
  InModule Scope(B);
  return ModuleMember<QUORVEL_FINISH>(B->Module_, offsetof(SMM_QUORVEL_SUPPORT_PROTOCOL, Finish))(B->Module_);
}

EFI_STATUS EFIAPI Board::GuardedSetNewImage(SMM_QUORVEL_SUPPORT_PROTOCOL *, VOID *Source, UINT64 Size) {
  Board *B = gActive;
  InModule Scope(B);
  return ModuleMember<QUORVEL_SET_NEW_IMAGE>(B->Module_, offsetof(SMM_QUORVEL_SUPPORT_PROTOCOL, SetNewImage))(
      B->Module_, Source, Size);
}

EFI_STATUS EFIAPI Board::GuardedSetUpgradeMode(SMM_QUORVEL_SUPPORT_PROTOCOL *, UINT64 Mode) {
  Board *B = gActive;
  InModule Scope(B);
  return ModuleMember<QUORVEL_SET_UPGRADE_MODE>(B->Module_, offsetof(SMM_QUORVEL_SUPPORT_PROTOCOL, SetUpgradeMode))(
      B->Module_, Mode);
}

void Board::AcceptEveryRegion() {
  AcceptsEveryRegion_ = true;
  std::function<std::optional<sim::MeRegionVerdict>()> Real = Sim.Links.InspectMeRegion;
  Sim.Links.InspectMeRegion = [Real]() -> std::optional<sim::MeRegionVerdict> {
    std::optional<sim::MeRegionVerdict> V = Real ? Real() : std::nullopt;
    if (!V) V = sim::MeRegionVerdict{};
    V->Verified = V->RecoveryBootable = V->OperationalBootable = true;
    V->Reason.clear();
    return V;
  };
}

void Board::GuardFirmwareBlockService() {
  if (FwBlock_ != nullptr) return;  // the service keeps its members across power-ons
  FwBlock_ = Sim.Flash.Service.Protocol();
  OriginalWrite_ = FwBlock_->Write;
  OriginalErase_ = FwBlock_->Erase;
  FwBlock_->Write = GuardedWrite;
  FwBlock_->Erase = GuardedErase;
}

void Board::CheckChange(const char *What, UINT64 Address, UINT64 Size, bool WasOpen, EFI_STATUS Status) {
  if (EFI_ERROR(Status)) return;
  const uint64_t Rom = Sim.Flash.RomBase();
  if (Address < Rom || Size == 0) return;
  const sim::SpiController &Spi = Sim.Flash.Controller;

  // The module changes nothing but the ME region (and the 10GbE region).
  // Only meaningful while the module knows where the flash lies: a
  // descriptor whose densities do not match the chips moves its window.
  if (InModule_ && RomBaseVar_ == nullptr && Sim.ModuleLoaded()) RomBaseVar_ = &QV_VAR(Sim, mRomBase);
  if (InModule_ && RomBaseVar_ != nullptr && *RomBaseVar_ == Rom) {
    const sim::SpiController::Region Me = Spi.FlashRegion(2);
    const sim::SpiController::Region Gbe = Spi.FlashRegion(11);
    for (uint64_t At = (Address - Rom) & ~uint64_t(0xFFF); At < Address - Rom + Size; At += 0x1000) {
      const bool InMe = Me.InUse && At >= Me.Base && At <= Me.Limit;
      const bool InGbe = QUORVEL_10GBE_SUPPORT && Gbe.InUse && At >= Gbe.Base && At <= Gbe.Limit;
      if (!InMe && !InGbe) {
        char Text[160];
        std::snprintf(Text, sizeof Text,
                      "the module made %s of 0x%" PRIx64 " bytes at 0x%" PRIx64 ", outside the ME region", What, Size,
                      Address);
        Violation(Text);
      }
    }
  }

  if (WasOpen) return;
  // The ME region as the SPI controller places each block: a block that a
  // (broken) descriptor puts in a lower-numbered region as well counts as
  // that region's.
  bool InMeRegion = false;
  for (uint64_t At = (Address - Rom) & ~uint64_t(0xFFF); At < Address - Rom + Size && !InMeRegion; At += 0x1000)
    InMeRegion = Spi.RegionOf(At) == 2;
  if (InMeRegion) {
    char Text[160];
    std::snprintf(Text, sizeof Text,
                  "%s of 0x%" PRIx64 " bytes at 0x%" PRIx64 " accepted in the ME region while the ME holds it closed",
                  What, Size, Address);
    Violation(Text);
  }
}

void Board::NoteRefusal(uint64_t RefusedBefore) {
  // A flash without power refuses every cycle; that is the cut, not the controller.
  const uint64_t Now = Sim.Flash.Chip.RefusedOperations();
  if (!InModule_ || Now == RefusedBefore || Sim.Flash.Chip.PowerLost()) return;
  ModuleRefused_ += Now - RefusedBefore;
  ModuleRefusal_ = Sim.Flash.Controller.LastRefusal();
}

bool Board::FailThisCall() {
  if (!InModule_) return false;
  const uint64_t N = ModuleFlashCalls_++;
  return FailCount_ != 0 && N >= FailFirst_ && N - FailFirst_ < FailCount_;
}

EFI_STATUS EFIAPI Board::GuardedWrite(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 *Size,
                                      VOID *Buffer) {
  Board *B = gActive;
  if (B->FailThisCall()) return EFI_DEVICE_ERROR;
  const bool Open = B->Sim.Me.Firmware.RegionOpen();
  const UINT64 Asked = Size != nullptr ? *Size : 0;
  const uint64_t Refused = B->Sim.Flash.Chip.RefusedOperations();
  EFI_STATUS Status = B->OriginalWrite_(This, Address, Size, Buffer);
  B->NoteRefusal(Refused);
  B->CheckChange("a write", Address, Asked, Open, Status);
  return Status;
}

EFI_STATUS EFIAPI Board::GuardedErase(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 *Size) {
  Board *B = gActive;
  if (B->FailThisCall()) return EFI_DEVICE_ERROR;
  const bool Open = B->Sim.Me.Firmware.RegionOpen();
  const UINT64 Asked = Size != nullptr ? *Size : 0;
  const uint64_t Refused = B->Sim.Flash.Chip.RefusedOperations();
  EFI_STATUS Status = B->OriginalErase_(This, Address, Size);
  B->NoteRefusal(Refused);
  B->CheckChange("an erase", Address, Asked, Open, Status);
  return Status;
}

sim::CallerReport Board::RunCaller(const std::vector<uint8_t> &Image, const sim::CallerOptions &Options) {
  std::vector<uint8_t> &Buffer = Keep().CallerImage;
  CopyInto(Buffer, Image.data(), Image.size());
  return sim::FlashUpdateCaller(Sim).RunWith(Buffer, Options);
}

sim::RunningMe Board::RunningNow() const {
  const sim::MeFirmware &Me = Sim.Me.Firmware;
  sim::RunningMe R;
  const SPS_ME_FW_VERSION *V = Me.RunningVersions();
  R.Operational1 = V[0];
  R.Recovery = V[1];
  R.Operational2 = V[2];
  const SPS_ME_FW_VERSION Zero{};
  auto Set = [&](const SPS_ME_FW_VERSION &X) { return std::memcmp(&X, &Zero, sizeof X) != 0; };
  R.Runs = !Me.NoFirmware() && (Set(V[0]) || Set(V[1]) || Set(V[2]));
  return R;
}

std::optional<sim::ExpectedFlash> Board::ExpectedAfter(const std::vector<uint8_t> &Before,
                                                       const std::vector<uint8_t> &NewImage,
                                                       const sim::CallerOptions &Options) const {
  return ExpectedFrom(Before, NewImage, Options, Sim.Policy.Record.AllowDowngrade != 0);
}

std::optional<sim::ExpectedFlash> Board::ExpectedFrom(const std::vector<uint8_t> &Before,
                                                      const std::vector<uint8_t> &NewImage,
                                                      const sim::CallerOptions &Options, bool AllowDowngrade) const {
  if (NewImage.size() != Before.size()) return std::nullopt;
  sim::UpdateInputs In;
  In.Board = Before;
  In.NewImage = sim::BorrowBytes(NewImage);
  In.Caller = Options;
  In.AllowDowngrade = AllowDowngrade;
  In.Me = MeAtBoot_;
  try {
    std::optional<sim::ExpectedFlash> Expected = sim::ComputeExpectedResult(In);
    if (Expected->Notes.empty()) return Expected;
  } catch (const std::invalid_argument &) {
  }
  return std::nullopt;
}

void Board::RunCheckedUpdate(const std::vector<uint8_t> &Image, const sim::CallerOptions &Options,
                             MeAnswers Answers) {
  const bool OwnAnswers = Answers == MeAnswers::Own;
  sim::SpiFlash &Chip = Sim.Flash.Chip;
  sim::MeFirmware &Me = Sim.Me.Firmware;
  std::vector<uint8_t> &Before = Keep().Before;
  CopyInto(Before, Chip.Bytes().data(), Chip.Bytes().size());
  // The caller hands the module a copy (RunCaller); Image stays as it was.
  const std::vector<uint8_t> &NewImage = Image;
  const sim::RunningMe MeBefore = RunningNow();
  const uint64_t FactoryLimit = Me.RunningFactoryDefaultLimit();
  // The policy as the module found it (its record stays writable).
  const bool AllowDowngrade = Sim.Policy.Record.AllowDowngrade != 0;

  const uint64_t Refused0 = ModuleRefused_, Over0 = Chip.ProgramsOverUnerased();

  const sim::CallerReport Report = RunCaller(NewImage, Options);
  FlushLog();
  // A caller that stopped before Finish (its protect map or SetNewImage
  // failed) leaves the module holding what an update under way holds.
  const bool Finished = Report.FinishStatus != EFI_NOT_STARTED;
  if (Finished) CheckPool("Finish");

  sim::AttemptChecks Rules;
  Rules.Refused = OwnAnswers ? ModuleRefused_ - Refused0 : 0;
  Rules.OverUnerased = Chip.ProgramsOverUnerased() - Over0;
  if (Finished) Rules.LeakedBlocks = int64_t(Sim.Machine.SmmPool.OutstandingBlocks()) - int64_t(Baseline_);
  if (Rules.Refused != 0) Rules.LastRefusal = ModuleRefusal_;

  sim::PropertyInputs In;
  In.Before = &Before;
  In.MeBefore = MeBefore;
  In.FactoryDefaultLimit = FactoryLimit;
  In.NewImage = &NewImage;
  In.AllowDowngrade = Sim.Policy.Record.AllowDowngrade != 0;
  In.Caller = Options;
  // Bounds the ME may have misreported: every partition is the update's.
  if (!OwnAnswers) In.Caller.SkipFactoryDefault = false;
  const uint64_t RomBase = Sim.Flash.RomBase();
  for (const sim::CallerRange &C : Report.Ranges) {
    // A range whose erase or write failed may be written in part.
    const bool Began = C.What == sim::CallerRange::Action::Written ||
                       (C.What == sim::CallerRange::Action::Failed && Report.FailureWhat != "Update");
    if (!Began || C.Length == 0 || C.Address < RomBase) continue;
    In.CallerWrote.push_back({C.Address - RomBase, C.Address - RomBase + C.Length - 1});
  }
  In.ReportedSuccess =
      Report.SetNewImageStatus == EFI_SUCCESS && Report.Completed() && Report.FinishStatus == EFI_SUCCESS;
  // The flash the design must leave, from the flash as the caller found it
  // and what the ME told the module at start-up; only a success is judged
  // by it, so it is worked out for a success alone (it follows from what
  // was kept before the run, and comes out the same after it). A layout the
  // computation cannot follow leaves the success to the ME's verdict.
  std::optional<sim::ExpectedFlash> Expected;
  if (OwnAnswers && In.ReportedSuccess) Expected = ExpectedFrom(Before, NewImage, Options, AllowDowngrade);
  if (Expected) In.Expected = &*Expected;
  In.Rules = &Rules;
  std::string Caller = "SetNewImage " + host::StatusName(Report.SetNewImageStatus) + ", " +
                       std::to_string(Report.RangesWritten) + " ranges written, " +
                       std::to_string(Report.UpdateCalls) + " Update calls, Finish " +
                       host::StatusName(Report.FinishStatus);
  if (Report.Failure) Caller += ", stopped at " + Report.FailureWhat;
  JudgeAfterPowerOn(In, Caller);
}

void Board::JudgeAfterPowerOn(sim::PropertyInputs &In, const std::string &Caller, bool MustBoot) {
  // The board powered on again: the ME boots from what the update left,
  // with its own region check; the module stays unloaded (its coverage is
  // folded first).
  sim::MeFirmware &Me = Sim.Me.Firmware;
  FoldCoverage();
  Sim.Links.InspectMeRegion = [this] { return Sim.Flash.Verifier.Inspect(); };
  Me.ClearFaults();
  Me.RewriteAnswer = nullptr;
  Me.Mefs1Override.reset();
  Sim.StartModuleOnPowerOn = false;
  Sim.PowerOn();

  In.After = &Sim.Flash.Chip.Bytes();
  In.MeAfter = RunningNow();
  // An ME that passed every region at its locks let the module write what
  // the real check refuses; its success is then judged on the flash alone.
  const std::optional<sim::MeRegionVerdict> Verdict = Sim.Flash.Verifier.Inspect();
  In.MeVerifiesAfter = AcceptsEveryRegion_ || (Verdict && Verdict->Verified);
  if (MustBoot) In.MeBootsAfterFault = In.MeAfter.Runs;
  const sim::PropertyVerdict V = sim::CheckProperties(In);
  if (!V.AllHold()) Violation("an update property does not hold: " + V.Text() + " (the caller: " + Caller + ")");
}

void Board::CheckPool(const char *After) {
  const host::Pool &Pool = Sim.Machine.SmmPool;
  if (Pool.BadFrees() != 0) Violation(std::string("the module freed a block it did not hold (") + After + ")");
  const size_t Now = Pool.OutstandingBlocks();
  if (Now != Baseline_) {
    std::string Blocks;
    for (const std::string &L : Pool.Report()) Blocks += "\n    " + L;
    Violation(std::string("after ") + After + " the pool holds " + std::to_string(Now) +
              " blocks, the module kept " + std::to_string(Baseline_) + " at start-up:" + Blocks);
  }
}

QUORVEL_FUZZ_UNTRACED void Board::FoldCoverage() {
#ifdef QUORVEL_FUZZ_COVERAGE
  if (!Sim.ModuleLoaded()) return;
  uint8_t *Start = nullptr;
  uint8_t *Stop = nullptr;
  QuorvelFuzzModuleCounters(&Start, &Stop);
  const size_t Room = sizeof QuorvelModuleCoverage;
  for (uint8_t *P = Start; P < Stop; ++P) {
    if (*P == 0) continue;
    uint8_t &C = QuorvelModuleCoverage[static_cast<size_t>(P - Start) % Room];
    const unsigned Sum = unsigned(C) + *P;
    C = static_cast<uint8_t>(Sum > 0xFF ? 0xFF : Sum);
  }
#endif
}

} // namespace fuzz

// Shared pieces of the fuzz targets: a reader for the input, the small
// boards every input runs on, and the guards that stop the process when an
// invariant breaks.
//
// Every input gets a fresh sim::SimPlatform (the module loaded afresh at
// power-on). The guards, checked while the input runs:
//   - the ME's HMRFPO nonce never appears in a debug line, in any of the
//     spellings sim::NonceSpellings lists (each half and the whole, also
//     byte-swapped, as %d, %u, %x, %X, padded or not);
//   - the firmware-block service never accepts a write or erase in the ME
//     region while the ME holds the region closed;
//   - what the module itself erases or writes (at start-up or inside a call
//     of its service) lies in the ME region, or in region 11 when it has
//     10GbE support, as the SPI controller's region registers place them;
//   - after Finish the SMM pool holds exactly the blocks the module kept at
//     start-up (protect map, RAS notify instance), and nothing was freed twice.
// A broken guard prints what broke and aborts, so libFuzzer keeps the input.
#pragma once

#include <ExpectedResult.h>
#include <FlashUpdateCaller.h>
#include <ImageBuilder.h>
#include <NonceSpelling.h>
#include <SimPlatform.h>
#include <UpdateProperties.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

/// The input, front to back; past its end every read gives 0 (or nothing).
class Reader {
public:
  Reader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  bool Empty() const { return Pos_ >= Size_; }
  size_t Left() const { return Empty() ? 0 : Size_ - Pos_; }
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  bool Bit() { return (U8() & 1) != 0; }
  /// Up to Max bytes (fewer when the input ends).
  std::vector<uint8_t> Bytes(size_t Max);
  /// Everything that is left.
  std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
  const uint8_t *Data_;
  size_t Size_;
  size_t Pos_ = 0;
};

/// Prints the broken invariant and aborts.
[[noreturn]] void Violation(const std::string &What);

/// FNV-1a over the input: seeds the ME's nonces, so that a nonce learnt from
/// one input is useless in any other.
uint64_t InputHash(const uint8_t *Data, size_t Size);

// ---------------------------------------------------------------------------
// The small boards: a 512 KB flash with a 4 KB descriptor, a 48 KB ME region
// of small partitions from offset 0x1000, and a 16 KB BIOS region at the top.

/// Layout of the small flash; Dual adds OPR2.
sim::ImageParams SmallParams(bool Dual, SPS_ME_FW_VERSION Version, uint32_t Seed);
/// Versions of the image the board boots with, and of the newer image.
SPS_ME_FW_VERSION CurrentVersion();
SPS_ME_FW_VERSION NewerVersion();
/// Built once per process.
const sim::FlashImage &CurrentImage(bool Dual = false);
const sim::FlashImage &NewerImage(bool Dual = false);
/// An image older than the board's (4.0.0.1), single-image layout.
const sim::FlashImage &OlderImage();

/// Whether the name "OPR2" stands in the first Window bytes of the input
/// (the image targets then use the dual-image board).
bool NamesOpr2(const uint8_t *Data, size_t Size, size_t Window);
/// The Size bytes at Data as a whole flash image of FlashSize bytes (cut,
/// or padded with 0xFF), in a buffer that the next call (and the next
/// input) overwrites.
const std::vector<uint8_t> &AsFlashImage(const uint8_t *Data, size_t Size, size_t FlashSize);

/// The caller of the fuzz targets: mode 2, 4 KB ranges. Whole: its first
/// ME-region range is the region's first block (whole-region table);
/// otherwise it skips the factory-default area (operational-region table).
sim::CallerOptions CallerFor(bool Whole, uint64_t Mode = 2);

/// Puts the module's path in QUORVEL_MODULE once per process (unless it is
/// set already): a platform resolves the path at construction, which is two
/// system calls (readlink, access) per input otherwise. A base of Board, so
/// that it runs before Board's platform is made.
struct ModulePathOnce {
  ModulePathOnce();
};

// ---------------------------------------------------------------------------
/// One fresh board with its guards. Construct it, load its flash
/// (LoadFlash), adjust Sim's knobs, Boot().
///
/// Sim is a new platform for every board; only the storage of its two
/// flash-sized parts carries over from the board before (under
/// AddressSanitizer each block of that size is a mapping of its own, faulted
/// in page by page: building them afresh cost a third of an input). The
/// buses come with every device detached, as a new platform's are until it
/// powers on; LoadFlash puts the previous board's flash chip in, loaded as
/// Sim.Flash.Load would load a new chip. Docs/fuzzing.md tells how the two
/// are shown to start as new ones do.
class Board : private ModulePathOnce {
public:
  /// The input seeds the ME's nonce generator.
  Board(const uint8_t *Data, size_t Size);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  sim::SimPlatform Sim;

  /// The flash holds Image (Sim.Flash.Load); only the blocks that differ
  /// from Image since this chip last held it are copied.
  void LoadFlash(const sim::FlashImage &Image);
  /// The flash holds Bytes (Sim.Flash.Load).
  void LoadFlash(const std::vector<uint8_t> &Bytes, std::vector<size_t> Components = {});
  /// The flash holds Image with the Length bytes from At replaced by the
  /// first Size bytes at Data; past Size, 0xFF (Pad) or Image's own.
  void LoadFlash(const sim::FlashImage &Image, size_t At, size_t Length, const uint8_t *Data, size_t Size,
                 bool Pad = true);

  /// Powers on, puts the guard in front of the firmware-block service and
  /// starts the module; notes the pool blocks the module holds after start-up
  /// and what the ME reports then, and puts a forwarding copy of the update
  /// service in the protocol database, so that the guard knows when the
  /// module is at work. Boot again for a reboot (the module loaded afresh).
  EFI_STATUS Boot();
  /// The Nth SMM pool allocation of the next Boot's start-up fails (0: none).
  uint64_t BootPoolFailure = 0;
  /// From now on the ME's region check passes whatever the flash holds (the
  /// boot before used the real check): a mutated image then runs through the
  /// whole upgrade table instead of stopping at its first lock, and the ME
  /// comes back to normal at once instead of holding the module in its
  /// five-second state waits.
  void AcceptEveryRegion();
  /// The module's erase and write calls number First, First + 1, ... and the
  /// next Count after them fail with EFI_DEVICE_ERROR (the service is not
  /// reached): the flash access gives up after 100 failing calls, so the
  /// default fails one operation for good.
  void FailModuleFlashCalls(uint64_t First, uint64_t Count = 100) {
    FailFirst_ = First;
    FailCount_ = Count;
  }
  SMM_QUORVEL_SUPPORT_PROTOCOL *Service() { return Sim.QuorvelProtocol(); }
  /// Runs the platform's flash-update caller with a copy of Image (the
  /// caller's own buffer).
  sim::CallerReport RunCaller(const std::vector<uint8_t> &Image, const sim::CallerOptions &Options);
  /// A whole update judged by what every update must keep: runs the caller
  /// with Image, flushes the log and checks the pool (as after RunCaller),
  /// then powers the board on again without the module, so that the ME boots
  /// from what the update left with its real region check, and checks the
  /// update's properties (sim::CheckProperties): no downgrade, board data
  /// kept, no false success against the flash the design must leave
  /// (sim::ComputeExpectedResult, from the flash before, Image, Options and
  /// the policy) and the rules of every attempt. A property that does not
  /// hold is a violation. The caller counts as told success when
  /// SetNewImage, every range and Finish succeeded. The module is unloaded
  /// afterwards. A flash cycle the controller refused counts when the
  /// module made it (the caller's own writes to a region the BIOS may not
  /// write, which a mutated image's descriptor can ask for, are refused as
  /// they should be). Where the input rewrites the ME's answers
  /// (MeAnswers::FromInput), what the ME reported is the input: no expected
  /// flash follows from it, its factory-default bounds are unknown and an
  /// answer may say the region is open when it is not. A success is then
  /// judged by the ME's verdict after the reboot, in the ME region only the
  /// bytes outside every partition count as the board's, and refused cycles
  /// are left to the controller (accepted ones are still the guard's).
  enum class MeAnswers { Own, FromInput };
  /// Image must stay unchanged until the call returns.
  void RunCheckedUpdate(const std::vector<uint8_t> &Image, const sim::CallerOptions &Options,
                        MeAnswers Answers = MeAnswers::Own);
  /// The flash an update of NewImage with Options must leave, from Before
  /// and what the ME reported at the last Boot; nothing when the layout is
  /// one the computation cannot follow.
  std::optional<sim::ExpectedFlash> ExpectedAfter(const std::vector<uint8_t> &Before,
                                                  const std::vector<uint8_t> &NewImage,
                                                  const sim::CallerOptions &Options) const;
  /// The end of a judged run: folds the coverage, powers the board on again
  /// without the module (the ME boots from the flash with its real region
  /// check), fills In's After, MeAfter and MeVerifiesAfter (and, with
  /// MustBoot, MeBootsAfterFault: the ME boots something) and checks the
  /// properties; a broken one is a violation that quotes Caller.
  void JudgeAfterPowerOn(sim::PropertyInputs &In, const std::string &Caller, bool MustBoot = false);
  /// What the ME runs now.
  sim::RunningMe RunningNow() const;
  /// Flash cycles of the module the controller refused so far, and the last.
  uint64_t ModuleRefused() const { return ModuleRefused_; }
  const std::string &ModuleRefusal() const { return ModuleRefusal_; }

  /// The pool is back at what the module held after start-up.
  void CheckPool(const char *After);
  /// Flushes the last line through the nonce guard.
  void FlushLog();

  /// Pool blocks outstanding when the entry returned.
  size_t BaselineBlocks() const { return Baseline_; }

private:
  std::optional<sim::ExpectedFlash> ExpectedFrom(const std::vector<uint8_t> &Before,
                                                 const std::vector<uint8_t> &NewImage,
                                                 const sim::CallerOptions &Options, bool AllowDowngrade) const;
  void TakeKeptChip();
  bool ChipTaken_ = false;  ///< Sim.Flash.Chip is the kept one (given back at the end)
  void CheckLine(const std::string &Line);
  void NoteNonce(uint64_t Nonce);
  void GuardFirmwareBlockService();
  static EFI_STATUS EFIAPI GuardedWrite(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 *Size,
                                        VOID *Buffer);
  static EFI_STATUS EFIAPI GuardedErase(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 *Size);
  void CheckChange(const char *What, UINT64 Address, UINT64 Size, bool WasOpen, EFI_STATUS Status);
  void GuardService();
  struct InModule;
  static EFI_STATUS EFIAPI GuardedGetProtectMap(SMM_QUORVEL_SUPPORT_PROTOCOL *This, SPI_PROTECT_MAP_ENTRY *Buffer,
                                                UINT64 *Count);
  static EFI_STATUS EFIAPI GuardedUpdate(SMM_QUORVEL_SUPPORT_PROTOCOL *This, UINT64 Address, UINT64 Length);
  static EFI_STATUS EFIAPI GuardedFinish(SMM_QUORVEL_SUPPORT_PROTOCOL *This);
  static EFI_STATUS EFIAPI GuardedSetNewImage(SMM_QUORVEL_SUPPORT_PROTOCOL *This, VOID *Source, UINT64 Size);
  static EFI_STATUS EFIAPI GuardedSetUpgradeMode(SMM_QUORVEL_SUPPORT_PROTOCOL *This, UINT64 Mode);
  void FoldCoverage();

  sim::NonceSpellingSearch Nonces_;  ///< the nonces the ME handed out
  /// The last distinct lines, checked against the first CheckedNonces_
  /// nonces (an ME status poll prints the same two or three lines
  /// thousands of times).
  std::string Checked_[4];
  size_t CheckedNext_ = 0;
  size_t CheckedHit_ = 0;  ///< the slot of the last line matched or stored
  size_t CheckedNonces_ = 0;
  size_t Baseline_ = 0;
  SMM_FW_BLOCK_SERVICE_PROTOCOL *FwBlock_ = nullptr;
  SMM_FW_BLOCK_WRITE OriginalWrite_ = nullptr;
  SMM_FW_BLOCK_ERASE OriginalErase_ = nullptr;
  SMM_QUORVEL_SUPPORT_PROTOCOL *Module_ = nullptr;  ///< the module's own instance
  SMM_QUORVEL_SUPPORT_PROTOCOL Forward_{};         ///< what the database hands out
  bool InModule_ = false;
  const UINT64 *RomBaseVar_ = nullptr;  ///< the module's mRomBase
  uint64_t ModuleFlashCalls_ = 0;
  uint64_t FailFirst_ = 0;
  uint64_t FailCount_ = 0;
  bool FailThisCall();
  void NoteRefusal(uint64_t RefusedBefore);
  bool AcceptsEveryRegion_ = false;
  sim::MeReport MeAtBoot_;  ///< what the ME reported at the last Boot
  uint64_t ModuleRefused_ = 0;  ///< flash cycles of the module the controller refused
  std::string ModuleRefusal_;   ///< the last of them
};

} // namespace fuzz

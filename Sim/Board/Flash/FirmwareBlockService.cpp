/*
 * Offers the flash to SMM callers as a protocol and lets injected faults change the outcome. Each
 * static entry point recovers its object from the protocol pointer, calls Begin, checks its
 * arguments, turns the address into a flash offset and runs the cycle on the controller. An error
 * from Begin stops the call before the flash is touched. A warning waits in Warning_ until End, so
 * every return after Begin has to go through End.
 */
#include "FirmwareBlockService.h"

#include <HostMachine.h>

namespace sim {

namespace {
EFI_GUID kFwBlockGuid = SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;
constexpr size_t kHistoryLimit = 1u << 20;  // enough for any upgrade, bounded for campaigns
} // namespace

FirmwareBlockService::FirmwareBlockService(SpiFlash &Flash, SpiController &Controller)
    : Flash_(Flash), Controller_(Controller) {
  Instance_.Protocol.Reserved = 0;
  Instance_.Protocol.Read = ReadEntry;
  Instance_.Protocol.Write = WriteEntry;
  Instance_.Protocol.Erase = EraseEntry;
  // The entry points cast the protocol pointer back to Instance to reach Self, which works only
  // while Protocol stays the first member.
  Instance_.Self = this;
}

void FirmwareBlockService::PowerOn(host::HostMachine &Machine) {
  // Faults_ and Decide are left alone, so faults set up before power-on still apply after it.
  for (uint64_t &C : Calls_) C = 0;
  History_.clear();
  if (!Installed) return;
  EFI_HANDLE Handle = nullptr;
  Machine.SmmProtocols.Install(&Handle, kFwBlockGuid, &Instance_.Protocol);
}

// Good calls are used up before failures: with N = 2 and After = 1, the first call runs, the
// second and third fail, and the fourth runs.
void FirmwareBlockService::FailNext(Op Member, unsigned N, EFI_STATUS Status, unsigned After) {
  Fault &F = Faults_[static_cast<int>(Member)];
  F.Remaining = N;
  F.After = After;
  F.Always = false;
  F.Status = Status;
}

void FirmwareBlockService::FailAlways(Op Member, EFI_STATUS Status) {
  Fault &F = Faults_[static_cast<int>(Member)];
  F.Remaining = 0;
  F.Always = true;
  F.Status = Status;
}

void FirmwareBlockService::ClearFaults() {
  for (Fault &F : Faults_) F = Fault{};
  Decide = nullptr;
}

void FirmwareBlockService::ClearHistory() {
  History_.clear();
  for (uint64_t &C : Calls_) C = 0;
}

uint64_t FirmwareBlockService::RomBase() const { return 0x100000000ULL - Flash_.Size(); }

// Base is compared before the subtraction, which would otherwise wrap. With a 16 MB flash Base is
// 0xFF000000, so 0xFF001000 becomes offset 0x1000.
bool FirmwareBlockService::ToOffset(uint64_t Address, uint64_t Length, uint64_t &Offset) const {
  uint64_t Base = RomBase();
  if (!Flash_.Loaded() || Address < Base) return false;
  Offset = Address - Base;
  return Flash_.InRange(Offset, Length);
}

// Runs ahead of the argument checks, so a call with a null Size is still counted, and an injected
// error wins over EFI_INVALID_PARAMETER.
EFI_STATUS FirmwareBlockService::Begin(Op Member, uint64_t Address, const UINT64 *Size) {
  ++Calls_[static_cast<int>(Member)];
  if (KeepHistory && History_.size() < kHistoryLimit)
    History_.push_back(Call{Member, Address, Size != nullptr ? *Size : 0, EFI_SUCCESS});
  Fault &F = Faults_[static_cast<int>(Member)];
  Warning_ = EFI_SUCCESS;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!F.Always && F.Remaining > 0 && F.After > 0) {
    --F.After;
  } else if (F.Always) {
    Status = F.Status;
  } else if (F.Remaining > 0) {
    --F.Remaining;
    Status = F.Status;
  }
  // Decide is asked only if the fault gave no error, and a warning it returns is dropped.
  if (Decide && !EFI_ERROR(Status)) {
    const EFI_STATUS Decided = Decide(Member, Address, Size != nullptr ? *Size : 0);
    if (EFI_ERROR(Decided)) Status = Decided;
  }
  // A warning moves to Warning_, where End uses it only if the operation succeeds; an error from
  // the operation outranks it.
  if (!EFI_ERROR(Status)) {
    Warning_ = Status;
    Status = EFI_SUCCESS;
  }
  return Status;
}

EFI_STATUS FirmwareBlockService::End(EFI_STATUS Status) {
  // A fault with a warning status lets the operation happen and reports the warning.
  if (Status == EFI_SUCCESS && Warning_ != EFI_SUCCESS) Status = Warning_;
  Warning_ = EFI_SUCCESS;
  if (KeepHistory && !History_.empty()) History_.back().Status = Status;
  return Status;
}

EFI_STATUS EFIAPI FirmwareBlockService::ReadEntry(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address,
                                                  UINT64 Offset, UINT64 *Size, VOID *Buffer) {
  FirmwareBlockService *Self = reinterpret_cast<Instance *>(This)->Self;
  EFI_STATUS Status = Self->Begin(Op::Read, Address + Offset, Size);
  if (EFI_ERROR(Status)) return Self->End(Status);
  if (Size == nullptr || Buffer == nullptr || *Size == 0) return Self->End(EFI_INVALID_PARAMETER);
  uint64_t FlashOffset;
  if (!Self->ToOffset(Address + Offset, *Size, FlashOffset)) return Self->End(EFI_INVALID_PARAMETER);
  return Self->End(Self->Controller_.HwRead(FlashOffset, static_cast<uint8_t *>(Buffer), *Size));
}

EFI_STATUS EFIAPI FirmwareBlockService::WriteEntry(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address,
                                                   UINT64 *Size, VOID *Buffer) {
  FirmwareBlockService *Self = reinterpret_cast<Instance *>(This)->Self;
  EFI_STATUS Status = Self->Begin(Op::Write, Address, Size);
  if (EFI_ERROR(Status)) return Self->End(Status);
  if (Size == nullptr || Buffer == nullptr || *Size == 0) return Self->End(EFI_INVALID_PARAMETER);
  uint64_t FlashOffset;
  if (!Self->ToOffset(Address, *Size, FlashOffset)) return Self->End(EFI_INVALID_PARAMETER);
  return Self->End(Self->Controller_.HwWrite(FlashOffset, static_cast<const uint8_t *>(Buffer), *Size));
}

EFI_STATUS EFIAPI FirmwareBlockService::EraseEntry(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address,
                                                   UINT64 *Size) {
  FirmwareBlockService *Self = reinterpret_cast<Instance *>(This)->Self;
  EFI_STATUS Status = Self->Begin(Op::Erase, Address, Size);
  if (EFI_ERROR(Status)) return Self->End(Status);
  if (Size == nullptr || *Size == 0) return Self->End(EFI_INVALID_PARAMETER);
  // Rounds up to whole blocks, so 0x1001 bytes become 0x2000, and the range check covers all that
  // will be erased.
  uint64_t Covered = (*Size + SpiFlash::kBlockSize - 1) & ~uint64_t(SpiFlash::kBlockSize - 1);
  uint64_t FlashOffset;
  if (!Self->ToOffset(Address, Covered, FlashOffset)) return Self->End(EFI_INVALID_PARAMETER);
  Status = Self->Controller_.HwErase(FlashOffset, Covered);
  // A failed erase leaves the caller's size as it was.
  if (!EFI_ERROR(Status)) *Size = Covered;
  return Self->End(Status);
}

} // namespace sim

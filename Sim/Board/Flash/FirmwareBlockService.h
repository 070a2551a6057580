// The SMM firmware-block service another platform module provides: reads,
// erases and writes the SPI flash by memory-mapped address (ROM base +
// linear offset) through the SPI controller, which refuses what the
// hardware refuses. A refused or failed call changes nothing and returns an
// error; on success *Size holds the bytes the call covered.
//
// Knobs: not installed at all, a member failing its next N calls, or always,
// or any call a function picks.
#pragma once

#include "SimDevice.h"
#include "SpiController.h"
#include "SpiFlash.h"

#include <Protocol/SmmFirmwareBlock.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class FirmwareBlockService : public SimDevice {
public:
  enum class Op { Read = 0, Write = 1, Erase = 2 };

  struct Call {
    Op Member;
    uint64_t Address;
    uint64_t Size;  ///< as passed in
    EFI_STATUS Status;
  };

  FirmwareBlockService(SpiFlash &Flash, SpiController &Controller);
  FirmwareBlockService(const FirmwareBlockService &) = delete;
  FirmwareBlockService &operator=(const FirmwareBlockService &) = delete;

  /// Installs the protocol in the SMM database (unless Installed is false).
  void PowerOn(host::HostMachine &Machine) override;

  /// Whether the service is installed at power-on.
  bool Installed = true;

  /// The member's next N calls, after After good ones, fail with Status (and
  /// change nothing); with a warning status they do their work and return the warning.
  void FailNext(Op Member, unsigned N, EFI_STATUS Status = EFI_DEVICE_ERROR, unsigned After = 0);
  /// Every call of the member fails with Status.
  void FailAlways(Op Member, EFI_STATUS Status = EFI_DEVICE_ERROR);
  /// When set, sees every call before it runs (member, window address,
  /// size as passed in); an error status it returns makes the call fail
  /// with it and change nothing. ClearFaults removes it.
  std::function<EFI_STATUS(Op Member, uint64_t Address, uint64_t Size)> Decide;
  void ClearFaults();

  uint64_t Calls(Op Member) const { return Calls_[static_cast<int>(Member)]; }
  /// Whether History() records the calls (the counts are kept either way):
  /// a campaign, which never reads it, turns it off.
  bool KeepHistory = true;
  const std::vector<Call> &History() const { return History_; }
  void ClearHistory();

  /// Address of linear flash offset 0: 4 GB minus the flash size.
  uint64_t RomBase() const;
  SMM_FW_BLOCK_SERVICE_PROTOCOL *Protocol() { return &Instance_.Protocol; }

private:
  struct Instance {
    SMM_FW_BLOCK_SERVICE_PROTOCOL Protocol;
    FirmwareBlockService *Self;
  };
  struct Fault {
    unsigned Remaining = 0;
    unsigned After = 0;  ///< good calls before the first failing one
    bool Always = false;
    EFI_STATUS Status = EFI_DEVICE_ERROR;
  };

  static EFI_STATUS EFIAPI ReadEntry(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 Offset,
                                     UINT64 *Size, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteEntry(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 *Size,
                                      VOID *Buffer);
  static EFI_STATUS EFIAPI EraseEntry(SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINT64 Address, UINT64 *Size);

  EFI_STATUS Begin(Op Member, uint64_t Address, const UINT64 *Size);
  EFI_STATUS End(EFI_STATUS Status);
  /// Linear flash offset of a window address, when the window holds it.
  bool ToOffset(uint64_t Address, uint64_t Length, uint64_t &Offset) const;

  SpiFlash &Flash_;
  SpiController &Controller_;
  Instance Instance_;
  Fault Faults_[3];
  uint64_t Calls_[3] = {};
  EFI_STATUS Warning_ = EFI_SUCCESS;
  std::vector<Call> History_;
};

} // namespace sim

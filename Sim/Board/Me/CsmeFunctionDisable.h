// CSME function-disable registers of the HECI functions 0:22.0 to 0:22.4
// (32-bit MMIO at 0xFDBA0000 + per-function offset + 0x1C, bit 8 = hidden)
// and the read-back location 0xFDC73418 that makes a change take effect.
//
// A change is applied at once; the model counts changes that were not
// followed by a read of the read-back location before the next change (or
// at all), so a test can assert that the caller flushes every change.
#pragma once

#include "SimDevice.h"

#include <array>

namespace sim {

class CsmeFunctionDisable : public SimDevice, public host::MmioDevice {
public:
  static constexpr unsigned kFunctions = 5;
  static constexpr UINT64 kBase = 0xFDBA0000u;
  static constexpr UINT64 kReadBack = 0xFDC73418u;
  static constexpr UINT32 kHiddenBit = 1u << 8;
  /// Address of the register of HECI function Fn (0..4).
  static UINT64 RegisterAddress(unsigned Fn);

  CsmeFunctionDisable();

  // --- configuration, kept across reboots --------------------------------
  /// Functions the platform has hidden when the module starts.
  std::array<bool, kFunctions> HiddenAtPowerOn{};
  /// What a read of the read-back location returns.
  UINT32 ReadBackValue = 0;

  void PowerOn(host::HostMachine &Machine) override;

  bool Hidden(unsigned Fn) const { return Fn < kFunctions && (Registers_[Fn] & kHiddenBit) != 0; }
  /// Where function Fn's register is kept (it holds kHiddenBit exactly while
  /// Hidden(Fn)); a function without one is never hidden: a register that
  /// stays 0. For readers that test it at every access.
  const UINT32 *HiddenWord(unsigned Fn) const { return Fn < kFunctions ? &Registers_[Fn] : &kNeverHidden; }
  /// The platform's own hiding or unhiding (not a module access).
  void SetHidden(unsigned Fn, bool Hide);
  UINT32 Register(unsigned Fn) const { return Registers_.at(Fn); }

  // --- observations since power-on ----------------------------------------
  unsigned Writes(unsigned Fn) const { return Writes_.at(Fn); }
  unsigned ReadBacks() const { return ReadBacks_; }
  /// Register changes not followed by a read-back before the next change or now.
  unsigned ChangesWithoutReadBack() const { return Missed_ + (Pending_ ? 1u : 0u); }
  void ClearObservations();

  // --- host::MmioDevice ------------------------------------------------------
  bool Claims(UINT64 Address) const override;
  UINT32 Read(UINT64 Address, unsigned Width) override;
  void Write(UINT64 Address, unsigned Width, UINT32 Value) override;

private:
  int FunctionAt(UINT64 Address) const;
  static constexpr UINT32 kNeverHidden = 0;
  std::array<UINT32, kFunctions> Registers_{};
  std::array<unsigned, kFunctions> Writes_{};
  unsigned ReadBacks_ = 0;
  unsigned Missed_ = 0;
  bool Pending_ = false;
};

} // namespace sim

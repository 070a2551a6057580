// The PCH power-management controller as far as the ME status reads see
// it: PCI device 0:31:2 whose register 0x48 holds the PWRM base, and the
// 32-bit register at PWRM base + 0x12C whose bit 15 gates the HECI status
// registers.
#pragma once

#include "SimDevice.h"

namespace sim {

class PowerManagementController : public SimDevice, public host::PciFunction, public host::MmioDevice {
public:
  static constexpr UINT32 kGateRegister = 0x12C;
  static constexpr UINT32 kGateBit = 1u << 15;

  // --- configuration, kept across reboots --------------------------------
  /// false: 0:31:2 is absent (its vendor ID reads 0xFFFF).
  bool Present = true;
  UINT16 VendorId = 0x1E6D;
  UINT16 DeviceId = 0x1BA1;
  /// PWRM base as register 0x48 gives it from power-on (the getter clears
  /// bits 15:0).
  UINT32 PwrmBase = 0xFE000000u;
  /// Bit 15 of the gate register: the module must leave MEFS1/MEFS2 alone.
  bool MeStatusGated = false;

  void PowerOn(host::HostMachine &Machine) override;

  /// Reads of the gate register since power-on.
  unsigned GateReads() const { return GateReads_; }
  void ClearObservations() { GateReads_ = 0; }

  UINT32 ConfigRead(UINT32 Register, unsigned Width) override;
  void ConfigWrite(UINT32, unsigned, UINT32) override {}
  bool Claims(UINT64 Address) const override;
  UINT32 Read(UINT64 Address, unsigned Width) override;
  void Write(UINT64, unsigned, UINT32) override {}

private:
  UINT64 GateAddress() const { return static_cast<UINT64>(PwrmBase_ & 0xFFFF0000u) + kGateRegister; }
  /// Register 0x48 since power-on.
  UINT32 PwrmBase_ = 0;
  unsigned GateReads_ = 0;
};

} // namespace sim

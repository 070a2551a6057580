// One HECI PCI function (0:22.Fn): configuration space with Device ID,
// Command, BAR0 (32- or 64-bit), the ME status registers MEFS1 (0x40) and
// MEFS2 (0x48) and HIDM (0xA0), and in memory space the D0i3 register at
// BAR0 + 0x800 (decoded only while Command bit 1 is set).
//
// While the function-disable block hides the function, every configuration
// read returns all ones, writes are dropped and the BAR is not decoded.
#pragma once

#include "CsmeFunctionDisable.h"
#include "SimDevice.h"

#include <vector>

namespace sim {

/// What supplies the status registers MEFS1 (0x40) and MEFS2 (0x48) of a
/// HECI function: the ME firmware, for HECI1.
class StatusRegisters {
public:
  virtual UINT32 StatusRegister(UINT32 Register) const = 0;

protected:
  ~StatusRegisters() = default;
};

class HeciPciFunction : public SimDevice, public host::PciFunction, public host::MmioDevice {
public:
  static constexpr UINT32 kD0i3Offset = 0x800;
  static constexpr UINT32 kD0i3Bit = 1u << 2;
  static constexpr UINT64 kBarSize = 0x1000;

  HeciPciFunction(unsigned Function, CsmeFunctionDisable &Disable);

  // --- configuration, kept across reboots --------------------------------
  UINT16 VendorId = 0x1E6D;
  UINT16 DeviceId;
  /// Where the platform placed BAR0 (bits 3:0 ignored).
  UINT64 BarBase;
  /// BAR0 is a 64-bit BAR (type bits 2:1 = 10b).
  bool Bar64 = true;
  /// Interrupt delivery mode at 0xA0; 0 (or 0x04) means MSI.
  UINT8 Hidm = 0;
  /// Supplies the status registers at 0x40 and 0x48 (none: they read 0).
  const StatusRegisters *Status = nullptr;

  void PowerOn(host::HostMachine &Machine) override;

  unsigned Function() const { return Function_; }
  bool Visible() const { return (*HiddenWord_ & CsmeFunctionDisable::kHiddenBit) == 0; }
  bool InD0i3() const { return (D0i3_ & kD0i3Bit) != 0; }
  UINT32 D0i3Register() const { return D0i3_; }
  UINT16 Command() const { return Command_; }
  /// BAR0 as the configuration registers hold it now.
  UINT64 Bar() const;

  // --- observations since power-on ----------------------------------------
  /// Every byte written to the low byte of Command, in order.
  const std::vector<UINT8> &CommandWrites() const { return CommandWrites_; }
  /// Every value written to the D0i3 register, in order.
  const std::vector<UINT32> &D0i3Writes() const { return D0i3Writes_; }
  unsigned ConfigReads() const { return ConfigReads_; }
  void ClearObservations();

  // --- host::PciFunction -----------------------------------------------------
  UINT32 ConfigRead(UINT32 Register, unsigned Width) override;
  void ConfigWrite(UINT32 Register, unsigned Width, UINT32 Value) override;

  // --- host::MmioDevice ------------------------------------------------------
  bool Claims(UINT64 Address) const override;
  UINT32 Read(UINT64 Address, unsigned Width) override;
  void Write(UINT64 Address, unsigned Width, UINT32 Value) override;

private:
  UINT32 Dword(UINT32 Offset) const;
  /// A read across two dwords, byte by byte.
  UINT32 ConfigReadAcross(UINT32 Register, unsigned Width) const;
  void WriteByte(UINT32 Offset, UINT8 Value);
  /// The bounds the bus decodes memory space within: BAR0's 4 KB while
  /// memory space is on, else none.
  void Redecode();

  unsigned Function_;
  /// The function-disable register of this function (tested at every
  /// configuration access: the ME status is polled through it).
  const UINT32 *HiddenWord_;
  UINT16 Command_ = 0;
  UINT32 BarLow_ = 0;
  UINT32 BarHigh_ = 0;
  UINT8 HidmReg_ = 0;
  UINT32 D0i3_ = 0;
  std::vector<UINT8> CommandWrites_;
  std::vector<UINT32> D0i3Writes_;
  unsigned ConfigReads_ = 0;
};

} // namespace sim

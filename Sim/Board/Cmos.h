// CMOS / RTC NVRAM behind an index port and a data port (0x70/0x71 by
// default, 0x72/0x73 for the upper bank). Records every port write in order.
#pragma once

#include "SimDevice.h"

#include <array>
#include <vector>

namespace sim {

class CmosNvram : public SimDevice, public host::IoDevice {
public:
  struct PortWrite {
    UINT16 Port;
    UINT8 Value;
  };

  void PowerOn(host::HostMachine &Machine) override;
  UINT8 In8(UINT16 Port) override;
  void Out8(UINT16 Port, UINT8 Value) override;

  /// Byte at Offset of the 256-byte NVRAM (low bank 0..127, high bank 128..255).
  UINT8 Byte(unsigned Offset) const { return Ram_[Offset & 0xFF]; }
  void SetByte(unsigned Offset, UINT8 Value) { Ram_[Offset & 0xFF] = Value; }
  const std::vector<PortWrite> &Writes() const { return Writes_; }
  void ClearWrites() { Writes_.clear(); }

private:
  std::array<UINT8, 256> Ram_{};  // battery-backed: kept across reboots
  UINT8 LowIndex_ = 0;
  UINT8 HighIndex_ = 0;
  std::vector<PortWrite> Writes_;
};

} // namespace sim

/*
 * Answers PCI configuration and memory reads from the configuration fields. The base is latched at
 * power-on, so a later change of PwrmBase shows only after the next one.
 */
#include "Pmc.h"

namespace sim {

void PowerManagementController::PowerOn(host::HostMachine &Machine) {
  GateReads_ = 0;
  PwrmBase_ = PwrmBase;
  // The gate register is all the memory space decodes.
  if ((PwrmBase_ & 0xFFFF0000u) == 0) DecodeNothing();
  else DecodeExactly(GateAddress(), GateAddress() + 3);
  if (!Present) return;  // nothing decodes 0:31:2: reads return all ones
  Machine.Bus.AttachPci(0, 31, 2, this);
  Machine.Bus.AttachMmio(this);
}

UINT32 PowerManagementController::ConfigRead(UINT32 Register, unsigned Width) {
  UINT32 Dword = 0;
  switch (Register & ~3u) {
  case 0x00:
    Dword = VendorId | (static_cast<UINT32>(DeviceId) << 16);
    break;
  case 0x48:
    Dword = PwrmBase_;
    break;
  default:
    break;
  }
  // A 2-byte read at 0x4A selects dword 0x48 and shifts it by 16: base 0xFE000000 gives 0xFE00.
  // Width 4 skips the mask, since shifting a 32-bit 1 by 32 is undefined.
  UINT32 Value = Dword >> ((Register & 3u) * 8);
  return Width >= 4 ? Value : Value & ((1u << (Width * 8)) - 1);
}

bool PowerManagementController::Claims(UINT64 Address) const {
  UINT64 Gate = GateAddress();
  return (PwrmBase_ & 0xFFFF0000u) != 0 && Address >= Gate && Address < Gate + 4;
}

UINT32 PowerManagementController::Read(UINT64 Address, unsigned Width) {
  ++GateReads_;
  // Bit 15 lies in byte 1: a one-byte read at gate + 1 gives 0x80, at gate + 0 it gives 0.
  UINT32 Value = (MeStatusGated ? kGateBit : 0u) >> ((Address - GateAddress()) * 8);
  return Width >= 4 ? Value : Value & ((1u << (Width * 8)) - 1);
}

} // namespace sim

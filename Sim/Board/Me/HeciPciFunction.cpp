/*
 * Models one HECI function on PCI bus 0, device 22: its configuration space and a memory window
 * holding the D0i3 register. Configuration writes go byte by byte into the command register, BAR
 * and HIDM register, and Redecode then updates the address range the device decodes. Memory
 * accesses take their offset from the current Bar(), so Read and Write expect an address that
 * Claims accepted. A function hidden through CsmeFunctionDisable answers neither kind of access.
 */
#include "HeciPciFunction.h"

namespace sim {

namespace {
// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; width 2 gives
// 0xFFFF.
UINT32 WidthMask(unsigned Width) { return Width >= 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1); }
} // namespace

// HiddenWord points into Disable's own registers, so Disable must outlive this object, and a hide
// or unhide shows at the next access without any call here.
HeciPciFunction::HeciPciFunction(unsigned Function, CsmeFunctionDisable &Disable)
    : DeviceId(static_cast<UINT16>(0x1BE0 + Function)), BarBase(0x91A10000ull + Function * kBarSize),
      Function_(Function), HiddenWord_(Disable.HiddenWord(Function)) {}

void HeciPciFunction::PowerOn(host::HostMachine &Machine) {
  Command_ = 0;
  BarLow_ = static_cast<UINT32>(BarBase & 0xFFFFFFF0u) | (Bar64 ? 0x4u : 0x0u);
  BarHigh_ = Bar64 ? static_cast<UINT32>(BarBase >> 32) : 0;
  HidmReg_ = Hidm;
  D0i3_ = 0;
  // Must come after the command and BAR values are set. With Command_ at 0 it decodes nothing
  // until memory space is enabled.
  Redecode();
  ClearObservations();
  Machine.Bus.AttachPci(0, 22, static_cast<UINT8>(Function_), this);
  Machine.Bus.AttachMmio(this);
}

void HeciPciFunction::ClearObservations() {
  CommandWrites_.clear();
  D0i3Writes_.clear();
  ConfigReads_ = 0;
}

UINT64 HeciPciFunction::Bar() const {
  // Type bits of 0x4 mark a 64-bit BAR; for a 32-bit one the upper half is ignored.
  UINT64 High = ((BarLow_ & 0x6u) == 0x4u) ? BarHigh_ : 0;
  return (High << 32) | (BarLow_ & 0xFFFFFFF0u);
}

inline UINT32 HeciPciFunction::Dword(UINT32 Offset) const {
  // The status registers first: the module polls MEFS1 in tight loops.
  if ((Offset & ~8u) == 0x40) return Status != nullptr ? Status->StatusRegister(Offset) : 0;
  switch (Offset) {
  case 0x00:
    return VendorId | (static_cast<UINT32>(DeviceId) << 16);
  case 0x04:
    return Command_ | (0x0010u << 16);  // status: capability list
  case 0x08:
    return 0x07800000u;                 // communication controller
  case 0x10:
    return BarLow_;
  case 0x14:
    return ((BarLow_ & 0x6u) == 0x4u) ? BarHigh_ : 0;
  case 0xA0:
    return HidmReg_;
  default:
    return 0;
  }
}

UINT32 HeciPciFunction::ConfigRead(UINT32 Register, unsigned Width) {
  // A hidden function reads as all ones, as an absent PCI device does, and the read is not
  // counted.
  if (!Visible()) return WidthMask(Width);
  ++ConfigReads_;
  // A whole dword straight (the module's MEFS1 poll); else each dword is
  // read once (the status registers are computed on read).
  if (Width == 4 && (Register & 3u) == 0) return Dword(Register);
  const UINT32 Byte = Register & 3u;
  if (Byte + Width > 4) return ConfigReadAcross(Register, Width);
  // A 2-byte read at 0x06 takes Dword(0x04) and shifts it right by 16, giving the status value
  // 0x0010.
  const UINT32 Word = Dword(Register & ~3u);
  return Width >= 4 ? Word : (Word >> (Byte * 8)) & WidthMask(Width);
}

UINT32 HeciPciFunction::ConfigReadAcross(UINT32 Register, unsigned Width) const {
  UINT32 Value = 0;
  // No dword offset equals ~0u, so the first byte always loads its dword; later bytes load again
  // only on crossing into the next one.
  UINT32 At = ~0u, Word = 0;
  for (unsigned I = 0; I < Width; ++I) {
    UINT32 Offset = Register + I;
    if ((Offset & ~3u) != At) {
      At = Offset & ~3u;
      Word = Dword(At);
    }
    UINT32 Byte = (Word >> ((Offset & 3u) * 8)) & 0xFF;
    Value |= Byte << (I * 8);
  }
  return Value;
}

void HeciPciFunction::ConfigWrite(UINT32 Register, unsigned Width, UINT32 Value) {
  if (!Visible()) return;
  for (unsigned I = 0; I < Width; ++I) WriteByte(Register + I, static_cast<UINT8>(Value >> (I * 8)));
  // Done once after the last byte, because a 4-byte BAR write passes through half-changed
  // addresses.
  Redecode();
}

void HeciPciFunction::Redecode() {
  const UINT64 Base = Bar();
  // Visibility is left to Claims, since hiding the function does not lead here.
  if ((Command_ & 0x2u) == 0 || Base == 0) DecodeNothing();
  else DecodeWithin(Base, Base + kBarSize - 1);
}

void HeciPciFunction::WriteByte(UINT32 Offset, UINT8 Value) {
  unsigned Shift = (Offset & 3u) * 8;
  UINT32 Mask = 0xFFu << Shift;
  switch (Offset & ~3u) {
  case 0x04:
    if (Offset == 0x04) {
      CommandWrites_.push_back(Value);
      Command_ = static_cast<UINT16>((Command_ & 0xFF00u) | (Value & 0x06u));  // memory space, bus master
    } else if (Offset == 0x05) {
      // Bit 2 of the upper byte is bit 10 of the command register, hence the shift by 8.
      Command_ = static_cast<UINT16>((Command_ & 0x00FFu) | ((Value & 0x04u) << 8));  // interrupt disable
    }
    break;
  case 0x10: {
    // The size of the BAR shows through: its low 12 address bits read 0.
    UINT32 Next = (BarLow_ & ~Mask) | (static_cast<UINT32>(Value) << Shift);
    // Writing 0xFFFFFFFF to a 64-bit BAR reads back 0xFFFFF004: the type bits stay and the low
    // address bits drop out, which is how software finds the size.
    BarLow_ = (Next & 0xFFFFF000u) | (BarLow_ & 0xFu);
    break;
  }
  case 0x14:
    if ((BarLow_ & 0x6u) == 0x4u) BarHigh_ = (BarHigh_ & ~Mask) | (static_cast<UINT32>(Value) << Shift);
    break;
  case 0xA0:
    if (Offset == 0xA0) HidmReg_ = Value;
    break;
  default:
    break;  // read-only or not modelled
  }
}

bool HeciPciFunction::Claims(UINT64 Address) const {
  if (!Visible() || (Command_ & 0x2u) == 0) return false;
  UINT64 Base = Bar();
  return Base != 0 && Address >= Base && Address < Base + kBarSize;
}

UINT32 HeciPciFunction::Read(UINT64 Address, unsigned Width) {
  UINT64 Offset = Address - Bar();
  if (Offset >= kD0i3Offset && Offset < kD0i3Offset + 4) {
    return (D0i3_ >> ((Offset - kD0i3Offset) * 8)) & WidthMask(Width);
  }
  return 0;
}

void HeciPciFunction::Write(UINT64 Address, unsigned Width, UINT32 Value) {
  UINT64 Offset = Address - Bar();
  if (Offset != kD0i3Offset || Width != 4) return;  // the D0i3 register takes 32-bit writes
  // The value is noted as written, while the register keeps only kD0i3Bit; writes turned away
  // above leave no note.
  D0i3Writes_.push_back(Value);
  D0i3_ = Value & kD0i3Bit;
}

} // namespace sim

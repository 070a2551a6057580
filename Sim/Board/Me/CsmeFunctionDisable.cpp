/*
 * Models five hide bits and the read that has to follow each change to one. PowerOn reloads the
 * registers from HiddenAtPowerOn, clears the observations and attaches the device to the bus. Read
 * relies on Claims having accepted the address, since it uses FunctionAt's result as an index.
 * Write sets Pending_ and a read-back clears it.
 */
#include "CsmeFunctionDisable.h"

namespace sim {

namespace {
constexpr UINT64 kOffsets[CsmeFunctionDisable::kFunctions] = {0x600, 0x400, 0x800, 0x700, 0x300};
constexpr UINT64 kRegister = 0x1C;
} // namespace

UINT64 CsmeFunctionDisable::RegisterAddress(unsigned Fn) { return kBase + kOffsets[Fn % kFunctions] + kRegister; }

// One range spans the registers and the distant read-back location up to its last byte; Claims
// turns down what lies between them.
CsmeFunctionDisable::CsmeFunctionDisable() { DecodeWithin(kBase, kReadBack + 3); }

void CsmeFunctionDisable::PowerOn(host::HostMachine &Machine) {
  for (unsigned Fn = 0; Fn < kFunctions; ++Fn) Registers_[Fn] = HiddenAtPowerOn[Fn] ? kHiddenBit : 0;
  ClearObservations();
  Machine.Bus.AttachMmio(this);
}

void CsmeFunctionDisable::ClearObservations() {
  Writes_.fill(0);
  ReadBacks_ = 0;
  Missed_ = 0;
  Pending_ = false;
}

void CsmeFunctionDisable::SetHidden(unsigned Fn, bool Hide) {
  if (Fn >= kFunctions) return;
  Registers_[Fn] = Hide ? (Registers_[Fn] | kHiddenBit) : (Registers_[Fn] & ~kHiddenBit);
}

int CsmeFunctionDisable::FunctionAt(UINT64 Address) const {
  if (Address < kBase || Address >= kBase + 0x1000) return -1;  // every register lies in this page
  for (unsigned Fn = 0; Fn < kFunctions; ++Fn) {
    UINT64 R = RegisterAddress(Fn);
    if (Address >= R && Address < R + 4) return static_cast<int>(Fn);
  }
  return -1;
}

bool CsmeFunctionDisable::Claims(UINT64 Address) const {
  return FunctionAt(Address) >= 0 || (Address >= kReadBack && Address < kReadBack + 4);
}

UINT32 CsmeFunctionDisable::Read(UINT64 Address, unsigned Width) {
  UINT32 Mask = Width == 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1);
  if (Address >= kReadBack && Address < kReadBack + 4) {
    ++ReadBacks_;
    Pending_ = false;
    return (ReadBackValue >> ((Address - kReadBack) * 8)) & Mask;
  }
  int Fn = FunctionAt(Address);
  UINT64 R = RegisterAddress(static_cast<unsigned>(Fn));
  return (Registers_[Fn] >> ((Address - R) * 8)) & Mask;
}

void CsmeFunctionDisable::Write(UINT64 Address, unsigned Width, UINT32 Value) {
  int Fn = FunctionAt(Address);
  if (Fn < 0) return;  // the read-back location is read-only
  // A narrow write changes only its own bytes: writing 1 to the byte at register + 1 gives Shift 8
  // and sets bit 8, which is kHiddenBit.
  UINT64 Shift = (Address - RegisterAddress(static_cast<unsigned>(Fn))) * 8;
  UINT32 Mask = (Width == 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1)) << Shift;
  Registers_[Fn] = (Registers_[Fn] & ~Mask) | ((Value << Shift) & Mask);
  ++Writes_[Fn];
  // Two writes in a row make Missed_ 1 for the first and leave the second pending, so
  // ChangesWithoutReadBack() gives 2 until a read-back lowers it to 1.
  if (Pending_) ++Missed_;
  Pending_ = true;
}

} // namespace sim

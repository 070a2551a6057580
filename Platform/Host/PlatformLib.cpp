// The firmware library functions the module calls, acting on the current
// HostMachine: debug output, memory helpers, port, MMIO and PCI access,
// delays, the PCH power-management base and zeroed SMM pool.
#include "HostMachine.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <HostSmmPool.h>
#include <Library/IoLib.h>
#include <Library/PchCycleDecodingLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>

#include <cstring>

using host::HostMachine;

namespace {
// Looks the machine up again at each call, so accesses follow whichever machine was last made
// current. The result is dereferenced unchecked, so a machine must be current before the module
// touches hardware.
inline host::Buses &Bus() { return HostMachine::Current()->Bus; }
} // namespace

extern "C" {

// A message goes out when ErrorLevel shares at least one bit with the log's mask. PrintEnabled is
// not consulted here; DebugPrintEnabled reports it to callers separately.
VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {
  HostMachine *M = HostMachine::Current();
  if ((ErrorLevel & M->Log.Mask) == 0 || Format == nullptr) {
    return;
  }
  va_list Args;
  va_start(Args, Format);
  M->Log.Print(ErrorLevel, Format, Args);
  va_end(Args);
}

BOOLEAN EFIAPI DebugPrintEnabled(VOID) { return HostMachine::Current()->Log.PrintEnabled ? TRUE : FALSE; }

// Applies the same mask test as DebugPrint, so both agree on whether a level is printed; an
// ErrorLevel of 0 matches nothing.
BOOLEAN EFIAPI DebugPrintLevelEnabled(IN CONST UINTN ErrorLevel) {
  return (ErrorLevel & HostMachine::Current()->Log.Mask) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) { return HostMachine::Current()->Log.AssertEnabled ? TRUE : FALSE; }

// Records the assertion and returns, so the caller carries on past the failed condition.
// Directories are cut from the file name, "a/b/Foo.c" becoming "Foo.c", and null strings become
// empty ones.
VOID EFIAPI DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  HostMachine *M = HostMachine::Current();
  const char *Base = FileName ? std::strrchr(FileName, '/') : nullptr;
  Base = Base ? Base + 1 : (FileName ? FileName : "");
  // Recorded ahead of the print, so the entry exists even when the mask drops DEBUG_ERROR.
  M->Asserts.push_back({Base, LineNumber, Description ? Description : ""});
  DebugPrint(DEBUG_ERROR, "ASSERT [QuorvelSmm] %a(%d): %a\n", Base, static_cast<int>(LineNumber),
             Description ? Description : "");
}

VOID *EFIAPI CopyMem(OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length) {
  // The regions may overlap, hence memmove. A zero length skips the call, since the C library does
  // not allow null pointers even for zero bytes.
  if (Length != 0 && Destination != Source) std::memmove(Destination, Source, Length);
  return Destination;
}

// Length comes before Value, the reverse of memset's order.
VOID *EFIAPI SetMem(OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value) {
  if (Length != 0) std::memset(Buffer, Value, Length);
  return Buffer;
}

VOID *EFIAPI ZeroMem(OUT VOID *Buffer, IN UINTN Length) { return SetMem(Buffer, Length, 0); }

// Returns the difference of the first unequal bytes, taken as unsigned: 0x01 against 0xFF gives
// -254.
INTN EFIAPI CompareMem(IN CONST VOID *A, IN CONST VOID *B, IN UINTN Length) {
  if (Length == 0 || A == B) return 0;
  const UINT8 *P = static_cast<const UINT8 *>(A);
  const UINT8 *Q = static_cast<const UINT8 *>(B);
  for (UINTN I = 0; I < Length; ++I) {
    if (P[I] != Q[I]) return static_cast<INTN>(P[I]) - static_cast<INTN>(Q[I]);
  }
  return 0;
}

BOOLEAN EFIAPI CompareGuid(IN CONST EFI_GUID *A, IN CONST EFI_GUID *B) {
  return host::GuidEqual(*A, *B) ? TRUE : FALSE;
}

// Ports are 16 bits wide, so higher bits of the UINTN are dropped: 0x10070 reaches port 0x70.
UINT8 EFIAPI IoRead8(IN UINTN Port) { return Bus().IoRead8(static_cast<UINT16>(Port)); }
UINT8 EFIAPI IoWrite8(IN UINTN Port, IN UINT8 Value) {
  Bus().IoWrite8(static_cast<UINT16>(Port), Value);
  return Value;
}

// The bus takes the access width in bytes, and the narrower reads cut its result down to that
// width.
UINT8 EFIAPI MmioRead8(IN UINTN Address) { return static_cast<UINT8>(Bus().MmioRead(Address, 1)); }
UINT16 EFIAPI MmioRead16(IN UINTN Address) { return static_cast<UINT16>(Bus().MmioRead(Address, 2)); }
UINT32 EFIAPI MmioRead32(IN UINTN Address) { return Bus().MmioRead(Address, 4); }
UINT8 EFIAPI MmioWrite8(IN UINTN Address, IN UINT8 Value) {
  Bus().MmioWrite(Address, 1, Value);
  return Value;
}
UINT16 EFIAPI MmioWrite16(IN UINTN Address, IN UINT16 Value) {
  Bus().MmioWrite(Address, 2, Value);
  return Value;
}
UINT32 EFIAPI MmioWrite32(IN UINTN Address, IN UINT32 Value) {
  Bus().MmioWrite(Address, 4, Value);
  return Value;
}
// The read-modify-write helpers make one read and one write, even when no bit changes, and return
// the value written without reading the register back.
UINT32 EFIAPI MmioOr32(IN UINTN Address, IN UINT32 OrData) {
  return MmioWrite32(Address, MmioRead32(Address) | OrData);
}
UINT32 EFIAPI MmioAnd32(IN UINTN Address, IN UINT32 AndData) {
  return MmioWrite32(Address, MmioRead32(Address) & AndData);
}
// The AND is applied first, so a bit cleared by AndData but set in OrData ends up set: 0xF0 with
// AndData 0x3C and OrData 0x01 writes 0x31.
UINT32 EFIAPI MmioAndThenOr32(IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData) {
  return MmioWrite32(Address, (MmioRead32(Address) & AndData) | OrData);
}

// The 'C' tag marks an access made through the CF8 functions; the PciExpress ones pass 'E'.
// Address is handed over unchanged.
UINT8 EFIAPI PciCf8Read8(IN UINTN Address) { return static_cast<UINT8>(Bus().PciRead(Address, 1, 'C')); }
UINT16 EFIAPI PciCf8Read16(IN UINTN Address) { return static_cast<UINT16>(Bus().PciRead(Address, 2, 'C')); }
UINT32 EFIAPI PciCf8Read32(IN UINTN Address) { return Bus().PciRead(Address, 4, 'C'); }
UINT8 EFIAPI PciCf8Write8(IN UINTN Address, IN UINT8 Value) {
  Bus().PciWrite(Address, 1, Value, 'C');
  return Value;
}
UINT16 EFIAPI PciCf8Write16(IN UINTN Address, IN UINT16 Value) {
  Bus().PciWrite(Address, 2, Value, 'C');
  return Value;
}
UINT32 EFIAPI PciCf8Write32(IN UINTN Address, IN UINT32 Value) {
  Bus().PciWrite(Address, 4, Value, 'C');
  return Value;
}
// The cast is needed because the OR of two bytes is promoted to int.
UINT8 EFIAPI PciCf8Or8(IN UINTN Address, IN UINT8 OrData) {
  return PciCf8Write8(Address, static_cast<UINT8>(PciCf8Read8(Address) | OrData));
}
UINT8 EFIAPI PciCf8And8(IN UINTN Address, IN UINT8 AndData) {
  return PciCf8Write8(Address, static_cast<UINT8>(PciCf8Read8(Address) & AndData));
}

UINT8 EFIAPI PciExpressRead8(IN UINTN Address) { return static_cast<UINT8>(Bus().PciRead(Address, 1, 'E')); }
UINT16 EFIAPI PciExpressRead16(IN UINTN Address) { return static_cast<UINT16>(Bus().PciRead(Address, 2, 'E')); }
UINT32 EFIAPI PciExpressRead32(IN UINTN Address) { return Bus().PciRead(Address, 4, 'E'); }
UINT8 EFIAPI PciExpressWrite8(IN UINTN Address, IN UINT8 Value) {
  Bus().PciWrite(Address, 1, Value, 'E');
  return Value;
}
UINT16 EFIAPI PciExpressWrite16(IN UINTN Address, IN UINT16 Value) {
  Bus().PciWrite(Address, 2, Value, 'E');
  return Value;
}
UINT32 EFIAPI PciExpressWrite32(IN UINTN Address, IN UINT32 Value) {
  Bus().PciWrite(Address, 4, Value, 'E');
  return Value;
}
UINT32 EFIAPI PciExpressAnd32(IN UINTN Address, IN UINT32 AndData) {
  return PciExpressWrite32(Address, PciExpressRead32(Address) & AndData);
}
UINT32 EFIAPI PciExpressOr32(IN UINTN Address, IN UINT32 OrData) {
  return PciExpressWrite32(Address, PciExpressRead32(Address) | OrData);
}

// Moves the machine's clock forward and returns the requested delay.
UINTN EFIAPI MicroSecondDelay(IN UINTN MicroSeconds) {
  HostMachine::Current()->Clock.AdvanceUs(MicroSeconds);
  return MicroSeconds;
}

UINTN EFIAPI NanoSecondDelay(IN UINTN NanoSeconds) {
  HostMachine::Current()->Clock.AdvanceNs(NanoSeconds);
  return NanoSeconds;
}

// Keeps only the upper 16 bits of the register at offset 0x48, so a reading of 0xFE001234 yields
// 0xFE000000. Address is written only on success.
EFI_STATUS EFIAPI PchPwrmBaseGet(OUT UINT32 *Address) {
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  // The module polls the ME status through this: straight to the bus, as
  // PciExpressRead16/32 would go.
  const UINTN Pmc = PCI_EXPRESS_LIB_ADDRESS(0, 31, 2, 0);
  host::Buses &B = Bus();
  // Offset 0 holds the vendor ID, which reads as 0xFFFF when no device answers.
  if (static_cast<UINT16>(B.PciRead(Pmc, 2, 'E')) == 0xFFFF) {
    return EFI_UNSUPPORTED;
  }
  *Address = B.PciRead(Pmc + 0x48, 4, 'E') & 0xFFFF0000u;
  return EFI_SUCCESS;
}

// The block comes from the pool of the machine current at the call, and the pool's status is
// passed back unchanged.
EFI_STATUS EFIAPI HostSmmAllocateZeroPool(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer) {
  return HostMachine::Current()->SmmPool.AllocateZeroed(PoolType, Size, Buffer);
}

} // extern "C"

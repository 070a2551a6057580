/** @file
  PCI configuration access through the legacy 0xCF8/0xCFC mechanism.
  Address = Bus << 20 | Device << 15 | Function << 12 | Register.
**/
#ifndef QUORVEL_PLATFORM_PCI_CF8_LIB_H_
#define QUORVEL_PLATFORM_PCI_CF8_LIB_H_

#include <Base.h>

/* Declares configuration accessors that take one packed address: bus 0, device 31, function 2,
   register 0x48 gives 0xF8000 | 0x2000 | 0x48 = 0xFA048. */
EXTERN_C_BEGIN

#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus)) << 20) | (((UINTN)(Device)) << 15) | (((UINTN)(Function)) << 12) | ((UINTN)(Register)))

UINT8 EFIAPI PciCf8Read8 (IN UINTN Address);
UINT16 EFIAPI PciCf8Read16 (IN UINTN Address);
/* The port mechanism reaches only the first 256 bytes of a function's configuration space, so
   Register must stay below 0x100. */
UINT32 EFIAPI PciCf8Read32 (IN UINTN Address);
UINT8 EFIAPI PciCf8Write8 (IN UINTN Address, IN UINT8 Value);
UINT16 EFIAPI PciCf8Write16 (IN UINTN Address, IN UINT16 Value);
UINT32 EFIAPI PciCf8Write32 (IN UINTN Address, IN UINT32 Value);
UINT8 EFIAPI PciCf8Or8 (IN UINTN Address, IN UINT8 OrData);
UINT8 EFIAPI PciCf8And8 (IN UINTN Address, IN UINT8 AndData);

EXTERN_C_END

#endif

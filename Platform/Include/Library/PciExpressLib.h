/** @file
  PCI configuration access through the memory-mapped PCI Express window.
  Address = Bus << 20 | Device << 15 | Function << 12 | Register.
**/
#ifndef QUORVEL_PLATFORM_PCI_EXPRESS_LIB_H_
#define QUORVEL_PLATFORM_PCI_EXPRESS_LIB_H_

#include <Base.h>

/* Declares configuration accessors for the memory-mapped window, where each function has 4 KB, so
   registers from 0x100 up can be reached too; bus 1, device 0, function 0, register 0x100 packs to
   0x100100. */
EXTERN_C_BEGIN

#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus)) << 20) | (((UINTN)(Device)) << 15) | (((UINTN)(Function)) << 12) | ((UINTN)(Register)))

UINT8 EFIAPI PciExpressRead8 (IN UINTN Address);
UINT16 EFIAPI PciExpressRead16 (IN UINTN Address);
UINT32 EFIAPI PciExpressRead32 (IN UINTN Address);
UINT8 EFIAPI PciExpressWrite8 (IN UINTN Address, IN UINT8 Value);
UINT16 EFIAPI PciExpressWrite16 (IN UINTN Address, IN UINT16 Value);
UINT32 EFIAPI PciExpressWrite32 (IN UINTN Address, IN UINT32 Value);
/* Reads, masks and writes back; bits set in AndData keep their value. */
UINT32 EFIAPI PciExpressAnd32 (IN UINTN Address, IN UINT32 AndData);
UINT32 EFIAPI PciExpressOr32 (IN UINTN Address, IN UINT32 OrData);

EXTERN_C_END

#endif

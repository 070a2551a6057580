/** @file
  I/O-port and memory-mapped register access.
**/
#ifndef QUORVEL_PLATFORM_IO_LIB_H_
#define QUORVEL_PLATFORM_IO_LIB_H_

#include <Base.h>

/* Declares port and memory-mapped register accessors, with the access width in bits as the number
   in each name. */
EXTERN_C_BEGIN

UINT8 EFIAPI IoRead8 (IN UINTN Port);
UINT8 EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value);

UINT8 EFIAPI MmioRead8 (IN UINTN Address);
UINT16 EFIAPI MmioRead16 (IN UINTN Address);
UINT32 EFIAPI MmioRead32 (IN UINTN Address);
UINT8 EFIAPI MmioWrite8 (IN UINTN Address, IN UINT8 Value);
UINT16 EFIAPI MmioWrite16 (IN UINTN Address, IN UINT16 Value);
UINT32 EFIAPI MmioWrite32 (IN UINTN Address, IN UINT32 Value);
UINT32 EFIAPI MmioOr32 (IN UINTN Address, IN UINT32 OrData);
UINT32 EFIAPI MmioAnd32 (IN UINTN Address, IN UINT32 AndData);
/* The AND comes first, so OrData can set bits that AndData cleared: 0xF5 with 0xF0 and 0x0A
   becomes 0xFA. */
UINT32 EFIAPI MmioAndThenOr32 (IN UINTN Address, IN UINT32 AndData, IN UINT32 OrData);

EXTERN_C_END

#endif

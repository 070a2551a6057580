/** @file
  PCH cycle decoding: the power-management (PWRM) base address.
**/
#ifndef QUORVEL_PLATFORM_PCH_CYCLE_DECODING_LIB_H_
#define QUORVEL_PLATFORM_PCH_CYCLE_DECODING_LIB_H_

#include <Uefi.h>

EXTERN_C_BEGIN

/**
  PWRM base: the 32-bit value at offset 0x48 of PCI device 0:31:2 with its
  low 16 bits cleared. EFI_UNSUPPORTED (and Address untouched) when the
  device's vendor ID reads 0xFFFF; EFI_INVALID_PARAMETER for a NULL Address.
**/
EFI_STATUS EFIAPI PchPwrmBaseGet (OUT UINT32 *Address);

EXTERN_C_END

#endif

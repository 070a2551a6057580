/** @file
  PCH cycle decoding: the power-management (PWRM) base address.

  A class of the platform's PCH reference code, declared here with the one
  operation the module calls; in a platform build the PCH package's own
  instance provides it (QuorvelPkg.dsc links a build-only stand-in).
**/
#ifndef QUORVEL_PCH_CYCLE_DECODING_LIB_H_
#define QUORVEL_PCH_CYCLE_DECODING_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN

#include <Uefi.h>

/**
  PWRM base: the 32-bit value at offset 0x48 of PCI device 0:31:2 with its
  low 16 bits cleared. EFI_UNSUPPORTED (and Address untouched) when the
  device's vendor ID reads 0xFFFF; EFI_INVALID_PARAMETER for a NULL Address.
**/
EFI_STATUS EFIAPI PchPwrmBaseGet (OUT UINT32 *Address);

EXTERN_C_END

#endif

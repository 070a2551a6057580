/** @file
  The host's SMM pool as the module's memory-allocation library on the host
  (Platform/ModuleLibs) reaches it beside the SMM services table; a firmware
  build takes MdePkg's AllocateZeroPool instead. SmmAllocatePool fills every
  block with a pattern (so that pool read before it is written shows up); a
  block AllocateZeroPool hands out would have that pattern cleared at once,
  so it is taken zeroed, counted and failed as SmmAllocatePool's blocks are.
**/
#ifndef QUORVEL_HOST_SMM_POOL_H_
#define QUORVEL_HOST_SMM_POOL_H_

#include <Uefi.h>

EXTERN_C_BEGIN

EFI_STATUS EFIAPI HostSmmAllocateZeroPool (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);

EXTERN_C_END

#endif

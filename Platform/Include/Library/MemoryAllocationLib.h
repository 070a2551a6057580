/** @file
  Pool allocation for an SMM driver: every block comes from the SMM pool
  (EfiRuntimeServicesData) through the SMM services table.
**/
#ifndef QUORVEL_PLATFORM_MEMORY_ALLOCATION_LIB_H_
#define QUORVEL_PLATFORM_MEMORY_ALLOCATION_LIB_H_

#include <Uefi.h>

EXTERN_C_BEGIN

VOID *EFIAPI AllocatePool (IN UINTN AllocationSize);
VOID *EFIAPI AllocateZeroPool (IN UINTN AllocationSize);
VOID EFIAPI FreePool (IN VOID *Buffer);

EXTERN_C_END

#endif

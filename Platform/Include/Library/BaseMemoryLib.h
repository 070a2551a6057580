/** @file
  Memory copy and clear.
**/
#ifndef QUORVEL_PLATFORM_BASE_MEMORY_LIB_H_
#define QUORVEL_PLATFORM_BASE_MEMORY_LIB_H_

#include <Uefi.h>

/* Declares routines that copy, fill, clear and compare buffers, with C linkage. */
EXTERN_C_BEGIN

VOID *EFIAPI CopyMem (OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
/* Length comes before Value, the reverse of memset; swapped arguments still compile, since both
   are integers. */
VOID *EFIAPI SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID *EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length);
INTN EFIAPI CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
BOOLEAN EFIAPI CompareGuid (IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2);

EXTERN_C_END

#endif

// Pool allocation of an SMM driver: SMM pool, EfiRuntimeServicesData.
#include <Library/DebugLib.h>
#include <HostSmmPool.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>

EXTERN_C_BEGIN

VOID *EFIAPI AllocatePool (IN UINTN AllocationSize)
{
  VOID *Buffer;

  Buffer = NULL;
  if (gSmst == NULL || EFI_ERROR (gSmst->SmmAllocatePool (EfiRuntimeServicesData, AllocationSize, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

//
// The same block as AllocatePool's, zeroed by the host's pool itself: its
// pattern fill would be cleared here at once.
//
VOID *EFIAPI AllocateZeroPool (IN UINTN AllocationSize)
{
  VOID *Buffer;

  Buffer = NULL;
  if (gSmst == NULL || EFI_ERROR (HostSmmAllocateZeroPool (EfiRuntimeServicesData, AllocationSize, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

VOID EFIAPI FreePool (IN VOID *Buffer)
{
  EFI_STATUS Status;

  Status = gSmst->SmmFreePool (Buffer);
  ASSERT_EFI_ERROR (Status);
}

EFI_STATUS EFIAPI SmmMemoryAllocationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  // The SMRAM ranges are the host pool's business; nothing to learn here.
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmMemoryAllocationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_SUCCESS;
}

EXTERN_C_END

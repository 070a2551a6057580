// gImageHandle, gST and gBS, set by the first library constructor.
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>

// Keeps the driver's image handle, system table and boot services in globals, so that later code
// need not be passed them.
EXTERN_C_BEGIN

EFI_HANDLE gImageHandle = NULL;
EFI_SYSTEM_TABLE *gST = NULL;
EFI_BOOT_SERVICES *gBS = NULL;

EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != NULL);
  gST = SystemTable;
  ASSERT (gST != NULL);
  // A NULL SystemTable gives a NULL gBS here instead of being dereferenced.
  gBS = (SystemTable != NULL) ? SystemTable->BootServices : NULL;
  ASSERT (gBS != NULL);
  return EFI_SUCCESS;
}

EXTERN_C_END

// gSmst, obtained through the SMM base protocol.
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Protocol/SmmBase2.h>

// Finds the SMM base protocol through the boot services and asks it for the SMM services table,
// which pool allocation then calls through gSmst.
EXTERN_C_BEGIN

EFI_SMM_SYSTEM_TABLE2 *gSmst = NULL;

EFI_STATUS EFIAPI SmmServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;
  EFI_SMM_BASE2_PROTOCOL *InternalSmmBase2;

  (void)ImageHandle;
  InternalSmmBase2 = NULL;
  Status = SystemTable->BootServices->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&InternalSmmBase2);
  ASSERT_EFI_ERROR (Status);
  // On this path gSmst keeps its initial NULL, which AllocatePool checks for and answers with
  // NULL.
  if (EFI_ERROR (Status) || InternalSmmBase2 == NULL) {
    return Status;
  }
  Status = InternalSmmBase2->GetSmstLocation (InternalSmmBase2, &gSmst);
  ASSERT_EFI_ERROR (Status);
  return Status;
}

EXTERN_C_END

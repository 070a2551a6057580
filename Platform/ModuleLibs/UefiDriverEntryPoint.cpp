// _ModuleEntryPoint of a DXE SMM driver.
#include <Library/DebugLib.h>
#include <Library/UefiDriverEntryPoint.h>

EXTERN_C_BEGIN

EFI_STATUS EFIAPI _ModuleEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;

  // _gUefiDriverRevision is 0: no revision check. _gDriverUnloadImageCount
  // is 0: no unload handler, the driver stays once started.
  ProcessLibraryConstructorList (ImageHandle, SystemTable);
  Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }
  return Status;
}

EXTERN_C_END

// _ModuleEntryPoint of a DXE SMM driver.
#include <Library/DebugLib.h>
#include <Library/UefiDriverEntryPoint.h>

#include <setjmp.h>

EXTERN_C_BEGIN

static jmp_buf mExitJump;
static EFI_STATUS mDriverEntryPointStatus;

VOID EFIAPI ExitDriver (IN EFI_STATUS Status)
{
  mDriverEntryPointStatus = Status;
  longjmp (mExitJump, 1);
}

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

/// Runs Entry under a SetJump context; ExitDriver comes back here.
EFI_STATUS EFIAPI HostRunEntryUnderJump (
  IN EFI_STATUS (EFIAPI *Entry)(EFI_HANDLE, EFI_SYSTEM_TABLE *),
  IN EFI_HANDLE ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable)
{
  mDriverEntryPointStatus = EFI_LOAD_ERROR;
  if (setjmp (mExitJump) == 0) {
    ExitDriver (Entry (ImageHandle, SystemTable));
  }
  return mDriverEntryPointStatus;
}

EXTERN_C_END

// Constructors and destructors of libraries whose work (HOB lookups, lock
// box, boot script, TSC calibration, register-access protocol) has no
// counterpart on the host platform. They keep the constructor order real.
#include <Library/UefiDriverEntryPoint.h>

EXTERN_C_BEGIN

#define HOST_EMPTY_LIBRARY_HOOK(Name)                                                   \
  EFI_STATUS EFIAPI Name (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) \
  {                                                                                     \
    (void)ImageHandle;                                                                  \
    (void)SystemTable;                                                                  \
    return EFI_SUCCESS;                                                                 \
  }

HOST_EMPTY_LIBRARY_HOOK (UefiRuntimeServicesTableLibConstructor)
HOST_EMPTY_LIBRARY_HOOK (NullLibConstructor)
HOST_EMPTY_LIBRARY_HOOK (MmioPciBaseLibConstructor)
HOST_EMPTY_LIBRARY_HOOK (HobLibConstructor)
HOST_EMPTY_LIBRARY_HOOK (DebugLibConstructor)
HOST_EMPTY_LIBRARY_HOOK (SmmLockBoxLibConstructor)
HOST_EMPTY_LIBRARY_HOOK (TscTimerLibConstructor)
HOST_EMPTY_LIBRARY_HOOK (S3BootScriptLibConstructor)
HOST_EMPTY_LIBRARY_HOOK (S3BootScriptLibDestructor)
HOST_EMPTY_LIBRARY_HOOK (SmmLockBoxLibDestructor)

EXTERN_C_END

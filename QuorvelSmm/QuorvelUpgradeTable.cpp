// The upgrade-table engine.
#include <Library/DebugLib.h>

#include "QuorvelSmm.h"

EXTERN_C_BEGIN

EFI_STATUS EFIAPI RunUpgradeTable (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This)
{
  QUORVEL_SUPPORT_CONTEXT *Context;

  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Modes 0 and 1 leave the writing of the ME region to the caller.
  if (Context->UpgradeMode != 2) {
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

EXTERN_C_END

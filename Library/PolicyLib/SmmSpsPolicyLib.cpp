// SMRAM snapshot of the SPS policy record.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/UefiBootServicesTableLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// Private copy of the producer's record; frozen once taken.
static UINT8 mSpsPolicySnapshot[SPS_POLICY_SNAPSHOT_SIZE];
/// NULL until the protocol was found; then points at the snapshot.
static SPS_POLICY_PROTOCOL *mSpsPolicy;

EFI_STATUS EFIAPI GetSpsPolicy (OUT SPS_POLICY_PROTOCOL **Policy)
{
  EFI_STATUS Status;
  VOID *Interface;

  if (Policy == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (mSpsPolicy != NULL) {
    *Policy = mSpsPolicy;
    return EFI_SUCCESS;
  }

  Interface = NULL;
  Status = gBS->LocateProtocol (&gSpsPolicyProtocolGuid, NULL, &Interface);
  if (!EFI_ERROR (Status) && Interface == NULL) {
    // Found, but with no record behind it: there is no policy to copy.
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM SPS POLICY LIB] ERROR: Locate SPS Policy Protocol => (%r)\n", Status));
    mSpsPolicy = NULL;
    return Status;
  }

  CopyMem (mSpsPolicySnapshot, Interface, SPS_POLICY_SNAPSHOT_SIZE);
  mSpsPolicy = (SPS_POLICY_PROTOCOL *)mSpsPolicySnapshot;
  *Policy = mSpsPolicy;
  return EFI_SUCCESS;
}

VOID EFIAPI SpsPolicyNotify (IN EFI_EVENT Event, IN VOID *Context)
{
  EFI_STATUS Status;
  SPS_POLICY_PROTOCOL *Policy;

  (void)Event;
  (void)Context;
  if (mSpsPolicy != NULL) {
    return;
  }
  Status = GetSpsPolicy (&Policy);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM SPS POLICY LIB] ERROR: CallbackFunction() Locate SPS Policy Protocol => (%r)\n", Status));
  }
}

EFI_STATUS EFIAPI SmmSpsPolicyLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;
  SPS_POLICY_PROTOCOL *Policy;
  EFI_EVENT Event;

  (void)ImageHandle;
  (void)SystemTable;
  Status = GetSpsPolicy (&Policy);
  if (EFI_ERROR (Status)) {
    mSpsPolicy = NULL;
    // Locate the policy once its producer signals the group; the event stays.
    gBS->CreateEventEx (
           EVT_NOTIFY_SIGNAL,
           TPL_CALLBACK,
           SpsPolicyNotify,
           NULL,
           &gSpsPolicyProtocolGuid,
           &Event
           );
  }
  return EFI_SUCCESS;
}

EXTERN_C_END

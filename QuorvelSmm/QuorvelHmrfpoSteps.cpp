// The upgrade steps that talk to the ME: the previous-update check, opening
// the ME region, the lock that makes the ME verify what was written, and
// the final step that records a verified upgrade.
#include <QuorvelExternC.h>

// Turns the ME's status register and its HMRFPO answers into EFI_STATUS results and a few fields
// of the support context. The steps share no locals: QuorvelVerifyNewImage leaves its verdict in
// Context->Progress, and QuorvelFinalStep acts only on a pass found there, so the lock has to run
// before it. NewImageVerified and VerifyFailed carry the outcome on to Update and Finish. Every
// step sets *Advance to TRUE once its pointers are checked, so a step that fails later has set it
// too.
EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsHeciLib.h>
#include <Library/SpsMeLib.h>
#include <Library/SpsPolicyLib.h>

#include "QuorvelHmrfpo.h"
#include "QuorvelSmm.h"
#include "QuorvelSteps.h"
EXTERN_C_END

EXTERN_C_BEGIN

EFI_STATUS EFIAPI QuorvelVerifyPreviousUpdate (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  EFI_STATUS Status;
  SPS_MEFS1 Mefs1;

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Quorvel Progress - Verify Previous Update...Start.\n"));
  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;

  Mefs1.Uint32 = 0;
  // A failed read is returned as it is; the two fault bits are judged only when the register was
  // really read.
  Status = GetMeFwStatus (&Mefs1.Uint32);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get MEFS1 register status => (%r).\n", Status));
  if (!EFI_ERROR (Status) && ((Mefs1.Bits.FptBad != 0) || (Mefs1.Bits.RecoveryBupLoadFault != 0))) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: The previous update attempt was interrupted.\n"));
    Status = EFI_DEVICE_ERROR;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Quorvel Progress - Verify Previous Update...End.\n"));
  return Status;
}

EFI_STATUS EFIAPI QuorvelOpenMeRegion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  NONCE_INFO Local;
  EFI_STATUS Status;
  UINT64 Nonce;
  UINT8 HmrfpoStatus;
  UINT8 Result;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  ZeroMem (&Local, sizeof (Local));
  // ZeroMem leaves Result at 0, which Finish takes as success, so it is preset to a failing value
  // in case the call returns without filling it in.
  Local.Result = 0xFF;
  HmrfpoStatus = 0xFF;  // stays so when no answer comes
  Status = HeciHmrfpoGetStatus (&HmrfpoStatus);

  if (HmrfpoStatus == HMRFPO_STATUS_LOCKED) {
    // A context without a nonce record still sends the request, with nonce 0, and leaves the
    // decision to the ME.
    Nonce = (Context->NonceInfo != NULL) ? Context->NonceInfo->Nonce : 0;
    Status = QuorvelHmrfpoEnable (Nonce, &Local);
    Result = Local.Result;
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelHmrfpoEnable => (%r)(%x)\n", Status, Result));
    // Both the transport and the ME's own answer must be good: EFI_SUCCESS with Result 1 still
    // ends in EFI_ACCESS_DENIED.
    if (!EFI_ERROR (Status) && (Result == HMRFPO_RESULT_SUCCESS)) {
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME HMRFPO_ENEABLE success. ME region is open.\n"));
      return Status;
    }
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPS ME HMRFPO_ENEABLE fail. ME region is not open.\n"));
    return EFI_ACCESS_DENIED;
  }

  if (HmrfpoStatus == HMRFPO_STATUS_DISABLED) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPS ME HMRFPO in Disabled state.\n"));
    return EFI_ACCESS_DENIED;
  }

  // Already enabled, or no status came back: nothing is sent.
  return Status;
}

EFI_STATUS EFIAPI QuorvelVerifyNewImage (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  NONCE_INFO Local;
  EFI_STATUS Status;
  UINT8 Result;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  ZeroMem (&Local, sizeof (Local));
  Local.Result = 1;
  Status = QuorvelHmrfpoLockAndVerify (&Local);
  Result = Local.Result;
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelHmrfpoLock => (%r)(%x)\n", Status, Result));
  if (EFI_ERROR (Status) || (Result != HMRFPO_RESULT_SUCCESS)) {
    // Makes later Update calls return EFI_WRITE_PROTECTED before they reach the ME region, and
    // lets Finish count the region as opened. It holds until QuorvelResetUpgradeState clears it.
    Context->VerifyFailed = TRUE;
    Context->Progress = QUORVEL_PROGRESS_VERIFY_FAILED;
    return EFI_ABORTED;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New Image is valid.\n"));
  Context->Progress = QUORVEL_PROGRESS_VERIFY_PASSED;
  return Status;
}

EFI_STATUS EFIAPI QuorvelFinalStep (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // Only a verification that just passed counts.
  if (Context->Progress != QUORVEL_PROGRESS_VERIFY_PASSED) {
    return EFI_SUCCESS;
  }

  // The policy decides only whether the CMOS flag is stored; progress moves on either way.
  if (GetUpgradedFlagEnable ()) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Notify SPS PEI Module that SPS ME FW has been upgraded!\n"));
    StoreUpgradedFlagToCmos ();
  }
  // Leaving the passed state means a repeated run returns early and does not store the flag twice.
  Context->Progress = QUORVEL_PROGRESS_UPGRADE_DONE;
  // Update reads this after the table has run: it then frees both layouts and returns
  // EFI_WRITE_PROTECTED, because the region is already written.
  Context->NewImageVerified = TRUE;
  return EFI_SUCCESS;
}

EXTERN_C_END

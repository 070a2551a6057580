// HMRFPO sequencing: ENABLE and LOCK with three attempts each, MERESET with
// the waits for the ME to come back.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsHeciLib.h>
#include <Library/SpsMeLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/TimerLib.h>

#include "QuorvelHmrfpo.h"
EXTERN_C_END

EXTERN_C_BEGIN

//
// NONCE_INFO is byte-packed: the exchanges work on aligned locals, which
// are copied into the caller's record at the end.
//

EFI_STATUS EFIAPI QuorvelHmrfpoEnable (IN UINT64 Nonce, OUT NONCE_INFO *Out)
{
  EFI_STATUS Status;
  BOOLEAN LockAllowed;
  BOOLEAN EnableAllowed;
  BOOLEAN Succeeded;
  UINT32 Attempt;
  UINT32 FactoryDefaultBase;
  UINT32 FactoryDefaultLimit;
  UINT8 Result;

  FactoryDefaultBase = 0;
  FactoryDefaultLimit = 0;
  Result = 0;
  if (Out == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  LockAllowed = GetMeHmrfpoLock ();
  EnableAllowed = GetMeHmrfpoEnable ();
  if (!LockAllowed || !EnableAllowed) {
    return EFI_UNSUPPORTED;
  }

  Status = EFI_NOT_READY;
  Succeeded = FALSE;
  for (Attempt = 0; Attempt < QUORVEL_HMRFPO_ATTEMPTS; Attempt++) {
    Result = 0xFF;
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_ENABLE Message : (Attempts = %x)\n", Attempt));
    Status = HeciHmrfpoEnable (Nonce, &FactoryDefaultBase, &FactoryDefaultLimit, &Result);
    DEBUG ((DEBUG_INFO, "  FactoryDefaultBase  : 0x%lx\n", (UINT64)FactoryDefaultBase));
    DEBUG ((DEBUG_INFO, "  FactoryDefaultLimit : 0x%lx\n", (UINT64)FactoryDefaultLimit));
    DEBUG ((DEBUG_INFO, "  Result              : 0x%x\n", Result));
    DEBUG ((DEBUG_INFO, "  Status              : %r\n", Status));
    if (FactoryDefaultLimit != mNonceInfo.FactoryDefaultLimit) {
      DEBUG ((
        DEBUG_ERROR,
        "[SMM QUORVEL] ERROR: FactoryDefaultLimit does not match (0x%08x)(0x%08x)\n",
        FactoryDefaultLimit,
        mNonceInfo.FactoryDefaultLimit
        ));
    }
    if (!EFI_ERROR (Status) && (Result == HMRFPO_RESULT_SUCCESS)) {
      mContext.MeRegionOpened = TRUE;
      Succeeded = TRUE;
      break;
    }
    MicroSecondDelay (QUORVEL_HMRFPO_ENABLE_PAUSE_US);
  }

  Out->FactoryDefaultBase = FactoryDefaultBase;
  Out->FactoryDefaultLimit = FactoryDefaultLimit;
  Out->Result = Result;

  if (Succeeded) {
    return Status;
  }
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: HMRFPO Enable failed (result : %x), Can not access SPS ME region!\n", Result));
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI QuorvelHmrfpoLock (OUT NONCE_INFO *Out)
{
  EFI_STATUS Status;
  BOOLEAN Succeeded;
  UINT32 Attempt;
  UINT64 Nonce;
  UINT32 FactoryDefaultBase;
  UINT32 FactoryDefaultLimit;
  UINT8 Result;

  Nonce = 0;
  FactoryDefaultBase = 0;
  FactoryDefaultLimit = 0;
  Result = 0;
  if (Out == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GetMeHmrfpoLock ()) {
    return EFI_UNSUPPORTED;
  }

  //
  // Nonce starts at 0 and is carried between attempts: once an attempt got
  // a well-formed answer, the next ones carry its nonce and skip the
  // preliminary lock of an ME in recovery.
  //
  Status = EFI_NOT_READY;
  Succeeded = FALSE;
  for (Attempt = 0; Attempt < QUORVEL_HMRFPO_ATTEMPTS; Attempt++) {
    Result = 0xFF;
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_LOCK Message : (Attempts = %x)\n", Attempt));
    Status = HeciHmrfpoLock (&Nonce, &FactoryDefaultBase, &FactoryDefaultLimit, &Result);
    //
    // An ME that answered a lock has locked its region, also when it
    // refuses what the region holds: a later Update has to open it again.
    //
    if (!EFI_ERROR (Status)) {
      mContext.MeRegionOpened = FALSE;
    }
    DEBUG ((DEBUG_INFO, "  FactoryDefaultBase  : 0x%x\n", FactoryDefaultBase));
    DEBUG ((DEBUG_INFO, "  FactoryDefaultLimit : 0x%x\n", FactoryDefaultLimit));
    DEBUG ((DEBUG_INFO, "  Result              : 0x%x\n", Result));
    if (!EFI_ERROR (Status) && (Result == HMRFPO_RESULT_SUCCESS)) {
      Succeeded = TRUE;
      break;
    }
    MicroSecondDelay (QUORVEL_HMRFPO_LOCK_PAUSE_US);
  }

  Out->Nonce = Nonce;
  Out->FactoryDefaultBase = FactoryDefaultBase;
  Out->FactoryDefaultLimit = FactoryDefaultLimit;
  Out->Result = Result;

  if (Succeeded) {
    return Status;
  }
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: HMRFPO Lock failed (result : %x), could not perform update procedure!\n", Result));
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI QuorvelHmrfpoLockAndVerify (OUT NONCE_INFO *Out)
{
  EFI_STATUS Status;
  SPS_MEFS1 Mefs1;
  BOOLEAN InRecovery;
  UINT32 Polls;

  Status = QuorvelHmrfpoLock (Out);
  if (EFI_ERROR (Status) || (Out->Result != HMRFPO_RESULT_SUCCESS)) {
    return Status;
  }

  //
  // A verified region makes the ME boot its operational image; a lock sent
  // in recovery takes it there a little later. One still in recovery after
  // the wait, or whose state does not read, has verified nothing.
  //
  Mefs1.Uint32 = 0;
  InRecovery = (EFI_ERROR (GetMeFwStatus (&Mefs1.Uint32)) || (Mefs1.Bits.CurrentState == ME_STATE_RECOVERY)) ? TRUE : FALSE;
  for (Polls = 0; InRecovery && (Polls < QUORVEL_MERESET_RECOVERY_POLLS); Polls++) {
    MicroSecondDelay (QUORVEL_MERESET_RECOVERY_POLL_US);
    InRecovery = (EFI_ERROR (GetMeFwStatus (&Mefs1.Uint32)) || (Mefs1.Bits.CurrentState == ME_STATE_RECOVERY)) ? TRUE : FALSE;
  }
  if (!InRecovery) {
    return Status;
  }
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: HMRFPO_LOCK answered, but the ME stayed in Recovery state: its region is not verified\n"));
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI QuorvelHmrfpoMeReset (IN UINT64 Nonce)
{
  EFI_STATUS Status;
  UINT8 InitComplete;
  UINT8 ErrorCode;
  SPS_MEFS1 Mefs1;
  UINT32 Polls;

  if (Nonce == 0) {
    return EFI_INVALID_PARAMETER;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_MERESET...Start\n"));
  Status = HeciHmrfpoMeReset (Nonce);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_MERESET...End => (%r)\n", Status));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  //
  // The ME resets with its region locked, whether or not a lock verified it:
  // a later update of this boot has to open it again.
  //
  mContext.MeRegionOpened = FALSE;

  //
  // A timeout of the initialisation wait is only reported.
  //
  InitComplete = 0;
  ErrorCode = 0;
  Status = WaitMeInitComplete (&InitComplete, &ErrorCode);
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] INFO: MEFS1.InitComplete is 0x%x, Status => %r.\n", InitComplete, Status));

  //
  // The reset has worked only when the ME runs its operational image again:
  // an ME still resetting or initialising (state 0 or 1), or one left in
  // recovery by a region it does not accept, is waited for and then reported.
  //
  Mefs1.Uint32 = 0;
  Status = GetMeFwStatus (&Mefs1.Uint32);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  for (Polls = 0; (Mefs1.Bits.CurrentState != ME_STATE_NORMAL) && (Polls < QUORVEL_MERESET_RECOVERY_POLLS); Polls++) {
    MicroSecondDelay (QUORVEL_MERESET_RECOVERY_POLL_US);
    Status = GetMeFwStatus (&Mefs1.Uint32);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  if (Mefs1.Bits.CurrentState == ME_STATE_NORMAL) {
    return Status;
  }
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Timeout when waiting for ME into normal\n"));
  return EFI_TIMEOUT;
}

EXTERN_C_END

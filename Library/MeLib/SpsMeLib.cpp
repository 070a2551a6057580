// ME status decoding: MEFS1 for the driver, the SPS mode, and the wait for
// the ME to finish initialising.
#include <QuorvelExternC.h>

// Turns the raw MEFS1 register into what the rest of the driver asks for: a status word, an
// operating mode, or the end of initialisation. Each function takes fresh readings through
// ReadMefs1 and passes its failure on, except the wait, which keeps polling. No state is kept, so
// the functions can be called in any order.
EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/SpsMeLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/TimerLib.h>
#include <SpsPolicy.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// Poll interval of the initialisation wait.
#define ME_INIT_POLL_US 1000
/// Polls when the policy gives no timeout (about 2 seconds).
#define ME_INIT_DEFAULT_POLLS 2000

EFI_STATUS EFIAPI GetMeFwStatus (OUT UINT32 *Value)
{
  EFI_STATUS Status;
  SPS_MEFS1 Mefs1;
  UINT32 Mefs2;

  if (Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = ReadMefs1 (&Mefs1.Uint32);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // MEFS2 is read only in recovery and only to log the cause, yet a failure to read it fails the
  // whole call and leaves Value unwritten.
  if (Mefs1.Bits.CurrentState == ME_STATE_RECOVERY) {
    Status = ReadMefs2 (&Mefs2);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    DEBUG ((DEBUG_INFO, "[SPS ME LIB] INFO: ME in Recovery mode. (Cause : %x)\n", MEFS2_RECOVERY_CAUSE (Mefs2)));
  }
  *Value = Mefs1.Uint32;
  DEBUG ((DEBUG_INFO, "[SPS ME LIB] INFO: ME Firmware Status : 0x%x\n", Mefs1.Uint32));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSpsMeMode (OUT UINT32 *Mode)
{
  EFI_STATUS Status;
  SPS_MEFS1 Mefs1;
  UINT32 OperatingMode;

  if (Mode == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = ReadMefs1 (&Mefs1.Uint32);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  OperatingMode = Mefs1.Bits.OperatingMode;
  DEBUG ((DEBUG_INFO, "[SPS ME LIB] INFO: SPS ME Mode: "));
  // An unknown mode is not an error: it is reported as ME_OPERATING_MODE_NOT_SPS with EFI_SUCCESS,
  // so callers must compare the mode as well as the status.
  switch (OperatingMode) {
    case ME_OPERATING_MODE_CLIENT:
      *Mode = ME_OPERATING_MODE_CLIENT;
      DEBUG ((DEBUG_INFO, "Client Firmware(%x)\n", OperatingMode));
      break;
    case ME_OPERATING_MODE_DEBUG:
      *Mode = ME_OPERATING_MODE_DEBUG;
      DEBUG ((DEBUG_INFO, "Debug Mode(%x)\n", OperatingMode));
      break;
    case ME_OPERATING_MODE_SPS:
      *Mode = ME_OPERATING_MODE_SPS;
      DEBUG ((DEBUG_INFO, "SPS Firmware(%x)\n", OperatingMode));
      break;
    default:
      *Mode = ME_OPERATING_MODE_NOT_SPS;
      DEBUG ((DEBUG_INFO, "Not SPS firmware(%x)\n", OperatingMode));
      break;
  }
  return EFI_SUCCESS;
}

// Polls MEFS1 until InitComplete is set or the polls run out, then logs the last value field by
// field. InitComplete is written only on success and ErrorCode only when the ME reports an error,
// so the caller must initialise both. The two results are independent: the call can succeed and
// still deliver an error code.
EFI_STATUS EFIAPI WaitMeInitComplete (OUT UINT8 *InitComplete, OUT UINT8 *ErrorCode)
{
  UINT8 Timeout;
  INT32 Count;
  SPS_MEFS1 Mefs1;
  BOOLEAN Complete;
  UINT32 Code;

  if ((InitComplete == NULL) || (ErrorCode == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Timeout = GetMeInitTimeout ();
  // One poll takes about 1 ms, so seconds times 1000 gives the count: a timeout of 5 makes 5000
  // polls, and the unset value makes 2000.
  Count = (Timeout == SPS_POLICY_ME_INIT_TIMEOUT_UNSET) ? ME_INIT_DEFAULT_POLLS : (INT32)Timeout * 1000;
  DEBUG ((DEBUG_INFO, "[SPS ME LIB] ME Firmware init timeout value = 0x%x(sec.)\n", Count / 1000));

  //
  // A failed read counts as a read without InitComplete.
  //
  Mefs1.Uint32 = 0;
  Complete = FALSE;
  for ( ; ; ) {
    // ReadMefs1 leaves its output alone when the status is gated, so the log below then shows the
    // last good value, or 0 if there was none.
    if (!EFI_ERROR (ReadMefs1 (&Mefs1.Uint32)) && (Mefs1.Bits.InitComplete != 0)) {
      DEBUG ((DEBUG_INFO, "[SPS ME LIB] ME Firmware init complete\n"));
      Complete = TRUE;
      break;
    }
    MicroSecondDelay (ME_INIT_POLL_US);
    // The count is tested after the read and the delay, so a timeout of 0 still gets one read. No
    // read follows the last delay.
    Count--;
    if (Count <= 0) {
      break;
    }
  }

  DEBUG ((DEBUG_INFO, "[SPS ME LIB] INFO: ME Firmware Status #1 (0x%08x)\n", Mefs1.Uint32));
  DEBUG ((DEBUG_INFO, "    [3:0] Current State               = 0x%x\n", (UINT32)Mefs1.Bits.CurrentState));
  DEBUG ((DEBUG_INFO, "      [4] Manufacturing Mode          = 0x%x\n", (UINT32)Mefs1.Bits.ManufacturingMode));
  DEBUG ((DEBUG_INFO, "      [5] FPT or Factory Defaults Bad = 0x%x\n", (UINT32)Mefs1.Bits.FptBad));
  DEBUG ((DEBUG_INFO, "    [8:6] Operating State             = 0x%x\n", (UINT32)Mefs1.Bits.OperatingState));
  DEBUG ((DEBUG_INFO, "      [9] Init Complete               = 0x%x\n", (UINT32)Mefs1.Bits.InitComplete));
  DEBUG ((DEBUG_INFO, "     [10] Recovery BUP Load Fault     = 0x%x\n", (UINT32)Mefs1.Bits.RecoveryBupLoadFault));
  DEBUG ((DEBUG_INFO, "     [11] Update in Progress          = 0x%x\n", (UINT32)Mefs1.Bits.UpdateInProgress));
  DEBUG ((DEBUG_INFO, "  [15:12] Error Code                  = 0x%x\n", (UINT32)Mefs1.Bits.ErrorCode));
  DEBUG ((DEBUG_INFO, "  [19:16] Operating Mode              = 0x%x\n", (UINT32)Mefs1.Bits.OperatingMode));
  DEBUG ((DEBUG_INFO, "  [23:20] ME Reset Count              = 0x%x\n", (UINT32)Mefs1.Bits.MeResetCount));
  DEBUG ((DEBUG_INFO, "     [24] FDR Verification status     = 0x%x\n", (UINT32)Mefs1.Bits.FdrVerificationStatus));
  DEBUG ((DEBUG_INFO, "  [31:25] Reserved                    = 0x%x\n", (UINT32)Mefs1.Bits.Reserved));

  // The error code is examined after a timeout too, so the caller can learn why the ME did not
  // finish.
  Code = Mefs1.Bits.ErrorCode;
  if (Code != ME_ERROR_CODE_NONE) {
    DEBUG ((DEBUG_ERROR, "[SPS ME LIB] ERROR: MEFS1 = 0x%04x\n", Code));
    if (Code == ME_ERROR_CODE_UNCATEGORIZED) {
      DEBUG ((DEBUG_ERROR, "[SPS ME LIB] ERROR: ME firmware has experienced an uncategorized error.\n"));
    } else if (Code == ME_ERROR_CODE_DISABLED) {
      DEBUG ((DEBUG_ERROR, "[SPS ME LIB] ERROR: ME Firmware was disabled on this platform.\n"));
    } else if (Code == ME_ERROR_CODE_IMAGE_INVALID) {
      DEBUG ((DEBUG_ERROR, "[SPS ME LIB] ERROR: ME  ME firmware stored in the system flash is not valid.\n"));
    }
    *ErrorCode = (UINT8)Code;
  }

  if (!Complete) {
    return EFI_TIMEOUT;
  }
  *InitComplete = 1;
  return EFI_SUCCESS;
}

EXTERN_C_END

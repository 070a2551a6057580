// MKHI message layer: Get Firmware Version and the HMRFPO exchanges, with
// the SPS check and the MEFS1 state waits around them.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsHeciLib.h>
#include <Library/SpsMeLib.h>
#include <Library/TimerLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// State waits: one MEFS1 read every 100 microseconds, up to 5 seconds.
#define HECI_STATE_POLL_US 100
#define HECI_STATE_POLLS 50000

/**
  Talks only to SPS firmware: EFI_UNSUPPORTED when the mode cannot be read
  or is anything but SPS.
**/
STATIC EFI_STATUS HeciCheckSpsFirmware (VOID)
{
  EFI_STATUS Status;
  UINT32 Mode;

  Mode = 0;
  Status = GetSpsMeMode (&Mode);
  if (EFI_ERROR (Status) || (Mode != ME_OPERATING_MODE_SPS)) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

/**
  Waits up to 5 s for the ME to report recovery (CurrentState 2), as it does
  when it has opened its region, and logs which way the wait ended.
**/
STATIC BOOLEAN HeciWaitForRecovery (VOID)
{
  SPS_MEFS1 Mefs1;
  BOOLEAN InRecovery;
  UINT32 Polls;

  Mefs1.Uint32 = 0;
  InRecovery = (!EFI_ERROR (GetMeFwStatus (&Mefs1.Uint32)) && (Mefs1.Bits.CurrentState == ME_STATE_RECOVERY)) ? TRUE : FALSE;
  for (Polls = 0; !InRecovery && (Polls < HECI_STATE_POLLS); Polls++) {
    MicroSecondDelay (HECI_STATE_POLL_US);
    InRecovery = (!EFI_ERROR (GetMeFwStatus (&Mefs1.Uint32)) && (Mefs1.Bits.CurrentState == ME_STATE_RECOVERY)) ? TRUE : FALSE;
  }
  if (InRecovery) {
    DEBUG ((DEBUG_INFO, "[SPS HECI MSG LIB] ME is in Recovery state, MEFS1: 0x%08X\n", Mefs1.Uint32));
  } else {
    DEBUG ((DEBUG_WARN, "[SPS HECI MSG LIB] Timeout. ME still is in Normal state, MEFS1: 0x%08X\n", Mefs1.Uint32));
  }
  return InRecovery;
}

STATIC EFI_STATUS HeciSendMkhi (IN VOID *Message, IN UINT32 Length)
{
  return SpsHeciSendMsg ((UINT8 *)Message, Length, SPS_HECI_MKHI_HOST_ADDRESS, SPS_HECI_MKHI_ME_ADDRESS);
}

STATIC EFI_STATUS HeciReadMkhi (OUT VOID *Buffer, IN UINT32 Size)
{
  UINT32 Length;

  Length = Size;
  return SpsHeciReadMsg (1, (UINT8 *)Buffer, &Length);
}

EFI_STATUS EFIAPI HeciGetFwVersion (OUT SPS_ME_FW_VERSION *Versions)
{
  EFI_STATUS Status;
  GEN_GET_FW_VERSION Request;
  GEN_GET_FW_VERSION_ACK Response;

  if (Versions == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = HeciCheckSpsFirmware ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (&Response, sizeof (Response));
  Request.Header.Data = MKHI_GET_FW_VERSION_REQUEST_HEADER;
  Status = HeciSendMkhi (&Request, sizeof (Request));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = HeciReadMkhi (&Response, sizeof (Response));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  CopyMem (Versions, &Response.OperationImage1Version, 3 * sizeof (SPS_ME_FW_VERSION));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeciHmrfpoEnable (
  IN UINT64 Nonce,
  OUT UINT32 *FactoryDefaultBase OPTIONAL,
  OUT UINT32 *FactoryDefaultLimit OPTIONAL,
  OUT UINT8 *Result OPTIONAL
  )
{
  EFI_STATUS Status;
  MKHI_HMRFPO_ENABLE Request;
  MKHI_HMRFPO_ENABLE_RESPONSE Response;
  BOOLEAN InRecovery;

  Status = HeciCheckSpsFirmware ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Request.Header.Data = MKHI_HMRFPO_ENABLE_REQUEST_HEADER;
  Request.Nonce = Nonce;

  //
  // The first request makes the ME drop into recovery to open the region;
  // its answer is lost in that reset, so it is not read.
  //
  Status = HeciSendMkhi (&Request, sizeof (Request));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: HMRFPO_ENABLE sending failed (%r)\n", Status));
    return Status;
  }

  InRecovery = HeciWaitForRecovery ();

  Status = HeciSendMkhi (&Request, sizeof (Request));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Send [HMRFPO_ENABLE] request message => (%r)\n", Status));
    return Status;
  }

  //
  // The whole buffer is cleared, not only the header: a short answer must
  // not leave stack contents in the fields handed back.
  //
  ZeroMem (&Response, sizeof (Response));
  Status = HeciReadMkhi (&Response, sizeof (Response));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Read [HMRFPO_ENABLE] response message => (%r)\n", Status));
    return Status;
  }
  if (Response.Header.Data != MKHI_HMRFPO_ENABLE_RESPONSE_HEADER) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Invalid [HMRFPO_ENABLE] response (MKHI: 0x%X)\n", Response.Header.Data));
    return EFI_NOT_FOUND;
  }
  (VOID)SpsHeciReset ();

  //
  // An ME that was still in normal state when the second request went out
  // took that one as its first (the first was lost or refused): an answer
  // of success does not mean the region is open yet. It is open once the ME
  // reports recovery; until then nothing may be written to it.
  //
  if (!InRecovery && (Response.Result == HMRFPO_RESULT_SUCCESS)) {
    if (!HeciWaitForRecovery ()) {
      DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: HMRFPO_ENABLE answered, but the ME did not enter Recovery state: ME region is not open\n"));
      return EFI_TIMEOUT;
    }
  }

  if (FactoryDefaultBase != NULL) {
    *FactoryDefaultBase = Response.FactoryDefaultBase;
  }
  if (FactoryDefaultLimit != NULL) {
    *FactoryDefaultLimit = Response.FactoryDefaultLimit;
  }
  if (Result != NULL) {
    *Result = Response.Result;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeciHmrfpoLock (
  IN OUT UINT64 *Nonce,
  OUT UINT32 *FactoryDefaultBase OPTIONAL,
  OUT UINT32 *FactoryDefaultLimit OPTIONAL,
  OUT UINT8 *Result OPTIONAL
  )
{
  EFI_STATUS Status;
  MKHI_HMRFPO_LOCK Request;
  MKHI_HMRFPO_LOCK_RESPONSE Response;
  SPS_MEFS1 Mefs1;
  UINT32 CurrentState;
  BOOLEAN InNormal;
  UINT32 Polls;

  if (Nonce == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Mefs1.Uint32 = 0xFF;
  Status = GetMeFwStatus (&Mefs1.Uint32);
  CurrentState = Mefs1.Bits.CurrentState;
  if (EFI_ERROR (Status) || (CurrentState < ME_STATE_RECOVERY)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: SPS ME FW is not ready(0x%x) => (%r)\n", Mefs1.Uint32, Status));
    return EFI_NOT_READY;
  }

  Status = HeciCheckSpsFirmware ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Request.Header.Data = MKHI_HMRFPO_LOCK_REQUEST_HEADER;

  //
  // Without a nonce, an ME in recovery is first locked to make it verify
  // the region and boot back into normal; the answer comes with the
  // request sent in normal state.
  //
  if ((*Nonce == 0) && (CurrentState == ME_STATE_RECOVERY)) {
    Status = HeciSendMkhi (&Request, sizeof (Request));
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: HMRFPO_LOCK sending failed (%r)\n", Status));
      return Status;
    }

    InNormal = (!EFI_ERROR (ReadMefs1 (&Mefs1.Uint32)) && (Mefs1.Bits.CurrentState == ME_STATE_NORMAL)) ? TRUE : FALSE;
    for (Polls = 0; !InNormal && (Polls < HECI_STATE_POLLS); Polls++) {
      MicroSecondDelay (HECI_STATE_POLL_US);
      InNormal = (!EFI_ERROR (ReadMefs1 (&Mefs1.Uint32)) && (Mefs1.Bits.CurrentState == ME_STATE_NORMAL)) ? TRUE : FALSE;
    }
    if (InNormal) {
      DEBUG ((DEBUG_INFO, "[SPS HECI MSG LIB] ERROR: ME is in Normal state, MEFS1: 0x%08X\n", Mefs1.Uint32));
    } else {
      DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Timeout. ME still is in Recovery state, MEFS1: 0x%08X\n", Mefs1.Uint32));
    }
  }

  Status = HeciSendMkhi (&Request, sizeof (Request));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Send [HMRFPO_LOCK] request message => (%r)\n", Status));
    return Status;
  }

  ZeroMem (&Response, sizeof (Response));
  Status = HeciReadMkhi (&Response, sizeof (Response));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Read [HMRFPO_LOCK] response message => (%r)\n", Status));
    return Status;
  }
  if (Response.Header.Data != MKHI_HMRFPO_LOCK_RESPONSE_HEADER) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Invalid HMRFPO_LOCK response (MKHI: 0x%X)\n", Response.Header.Data));
    return EFI_NOT_FOUND;
  }

  *Nonce = Response.Nonce;
  if (FactoryDefaultBase != NULL) {
    *FactoryDefaultBase = Response.FactoryDefaultBase;
  }
  if (FactoryDefaultLimit != NULL) {
    *FactoryDefaultLimit = Response.FactoryDefaultLimit;
  }
  if (Result != NULL) {
    *Result = Response.Result;
  }
  (VOID)SpsHeciReset ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeciHmrfpoGetStatus (OUT UINT8 *HmrfpoStatus OPTIONAL)
{
  EFI_STATUS Status;
  MKHI_HMRFPO_GET_STATUS Request;
  MKHI_HMRFPO_GET_STATUS_RESPONSE Response;

  Status = HeciCheckSpsFirmware ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Request.Header.Data = MKHI_HMRFPO_GET_STATUS_REQUEST_HEADER;
  Status = HeciSendMkhi (&Request, sizeof (Request));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Send [HMRFPO_GET_STATUS] request message => (%r)\n", Status));
    return Status;
  }

  ZeroMem (&Response, sizeof (Response));
  Status = HeciReadMkhi (&Response, sizeof (Response));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Read [HMRFPO_GET_STATUS] response message => (%r)\n", Status));
    return Status;
  }
  if (Response.Header.Data != MKHI_HMRFPO_GET_STATUS_RESPONSE_HEADER) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Invalid HMRFPO_GET_STATUS response (MKHI: 0x%X)\n", Response.Header.Data));
    return EFI_NOT_FOUND;
  }

  if (HmrfpoStatus != NULL) {
    *HmrfpoStatus = Response.HmrfpoStatus;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeciHmrfpoMeReset (IN UINT64 Nonce)
{
  EFI_STATUS Status;
  EFI_STATUS Result;
  MKHI_HMRFPO_MERESET Request;
  MKHI_HMRFPO_MERESET_RESPONSE Response;

  Request.Header.Data = MKHI_HMRFPO_MERESET_REQUEST_HEADER;
  Request.Nonce = Nonce;
  Status = HeciSendMkhi (&Request, sizeof (Request));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Send [HMRFPO_MERESET] request message => (%r)\n", Status));
  }

  ZeroMem (&Response, sizeof (Response));
  Status = HeciReadMkhi (&Response, sizeof (Response));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS HECI MSG LIB] ERROR: Pre-DID reset, no ACK. Continue without reset (%r)\n", Status));
    Result = EFI_SUCCESS;
  } else {
    if ((Response.Header.Data == MKHI_HMRFPO_MERESET_RESPONSE_HEADER) && (Response.Result == HMRFPO_RESULT_SUCCESS)) {
      DEBUG ((DEBUG_INFO, "[SPS HECI MSG LIB] INFO: Pre-DID reset is accepted by ME.\n"));
    } else {
      DEBUG ((DEBUG_INFO, "[SPS HECI MSG LIB] INFO: Pre-DID reset is not accepted by ME. Continue without reset\n"));
    }
    Result = Status;
  }

  (VOID)SpsHeciReset ();
  return Result;
}

EXTERN_C_END

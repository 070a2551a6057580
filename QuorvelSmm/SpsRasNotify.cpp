// RAS notify protocol: the platform's SMM error handling reports RAS events
// to the ME with RAS_NOTIFY requests over the ME HECI3 SMM protocol. Every
// request carries the HMRFPO nonce the driver held at start-up.
#include <QuorvelExternC.h>

// Publishes a protocol through which SMM code sends notifications to the ME, and checks each
// answer. Installation stores the nonce, uses GetHeci3 to confirm that the transport exists, then
// hands out an interface whose one filled member is RasNotify. RasNotify takes no context
// argument, so the nonce reaches it through the global mRasNotifyNonce, which has to be set before
// the first request. One buffer serves as request and response, which is why length, status and
// echoed nonce are all tested before success is returned.
EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmBase2.h>

#include "SpsRasNotify.h"
EXTERN_C_END

EXTERN_C_BEGIN

UINT64 mRasNotifyNonce = 0;

// Reaches the SMM system table through boot services, unlike RasNotify, which uses gSmst directly
// and so does not depend on boot services still being available. Failures before the final lookup
// leave *Heci3 untouched, so the caller should set it to NULL first.
EFI_STATUS EFIAPI GetHeci3 (OUT ME_HECI3_SMM_PROTOCOL **Heci3)
{
  EFI_STATUS Status;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2;
  EFI_SMM_SYSTEM_TABLE2 *Smst;
  BOOLEAN InSmm;

  DEBUG ((DEBUG_INFO, "[SPS_SMM] GetHeci3() called\n"));
  if (Heci3 == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  SmmBase2 = NULL;
  Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **)&SmmBase2);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: Can't locate gEfiSmmBase2ProtocolGuid\n"));
    ASSERT_EFI_ERROR (Status);
    return Status;
  }

  // A failed query leaves InSmm FALSE: treated as outside SMM.
  InSmm = FALSE;
  SmmBase2->InSmm (SmmBase2, &InSmm);
  if (!InSmm) {
    DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: GetHeci3() called in non SMM mode\n"));
    return EFI_UNSUPPORTED;
  }

  Smst = NULL;
  Status = SmmBase2->GetSmstLocation (SmmBase2, &Smst);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Smst->SmmLocateProtocol (&gMeHeci3SmmProtocolGuid, NULL, (VOID **)Heci3);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: ME HECI3 SMM protocol not found (%r)\n", Status));
  }
  return Status;
}

EFI_STATUS EFIAPI InstallSpsRasNotifyProtocol (IN UINT64 Nonce)
{
  EFI_STATUS Status;
  ME_HECI3_SMM_PROTOCOL *Heci3;
  SPS_RAS_NOTIFY_PROTOCOL *RasNotifyProtocol;
  EFI_HANDLE Handle;

  DEBUG ((DEBUG_INFO, "[SPS_SMM] Install gSpsRasNotifyProtocolGuid\n"));
  // Stored ahead of every check, so the global keeps the new value even when installation then
  // fails.
  mRasNotifyNonce = Nonce;

  // Only proves that the HECI3 protocol exists; RasNotify looks it up itself.
  Heci3 = NULL;
  Status = GetHeci3 (&Heci3);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: gSpsRasNotifyProtocolGuid can't be installed\n"));
    return Status;
  }

  RasNotifyProtocol = NULL;
  Status = gSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (SPS_RAS_NOTIFY_PROTOCOL), (VOID **)&RasNotifyProtocol);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: Can't allocate memory for pSpsRasNotifyProtocol protocol!. Status=%r\n", Status));
    return Status;
  }

  // A zero nonce ends here with nothing published, so the pool just allocated has to be given
  // back.
  if (Nonce == 0) {
    DEBUG ((DEBUG_ERROR, "[SPS SMM] ERROR: Nonce == 0, Don't install gSpsRasNotifyProtocolGuid\n"));
    gSmst->SmmFreePool (RasNotifyProtocol);
    return EFI_PROTOCOL_ERROR;
  }

  RasNotifyProtocol->RasNotify = RasNotify;
  // A NULL handle makes the install call create a new one. On success the protocol database refers
  // to RasNotifyProtocol, so the pool is freed only on failure.
  Handle = NULL;
  Status = gSmst->SmmInstallProtocolInterface (
                    &Handle,
                    &gSpsRasNotifyProtocolGuid,
                    EFI_NATIVE_INTERFACE,
                    RasNotifyProtocol
                    );
  DEBUG ((DEBUG_INFO, "[SPS_SMM] gSpsRasNotifyProtocolGuid installed with status %r\n", Status));
  if (EFI_ERROR (Status)) {
    ASSERT_EFI_ERROR (Status);
    gSmst->SmmFreePool (RasNotifyProtocol);
    return Status;
  }
  return Status;
}

EFI_STATUS EFIAPI RasNotify (IN UINT32 NotificationType)
{
  EFI_STATUS Status;
  EFI_STATUS Result;
  ME_HECI3_SMM_PROTOCOL *Heci3;
  RAS_NOTIFY_HECI_MSG HeciMsg;
  UINT32 Selector;
  UINT32 Length;
  UINT8 RspStatus;
  UINT64 RspNonce;

  DEBUG ((DEBUG_INFO, "[SPS_SMM] Sending RAS Notification (%d)\n", NotificationType));
  if (gSmst == NULL) {
    return EFI_NOT_FOUND;
  }

  Heci3 = NULL;
  Status = gSmst->SmmLocateProtocol (&gMeHeci3SmmProtocolGuid, NULL, (VOID **)&Heci3);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: ME HECI3 SMM protocol not found (%r)\n", Status));
    return Status;
  }

  ZeroMem (&HeciMsg, sizeof (HeciMsg));
  HeciMsg.Req.Header.Data = RAS_NOTIFY_REQUEST_HEADER;
  HeciMsg.Req.Command = RAS_NOTIFY_CMD;
  HeciMsg.Req.Nonce = mRasNotifyNonce;
  // The wire field is one byte: 0x101 goes out as 0x01.
  HeciMsg.Req.NotificationType = (UINT8)(NotificationType & 0xFF);
  Length = sizeof (HeciMsg);
  Selector = ME_HECI3_SMM_RAS_SELECTOR;

  // Length goes in as the 14-byte frame size and is read afterwards as the size of the answer. The
  // response overwrites the request in HeciMsg.
  Status = Heci3->Heci3Request (Heci3, &Selector, &HeciMsg, &HeciMsg, &Length);
  Result = Status;
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: Cannot send RAS_NOTIFY request (%r)\n", Status));
  } else if (Length < sizeof (HeciMsg)) {
    // Status is the last byte, at offset 13, where the request held NotificationType. After a
    // shorter answer that byte and the nonce could still be the request's own: type 0 would read
    // as success with a matching nonce.
    DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: Invalid RAS_NOTIFY response length %d (expect %d)\n", Length, (UINT32)sizeof (HeciMsg)));
    Result = EFI_PROTOCOL_ERROR;
  } else {
    RspStatus = HeciMsg.Rsp.Status;
    RspNonce = HeciMsg.Rsp.Nonce;
    if (RspStatus == RAS_NOTIFY_STATUS_INVALID_NONCE) {
      DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: RAS_NOTIFY failed (status: %d) - invalid NONCE\n", RspStatus));
      Result = EFI_PROTOCOL_ERROR;
    } else if (RspStatus == RAS_NOTIFY_STATUS_REJECTED) {
      DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: RAS_NOTIFY failed (status: %d) - request rejected\n", RspStatus));
      Result = EFI_DEVICE_ERROR;
    } else if (RspStatus != RAS_NOTIFY_STATUS_SUCCESS) {
      DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: RAS_NOTIFY failed (status: %d) - unknown error\n", RspStatus));
      Result = EFI_ABORTED;
    } else if (RspNonce != mRasNotifyNonce) {
      //
      // The echoed value is not printed: a wrong echo may still carry the
      // stored nonce (in one half, or transformed), and the nonce must never
      // reach the log. The field reads 0.
      //
      DEBUG ((DEBUG_ERROR, "[SPS_SMM] ERROR: RAS_NOTIFY response has wrong NONCE (HeciMsg.Rsp.Nonce: %d) - \n", 0));
      Result = EFI_PROTOCOL_ERROR;
    }
  }

  // Reached after failed requests too, so the selector is released on every path once a request
  // was tried. Result is already settled and the release cannot change it.
  Heci3->Heci3Release (Heci3, &Selector);
  return Result;
}

EXTERN_C_END

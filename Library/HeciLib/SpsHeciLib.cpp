// SMM HECI transport: the SPS HECI protocol, located once and called for
// every send, receive and reset.
#include <QuorvelExternC.h>

// Wraps the SPS HECI protocol for code running in SMM. Send, read and reset each go through
// SpsHeciGetProtocol first, so callers need no setup call and a protocol installed late is still
// found. The calls then pass straight to the protocol, which does the actual transfer.
EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SpsHeciLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// The SPS HECI protocol; set by the first successful locate and kept.
SPS_SMM_HECI_PROTOCOL *mSpsHeciProtocol = NULL;

EFI_STATUS EFIAPI SpsHeciGetProtocol (VOID)
{
  EFI_STATUS Status;

  if (mSpsHeciProtocol != NULL) {
    return EFI_SUCCESS;
  }
  // Clearing the pointer on failure keeps the cached-pointer test above honest, so the next call
  // tries the locate again.
  Status = gSmst->SmmLocateProtocol (&gSpsSmmHeciProtocolGuid, NULL, (VOID **)&mSpsHeciProtocol);
  if (EFI_ERROR (Status)) {
    mSpsHeciProtocol = NULL;
    DEBUG ((DEBUG_ERROR, "[SMM SPS HECI LIB] ERROR: Locate SPS HECI Protocol => (%r)\n", Status));
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpsHeciSendMsg (IN UINT8 *Message, IN UINT32 Length, IN UINT8 HostAddress, IN UINT8 MeAddress)
{
  EFI_STATUS Status;

  if (Message == NULL) {
    return EFI_INVALID_LANGUAGE;
  }
  if (EFI_ERROR (SpsHeciGetProtocol ())) {
    return EFI_NOT_STARTED;
  }
  Status = mSpsHeciProtocol->SendMsg (Message, Length, HostAddress, MeAddress);
  // EFI_ERROR is false for warning codes, so a warning from the protocol reaches the caller as
  // EFI_SUCCESS.
  return EFI_ERROR (Status) ? Status : EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpsHeciReadMsg (IN UINT32 Blocking, OUT UINT8 *Buffer, IN OUT UINT32 *Length)
{
  EFI_STATUS Status;

  if ((Buffer == NULL) || (Length == NULL) || (Blocking > 1)) {
    return EFI_INVALID_LANGUAGE;
  }
  if (EFI_ERROR (SpsHeciGetProtocol ())) {
    return EFI_NOT_STARTED;
  }
  Status = mSpsHeciProtocol->ReadMsg (Blocking, Buffer, Length);
  return EFI_ERROR (Status) ? Status : EFI_SUCCESS;
}

// Unlike send and read, which turn a failed locate into EFI_NOT_STARTED, this returns the locate
// status itself.
EFI_STATUS EFIAPI SpsHeciReset (VOID)
{
  EFI_STATUS Status;

  Status = SpsHeciGetProtocol ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = mSpsHeciProtocol->ResetHeci ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM SPS HECI LIB] ERROR: Reset HECI => (%r)\n", Status));
    return Status;
  }
  return EFI_SUCCESS;
}

EXTERN_C_END

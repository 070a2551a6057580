// SPI flash access through the platform's SMM firmware-block service.
#include <QuorvelExternC.h>

// Forwards flash erase, read and write requests to the SMM firmware-block service, whose pointer
// is shared by the three request functions. Each one checks its pointers, makes sure the service
// has been located, logs the request, then repeats the service call until it succeeds or the
// attempts run out. Callers need no set-up call, since the first request does the lookup. A failed
// lookup ends the request before flash is touched.
EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>

#include "QuorvelSpiAccess.h"
EXTERN_C_END

EXTERN_C_BEGIN

SMM_FW_BLOCK_SERVICE_PROTOCOL *mSmmFwBlockService = NULL;

/// Locates the service unless it is already known; a failed locate is tried again next time.
STATIC EFI_STATUS LocateFwBlockService (VOID)
{
  EFI_STATUS Status;
  VOID *Interface;

  if (mSmmFwBlockService != NULL) {
    return EFI_SUCCESS;
  }
  Interface = NULL;
  Status = gSmst->SmmLocateProtocol (&gSmmFwBlockServiceProtocolGuid, NULL, &Interface);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Locate Protocol Smm Fw Block Service Protocol => (%r)!\n", Status));
  if (EFI_ERROR (Status)) {
    // The assertion names the module, not this source file.
    if (DebugAssertEnabled ()) {
      DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", Status));
      DebugAssert ("QuorvelSmm", __LINE__, "!EFI_ERROR (Status)");
    }
    // DebugAssert can return, depending on the platform's debug settings, so the error must still
    // reach the caller.
    return Status;
  }
  // Stored only after a successful lookup; a failure leaves the global NULL, which is what makes
  // the next request look again.
  mSmmFwBlockService = (SMM_FW_BLOCK_SERVICE_PROTOCOL *)Interface;
  return Status;
}

EFI_STATUS EFIAPI QuorvelSpiErase (IN UINT64 Address, IN OUT UINT64 *Size)
{
  EFI_STATUS Status;
  UINTN Attempt;

  // Must come before the log lines, which dereference Size.
  if (Size == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = LocateFwBlockService ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiErase...Start!\n"));
  DEBUG ((DEBUG_INFO, "   Address = 0x%08x\n", (UINT32)Address));
  // The casts shorten only the logged values: 0x1FF000000 would print as 0xff000000, while the
  // service gets all 64 bits.
  DEBUG ((DEBUG_INFO, "   Size    = 0x%08x\n", (UINT32)*Size));
  Status = EFI_DEVICE_ERROR;
  // A success on the third attempt ends the loop after three calls; if all 100 fail, the status of
  // the last one is returned.
  for (Attempt = 0; Attempt < QUORVEL_SPI_ATTEMPTS; Attempt++) {
    Status = mSmmFwBlockService->Erase (mSmmFwBlockService, Address, Size);
    if (!EFI_ERROR (Status)) {
      break;
    }
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiErase...End! => (%r)\n", Status));
  return Status;
}

EFI_STATUS EFIAPI QuorvelSpiRead (IN UINT64 Address, IN UINT64 Offset, IN OUT UINT64 *Size, OUT VOID *Buffer)
{
  EFI_STATUS Status;
  UINTN Attempt;

  if (Size == NULL || Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = LocateFwBlockService ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiRead...Start!\n"));
  DEBUG ((DEBUG_INFO, "   Address = 0x%08x\n", (UINT32)Address));
  DEBUG ((DEBUG_INFO, "   Offset  = 0x%08x\n", (UINT32)Offset));
  DEBUG ((DEBUG_INFO, "   Size    = 0x%08x\n", (UINT32)*Size));
  DEBUG ((DEBUG_INFO, "   Buffer  = 0x%08x\n", (UINT32)(UINTN)Buffer));
  Status = EFI_DEVICE_ERROR;
  for (Attempt = 0; Attempt < QUORVEL_SPI_ATTEMPTS; Attempt++) {
    // Address and Offset are handed over separately rather than added here.
    Status = mSmmFwBlockService->Read (mSmmFwBlockService, Address, Offset, Size, Buffer);
    if (!EFI_ERROR (Status)) {
      break;
    }
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiRead...End! => (%r)\n", Status));
  return Status;
}

// Does not erase, so the caller must have erased the range beforehand.
EFI_STATUS EFIAPI QuorvelSpiWrite (IN UINT64 Address, IN OUT UINT64 *Size, IN VOID *Buffer)
{
  EFI_STATUS Status;
  UINTN Attempt;

  if (Size == NULL || Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = LocateFwBlockService ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiWrite...Start!\n"));
  DEBUG ((DEBUG_INFO, "   Address = 0x%08x\n", (UINT32)Address));
  DEBUG ((DEBUG_INFO, "   Size    = 0x%08x\n", (UINT32)*Size));
  DEBUG ((DEBUG_INFO, "   Buffer  = 0x%08x\n", (UINT32)(UINTN)Buffer));
  Status = EFI_DEVICE_ERROR;
  for (Attempt = 0; Attempt < QUORVEL_SPI_ATTEMPTS; Attempt++) {
    // Each retry starts again from the same Address and the start of Buffer.
    Status = mSmmFwBlockService->Write (mSmmFwBlockService, Address, Size, Buffer);
    if (!EFI_ERROR (Status)) {
      break;
    }
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSpiWrite...End! => (%r)\n", Status));
  return Status;
}

EXTERN_C_END

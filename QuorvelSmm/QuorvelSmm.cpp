// Module entry: policy check, context, protocol installation, start-up
// protection and the RAS notify protocol.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/SpsUpdateLib.h>

#include "QuorvelSmm.h"
#include "SpsRasNotify.h"
EXTERN_C_END

EXTERN_C_BEGIN

EFI_STATUS EFIAPI QuorvelSmmEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;
  EFI_HANDLE Handle;
  UINT32 Size;

  (void)ImageHandle;
  (void)SystemTable;

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelSmmEntryPoint\n"));
  if (GetQuorvelSupport () == 0) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Quorvel => Not Supported\n"));
    return EFI_UNSUPPORTED;
  }

  Status = InitializeQuorvelSupportContext (&mContext);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Initialize Quorvel Support context => (%r)\n", Status));
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Handle = NULL;
  Status = gSmst->SmmInstallProtocolInterface (
                    &Handle,
                    &gSmmQuorvelSupportProtocolGuid,
                    EFI_NATIVE_INTERFACE,
                    &mContext.Protocol
                    );
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: (gSmst)Install SMM Quorvel Support protocol => (%r)\n", Status));

  // The descriptor is protected before the factory-default area.
  if (GetProtectDescriptorRegion () != 0) {
    Status = QuorvelProtectDescriptorRegion ();
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] Protect Descriptor Region => (%r)\n", Status));
  }
  if (GetProtectMeRegion () != 0) {
    // The limit is an end offset: the area holds limit - base bytes, the
    // bytes of the protect map's factory-default entry. A limit not above
    // the base gives no area (size 0, refused by the chipset library).
    Size = (mNonceInfo.FactoryDefaultLimit > mNonceInfo.FactoryDefaultBase)
             ? mNonceInfo.FactoryDefaultLimit - mNonceInfo.FactoryDefaultBase
             : 0;
    Status = QuorvelProtectMeRegion (mNonceInfo.FactoryDefaultBase, Size);
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] Protect ME Region => (%r)\n", Status));
  }

  InstallSpsRasNotifyProtocol (mNonceInfo.Nonce);

  return EFI_SUCCESS;
}

EXTERN_C_END

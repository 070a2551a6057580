// The host build's stand-in for the code the firmware build generates for
// the module (from QuorvelSmm/QuorvelSmm.inf and QuorvelPkg.dec): the
// protocol identifiers it uses, and the constructor, entry and destructor
// lists. Kept out of the module's folder so that a firmware build, which
// generates its own, never compiles it.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Protocol/MeHeci3Smm.h>
#include <Protocol/QuorvelSupport.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmFirmwareBlock.h>
#include <Protocol/SpsHeci.h>
#include <Protocol/SpsRasNotify.h>
#include <SpsPolicy.h>

#include "QuorvelSmm.h"

EXTERN_C_BEGIN

const UINT32 _gUefiDriverRevision = 0x00000000;
const UINT8 _gDriverUnloadImageCount = 0;

EFI_GUID gEfiSmmBase2ProtocolGuid = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID gSmmQuorvelSupportProtocolGuid = SMM_QUORVEL_SUPPORT_PROTOCOL_GUID;
EFI_GUID gQuorvelProtocolGuid = QUORVEL_PROTOCOL_GUID;
EFI_GUID gSpsPolicyProtocolGuid = SPS_POLICY_PROTOCOL_GUID;
EFI_GUID gSpsSmmHeciProtocolGuid = SPS_SMM_HECI_PROTOCOL_GUID;
EFI_GUID gMeHeci3SmmProtocolGuid = ME_HECI3_SMM_PROTOCOL_GUID;
EFI_GUID gSmmFwBlockServiceProtocolGuid = SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;
EFI_GUID gSpsRasNotifyProtocolGuid = SPS_RAS_NOTIFY_PROTOCOL_GUID;

VOID EFIAPI ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;

  Status = UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = SmmServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = SmmMemoryAllocationLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = NullLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = MmioPciBaseLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = HobLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = DebugLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = SmmLockBoxLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = TscTimerLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = S3BootScriptLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = SmmSpsPolicyLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

//
// The entry runs under a SetJump context; ExitDriver records its status and
// LongJumps back, so that the entry (or code it calls) can end the driver's
// start-up from any depth.
//
STATIC BASE_LIBRARY_JUMP_BUFFER mJumpContext;
STATIC EFI_STATUS mDriverEntryPointStatus;

EFI_STATUS EFIAPI ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  mDriverEntryPointStatus = EFI_LOAD_ERROR;
  if (SetJump (&mJumpContext) == 0) {
    ExitDriver (QuorvelSmmEntryPoint (ImageHandle, SystemTable));
  }
  return mDriverEntryPointStatus;
}

VOID EFIAPI ExitDriver (IN EFI_STATUS Status)
{
  mDriverEntryPointStatus = Status;
  LongJump (&mJumpContext, (UINTN)-1);
}

VOID EFIAPI ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable)
{
  EFI_STATUS Status;

  Status = S3BootScriptLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = SmmLockBoxLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = SmmMemoryAllocationLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

EXTERN_C_END

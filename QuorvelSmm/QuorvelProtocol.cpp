// The update service's members: SetNewImage, SetUpgradeMode, Update, Finish.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SpsHeciChipsetLib.h>
#include <Library/SpsHeciLib.h>
#include <Library/SpsMeLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/SpsUpdateLib.h>

#include "Quorvel10Gbe.h"
#include "QuorvelHmrfpo.h"
#include "QuorvelSmm.h"
#include "QuorvelSteps.h"
EXTERN_C_END

EXTERN_C_BEGIN

/**
  The context of a protocol pointer. A record without the context's
  signature raises "CR has Bad Signature" and gives NULL, so that a member
  called with a foreign pointer refuses instead of working on it.
**/
QUORVEL_SUPPORT_CONTEXT *EFIAPI QuorvelContextFromProtocol (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This)
{
  QUORVEL_SUPPORT_CONTEXT *Context;

  Context = BASE_CR (This, QUORVEL_SUPPORT_CONTEXT, Protocol);
  if (Context->Signature != QUORVEL_SUPPORT_SIGNATURE) {
    _ASSERT (CR has Bad Signature);
    return NULL;
  }
  return Context;
}

VOID EFIAPI QuorvelResetUpgradeState (IN QUORVEL_SUPPORT_CONTEXT *Context)
{
  Context->UpgradeMode = 0;
  Context->UpgradeState = 2;
  Context->UpdateScope = QUORVEL_UPDATE_SCOPE_UNDECIDED;
  Context->Progress = 0;
  Context->TableIndex = 0;
  Context->BlockIndex = 0;
  Context->InactiveOpr = SPS_PARTITION_OPR1;
  Context->NewImageVerified = FALSE;
  Context->VerifyFailed = FALSE;
  // A fresh upgrade checks its image again before anything is erased.
  mNewImageVersionChecked = FALSE;
  mNewImageLayoutChecked = FALSE;
  mMeRegionRewriteStarted = FALSE;
}

VOID EFIAPI QuorvelFreeSubRegions (IN OUT SPS_ME_REGION_INFO *RegionInfo)
{
  if (RegionInfo->SubRegion != NULL) {
    FreePool (RegionInfo->SubRegion);
    RegionInfo->SubRegion = NULL;
  }
  RegionInfo->NumberOfSubRegion = 0;
}

/// Releases the held new image: its copy, its layout and its record.
STATIC VOID QuorvelDropNewImage (VOID)
{
  QuorvelFreeSubRegions (&mNewRegionInfo);
  ZeroMem (&mNewRegionInfo, sizeof (mNewRegionInfo));
  mNewImageSize = 0;
  if (mNewImage != NULL) {
    FreePool (mNewImage);
    mNewImage = NULL;
  }
}

/// Service switched on by the policy and SMM services present.
STATIC EFI_STATUS QuorvelServicePrologue (VOID)
{
  if (GetQuorvelSupport () == 0) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Quorvel => Not Supported\n"));
    return EFI_UNSUPPORTED;
  }
  if (gSmst == NULL) {
    _ASSERT (gSmst != ((void *) 0));
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetNewImage (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN VOID *Source, IN UINT64 Size)
{
  EFI_STATUS Status;
  QUORVEL_SUPPORT_CONTEXT *Context;
  VOID *FptAddress;

  Status = QuorvelServicePrologue ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (This == NULL || Source == NULL || Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Without the protect map the caller cannot tell what it may write.
  Status = QuorvelProtectMapStatus ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New Image Source : (0x%x)\n", (UINT32)(UINTN)Source));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New Image Size   : (0x%x)\n", (UINT32)Size));

  //
  // Once this upgrade's own rewrite has erased part of the ME region, the
  // table cannot start again from its first row: that row would take the
  // flash for whole and the next erases could remove the only bootable
  // copy. The held image and the table's position stay; Finish ends the
  // upgrade, and the next one finds the flash as an interrupted update
  // leaves it.
  //
  if (mMeRegionRewriteStarted) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: The ME region is partly rewritten by this update, no new image before Finish => (%r)\n", EFI_ALREADY_STARTED));
    return EFI_ALREADY_STARTED;
  }

  QuorvelResetUpgradeState (Context);
  // The layout and the versions of a previous image go with it.
  QuorvelDropNewImage ();

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Search $FPT in new Image Source... Start\n"));
  FptAddress = NULL;
  Status = QuorvelSearchFpt (Source, Size, &FptAddress);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Search $FPT in new Image Source... End => (%r)\n", Status));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // The image comes from outside SMM: nothing is read from its descriptor
  // or partitions unless they lie inside what was handed over.
  Status = QuorvelCheckPassedImage (Source, Size, FptAddress);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mNewImageSize = Size;
  mNewImage = (UINT8 *)AllocatePool ((UINTN)Size);
  if (mNewImage == NULL) {
    mNewImageSize = 0;
    mNewRegionInfo.Valid = FALSE;
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: AllocatePool for New Image Data fail.\n"));
    return EFI_BUFFER_TOO_SMALL;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Save New image for internal use... Start\n"));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: CopyMem(0x%08x, 0x%08x, 0x%08x)\n", (UINT32)(UINTN)mNewImage, (UINT32)(UINTN)Source, (UINT32)Size));
  CopyMem (mNewImage, Source, (UINTN)Size);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Save New image for internal use... End\n"));

  // From here on only the copy is used; the caller's buffer may change.
  // A copy that fails a check is dropped whole: nothing of it stays held,
  // and no later Update takes it for a valid image.
  Status = QuorvelSearchFpt (mNewImage, mNewImageSize, &FptAddress);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Search $FPT => (%r)\n", Status));
    QuorvelDropNewImage ();
    return Status;
  }
  // Checked again on the copy: the caller's buffer may have changed since.
  Status = QuorvelCheckPassedImage (mNewImage, mNewImageSize, FptAddress);
  if (EFI_ERROR (Status)) {
    QuorvelDropNewImage ();
    return Status;
  }
  mNewRegionInfo.Valid = TRUE;
  mNewRegionInfo.MeRegionBase = (UINT64)(UINTN)FptAddress;
  mNewRegionInfo.MeRegionSize = QuorvelGetPassedImageMeRegionSize (mNewImage);
  mNewRegionInfo.MeRegionLimit = mNewRegionInfo.MeRegionBase + mNewRegionInfo.MeRegionSize - 1;

  Status = QuorvelCreateRegionInfo ((VOID *)(UINTN)mNewRegionInfo.MeRegionBase, mNewRegionInfo.MeRegionSize, &mNewRegionInfo);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Create Region Info with New Image => (%r)\n", Status));
    QuorvelDropNewImage ();
    return Status;
  }
  mNewRegionInfo.SubRegionBuilt = TRUE;
  QuorvelDumpRegionInfo (&mNewRegionInfo);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetUpgradeMode (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT64 Mode)
{
  QUORVEL_SUPPORT_CONTEXT *Context;

  if (This == NULL || Mode >= 3) {
    return EFI_INVALID_PARAMETER;
  }
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Context->UpgradeMode = Mode;
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Upgrade Mode => %x\n", (UINT32)Mode));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Update (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT64 Address, IN UINT64 Length)
{
  EFI_STATUS Status;
  QUORVEL_SUPPORT_CONTEXT *Context;
  NONCE_INFO EnableInfo;
  UINT64 FactoryEnd;
  SPS_MEFS1 Mefs1;

  if (FixedPcdGetBool (Pcd10GbeSupport) && Address + Length >= Address && Address + Length > mGbeRegionBase &&
      Address <= mGbeRegionLimit && mGbeMacValid)
  {
    mGbeFixPending = TRUE;
  }

  Status = QuorvelServicePrologue ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // A range whose end wraps past 2^64 is no flash range.
  if (This == NULL || Address + Length < Address) {
    return EFI_INVALID_PARAMETER;
  }
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Without the protect map the caller cannot tell what it may write.
  Status = QuorvelProtectMapStatus ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Context->VerifyFailed) {
    return EFI_WRITE_PROTECTED;
  }
  if (Address + Length <= mCurrentRegionInfo.MeRegionBase || Address > mCurrentRegionInfo.MeRegionLimit) {
    return EFI_SUCCESS;
  }

  //
  // Without a new image the module has checked, the ME region is not opened
  // in any mode: whatever the caller would write there has not been seen.
  //
  if (!mNewRegionInfo.Valid) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: No valid new image, the ME region is not opened.\n"));
    return EFI_ACCESS_DENIED;
  }

  Status = QuorvelEnableHeciDevice ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: QuorvelEnableHeciDevice() (%r)\n", Status));
  }

  //
  // In modes 0 and 1 the caller writes what it is told to: a region that a
  // lock has closed since the scope was chosen (the mode-2 table's
  // verification, before a switch of mode) is opened again first.
  //
  if ((Context->UpdateScope == QUORVEL_UPDATE_SCOPE_UNDECIDED) ||
      ((Context->UpgradeMode != 2) && !Context->MeRegionOpened && !Context->NewImageVerified))
  {
    if (!Context->MeRegionOpened) {
      ZeroMem (&EnableInfo, sizeof (EnableInfo));
      Status = QuorvelHmrfpoEnable (mNonceInfo.Nonce, &EnableInfo);
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: QuorvelHmrfpoEnable => (%r)(%x)\n", Status, EnableInfo.Result));
      if (EFI_ERROR (Status) || EnableInfo.Result != 0) {
        DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPS ME HMRFPO_ENEABLE fail. ME region is not opened.\n"));
        Context->Progress = QUORVEL_PROGRESS_REGION_NOT_OPENED;
        return EFI_ACCESS_DENIED;
      }
      mNonceInfo.FactoryDefaultBase = EnableInfo.FactoryDefaultBase;
      mNonceInfo.FactoryDefaultLimit = EnableInfo.FactoryDefaultLimit;
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME HMRFPO_ENEABLE success. ME region is opened.\n"));
      Context->Progress = QUORVEL_PROGRESS_REGION_OPENED;
    }

    // Where the caller starts writing decides the scope: below the end of
    // the factory-default area the whole region is rewritten.
    FactoryEnd = mCurrentRegionInfo.MeRegionBase + mNonceInfo.FactoryDefaultLimit;
    if (Context->UpdateScope == QUORVEL_UPDATE_SCOPE_UNDECIDED) {
      if (Address < FactoryEnd) {
        Context->UpdateScope = QUORVEL_UPDATE_SCOPE_WHOLE;
        DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Update whole ME region\n"));
      } else if (Address > FactoryEnd - 1) {
        // An interrupted rewrite (a bad table, or the recovery image not
        // loaded from FTPR) leaves the ME running from the copy of the
        // recovery image in an OPR: rewriting only the OPRs would erase
        // it. Only a whole-region update carries such a rewrite on.
        Mefs1.Uint32 = 0;
        if (!EFI_ERROR (GetMeFwStatus (&Mefs1.Uint32)) &&
            ((Mefs1.Bits.FptBad != 0) || (Mefs1.Bits.RecoveryBupLoadFault != 0)))
        {
          DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: The previous update of the ME region was interrupted, only the whole region can be updated => (Access Denied)\n"));
          return EFI_ACCESS_DENIED;
        }
        Context->UpdateScope = QUORVEL_UPDATE_SCOPE_OPERATIONAL;
        DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Only update operational region\n"));
      }
    }
  }

  Status = RunUpgradeTable (This);
  if (EFI_ERROR (Status) || !Context->NewImageVerified) {
    return Status;
  }

  // The driver has written and verified the ME region itself.
  QuorvelFreeSubRegions (&mCurrentRegionInfo);
  QuorvelFreeSubRegions (&mNewRegionInfo);
  return EFI_WRITE_PROTECTED;
}

/**
  Every step runs whatever the others gave: the lock that verifies the new
  image, the upgraded flag, the 10GbE repair and the ME reset. The result is
  the first failure in that order: EFI_ABORTED when the ME region was open
  during this upgrade and the ME did not verify what it holds, else the
  10GbE repair's error, else the reset's status (EFI_TIMEOUT when the ME
  is not back in normal state).
**/
EFI_STATUS EFIAPI Finish (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This)
{
  EFI_STATUS Status;
  EFI_STATUS ResetStatus;
  EFI_STATUS FinishStatus;
  QUORVEL_SUPPORT_CONTEXT *Context;
  NONCE_INFO LockInfo;
  UINT8 HmrfpoStatus;
  BOOLEAN RegionWasOpen;

  Status = QuorvelServicePrologue ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (This == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = QuorvelEnableHeciDevice ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: QuorvelEnableHeciDevice() (%r)\n", Status));
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_GET_STATUS to get HMRFPO status...Start\n"));
  HmrfpoStatus = 0;
  Status = HeciHmrfpoGetStatus (&HmrfpoStatus);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_GET_STATUS to get HMRFPO status...End => (%r)(%x)\n", Status, HmrfpoStatus));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get HMRFPO Status => (%r)(%x)\n", Status, HmrfpoStatus));
    HmrfpoStatus = 0;
  }

  // Written to since the last reset or not, the region has to pass the
  // ME's verification once it was open.
  RegionWasOpen = (Context->MeRegionOpened || HmrfpoStatus == QUORVEL_HMRFPO_STATUS_ENABLED || Context->VerifyFailed) ? TRUE : FALSE;
  if (HmrfpoStatus != QUORVEL_HMRFPO_STATUS_LOCKED) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Send HMRFPO_LOCK to verify New image...Start\n"));
    ZeroMem (&LockInfo, sizeof (LockInfo));
    Status = QuorvelHmrfpoLockAndVerify (&LockInfo);
    if (!EFI_ERROR (Status) && LockInfo.Result == 0) {
      Context->NewImageVerified = TRUE;
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New image is valid(%x). HMRFPO Lock Success. => (%r)\n", LockInfo.Result, Status));
    } else {
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: HMRFPO_LOCK message => (%r) result => (%x)\n", Status, LockInfo.Result));
    }
    ZeroMem (&LockInfo, sizeof (LockInfo));
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: HMRFPO is locked\n"));
  }
  FinishStatus = EFI_SUCCESS;
  if (RegionWasOpen && !Context->NewImageVerified) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: The ME did not verify its region, the new image is not accepted.\n"));
    FinishStatus = EFI_ABORTED;
  }

  if (Context->NewImageVerified && GetUpgradedFlagEnable ()) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Notify SPS PEI Module that SPS ME FW has been upgraded!\n"));
    StoreUpgradedFlagToCmos ();
  }

#if FixedPcdGetBool (Pcd10GbeSupport)
  if (mGbeFixPending) {
    // The checksum is computed from the flash: after a failed header repair
    // the first block may be erased, and its bytes are not the board's.
    Status = QuorvelOverride10GbeControlWord ();
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] ERROR: Override NVM control word1 and RO command version failed!\n"));
    } else {
      Status = QuorvelUpdate10GbeChecksum ();
      if (EFI_ERROR (Status)) {
        DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Calculate 10GBE software checksum failed!\n"));
      }
    }
    if (EFI_ERROR (Status) && !EFI_ERROR (FinishStatus)) {
      FinishStatus = Status;
    }
  }
#endif

  ResetStatus = QuorvelHmrfpoMeReset (mNonceInfo.Nonce);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME HMRFPO_MERESET Status => (%r)\n", ResetStatus));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Quorvel Progress - ME RESET...End.\n"));

  QuorvelResetUpgradeState (Context);
  if (mFactoryData != NULL) {
    FreePool (mFactoryData);
    mFactoryData = NULL;
  }
  QuorvelFreeSubRegions (&mCurrentRegionInfo);
  QuorvelFreeSubRegions (&mNewRegionInfo);
  if (mNewImage != NULL) {
    FreePool (mNewImage);
    mNewImage = NULL;
  }
  mNewImageSize = 0;
  if (mNewRegionInfo.Valid) {
    ZeroMem (&mNewRegionInfo, sizeof (mNewRegionInfo));
  }
  if (EFI_ERROR (FinishStatus)) {
    return FinishStatus;
  }
  return ResetStatus;
}

EXTERN_C_END

// The upgrade step that saves the factory-default data and builds the
// partition layouts of the flash and of the new image.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SpsMeLib.h>
#include <Library/SpsUpdateLib.h>

#include "QuorvelFactoryData.h"
#include "QuorvelSmm.h"
#include "QuorvelSpiAccess.h"
#include "QuorvelSteps.h"
EXTERN_C_END

EXTERN_C_BEGIN

/**
  Forgets the Data addresses of the flash's layout. The steps place
  partitions by their Start and End and never read the flash's bytes
  through the layout, so the table buffer it was built from can go.
**/
STATIC VOID ForgetCurrentData (VOID)
{
  UINT64 Index;

  if (mCurrentRegionInfo.SubRegion == NULL) {
    return;
  }
  for (Index = 0; Index < mCurrentRegionInfo.NumberOfSubRegion; Index++) {
    mCurrentRegionInfo.SubRegion[Index].Data = 0;
    mCurrentRegionInfo.SubRegion[Index].DataValid = FALSE;
  }
}

EFI_STATUS EFIAPI QuorvelEnsureCurrentLayout (IN QUORVEL_SUPPORT_CONTEXT *Context)
{
  EFI_STATUS Status;
  VOID *FptBuffer;
  UINT64 FptSize;
  SPS_MEFS1 Mefs1;

  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (mCurrentRegionInfo.SubRegion != NULL) {
    return EFI_SUCCESS;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: No SPS ME layout of the SPI flash held, build it now\n"));
  // A new layout has not been checked against the new image yet.
  mNewImageVersionChecked = FALSE;
  mNewImageLayoutChecked = FALSE;
  FptBuffer = NULL;
  FptSize = 0;
  Status = QuorvelGetCurrentFpt (&FptBuffer, &FptSize);
  if (!EFI_ERROR (Status)) {
    Status = QuorvelCreateRegionInfo (FptBuffer, FptSize, &mCurrentRegionInfo);
    if ((FptBuffer != NULL) && (FptBuffer != mFactoryData)) {
      ForgetCurrentData ();
      FreePool (FptBuffer);
    }
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME layout of the SPI flash built from its table => (%r)\n", Status));
    return Status;
  }

  //
  // The flash holds no table. When the ME reports its table lost as well
  // (MEFS1 FptBad), an update that rewrote the region was cut short after
  // erasing it: the new image's table, which the rewrite puts back, places
  // the partitions.
  //
  Mefs1.Uint32 = 0;
  if ((Status != EFI_NOT_FOUND) || EFI_ERROR (GetMeFwStatus (&Mefs1.Uint32)) || (Mefs1.Bits.FptBad == 0) ||
      !mNewRegionInfo.Valid || !mNewRegionInfo.SubRegionBuilt)
  {
    return Status;
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPI ME region without Flash Partition Table, placed by the new image's table\n"));
  Status = QuorvelCreateRegionInfo ((VOID *)(UINTN)mNewRegionInfo.MeRegionBase, mNewRegionInfo.MeRegionSize, &mCurrentRegionInfo);
  ForgetCurrentData ();
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME layout of the SPI flash built from the new image's table => (%r)\n", Status));
  return Status;
}

EFI_STATUS EFIAPI QuorvelPrepareRegionInfo (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  NONCE_INFO *NonceInfo;
  EFI_STATUS Status;
  EFI_STATUS Result;
  VOID *FptBuffer;
  UINT64 FptSize;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // A repeated run replaces the flash's layout. The old array goes first:
  // its Data may point into the factory-default copy, which the backup
  // below may replace.
  //
  QuorvelFreeSubRegions (&mCurrentRegionInfo);
  mNewImageVersionChecked = FALSE;
  mNewImageLayoutChecked = FALSE;

  NonceInfo = Context->NonceInfo;
  if ((NonceInfo != NULL) && (NonceInfo->Result == 0)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME Factory Default Data Backup...Start\n"));
    Status = QuorvelBackupFactoryData (NonceInfo);
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME Factory Default Data Backup...End => (%r)\n\n", Status));
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get Current SPS ME FPT form SPI...Start\n"));
  FptBuffer = NULL;
  FptSize = 0;
  Status = QuorvelGetCurrentFpt (&FptBuffer, &FptSize);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get Current SPS ME FPT form SPI...End => (%r)\n\n", Status));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get Current SPS ME FPT form SPI => (%r)\n", Status));
    return EFI_SUCCESS;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Create Region Info with Current SPS Data...Start\n"));
  Status = QuorvelCreateRegionInfo (FptBuffer, FptSize, &mCurrentRegionInfo);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Create Region Info with Current SPS Data...End => (%r)\n\n", Status));

  //
  // A table read from the flash (rather than found in the factory-default
  // copy, which the driver keeps until Finish) is ours to release.
  //
  if ((FptBuffer != NULL) && (FptBuffer != mFactoryData)) {
    ForgetCurrentData ();
    FreePool (FptBuffer);
  }

  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Create Region Info with Current SPS Data => (%r)\n", Status));
    return EFI_WRITE_PROTECTED;
  }

  Result = EFI_SUCCESS;
  if (mNewRegionInfo.Valid && !mNewRegionInfo.SubRegionBuilt) {
    QuorvelFreeSubRegions (&mNewRegionInfo);
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Create Region Info with New Image...Start\n"));
    Result = QuorvelCreateRegionInfo ((VOID *)(UINTN)mNewRegionInfo.MeRegionBase, mNewRegionInfo.MeRegionSize, &mNewRegionInfo);
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Create Region Info with New Image...End => (%r)\n\n", Result));
    if (!EFI_ERROR (Result)) {
      mNewRegionInfo.SubRegionBuilt = TRUE;
    } else {
      DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Create Region Info with New Image => (%r)\n", Result));
    }
  }

  if (mSmmFwBlockService != NULL) {
    return Result;
  }

  Status = gSmst->SmmLocateProtocol (&gSmmFwBlockServiceProtocolGuid, NULL, (VOID **)&mSmmFwBlockService);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Locate Protocol Smm Fw Block Service Protocol => (%r)!\n", Status));
  if (!EFI_ERROR (Status)) {
    // Finding the service does not make up for a new layout that could not
    // be built: without it no step has anything to write or to check.
    return Result;
  }
  mSmmFwBlockService = NULL;
  DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", Status));
  DebugAssert ("QuorvelSmm", __LINE__, "!EFI_ERROR (Status)");
  return EFI_UNSUPPORTED;
}

EXTERN_C_END

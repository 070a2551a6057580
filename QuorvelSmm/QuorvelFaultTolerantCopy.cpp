// Fault-tolerant copies into the operational partitions.
//
// Whole-region upgrade: with both operational partitions erased, the new
// recovery image (FTPR) is written at the start of each and the new shared
// configuration area (SCA) right behind it, so that the ME can boot from
// them while FTPR itself is rewritten.
//
// Operational-region upgrade: only the operational partition that the ME's
// factory-default limit marks as inactive is erased and rewritten with the
// new image's first operational image.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/SpsUpdateLib.h>

#include "QuorvelSmm.h"
#include "QuorvelSpiAccess.h"
#include "QuorvelSteps.h"
EXTERN_C_END

EXTERN_C_BEGIN

/// TRUE when the new image's partition has its bytes wholly inside the saved copy.
STATIC BOOLEAN NewPartitionUsable (IN SPS_ME_SUB_REGION *Partition)
{
  return (BOOLEAN)(Partition->Valid && Partition->DataValid && QuorvelNewImageHolds (Partition->Data, Partition->Size));
}

/// Logs and refuses a copy that would not fit into the operational partition
/// (or into the ME region, where the partition itself does not).
STATIC EFI_STATUS RefuseOversizedCopy (IN UINT32 Opr, IN UINT64 Needed, IN UINT64 Room)
{
  CHAR8 Name[5];

  QuorvelPartitionName (Opr, Name);
  DEBUG ((
    DEBUG_ERROR,
    "[SMM QUORVEL] ERROR: New data (0x%08x bytes) do not fit into (%a) (0x%08x bytes)\n",
    (UINT32)Needed,
    Name,
    (UINT32)Room
    ));
  return EFI_BAD_BUFFER_SIZE;
}

//
// The copies write the whole new partition with one flash write. A copy that
// would run past the end of the operational partition is refused before
// anything is written: the flash beyond it was not erased and belongs to
// another partition.
//

STATIC EFI_STATUS CopyFtprToOpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance, IN UINT32 Opr)
{
  SPS_ME_SUB_REGION Target;
  SPS_ME_SUB_REGION Ftpr;
  EFI_STATUS Status;
  UINT64 Size;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  if (QuorvelContextFromProtocol (This) == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = QuorvelGetSubRegionInfo (Opr, &mCurrentRegionInfo, &Target);
  if (EFI_ERROR (Status) || !Target.Valid) {
    if (Opr == SPS_PARTITION_OPR1) {
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get SPS Operational Image 1 => (%r)\n\n", Status));
      return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
    }
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get SPS Operational Image 2 => (%r) Skip this region!\n\n", Status));
    return EFI_SUCCESS;
  }

  //
  // Without a usable new FTPR there is nothing to copy, and going on would
  // erase the recovery image with no copy to fall back on: stop here.
  //
  Status = QuorvelGetSubRegionInfo (SPS_PARTITION_FTPR, &mNewRegionInfo, &Ftpr);
  if (EFI_ERROR (Status) || !NewPartitionUsable (&Ftpr)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get new SPS Fault Tolerant Partition => (%r)\n\n", Status));
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  if ((Ftpr.Size > Target.Size) || !QuorvelMeRegionHolds (Target.Start, Target.Size)) {
    return RefuseOversizedCopy (Opr, Ftpr.Size, Target.Size);
  }

  if (Opr == SPS_PARTITION_OPR1) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write new Recovery boot-loader (FTPR) image to OPR1...Start\n"));
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write new Recovery boot-loader (FTPR) image to OPR2...Start\n"));
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: NewFTPR Start = 0x%08x, Size = 0x%08x\n", (UINT32)Ftpr.Data, (UINT32)Ftpr.Size));

  Size = Ftpr.Size;
  Status = QuorvelSpiWrite (Target.Start, &Size, (VOID *)(UINTN)Ftpr.Data);

  if (Opr == SPS_PARTITION_OPR1) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write new Recovery boot-loader (FTPR) image to OPR1...End => (%r)\n", Status));
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write new Recovery boot-loader (FTPR) image to OPR2...End => (%r)\n\n", Status));
  }
  return Status;
}

STATIC EFI_STATUS CopyScaToOpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance, IN UINT32 Opr)
{
  SPS_ME_SUB_REGION Sca;
  SPS_ME_SUB_REGION Target;
  SPS_ME_SUB_REGION Ftpr;
  EFI_STATUS Status;
  UINT64 Size;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  if (QuorvelContextFromProtocol (This) == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // An image without a shared configuration area needs no copy.
  Status = QuorvelGetSubRegionInfo (SPS_PARTITION_SCA, &mNewRegionInfo, &Sca);
  if (EFI_ERROR (Status) || !Sca.Valid || !Sca.DataValid) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get new SPS Shared Configuration Area => (%r)\n\n", Status));
    return EFI_SUCCESS;
  }

  Status = QuorvelGetSubRegionInfo (Opr, &mCurrentRegionInfo, &Target);
  if (EFI_ERROR (Status) || !Target.Valid) {
    if (Opr == SPS_PARTITION_OPR1) {
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get SPS Operational Image 1 => (%r)\n\n", Status));
      return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
    }
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get SPS Operational Image 2 => (%r)\n\n", Status));
    return EFI_SUCCESS;
  }

  // The SCA copy goes right behind the FTPR copy.
  Status = QuorvelGetSubRegionInfo (SPS_PARTITION_FTPR, &mNewRegionInfo, &Ftpr);
  if (EFI_ERROR (Status) || !Ftpr.Valid || !Ftpr.DataValid) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get new SPS Fault Tolerant Partition => (%r)\n\n", Status));
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }

  if (!QuorvelNewImageHolds (Sca.Data, Sca.Size)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get new SPS Shared Configuration Area => (%r)\n\n", EFI_NOT_FOUND));
    return EFI_NOT_FOUND;
  }
  if ((Ftpr.Size > Target.Size) || (Sca.Size > Target.Size - Ftpr.Size) || !QuorvelMeRegionHolds (Target.Start, Target.Size)) {
    return RefuseOversizedCopy (Opr, Ftpr.Size + Sca.Size, Target.Size);
  }

  if (Opr == SPS_PARTITION_OPR1) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write new Shared Configuration Area (SCA) to OPR1...Start\n"));
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write new Shared Configuration Area (SCA) to OPR2...Start\n"));
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: NewSCA Start = 0x%08x, Size = 0x%08x\n", (UINT32)Sca.Data, (UINT32)Sca.Size));

  Size = Sca.Size;
  Status = QuorvelSpiWrite (Target.Start + Ftpr.Size, &Size, (VOID *)(UINTN)Sca.Data);

  if (Opr == SPS_PARTITION_OPR1) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write new new Shared Configuration Area (SCA) to OPR1...End => (%r)\n", Status));
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write new new Shared Configuration Area (SCA) to OPR2...End => (%r)\n", Status));
  }
  return Status;
}

EFI_STATUS EFIAPI QuorvelCopyFtprToOpr1 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return CopyFtprToOpr (This, Advance, SPS_PARTITION_OPR1);
}

EFI_STATUS EFIAPI QuorvelCopyFtprToOpr2 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return CopyFtprToOpr (This, Advance, SPS_PARTITION_OPR2);
}

EFI_STATUS EFIAPI QuorvelCopyScaToOpr1 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return CopyScaToOpr (This, Advance, SPS_PARTITION_OPR1);
}

EFI_STATUS EFIAPI QuorvelCopyScaToOpr2 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return CopyScaToOpr (This, Advance, SPS_PARTITION_OPR2);
}

EFI_STATUS EFIAPI QuorvelFindInactiveOpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  SPS_ME_SUB_REGION Opr;
  EFI_STATUS Status;
  UINT64 Limit;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if ((Context == NULL) || (Context->NonceInfo == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  Limit = (UINT64)Context->NonceInfo->FactoryDefaultLimit;

  Status = QuorvelGetSubRegionInfo (SPS_PARTITION_OPR1, &mCurrentRegionInfo, &Opr);
  if (!EFI_ERROR (Status) && Opr.Valid) {
    if (Opr.Offset == Limit) {
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS Operational Image 1 is inactive\n"));
      Context->InactiveOpr = SPS_PARTITION_OPR1;
      return EFI_SUCCESS;
    }
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get SPS Operational Image 1 region info => (%r)\n\n", Status));
  }
  if (!Context->DualImage) {
    return Status;
  }

  Status = QuorvelGetSubRegionInfo (SPS_PARTITION_OPR2, &mCurrentRegionInfo, &Opr);
  if (!EFI_ERROR (Status) && Opr.Valid) {
    if (Opr.Offset == Limit) {
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS Operational Image 2 is inactive\n"));
      Context->InactiveOpr = SPS_PARTITION_OPR2;
      return EFI_SUCCESS;
    }
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get SPS Operational Image 2 region info => (%r)\n\n", Status));
  }
  return Status;
}

STATIC BOOLEAN IsOperationalName (IN UINT32 Signature)
{
  return (BOOLEAN)((Signature == SPS_PARTITION_OPR1) || (Signature == SPS_PARTITION_OPR2));
}

EFI_STATUS EFIAPI QuorvelEraseInactiveOpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  EFI_STATUS Status;
  UINT32 Inactive;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Inactive = Context->InactiveOpr;
  if (!IsOperationalName (Inactive)) {
    return EFI_INVALID_PARAMETER;
  }

  // Nothing is erased for a downgrade or an image that could not be written whole.
  if (Context->BlockIndex == 0) {
    Status = QuorvelCheckBeforeErase (Context, TRUE);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Status = QuorvelEraseSubRegion (This, Inactive, Advance);
  if (!EFI_ERROR (Status) && *Advance) {
    Context->Progress = (Inactive == SPS_PARTITION_OPR1) ? QUORVEL_PROGRESS_ERASE_OPR1 : QUORVEL_PROGRESS_ERASE_OPR2;
  }
  return Status;
}

EFI_STATUS EFIAPI QuorvelWriteInactiveOpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  SPS_ME_SUB_REGION Source;
  SPS_ME_SUB_REGION Target;
  EFI_STATUS Status;
  UINT32 Inactive;
  UINT64 BlockIndex;
  UINT64 Done;
  UINT64 Address;
  UINT64 SourceAddress;
  UINT64 BlockLength;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Inactive = Context->InactiveOpr;
  if (!IsOperationalName (Inactive)) {
    return EFI_INVALID_PARAMETER;
  }
  BlockIndex = Context->BlockIndex;

  //
  // The source is always the new image's first operational image. A source
  // or target that cannot be used stops the run: reporting success here
  // would let the ME verify the old image and call the upgrade done.
  //
  Status = QuorvelGetSubRegionInfo (SPS_PARTITION_OPR1, &mNewRegionInfo, &Source);
  if (EFI_ERROR (Status) || !NewPartitionUsable (&Source)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get new SPS Operational Image region info => (%r)\n\n", Status));
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  Status = QuorvelGetSubRegionInfo (Inactive, &mCurrentRegionInfo, &Target);
  if (EFI_ERROR (Status) || !Target.Valid) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get SPS Inactive OPR region info => (%r)\n\n", Status));
    return EFI_ERROR (Status) ? Status : EFI_NOT_FOUND;
  }
  // The image must fit: the flash past the partition was not erased.
  if ((Source.Size > Target.Size) || !QuorvelMeRegionHolds (Target.Start, Target.Size)) {
    return RefuseOversizedCopy (Inactive, Source.Size, Target.Size);
  }

  //
  // Whole 4 KB blocks, except a last one shortened to the end of the new
  // image, so no byte is taken from beyond the new partition.
  //
  Done = QUORVEL_BLOCK_SIZE * BlockIndex;
  if (Done >= Source.Size) {
    Context->BlockIndex = 0;
    return EFI_SUCCESS;
  }
  Address = Target.Start + Done;
  SourceAddress = Source.Data + Done;
  BlockLength = MIN ((UINT64)QUORVEL_BLOCK_SIZE, Source.Size - Done);

  Status = QuorvelSpiWrite (Address, &BlockLength, (VOID *)(UINTN)SourceAddress);
  if (EFI_ERROR (Status)) {
    DEBUG ((
      DEBUG_ERROR,
      "[SMM QUORVEL] ERROR: QuorvelSpiWrite (0x%08x, 0x%08x, 0x%08x) => (%r)\n",
      (UINT32)Address,
      (UINT32)BlockLength,
      (UINT32)SourceAddress,
      Status
      ));
    return Status;
  }

  if (Address + BlockLength < Target.Start + Source.Size) {
    Context->BlockIndex = BlockIndex + 1;
    *Advance = FALSE;
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write next address => (0x%08x)\n", (UINT32)(Address + BlockLength)));
    return EFI_SUCCESS;
  }

  Context->BlockIndex = 0;
  return EFI_SUCCESS;
}

EXTERN_C_END

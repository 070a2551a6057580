// The check that the new image can be written whole, made before the first
// partition of the flash is erased.
//
// Every erase and write step finds its partition by name, in the flash's
// layout and in the new image's. A new image that lacks a partition the
// table writes, or holds one outside its own ME region, or one that does not
// fit where the flash keeps it, would only be found out by the step that
// writes it, after earlier rows have erased what the flash held. This check
// makes the same lookups up front and refuses such an image while nothing
// has been erased yet; the row that runs it stays current, so every retry
// refuses again.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/SpsUpdateLib.h>

#include "QuorvelSmm.h"
#include "QuorvelSteps.h"
EXTERN_C_END

EXTERN_C_BEGIN

/// The new image's partition Signature, usable as a source: listed, and its bytes inside the saved image's ME region.
STATIC BOOLEAN NewPartition (IN UINT32 Signature, OUT SPS_ME_SUB_REGION *Part)
{
  if (EFI_ERROR (QuorvelGetSubRegionInfo (Signature, &mNewRegionInfo, Part))) {
    return FALSE;
  }
  return (BOOLEAN)(Part->Valid && Part->DataValid && QuorvelNewImageHolds (Part->Data, Part->Size));
}

/// The flash's partition Signature, when listed.
STATIC BOOLEAN FlashPartition (IN UINT32 Signature, OUT SPS_ME_SUB_REGION *Part)
{
  return (BOOLEAN)(!EFI_ERROR (QuorvelGetSubRegionInfo (Signature, &mCurrentRegionInfo, Part)) && Part->Valid);
}

/// A flash partition the steps can erase: inside the ME region, in whole 4 KB blocks.
STATIC BOOLEAN Erasable (IN SPS_ME_SUB_REGION *Part)
{
  return (BOOLEAN)(QuorvelMeRegionHolds (Part->Start, Part->Size) && ((Part->Start % QUORVEL_BLOCK_SIZE) == 0) &&
                   ((Part->Size % QUORVEL_BLOCK_SIZE) == 0));
}

STATIC EFI_STATUS Refuse (VOID)
{
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: New image refused, nothing erased => (%r)\n", EFI_VOLUME_CORRUPTED));
  return EFI_VOLUME_CORRUPTED;
}

STATIC EFI_STATUS RefuseMissingNew (IN UINT32 Signature)
{
  CHAR8 Name[5];

  QuorvelPartitionName (Signature, Name);
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: New image has no (%a) inside its ME region\n", Name));
  return Refuse ();
}

STATIC EFI_STATUS RefuseMissingFlash (IN UINT32 Signature)
{
  CHAR8 Name[5];

  QuorvelPartitionName (Signature, Name);
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPI ME region has no (%a) in whole 4 KB blocks to erase\n", Name));
  return Refuse ();
}

STATIC EFI_STATUS RefuseTooLarge (IN UINT32 Signature, IN UINT64 Size, IN UINT32 Target, IN UINT64 Room)
{
  CHAR8 Name[5];
  CHAR8 TargetName[5];

  QuorvelPartitionName (Signature, Name);
  QuorvelPartitionName (Target, TargetName);
  DEBUG ((
    DEBUG_ERROR,
    "[SMM QUORVEL] ERROR: New (%a) (0x%08x bytes) does not fit into (%a) (0x%08x bytes)\n",
    Name,
    (UINT32)Size,
    TargetName,
    (UINT32)Room
    ));
  return Refuse ();
}

STATIC EFI_STATUS RefuseMoved (IN UINT32 Signature, IN UINT64 NewOffset, IN UINT64 FlashOffset)
{
  CHAR8 Name[5];

  QuorvelPartitionName (Signature, Name);
  DEBUG ((
    DEBUG_ERROR,
    "[SMM QUORVEL] ERROR: New (%a) starts at 0x%08x, the SPI flash's table has it at 0x%08x\n",
    Name,
    (UINT32)NewOffset,
    (UINT32)FlashOffset
    ));
  return Refuse ();
}

/**
  The partition Part of the new image, placed by the new layout, must not
  overlap a partition of the flash's table other than its own name: its
  write would land on bytes that partition keeps.
**/
STATIC EFI_STATUS CheckPlacement (IN SPS_ME_SUB_REGION *Part)
{
  SPS_ME_SUB_REGION *Flash;
  UINT64 Index;
  CHAR8 Name[5];
  CHAR8 FlashName[5];

  for (Index = 0; Index < mCurrentRegionInfo.NumberOfSubRegion; Index++) {
    Flash = &mCurrentRegionInfo.SubRegion[Index];
    if (!Flash->Valid || (Flash->Size == 0) || (Flash->Signature == Part->Signature)) {
      continue;
    }
    if ((Part->Offset < Flash->Offset + Flash->Size) && (Flash->Offset < Part->Offset + Part->Size)) {
      QuorvelPartitionName (Part->Signature, Name);
      QuorvelPartitionName (Flash->Signature, FlashName);
      DEBUG ((
        DEBUG_ERROR,
        "[SMM QUORVEL] ERROR: New (%a) at 0x%08x overlaps (%a) at 0x%08x of the SPI flash's table\n",
        Name,
        (UINT32)Part->Offset,
        FlashName,
        (UINT32)Flash->Offset
        ));
      return Refuse ();
    }
  }
  return EFI_SUCCESS;
}

/// The write of Signature: the new partition goes whole into the flash's partition of that name, or where the new layout places it.
STATIC EFI_STATUS CheckWrite (IN UINT32 Signature, IN BOOLEAN Optional)
{
  SPS_ME_SUB_REGION Source;
  SPS_ME_SUB_REGION Target;
  EFI_STATUS Status;

  Status = QuorvelGetSubRegionInfo (Signature, &mNewRegionInfo, &Source);
  if (EFI_ERROR (Status) && Optional) {
    return EFI_SUCCESS;  // an image without it is written without it
  }
  if (!NewPartition (Signature, &Source)) {
    return RefuseMissingNew (Signature);
  }
  if (FlashPartition (Signature, &Target)) {
    if (!Erasable (&Target)) {
      return RefuseMissingFlash (Signature);
    }
    if (Source.Size > Target.Size) {
      return RefuseTooLarge (Signature, Source.Size, Signature, Target.Size);
    }
    if (Source.Offset != Target.Offset) {
      return RefuseMoved (Signature, Source.Offset, Target.Offset);
    }
    return EFI_SUCCESS;
  }
  if (!Optional) {
    return RefuseMissingFlash (Signature);  // its erase would find nothing
  }
  // Placed by the new layout: it must lie inside the flash's ME region.
  if (!QuorvelMeRegionHolds (mCurrentRegionInfo.MeRegionBase + Source.Offset, Source.Size)) {
    return RefuseTooLarge (Signature, Source.Size, SPS_PARTITION_FPT, mCurrentRegionInfo.MeRegionSize);
  }
  return CheckPlacement (&Source);
}

/// The fault-tolerant copy into Opr: the new FTPR, and the new SCA behind it.
STATIC EFI_STATUS CheckCopy (IN UINT32 Opr, IN BOOLEAN Optional)
{
  SPS_ME_SUB_REGION Target;
  SPS_ME_SUB_REGION Ftpr;
  SPS_ME_SUB_REGION Sca;
  UINT64 Needed;

  if (!FlashPartition (Opr, &Target)) {
    return Optional ? EFI_SUCCESS : RefuseMissingFlash (Opr);
  }
  if (!Erasable (&Target)) {
    return RefuseMissingFlash (Opr);
  }
  if (!NewPartition (SPS_PARTITION_FTPR, &Ftpr)) {
    return RefuseMissingNew (SPS_PARTITION_FTPR);
  }
  Needed = Ftpr.Size;
  if (NewPartition (SPS_PARTITION_SCA, &Sca)) {
    Needed += Sca.Size;
  }
  if (Needed > Target.Size) {
    return RefuseTooLarge (SPS_PARTITION_FTPR, Needed, Opr, Target.Size);
  }
  return EFI_SUCCESS;
}

/**
  Every entry of the new table, which the whole-region upgrade writes over
  the flash's: the ME reads each of them, not only the partitions the steps
  write, and refuses a table with one entry it cannot place. The table's
  own entries must fit the area before the first partition, and every entry
  must start on a 4 KB boundary, lie inside the ME region and overlap
  neither the table area nor another entry.
**/
STATIC EFI_STATUS CheckNewTable (VOID)
{
  SPS_ME_SUB_REGION *Entry;
  SPS_ME_SUB_REGION *Other;
  UINT64 Entries;
  UINT64 TableEnd;
  UINT64 Index;
  UINT64 OtherIndex;
  CHAR8 Name[5];
  CHAR8 OtherName[5];

  if ((mNewRegionInfo.SubRegion == NULL) || (mNewRegionInfo.NumberOfSubRegion == 0)) {
    return RefuseMissingNew (SPS_PARTITION_FPT);
  }
  Entries = mNewRegionInfo.NumberOfSubRegion - 1;
  TableEnd = sizeof (FPT_HEADER) + sizeof (FPT_ENTRY) * Entries;
  if (TableEnd > mNewRegionInfo.SubRegion[0].Size) {
    DEBUG ((
      DEBUG_ERROR,
      "[SMM QUORVEL] ERROR: New table lists %d entries, its area before the first partition (0x%08x bytes) holds fewer\n",
      (UINT32)Entries,
      (UINT32)mNewRegionInfo.SubRegion[0].Size
      ));
    return Refuse ();
  }
  for (Index = 1; Index <= Entries; Index++) {
    Entry = &mNewRegionInfo.SubRegion[Index];
    QuorvelPartitionName (Entry->Signature, Name);
    if ((Entry->Offset + Entry->Size > mCurrentRegionInfo.MeRegionSize) || (Entry->Offset + Entry->Size > mNewRegionInfo.MeRegionSize)) {
      DEBUG ((
        DEBUG_ERROR,
        "[SMM QUORVEL] ERROR: New table entry %d of %d (%a) at 0x%08x, 0x%08x bytes, lies outside the ME region\n",
        (UINT32)Index,
        (UINT32)Entries,
        Name,
        (UINT32)Entry->Offset,
        (UINT32)Entry->Size
        ));
      return Refuse ();
    }
    if ((Entry->Offset % QUORVEL_BLOCK_SIZE) != 0) {
      DEBUG ((
        DEBUG_ERROR,
        "[SMM QUORVEL] ERROR: New table entry %d of %d (%a) at 0x%08x is not on a 4 KB boundary\n",
        (UINT32)Index,
        (UINT32)Entries,
        Name,
        (UINT32)Entry->Offset
        ));
      return Refuse ();
    }
    if (Entry->Size == 0) {
      continue;
    }
    // Element 0 is the table area itself.
    for (OtherIndex = 0; OtherIndex < Index; OtherIndex++) {
      Other = &mNewRegionInfo.SubRegion[OtherIndex];
      if ((Other->Size != 0) && (Entry->Offset < Other->Offset + Other->Size) && (Other->Offset < Entry->Offset + Entry->Size)) {
        QuorvelPartitionName (Other->Signature, OtherName);
        DEBUG ((
          DEBUG_ERROR,
          "[SMM QUORVEL] ERROR: New table entry %d of %d (%a) at 0x%08x overlaps (%a) at 0x%08x\n",
          (UINT32)Index,
          (UINT32)Entries,
          Name,
          (UINT32)Entry->Offset,
          OtherName,
          (UINT32)Other->Offset
          ));
        return Refuse ();
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuorvelCheckNewImageFits (IN QUORVEL_SUPPORT_CONTEXT *Context, IN BOOLEAN OperationalRegion)
{
  STATIC CONST UINT32 Mandatory[] = { SPS_PARTITION_FPT, SPS_PARTITION_MFSB, SPS_PARTITION_FTPR, SPS_PARTITION_MFS, SPS_PARTITION_OPR1 };
  STATIC CONST UINT32 Optional[] = { SPS_PARTITION_SCA, SPS_PARTITION_OPR2 };
  SPS_ME_SUB_REGION Source;
  SPS_ME_SUB_REGION Target;
  EFI_STATUS Status;
  UINTN Index;

  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (OperationalRegion) {
    //
    // The new OPR1 goes into the inactive operational partition. A target
    // the erase cannot take it refuses itself before erasing anything: its
    // erase is the table's only one.
    //
    if (!NewPartition (SPS_PARTITION_OPR1, &Source)) {
      return RefuseMissingNew (SPS_PARTITION_OPR1);
    }
    if (FlashPartition (Context->InactiveOpr, &Target) && (Source.Size > Target.Size)) {
      return RefuseTooLarge (SPS_PARTITION_OPR1, Source.Size, Context->InactiveOpr, Target.Size);
    }
    return EFI_SUCCESS;
  }

  // The whole region: the copies into the operational partitions, every partition, then the new table as a whole.
  Status = CheckCopy (SPS_PARTITION_OPR1, FALSE);
  if (!EFI_ERROR (Status)) {
    Status = CheckCopy (SPS_PARTITION_OPR2, TRUE);
  }
  for (Index = 0; !EFI_ERROR (Status) && (Index < ARRAY_SIZE (Mandatory)); Index++) {
    Status = CheckWrite (Mandatory[Index], FALSE);
  }
  for (Index = 0; !EFI_ERROR (Status) && (Index < ARRAY_SIZE (Optional)); Index++) {
    Status = CheckWrite (Optional[Index], TRUE);
  }
  if (!EFI_ERROR (Status)) {
    Status = CheckNewTable ();
  }
  return Status;
}

BOOLEAN mNewImageLayoutChecked;

EFI_STATUS EFIAPI QuorvelCheckBeforeErase (IN QUORVEL_SUPPORT_CONTEXT *Context, IN BOOLEAN OperationalRegion)
{
  EFI_STATUS Status;

  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  //
  // After an interrupted update the whole-region table goes on past the
  // rows that build the flash's layout and check the new image: build the
  // layout here, or every retry would stop at the erase of "$FPT". Without
  // one the erase reports its partition missing.
  //
  (VOID)QuorvelEnsureCurrentLayout (Context);

  // No downgrade is written, whatever the ME reports about an earlier update.
  if (!mNewImageVersionChecked) {
    Status = QuorvelTestNewImageVersions ();
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  if (mCurrentRegionInfo.SubRegion == NULL) {
    return EFI_SUCCESS;
  }
  // The inactive partition is known only now: checked before its erase.
  if (OperationalRegion) {
    return QuorvelCheckNewImageFits (Context, TRUE);
  }
  if (!mNewImageLayoutChecked) {
    Status = QuorvelCheckNewImageFits (Context, FALSE);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    mNewImageLayoutChecked = TRUE;
  }
  return EFI_SUCCESS;
}

EXTERN_C_END

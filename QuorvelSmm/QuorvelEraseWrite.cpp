// Erase and write of the named partitions of the ME region, one 4 KB block
// per call, and the fourteen upgrade steps built on them.
//
// Where to erase and write comes from the flash's own layout
// (mCurrentRegionInfo); the bytes come from the saved new image
// (mNewRegionInfo). The new layout places a partition only when the flash
// has no valid partition of that name.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/SpsUpdateLib.h>

#include "QuorvelSmm.h"
#include "QuorvelSpiAccess.h"
#include "QuorvelSteps.h"
EXTERN_C_END

EXTERN_C_BEGIN

BOOLEAN mMeRegionRewriteStarted;

VOID EFIAPI QuorvelPartitionName (IN UINT32 Signature, OUT CHAR8 Name[5])
{
  Name[0] = (CHAR8)(Signature & 0xFF);
  Name[1] = (CHAR8)((Signature >> 8) & 0xFF);
  Name[2] = (CHAR8)((Signature >> 16) & 0xFF);
  Name[3] = (CHAR8)((Signature >> 24) & 0xFF);
  Name[4] = '\0';
}

//
// The bytes a step may read from the new image: the ME region of the saved
// copy, and never past the copy itself (the region size comes from the
// image's descriptor and is not trusted to fit the copy).
//
STATIC BOOLEAN NewImageBounds (OUT UINT64 *Low, OUT UINT64 *High)
{
  UINT64 CopyStart;
  UINT64 CopyEnd;
  UINT64 RegionStart;
  UINT64 RegionEnd;

  if ((mNewImage == NULL) || (mNewImageSize == 0) || !mNewRegionInfo.Valid) {
    return FALSE;
  }
  CopyStart = (UINT64)(UINTN)mNewImage;
  CopyEnd = CopyStart + mNewImageSize;
  RegionStart = mNewRegionInfo.MeRegionBase;
  RegionEnd = RegionStart + mNewRegionInfo.MeRegionSize;
  if (RegionEnd < RegionStart) {
    RegionEnd = (UINT64)-1;  // saturate; clipped to the copy below
  }
  *Low = MAX (CopyStart, RegionStart);
  *High = MIN (CopyEnd, RegionEnd);
  return (BOOLEAN)(*Low < *High);
}

UINT64 EFIAPI QuorvelNewImageBytesFrom (IN UINT64 Address)
{
  UINT64 Low;
  UINT64 High;

  if (!NewImageBounds (&Low, &High) || (Address < Low) || (Address >= High)) {
    return 0;
  }
  return High - Address;
}

BOOLEAN EFIAPI QuorvelNewImageHolds (IN UINT64 Address, IN UINT64 Length)
{
  UINT64 Low;
  UINT64 High;

  if (!NewImageBounds (&Low, &High) || (Address < Low) || (Address > High)) {
    return FALSE;
  }
  return (BOOLEAN)(Length <= High - Address);
}

BOOLEAN EFIAPI QuorvelMeRegionHolds (IN UINT64 Start, IN UINT64 Size)
{
  UINT64 End;

  if (!mCurrentRegionInfo.Valid || (mCurrentRegionInfo.MeRegionBase == 0)) {
    return FALSE;
  }
  End = mCurrentRegionInfo.MeRegionLimit + 1;
  return (BOOLEAN)((Start >= mCurrentRegionInfo.MeRegionBase) && (Start <= End) && (Size <= End - Start));
}

/// Logs and refuses a flash partition that lies outside the ME region.
STATIC EFI_STATUS RefuseOutsideMeRegion (IN CONST CHAR8 *Name, IN UINT64 Start, IN UINT64 Size)
{
  DEBUG ((
    DEBUG_ERROR,
    "[SMM QUORVEL] ERROR: (%a) lies outside the ME region (Start 0x%08x, Size 0x%08x)\n",
    Name,
    (UINT32)Start,
    (UINT32)Size
    ));
  return EFI_BAD_BUFFER_SIZE;
}

/// The Progress code a finished erase of Signature leaves; FALSE for other names.
STATIC BOOLEAN EraseProgressCode (IN UINT32 Signature, OUT UINT64 *Code)
{
  switch (Signature) {
    case SPS_PARTITION_FPT:  *Code = QUORVEL_PROGRESS_ERASE_FPT;  return TRUE;
    case SPS_PARTITION_MFSB: *Code = QUORVEL_PROGRESS_ERASE_MFSB; return TRUE;
    case SPS_PARTITION_SCA:  *Code = QUORVEL_PROGRESS_ERASE_SCA;  return TRUE;
    case SPS_PARTITION_FTPR: *Code = QUORVEL_PROGRESS_ERASE_FTPR; return TRUE;
    case SPS_PARTITION_MFS:  *Code = QUORVEL_PROGRESS_ERASE_MFS;  return TRUE;
    case SPS_PARTITION_OPR1: *Code = QUORVEL_PROGRESS_ERASE_OPR1; return TRUE;
    case SPS_PARTITION_OPR2: *Code = QUORVEL_PROGRESS_ERASE_OPR2; return TRUE;
    case SPS_PARTITION_ASAP: *Code = QUORVEL_PROGRESS_ERASE_ASAP; return TRUE;
    default:                 return FALSE;
  }
}

/**
  Where the new layout places a partition that the flash's table lacks: the
  new image's offset in the flash's ME region. EFI_BAD_BUFFER_SIZE (and an
  error line) when that place does not lie inside the ME region.
**/
STATIC EFI_STATUS NewLayoutPlace (IN CONST CHAR8 *Name, IN CONST SPS_ME_SUB_REGION *Source, OUT UINT64 *Address, OUT UINT64 *End)
{
  UINT64 MeRegionEnd;

  *Address = mCurrentRegionInfo.MeRegionBase + Source->Offset;
  *End = *Address + Source->Size;
  MeRegionEnd = mCurrentRegionInfo.MeRegionLimit + 1;
  if (!mCurrentRegionInfo.Valid || (*Address < mCurrentRegionInfo.MeRegionBase) || (*End < *Address) || (*End > MeRegionEnd)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: New (%a) runs past the end of the ME region, not written.\n", Name));
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

/// TRUE when Start..End - 1 shares a byte with a valid partition of the flash's table.
STATIC BOOLEAN CurrentTableOverlaps (IN UINT64 Start, IN UINT64 End)
{
  UINT64 Index;
  SPS_ME_SUB_REGION *Sub;

  if (mCurrentRegionInfo.SubRegion == NULL) {
    return FALSE;
  }
  for (Index = 0; Index < mCurrentRegionInfo.NumberOfSubRegion; Index++) {
    Sub = &mCurrentRegionInfo.SubRegion[Index];
    if (Sub->Valid && (Sub->Size != 0) && (Start < Sub->Start + Sub->Size) && (Sub->Start < End)) {
      return TRUE;
    }
  }
  return FALSE;
}

/**
  The place the erase of a partition covers when the flash's table lacks
  it: the write puts the new image's partition where the new layout places
  it, so the erase clears that place first. FALSE when the new image has no
  such partition either, or when its place holds a partition of the flash's
  table (never erased for one the table does not list).
**/
STATIC BOOLEAN EraseTargetFromNewLayout (IN UINT32 Signature, IN CONST CHAR8 *Name, OUT SPS_ME_SUB_REGION *Target, OUT EFI_STATUS *Status)
{
  SPS_ME_SUB_REGION Source;
  UINT64 Address;
  UINT64 End;

  *Status = QuorvelGetSubRegionInfo (Signature, &mNewRegionInfo, &Source);
  if (EFI_ERROR (*Status) || !Source.Valid || !Source.DataValid || (Source.Size == 0)) {
    *Status = EFI_NOT_FOUND;
    return FALSE;
  }
  *Status = NewLayoutPlace (Name, &Source, &Address, &End);
  if (EFI_ERROR (*Status)) {
    return FALSE;
  }
  if (CurrentTableOverlaps (Address, End)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New (%a) place holds a partition of the flash's table, not erased.\n", Name));
    *Status = EFI_NOT_FOUND;
    return FALSE;
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: (%a) is erased where the new image places it.\n", Name));
  ZeroMem (Target, sizeof (*Target));
  Target->Signature = Signature;
  Target->Start = Address;
  Target->Size = End - Address;
  Target->End = End - 1;
  Target->Offset = Source.Offset;
  Target->Valid = TRUE;
  return TRUE;
}

/**
  The erase of one block. Missing is set when the flash's table does not
  list the partition or lists it unusable, before any flash operation: the
  only case an optional partition is skipped on. An optional partition the
  flash's table lacks but the new image has is erased where the write will
  put it.
**/
STATIC EFI_STATUS EraseBlock (
  IN SMM_QUORVEL_SUPPORT_PROTOCOL *This,
  IN UINT32 Signature,
  IN BOOLEAN Optional,
  OUT BOOLEAN *Advance,
  OUT BOOLEAN *Missing)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  SPS_ME_SUB_REGION Target;
  EFI_STATUS Status;
  CHAR8 Name[5];
  UINT64 BlockLength;
  UINT64 BlockIndex;
  UINT64 Address;
  UINT64 TargetEnd;
  UINT64 Code;

  *Missing = FALSE;
  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  BlockLength = QUORVEL_BLOCK_SIZE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BlockIndex = Context->BlockIndex;
  QuorvelPartitionName (Signature, Name);

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Erase (%a)\n", Name));
  Status = QuorvelGetSubRegionInfo (Signature, &mCurrentRegionInfo, &Target);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get (%a) info => (%r)\n", Name, Status));
    if ((Status != EFI_NOT_FOUND) || !Optional || !EraseTargetFromNewLayout (Signature, Name, &Target, &Status)) {
      *Missing = (BOOLEAN)(Status == EFI_NOT_FOUND);
      return Status;
    }
  } else if (!Target.Valid) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: (%a) info is invalid.\n", Name));
    Status = EFI_NOT_FOUND;
    if (!Optional || !EraseTargetFromNewLayout (Signature, Name, &Target, &Status)) {
      *Missing = (BOOLEAN)(Status == EFI_NOT_FOUND);
      return Status;
    }
  }

  // The flash's table is read from the flash: an entry that points outside
  // the ME region (into the BIOS region, say) is never erased.
  if (!QuorvelMeRegionHolds (Target.Start, Target.Size)) {
    return RefuseOutsideMeRegion (Name, Target.Start, Target.Size);
  }

  //
  // The flash erases whole 4 KB blocks: a partition that does not start on
  // a block boundary or does not end on one would lose bytes of its
  // neighbour. Refuse it before anything is erased.
  //
  if (((Target.Start % QUORVEL_BLOCK_SIZE) != 0) || ((Target.Size % QUORVEL_BLOCK_SIZE) != 0)) {
    DEBUG ((
      DEBUG_ERROR,
      "[SMM QUORVEL] ERROR: (%a) is not made of whole 4 KB blocks (Start 0x%08x, Size 0x%08x)\n",
      Name,
      (UINT32)Target.Start,
      (UINT32)Target.Size
      ));
    return EFI_BAD_BUFFER_SIZE;
  }

  TargetEnd = Target.Start + Target.Size;
  Address = Target.Start + QUORVEL_BLOCK_SIZE * BlockIndex;
  //
  // An empty partition has no block of its own (its Start is the first
  // byte of the next one): it is finished without erasing anything.
  //
  if (Address < TargetEnd) {
    //
    // The operational partitions are only erased before the first lock
    // verification, while the table and the recovery image are whole, and
    // a restart of the table erases them again. From the first erase of
    // any other partition on (a failed erase may have cleared part of the
    // block too), the flash no longer holds what a restart would start from.
    //
    if ((Signature != SPS_PARTITION_OPR1) && (Signature != SPS_PARTITION_OPR2)) {
      mMeRegionRewriteStarted = TRUE;
    }
    Status = QuorvelSpiErase (Address, &BlockLength);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: QuorvelSpiErase (0x%08x, 0x%08x) => (%r)\n", (UINT32)Address, (UINT32)BlockLength, Status));
      return Status;
    }
    if (Address + BlockLength < TargetEnd) {
      Context->BlockIndex = BlockIndex + 1;
      *Advance = FALSE;
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Erase next address => (0x%08x)\n", (UINT32)(Address + BlockLength)));
      return EFI_SUCCESS;
    }
  }

  Context->BlockIndex = 0;
  if (EraseProgressCode (Signature, &Code)) {
    Context->Progress = Code;
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Erase (%a) Done.\n", Name));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuorvelEraseSubRegion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT32 Signature, OUT BOOLEAN *Advance)
{
  BOOLEAN Missing;

  return EraseBlock (This, Signature, FALSE, Advance, &Missing);
}

/**
  The write of one block. Missing is set when the new image's table does
  not list the partition or lists it unusable, before any flash operation.
**/
STATIC EFI_STATUS WriteBlock (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT32 Signature, OUT BOOLEAN *Advance, OUT BOOLEAN *Missing)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  SPS_ME_SUB_REGION Source;
  SPS_ME_SUB_REGION Target;
  EFI_STATUS Status;
  CHAR8 Name[5];
  UINT64 BlockLength;
  UINT64 BlockIndex;
  UINT64 Address;
  UINT64 TargetEnd;
  UINT64 SourceAddress;

  *Missing = FALSE;
  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  BlockLength = QUORVEL_BLOCK_SIZE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  BlockIndex = Context->BlockIndex;
  QuorvelPartitionName (Signature, Name);

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write (%a)\n", Name));
  Status = QuorvelGetSubRegionInfo (Signature, &mNewRegionInfo, &Source);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get New (%a) info => (%r)\n\n", Name, Status));
    *Missing = (BOOLEAN)(Status == EFI_NOT_FOUND);
    return Status;
  }
  if (!Source.Valid || !Source.DataValid) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New (%a) info is invalid.\n\n", Name));
    *Missing = TRUE;
    return EFI_NOT_FOUND;
  }

  Status = QuorvelGetSubRegionInfo (Signature, &mCurrentRegionInfo, &Target);
  if (!EFI_ERROR (Status) && Target.Valid) {
    if (!QuorvelMeRegionHolds (Target.Start, Target.Size)) {
      return RefuseOutsideMeRegion (Name, Target.Start, Target.Size);
    }
    Address = Target.Start;
    TargetEnd = Target.Start + Target.Size;
  } else {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Get Old(%a) info => (%r) Use New image info.\n", Name, Status));
    //
    // Placed by the new layout, the partition must lie inside the flash's
    // ME region. One that does not is not written at all: a shortened
    // partition is not the new image's partition.
    //
    Status = NewLayoutPlace (Name, &Source, &Address, &TargetEnd);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  Address += QUORVEL_BLOCK_SIZE * BlockIndex;
  SourceAddress = Source.Data + QUORVEL_BLOCK_SIZE * BlockIndex;

  //
  // The partition is rewritten over its whole extent in the flash; where
  // that extent is larger than the new partition, the bytes that follow it
  // in the new image fill the rest. A block never goes past the end of the
  // target partition, nor takes bytes from outside the saved image's ME
  // region: the last block is shortened, and what the new image cannot fill
  // stays erased.
  //
  BlockLength = (Address < TargetEnd) ? MIN ((UINT64)QUORVEL_BLOCK_SIZE, TargetEnd - Address) : 0;
  BlockLength = MIN (BlockLength, QuorvelNewImageBytesFrom (SourceAddress));
  if (BlockLength == 0) {
    Context->BlockIndex = 0;
    return EFI_SUCCESS;
  }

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

  if (Address + BlockLength < TargetEnd) {
    if (QuorvelNewImageBytesFrom (SourceAddress + QUORVEL_BLOCK_SIZE) != 0) {
      Context->BlockIndex = BlockIndex + 1;
      *Advance = FALSE;
      DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Write next address => (0x%08x)\n", (UINT32)(Address + BlockLength)));
      return EFI_SUCCESS;
    }
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: New image ends inside (%a), the rest of it stays erased.\n", Name));
  }

  Context->BlockIndex = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuorvelWriteSubRegion (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, IN UINT32 Signature, OUT BOOLEAN *Advance)
{
  BOOLEAN Missing;

  return WriteBlock (This, Signature, Advance, &Missing);
}

//
// The fourteen steps: one erase or write of a fixed partition. "SCA" and
// "OPR2" are optional (no shared configuration area, single image mode): a
// missing one is skipped.
//
STATIC EFI_STATUS RunPartitionStep (
  IN SMM_QUORVEL_SUPPORT_PROTOCOL *This,
  OUT BOOLEAN *Advance,
  IN BOOLEAN Erase,
  IN UINT32 Signature,
  IN UINT64 Code,
  IN BOOLEAN Optional)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  EFI_STATUS Status;
  BOOLEAN First;
  BOOLEAN Missing;

  if ((This == NULL) || (Advance == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  *Advance = TRUE;
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // Nothing is erased or written before the new image passed its checks.
  Status = QuorvelCheckBeforeErase (Context, FALSE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // An optional partition is skipped only when its table does not have it
  // before the step's first flash operation; a failure of the flash, or of
  // a later block, goes back as it is, and the next call retries that block.
  //
  First = (BOOLEAN)(Context->BlockIndex == 0);
  Missing = FALSE;
  if (Erase) {
    Status = EraseBlock (This, Signature, Optional, Advance, &Missing);
  } else {
    Status = WriteBlock (This, Signature, Advance, &Missing);
  }
  if (!EFI_ERROR (Status) && *Advance) {
    Context->Progress = Code;
  }
  if (Optional && First && Missing) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Skip this region.\n"));
    return EFI_SUCCESS;
  }
  return Status;
}

EFI_STATUS EFIAPI QuorvelEraseFpt (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, TRUE, SPS_PARTITION_FPT, QUORVEL_PROGRESS_ERASE_FPT, FALSE);
}

EFI_STATUS EFIAPI QuorvelEraseMfsb (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, TRUE, SPS_PARTITION_MFSB, QUORVEL_PROGRESS_ERASE_MFSB, FALSE);
}

EFI_STATUS EFIAPI QuorvelEraseSca (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, TRUE, SPS_PARTITION_SCA, QUORVEL_PROGRESS_ERASE_SCA, TRUE);
}

EFI_STATUS EFIAPI QuorvelEraseFtpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, TRUE, SPS_PARTITION_FTPR, QUORVEL_PROGRESS_ERASE_FTPR, FALSE);
}

EFI_STATUS EFIAPI QuorvelEraseMfs (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, TRUE, SPS_PARTITION_MFS, QUORVEL_PROGRESS_ERASE_MFS, FALSE);
}

EFI_STATUS EFIAPI QuorvelEraseOpr1 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, TRUE, SPS_PARTITION_OPR1, QUORVEL_PROGRESS_ERASE_OPR1, FALSE);
}

EFI_STATUS EFIAPI QuorvelEraseOpr2 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, TRUE, SPS_PARTITION_OPR2, QUORVEL_PROGRESS_ERASE_OPR2, TRUE);
}

EFI_STATUS EFIAPI QuorvelWriteFpt (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, FALSE, SPS_PARTITION_FPT, QUORVEL_PROGRESS_WRITE_FPT, FALSE);
}

EFI_STATUS EFIAPI QuorvelWriteMfsb (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, FALSE, SPS_PARTITION_MFSB, QUORVEL_PROGRESS_WRITE_MFSB, FALSE);
}

EFI_STATUS EFIAPI QuorvelWriteSca (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, FALSE, SPS_PARTITION_SCA, QUORVEL_PROGRESS_WRITE_SCA, TRUE);
}

EFI_STATUS EFIAPI QuorvelWriteFtpr (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, FALSE, SPS_PARTITION_FTPR, QUORVEL_PROGRESS_WRITE_FTPR, FALSE);
}

EFI_STATUS EFIAPI QuorvelWriteMfs (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, FALSE, SPS_PARTITION_MFS, QUORVEL_PROGRESS_WRITE_MFS, FALSE);
}

EFI_STATUS EFIAPI QuorvelWriteOpr1 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, FALSE, SPS_PARTITION_OPR1, QUORVEL_PROGRESS_WRITE_OPR1, FALSE);
}

EFI_STATUS EFIAPI QuorvelWriteOpr2 (IN SMM_QUORVEL_SUPPORT_PROTOCOL *This, OUT BOOLEAN *Advance)
{
  return RunPartitionStep (This, Advance, FALSE, SPS_PARTITION_OPR2, QUORVEL_PROGRESS_WRITE_OPR2, TRUE);
}

EXTERN_C_END

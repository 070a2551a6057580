// 10GbE region (flash region 11): the first NVM bank restored from the second
// at start-up, its per-board data entered into the protect map, and after an
// update the header words and the software checksum written back.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/Sps10GbeLib.h>
#include <Library/SpsUpdateLib.h>

#include "Quorvel10Gbe.h"
#include "QuorvelSmm.h"
#include "QuorvelSpiAccess.h"
EXTERN_C_END

#if FixedPcdGetBool (Pcd10GbeSupport)

EXTERN_C_BEGIN

#define GBE_BLOCK_SIZE 0x1000u
/// The region holds both banks; anything smaller is not an NVM image this code can handle.
#define GBE_REGION_MIN_SIZE (2 * GBE_NVM_BANK_SIZE)
#define GBE_REGION_BIT (1u << SPI_REGION_10GBE)

STATIC UINT32 ReadLe32 (IN CONST UINT8 *Bytes)
{
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

STATIC VOID WriteLe32 (OUT UINT8 *Bytes, IN UINT32 Value)
{
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  Bytes[2] = (UINT8)(Value >> 16);
  Bytes[3] = (UINT8)(Value >> 24);
}

/// The region found at start-up holds both banks. The end-of-update
/// operations touch the flash only then.
STATIC BOOLEAN GbeRegionUsable (VOID)
{
  return (mGbeRegionBase < mGbeRegionLimit && mGbeRegionLimit - mGbeRegionBase + 1 >= GBE_REGION_MIN_SIZE) ? TRUE
                                                                                                             : FALSE;
}

/// Appends one entry over the whole region.
STATIC VOID ProtectWholeRegion (IN OUT SPI_PROTECT_MAP_ENTRY *Map, IN OUT UINT8 *Count)
{
  Map[*Count].Base = mGbeRegionBase;
  Map[*Count].Limit = mGbeRegionLimit;
  Map[*Count].Attribute = SPI_PROTECT_ATTRIBUTE_REGION;
  *Count = (UINT8)(*Count + 1);
}

/**
  The enabled flash region, other than region 11, that shares a byte with
  the linear range Base..Limit; FALSE when there is none.
**/
STATIC BOOLEAN OverlappedRegion (IN UINT64 Base, IN UINT64 Limit, OUT UINT8 *Index)
{
  UINT64 OtherBase;
  UINT64 OtherLimit;
  UINT8 Region;

  for (Region = 0; Region < SPI_REGION_COUNT; Region++) {
    OtherBase = 0;
    OtherLimit = 0;
    if (Region == SPI_REGION_10GBE || EFI_ERROR (GetSpiRegion (Region, &OtherBase, &OtherLimit)) || OtherBase >= OtherLimit) {
      continue;
    }
    if (Base <= OtherLimit && OtherBase <= Limit) {
      *Index = Region;
      return TRUE;
    }
  }
  return FALSE;
}

/// Restores the first bank when needed and appends its per-board ranges.
STATIC EFI_STATUS FindBoardData (IN OUT SPI_PROTECT_MAP_ENTRY *Map, IN OUT UINT8 *Count)
{
  EFI_STATUS Status;
  UINT64 Size;
  UINT8 *Buffer;

  if (!GbeRegionUsable ()) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: 10 GBE region is smaller than two 64KB banks (0x%lx bytes)\n", mGbeRegionLimit - mGbeRegionBase + 1));
    return EFI_UNSUPPORTED;
  }

  Status = QuorvelSync10GbeBank ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Sync the second 64KB to the first 64KB failed!\n"));
    return Status;
  }

  Buffer = (UINT8 *)AllocateZeroPool (GBE_NVM_BANK_SIZE);
  if (Buffer == NULL) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate Buffer for the first 64KB of 10 GBE region failed!\n"));
    return EFI_OUT_OF_RESOURCES;
  }

  Size = GBE_NVM_BANK_SIZE;
  Status = QuorvelSpiRead (mGbeRegionBase, 0, &Size, Buffer);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Read 10 GBE region failed! (%r)\n", Status));
  } else {
    Status = QuorvelGet10GbeProtectRanges (Buffer, mGbeRegionBase, Map, Count);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Get 10 GBE MAC failed! (%r)\n", Status));
    }
  }

  FreePool (Buffer);
  return Status;
}

EFI_STATUS EFIAPI QuorvelInit10GbeRegion (IN OUT SPI_PROTECT_MAP_ENTRY *Map, IN OUT UINT8 *Count)
{
  EFI_STATUS Status;
  UINT64 Base;
  UINT64 Limit;
  UINT32 ReadAccess;
  UINT32 WriteAccess;
  UINT8 Other;

  if (Map == NULL || Count == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // The globals hold flash addresses or nothing: they are set once the
  // region is known to be in use and the ROM base is added.
  mGbeRegionBase = 0;
  mGbeRegionLimit = 0;
  Base = 0;
  Limit = 0;
  Status = GetSpiRegion (SPI_REGION_10GBE, &Base, &Limit);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Base >= Limit) {
    return EFI_NOT_FOUND;
  }

  ReadAccess = 0;
  WriteAccess = 0;
  Status = QuorvelGetBiosMasterAccess (&ReadAccess, &WriteAccess);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mGbeRegionBase = mRomBase + Base;
  mGbeRegionLimit = mRomBase + Limit;

  if ((ReadAccess & GBE_REGION_BIT) == 0 || (WriteAccess & GBE_REGION_BIT) == 0) {
    ProtectWholeRegion (Map, Count);
    return EFI_ACCESS_DENIED;
  }

  // Blocks of the region that belong to another region too are that
  // region's: the bank restore and the repair at Finish must not touch them.
  if (OverlappedRegion (Base, Limit, &Other)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: 10 GBE region overlaps flash region %d, the whole 10 GBE region is protected and left as it is.\n", Other));
    ProtectWholeRegion (Map, Count);
    return EFI_ACCESS_DENIED;
  }

  // Board data that cannot be found cannot be protected range by range: the
  // whole region stays as it is, so that the caller does not overwrite the
  // board's data with the new image's.
  Status = FindBoardData (Map, Count);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: 10 GBE board data not found, the whole 10 GBE region is protected.\n"));
    ProtectWholeRegion (Map, Count);
  }
  return Status;
}

EFI_STATUS EFIAPI QuorvelSync10GbeBank (VOID)
{
  EFI_STATUS Status;
  UINT8 Header[4];
  UINT64 Size;
  UINT8 *Buffer;
  UINT64 Address;
  UINT64 Offset;

  Size = sizeof (Header);
  Status = QuorvelSpiRead (mGbeRegionBase, 0, &Size, Header);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Read 10 GBE region failed. (%r)\n", Status));
    return Status;
  }
  if (ReadLe32 (Header) == GBE_NVM_VALID_HEADER) {
    return Status;
  }

  Buffer = (UINT8 *)AllocateZeroPool (GBE_NVM_BANK_SIZE);
  if (Buffer == NULL) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate Buffer failed!\n"));
    return EFI_OUT_OF_RESOURCES;
  }

  Size = GBE_NVM_BANK_SIZE;
  Status = QuorvelSpiRead (mGbeRegionBase + GBE_NVM_BANK_SIZE, 0, &Size, Buffer);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Read 10 GBE region failed. (%r)\n", Status));
  } else if (ReadLe32 (Buffer) != GBE_NVM_VALID_HEADER) {
    // Copying a bank that fails the same test would only replace the first
    // bank's board data with whatever the second holds.
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: The second 64KB of 10 GBE region is not valid either, nothing restored.\n"));
    Status = EFI_VOLUME_CORRUPTED;
  } else {
    Address = mGbeRegionBase;
    Offset = 0;
    while (Address < mGbeRegionBase + GBE_NVM_BANK_SIZE) {
      Size = GBE_BLOCK_SIZE;
      Status = QuorvelSpiErase (Address, &Size);
      if (EFI_ERROR (Status)) {
        DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Erase 10 GBE region failed. (%r)\n", Status));
        break;
      }
      Size = GBE_BLOCK_SIZE;
      Status = QuorvelSpiWrite (Address, &Size, Buffer + Offset);
      if (!EFI_ERROR (Status) && (Size == 0 || Size > GBE_BLOCK_SIZE)) {
        // The loop advances by what the write covered; nothing or more than
        // asked would never end or run past the buffer.
        Status = EFI_DEVICE_ERROR;
      }
      if (EFI_ERROR (Status)) {
        DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Write 10 GBE region failed. (%r)\n", Status));
        break;
      }
      Address += Size;
      Offset += Size;
    }
  }

  FreePool (Buffer);
  return Status;
}

EFI_STATUS EFIAPI QuorvelOverride10GbeControlWord (VOID)
{
  EFI_STATUS Status;
  UINT8 *Buffer;
  UINT64 Size;

  if (!GbeRegionUsable ()) {
    return EFI_NOT_FOUND;
  }

  Buffer = (UINT8 *)AllocateZeroPool (GBE_BLOCK_SIZE);
  if (Buffer == NULL) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate Buffer failed!\n"));
    return EFI_OUT_OF_RESOURCES;
  }

  Size = GBE_BLOCK_SIZE;
  Status = QuorvelSpiRead (mGbeRegionBase, 0, &Size, Buffer);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Read 10 GBE region failed. (%r)\n", Status));
  } else if (ReadLe32 (Buffer) != GBE_NVM_VALID_HEADER) {
    WriteLe32 (Buffer, GBE_NVM_VALID_HEADER);
    Size = GBE_BLOCK_SIZE;
    Status = QuorvelSpiErase (mGbeRegionBase, &Size);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Erase 10 GBE region failed. (%r)\n", Status));
    } else {
      Size = GBE_BLOCK_SIZE;
      Status = QuorvelSpiWrite (mGbeRegionBase, &Size, Buffer);
      if (EFI_ERROR (Status)) {
        DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Write 10 GBE region failed. (%r)\n", Status));
      }
    }
  }

  FreePool (Buffer);
  return Status;
}

EFI_STATUS EFIAPI QuorvelUpdate10GbeChecksum (VOID)
{
  EFI_STATUS Status;
  UINT8 *Bank;
  UINT8 *Block;
  UINT64 Size;
  UINT16 Checksum;

  if (!GbeRegionUsable ()) {
    return EFI_NOT_FOUND;
  }

  Bank = (UINT8 *)AllocateZeroPool (GBE_NVM_BANK_SIZE);
  if (Bank == NULL) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate Buffer for the first 64KB of 10 GBE region failed!\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  Block = (UINT8 *)AllocateZeroPool (GBE_BLOCK_SIZE);
  if (Block == NULL) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate Buffer failed!\n"));
    FreePool (Bank);
    return EFI_OUT_OF_RESOURCES;
  }

  Size = GBE_NVM_BANK_SIZE;
  Status = QuorvelSpiRead (mGbeRegionBase, 0, &Size, Bank);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Read 10 GBE region failed. (%r)\n", Status));
    goto Done;
  }
  CopyMem (Block, Bank, GBE_BLOCK_SIZE);

  Checksum = 0;
  Status = QuorvelCalc10GbeChecksum (Bank, &Checksum);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Calculate 10 GBE checksum failed. (%r)\n", Status));
    goto Done;
  }

  Block[2 * GBE_NVM_WORD_CHECKSUM] = (UINT8)Checksum;
  Block[2 * GBE_NVM_WORD_CHECKSUM + 1] = (UINT8)(Checksum >> 8);

  Size = GBE_BLOCK_SIZE;
  Status = QuorvelSpiErase (mGbeRegionBase, &Size);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Erase the first 4KB of 10 GBE region failed. (%r)\n", Status));
    goto Done;
  }
  Size = GBE_BLOCK_SIZE;
  Status = QuorvelSpiWrite (mGbeRegionBase, &Size, Block);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Write buffer to the first 4KB of 10 GBE region failed. (%r)\n", Status));
  }

Done:
  FreePool (Block);
  FreePool (Bank);
  return Status;
}

EXTERN_C_END

#endif

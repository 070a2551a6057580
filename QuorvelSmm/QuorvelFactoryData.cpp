// Factory-default data backup and discovery of the current Flash Partition
// Table. Both read the ME region at mCurrentRegionInfo.MeRegionBase through
// the firmware-block service; neither changes the flash.
#include <QuorvelExternC.h>

// Keeps one pool copy of the start of the ME region and finds the partition table, in that copy if
// it can and otherwise in the flash. The backup and the lookup share mFactoryData and its size,
// and both need mCurrentRegionInfo filled in beforehand. The lookup also works without an earlier
// backup, but it demands that HMRFPO is enabled, whichever source it ends up using. Sizes taken
// from the ME or the flash are checked against the ME region size before they drive an allocation.
EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SpsHeciLib.h>
#include <Library/SpsUpdateLib.h>

#include "QuorvelFactoryData.h"
#include "QuorvelSpiAccess.h"
EXTERN_C_END

EXTERN_C_BEGIN

UINT64 mFactoryDataAllocatedSize = 0;

// Harmless when no copy is held. mFactoryDataSize keeps its value, so a non-NULL mFactoryData is
// what tells that a copy exists, not the size.
STATIC VOID ReleaseFactoryData (VOID)
{
  if (mFactoryData != NULL) {
    FreePool (mFactoryData);
    mFactoryData = NULL;
  }
  mFactoryDataAllocatedSize = 0;
}

// Copies byte by byte, so Address may be unaligned. The bytes are taken in CPU order, which is
// little-endian here: 50 00 00 00 reads as 0x50. The caller must make sure that four bytes are
// readable.
STATIC UINT32 ReadLe32 (IN CONST UINT8 *Address)
{
  UINT32 Value;

  CopyMem (&Value, Address, sizeof (Value));
  return Value;
}

STATIC VOID LogFptSummary (IN VOID *Buffer, IN UINT64 Size, IN UINT32 NumberOfEntries)
{
  DEBUG ((DEBUG_INFO, "  Flash Partition Table address : 0x%08x\n", (UINT32)(UINTN)Buffer));
  DEBUG ((DEBUG_INFO, "  Flash Partition Table size    : 0x%08x\n", (UINT32)Size));
  DEBUG ((DEBUG_INFO, "  Number of Entries             : 0x%x\n", NumberOfEntries));
}

EFI_STATUS EFIAPI QuorvelBackupFactoryData (IN NONCE_INFO *NonceInfo)
{
  EFI_STATUS Status;
  UINT64 MeRegionBase;
  UINT64 Size;

  if (NonceInfo == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // A base of 0 means the region is unknown. This exit comes before any global is touched, so an
  // earlier copy and its size stay usable.
  MeRegionBase = mCurrentRegionInfo.MeRegionBase;
  if (MeRegionBase == 0) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPS ME region Base invalid (0x%08x)\n", (UINT32)MeRegionBase));
    return EFI_NOT_FOUND;
  }

  mFactoryDataSize = NonceInfo->FactoryDefaultLimit;
  if (mFactoryDataSize == 0) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPS ME Factory Default Size is zero!\n"));
    // The size global is already overwritten, so an older copy can no longer be described and is
    // dropped.
    ReleaseFactoryData ();
    return EFI_NOT_FOUND;
  }
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME Factory Data Size = 0x%08x\n", (UINT32)mFactoryDataSize));

  //
  // The limit is the ME's word (or the policy's): an area that does not
  // fit in the ME region is not read or allocated for.
  //
  if (mFactoryDataSize > mCurrentRegionInfo.MeRegionSize) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPS ME Factory Default Size exceeds the ME region (0x%08x)\n", (UINT32)mCurrentRegionInfo.MeRegionSize));
    ReleaseFactoryData ();
    return EFI_NOT_FOUND;
  }

  //
  // A copy held from an earlier backup is reused only when it is large
  // enough for the area as the ME reports it now.
  //
  if (mFactoryData != NULL && mFactoryDataAllocatedSize < mFactoryDataSize) {
    // With 0x1000 bytes held, a new size of 0x2000 frees the buffer and allocates again, while
    // 0x800 reuses it. After such reuse the bytes past 0x800 are left over from the older backup,
    // so readers must stop at mFactoryDataSize.
    ReleaseFactoryData ();
  }
  if (mFactoryData == NULL) {
    mFactoryData = (UINT8 *)AllocateZeroPool ((UINTN)mFactoryDataSize);
    if (mFactoryData == NULL) {
      mFactoryDataAllocatedSize = 0;
      DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate buffer for SPS ME Factory Data buffer failed!\n"));
      return EFI_NOT_FOUND;
    }
    // Set only on a new allocation, so a larger buffer that is reused keeps its true capacity on
    // record.
    mFactoryDataAllocatedSize = mFactoryDataSize;
  }

  // The read takes the size by address; a local keeps mFactoryDataSize out of its reach.
  Size = mFactoryDataSize;
  Status = QuorvelSpiRead (MeRegionBase, 0, &Size, mFactoryData);
  if (!EFI_ERROR (Status)) {
    return Status;
  }
  DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Read SPS ME Factory Data(0x%016x) failed => (%r)\n", (UINT32)MeRegionBase, Status));
  // A failed read may have overwritten part of the buffer, so an older copy in it is given up too.
  ReleaseFactoryData ();
  return Status;
}

EFI_STATUS EFIAPI QuorvelGetCurrentFpt (OUT VOID **FptBuffer, OUT UINT64 *FptSize)
{
  EFI_STATUS Status;
  UINT8 HmrfpoStatus;
  UINT64 MeRegionBase;
  UINT8 Probe[QUORVEL_FPT_PROBE_SIZE];
  UINT64 Size;
  UINT32 NumberOfEntries;
  UINT64 TableSize;
  UINT8 *Table;

  if (FptBuffer == NULL || FptSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // A failed exchange leaves the status byte 0 (disabled).
  HmrfpoStatus = 0;
  HeciHmrfpoGetStatus (&HmrfpoStatus);
  // Checked ahead of the backup copy as well, so even a table already in memory is refused while
  // HMRFPO is not enabled.
  if (HmrfpoStatus != HMRFPO_STATUS_ENABLED) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPS ME HMRFPO not enable! Can not access to ME (Result : %x)\n", HmrfpoStatus));
    return EFI_ACCESS_DENIED;
  }

  // The size test covers the header up to the end of the entry count, so that the count read below
  // stays inside the copy.
  if (mFactoryData != NULL && mFactoryDataSize >= OFFSET_OF (FPT_HEADER, NumberOfEntries) + sizeof (UINT32) &&
      ReadLe32 (mFactoryData + OFFSET_OF (FPT_HEADER, Signature)) == FPT_SIGNATURE)
  {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Flash Partition Table Found in Factory Default data\n"));
    // The size logged and returned here is that of the whole backup, not of the table alone. The
    // caller must not free this buffer, and a later backup may overwrite or free it.
    LogFptSummary (mFactoryData, mFactoryDataSize, ReadLe32 (mFactoryData + OFFSET_OF (FPT_HEADER, NumberOfEntries)));
    *FptBuffer = mFactoryData;
    *FptSize = mFactoryDataSize;
    return EFI_SUCCESS;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPS ME Factory Default data not exist.\n"));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Try Get Flash Partition Table in SPI ME region.\n"));

  MeRegionBase = mCurrentRegionInfo.MeRegionBase;
  if (MeRegionBase == 0) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPS ME region Base address unknown\n"));
    return EFI_NOT_FOUND;
  }

  // Should the read fill less than asked, the rest is zero and not stack content.
  ZeroMem (Probe, sizeof (Probe));
  Size = sizeof (Probe);
  Status = QuorvelSpiRead (MeRegionBase, 0, &Size, Probe);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Read Flash Partition Table(0x%016x) failed => (%r)\n", (UINT32)MeRegionBase, Status));
    return Status;
  }
  if (ReadLe32 (Probe + OFFSET_OF (FPT_HEADER, Signature)) != FPT_SIGNATURE) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Flash Partition Table Not Found\n"));
    return EFI_NOT_FOUND;
  }

  NumberOfEntries = ReadLe32 (Probe + OFFSET_OF (FPT_HEADER, NumberOfEntries));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Flash Partition Table Found\n"));
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Number of Flash Partition Table Entries : 0x%x\n", NumberOfEntries));

  // The probe size stands for the part before the entries, so a count of 0 gives 0x50. The cast
  // makes the product 64 bits wide, so a huge count cannot wrap to a small size and pass the check
  // below.
  TableSize = QUORVEL_FPT_PROBE_SIZE + (UINT64)sizeof (FPT_ENTRY) * NumberOfEntries;
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Entire Flash Partition Table Size : 0x%x\n", (UINT32)TableSize));

  // The count comes from the flash (possibly half-written): the table
  // cannot be larger than the region it describes.
  if (TableSize > mCurrentRegionInfo.MeRegionSize) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Flash Partition Table size (0x%lx) exceeds the ME region size (0x%lx)\n",
            TableSize, mCurrentRegionInfo.MeRegionSize));
    return EFI_VOLUME_CORRUPTED;
  }

  Table = (UINT8 *)AllocateZeroPool ((UINTN)TableSize);
  if (Table == NULL) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate buffer for entire Flash Partition Table Entries failed!\n"));
    return EFI_OUT_OF_RESOURCES;
  }

  Size = TableSize;
  // Reads from the region base again, so the header and its entries end up in one contiguous
  // buffer.
  Status = QuorvelSpiRead (MeRegionBase, 0, &Size, Table);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Read entire Flash Partition Table(0x%016x) failed => (%r)\n", (UINT32)MeRegionBase, Status));
    FreePool (Table);
    return EFI_NOT_FOUND;
  }
  // The flash was read a second time, so the signature is tested again on the bytes that the
  // caller will get.
  if (ReadLe32 (Table + OFFSET_OF (FPT_HEADER, Signature)) != FPT_SIGNATURE) {
    FreePool (Table);
    return EFI_NOT_FOUND;
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Flash Partition Table is SPI ME region\n"));
  LogFptSummary (Table, TableSize, NumberOfEntries);
  *FptBuffer = Table;
  *FptSize = TableSize;
  return EFI_SUCCESS;
}

EXTERN_C_END

// The SPI protect map: flash ranges the flash-update caller must not write.
#include <QuorvelExternC.h>

// Collects the protected ranges in an oversized temporary array, then copies them into an exactly
// sized map owned by the support context, with the factory-default area as the last entry when
// there is one. BuildSpiProtectMap returns nothing, so its outcome is kept in mProtectMapStatus.
// GetProtectMap, SetNewImage and Update all ask for that status and refuse to go on after a failed
// build. The build needs mNonceInfo and the ME region base in mCurrentRegionInfo to be filled in
// beforehand.
EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/SpsPolicyLib.h>
#include <Library/SpsUpdateLib.h>

#include "Quorvel10Gbe.h"
#include "QuorvelSmm.h"
EXTERN_C_END

EXTERN_C_BEGIN

/// Why the protect map could not be built; EFI_SUCCESS when it was.
STATIC EFI_STATUS mProtectMapStatus = EFI_SUCCESS;

EFI_STATUS EFIAPI QuorvelProtectMapStatus (VOID)
{
  if (EFI_ERROR (mProtectMapStatus)) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: SPI protect map was not built => (%r)\n", mProtectMapStatus));
  }
  return mProtectMapStatus;
}

VOID EFIAPI BuildSpiProtectMap (IN QUORVEL_SUPPORT_CONTEXT *Context)
{
  EFI_STATUS Status;
  BOOLEAN FactoryEntryDue;
  SPI_PROTECT_MAP_ENTRY *TempMap;
  SPI_PROTECT_MAP_ENTRY *Map;
  UINT8 Count;
  UINT64 Total;
  UINT64 Index;

  FactoryEntryDue = (mNonceInfo.FactoryDefaultLimit != 0) ? TRUE : FALSE;
  // Cleared first, so that a failure of an earlier build does not outlive a new one.
  mProtectMapStatus = EFI_SUCCESS;

  TempMap = (SPI_PROTECT_MAP_ENTRY *)AllocateZeroPool (QUORVEL_TEMP_PROTECT_MAP_ENTRIES * sizeof (SPI_PROTECT_MAP_ENTRY));
  if (TempMap == NULL) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate memory for temp protect map fail.\n"));
    mProtectMapStatus = EFI_OUT_OF_RESOURCES;
    return;
  }
  Count = 0;

  Status = QuorvelBuildProtectRomMap (TempMap, &Count);
  if (EFI_ERROR (Status)) {
    FreePool (TempMap);
    mProtectMapStatus = Status;
    return;
  }

#if FixedPcdGetBool (Pcd10GbeSupport)
  Status = QuorvelInit10GbeRegion (TempMap, &Count);
  if (EFI_ERROR (Status)) {
    // Without readable board data the region is neither protected in part
    // nor repaired at the end of an update.
    mGbeMacValid = FALSE;
    // Update sets this again only while mGbeMacValid is TRUE, so with both cleared Finish skips
    // the 10GbE repair. The failure does not touch mProtectMapStatus; the rest of the map is still
    // built.
    mGbeFixPending = FALSE;
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Get 10 GBE MAC address failed. (%r)\n", Status));
  }
#endif

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Number of temp protect rom map = 0x%x\n", Count));
  // The sum is 64 bits wide, so a full UINT8 count of 255 plus the factory entry gives 256 instead
  // of wrapping to 0.
  Total = (UINT64)Count + (FactoryEntryDue ? 1 : 0);
  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Total number of protect rom map = 0x%x\n", (UINT32)Total));
  // The status stays EFI_SUCCESS here: having nothing to protect is not a failed build.
  if (Total == 0) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Not Protect any region\n"));
    FreePool (TempMap);
    return;
  }

  Map = (SPI_PROTECT_MAP_ENTRY *)AllocateZeroPool ((UINTN)(Total * sizeof (SPI_PROTECT_MAP_ENTRY)));
  if (Map == NULL) {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Allocate memory for Protect map fail.\n"));
    FreePool (TempMap);
    mProtectMapStatus = EFI_OUT_OF_RESOURCES;
    return;
  }
  // Fills the first Count slots; when a factory entry is due, slot Total - 1 stays zeroed until it
  // is written below.
  CopyMem (Map, TempMap, (UINTN)Count * sizeof (SPI_PROTECT_MAP_ENTRY));
  FreePool (TempMap);
  Context->ProtectMap = Map;
  Context->ProtectMapCount = Total;

  if (FactoryEntryDue) {
    Map[Total - 1].Base = mCurrentRegionInfo.MeRegionBase + mNonceInfo.FactoryDefaultBase;
    // FactoryDefaultLimit is the offset just past the area, while Limit is the last protected
    // byte. With a region base of 0x100000 and offsets 0x1000 and 0x3000, the entry covers
    // 0x101000 to 0x102FFF.
    Map[Total - 1].Limit = mCurrentRegionInfo.MeRegionBase + mNonceInfo.FactoryDefaultLimit - 1;
    Map[Total - 1].Attribute = SPI_PROTECT_ATTRIBUTE_FACTORY_DEFAULT;
  } else {
    DEBUG ((DEBUG_ERROR, "[SMM QUORVEL] ERROR: Factory Default Limit is zero!\n"));
  }

  DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: SPI Protect MAP\n"));
  for (Index = 0; Index < Total; Index++) {
    DEBUG ((DEBUG_INFO, "           %d |- Base       : 0x%lXh\n", (INT32)Index, Map[Index].Base));
    DEBUG ((DEBUG_INFO, "             |- Limit      : 0x%lXh\n", Map[Index].Limit));
    DEBUG ((DEBUG_INFO, "             |- Attribute  : 0x%xh\n\n", Map[Index].Attribute));
  }
}

EFI_STATUS EFIAPI GetProtectMap (
  IN SMM_QUORVEL_SUPPORT_PROTOCOL *This,
  OUT SPI_PROTECT_MAP_ENTRY *Buffer OPTIONAL,
  IN OUT UINT64 *Count)
{
  QUORVEL_SUPPORT_CONTEXT *Context;
  EFI_STATUS Status;

  if (GetQuorvelSupport () == 0) {
    DEBUG ((DEBUG_INFO, "[SMM QUORVEL] INFO: Quorvel => Not Supported\n"));
    return EFI_UNSUPPORTED;
  }
  if (This == NULL || Count == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Context = QuorvelContextFromProtocol (This);
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // A map that could not be built is not an empty one.
  Status = QuorvelProtectMapStatus ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Supports a size query: with three entries, a NULL Buffer and *Count 0, the caller gets 3 and
  // EFI_SUCCESS, then calls again with room for three. A real buffer that is too small gets the
  // same count with EFI_BUFFER_TOO_SMALL, and nothing is copied.
  if (*Count < Context->ProtectMapCount) {
    *Count = Context->ProtectMapCount;
    return (Buffer == NULL) ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer != NULL && Context->ProtectMapCount != 0) {
    CopyMem (Buffer, Context->ProtectMap, (UINTN)(Context->ProtectMapCount * sizeof (SPI_PROTECT_MAP_ENTRY)));
  }
  return EFI_SUCCESS;
}

EXTERN_C_END

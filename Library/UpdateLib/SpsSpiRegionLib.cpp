// Update-library wrappers over the chipset library's SPI half: argument
// checks, failure lines, and the scan of the flash regions the BIOS may not
// write.
#include <QuorvelExternC.h>

// Sits between the update code and the chipset library. A wrapper with output pointers checks them
// for null first, then makes the chipset call and lets its status decide what the caller sees. The
// map builder combines the ROM base, the BIOS master's write bits and the range of each region
// into a list of absolute address ranges. No state is kept between calls.
EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/SpsChipsetLib.h>
#include <Library/SpsUpdateLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

EFI_STATUS EFIAPI QuorvelGetRomBaseAddress (OUT UINT64 *RomBase)
{
  EFI_STATUS Status;
  UINT64 Value;

  if (RomBase == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The call fills a local, so the caller's RomBase stays untouched when the lookup fails.
  Value = 0;
  Status = GetFlashRomBase (&Value);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Get Rom Base Address => (%r)\n", Status));
    return Status;
  }
  *RomBase = Value;
  return EFI_SUCCESS;
}

// A failed lookup is logged but not passed on: both outputs become 0 and the status is
// EFI_SUCCESS. Callers have to look at Base and Limit, not the status, to tell that there is no
// range.
EFI_STATUS EFIAPI QuorvelGetMeRegion (OUT UINT64 *Base, OUT UINT64 *Limit)
{
  EFI_STATUS Status;
  UINT64 RegionBase;
  UINT64 RegionLimit;

  if (Base == NULL || Limit == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  RegionBase = 0;
  RegionLimit = 0;
  Status = GetFlashMeRegion (&RegionBase, &RegionLimit);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Get ME region => (%r)\n", Status));
    RegionBase = 0;
    RegionLimit = 0;
  }
  *Base = RegionBase;
  *Limit = RegionLimit;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSpiRegion (IN UINT8 Index, OUT UINT64 *Base, OUT UINT64 *Limit)
{
  EFI_STATUS Status;
  UINT64 RegionBase;
  UINT64 RegionLimit;

  if (Base == NULL || Limit == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Status = GetFlashRegion (Index, &RegionBase, &RegionLimit);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Get SPI region => (%r)\n", Status));
    return Status;
  }
  *Base = RegionBase;
  *Limit = RegionLimit;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuorvelGetBiosMasterAccess (OUT UINT32 *Read, OUT UINT32 *Write)
{
  EFI_STATUS Status;

  if (Read == NULL || Write == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's own pointers go straight to the chipset call, and an error is returned without a
  // log line.
  Status = GetFlashBiosMasterAccess (Read, Write);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return EFI_SUCCESS;
}

// Appends to Map from the incoming *Count and advances it, so the caller sets *Count beforehand
// and provides room for up to SPI_REGION_COUNT further entries.
EFI_STATUS EFIAPI QuorvelBuildProtectRomMap (IN OUT SPI_PROTECT_MAP_ENTRY *Map, IN OUT UINT8 *Count)
{
  EFI_STATUS Status;
  UINT64 RomBase;
  UINT32 ReadAccess;
  UINT32 WriteAccess;
  UINT8 Index;
  UINT64 Base;
  UINT64 Limit;

  if (Map == NULL || Count == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  RomBase = 0;
  Status = GetFlashRomBase (&RomBase);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  ReadAccess = 0;
  WriteAccess = 0;
  Status = GetFlashBiosMasterAccess (&ReadAccess, &WriteAccess);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (Index = 0; Index < SPI_REGION_COUNT; Index++) {
    Status = GetSpiRegion (Index, &Base, &Limit);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: GetSpiRegion fails\n"));
      continue;
    }
    // An empty or inverted range takes no entry.
    if (Base >= Limit) {
      continue;
    }
    // The driver covers the descriptor and the ME region itself, and the
    // 10GbE handling enters its own ranges when it is built in.
    if (Index == SPI_REGION_DESCRIPTOR || Index == SPI_REGION_ME) {
      continue;
    }
    if (Index == SPI_REGION_10GBE && FixedPcdGetBool (Pcd10GbeSupport)) {
      continue;
    }
    // Bit Index of the write mask belongs to region Index: region 3 is tested with 1u << 3 = 0x8.
    // A set bit means the BIOS may write there, so no entry is made.
    if ((WriteAccess & (1u << Index)) != 0) {
      continue;
    }
    // Region ranges are offsets into the flash; adding RomBase turns them into addresses.
    Map[*Count].Base = RomBase + Base;
    Map[*Count].Limit = RomBase + Limit;
    Map[*Count].Attribute = SPI_PROTECT_ATTRIBUTE_REGION;
    *Count = (UINT8)(*Count + 1);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuorvelProtectDescriptorRegion (VOID)
{
  EFI_STATUS Status;

  Status = SpiProtectDescriptorRegion ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Protect Descriptor region => (%r)\n", Status));
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuorvelProtectMeRegion (IN UINT32 Offset, IN UINT32 Size)
{
  EFI_STATUS Status;

  Status = SpiProtectMeRegion (Offset, Size);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Protect ME region => (%r)\n", Status));
    return Status;
  }
  return EFI_SUCCESS;
}

EXTERN_C_END

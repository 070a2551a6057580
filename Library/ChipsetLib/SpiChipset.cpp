// Chipset library, SPI half: the PCH SPI controller's descriptor records,
// flash regions, BIOS master permissions and protected ranges.
#include <QuorvelExternC.h>

// Drives the PCH SPI controller through its memory-mapped registers, to learn the flash layout and
// to write-protect parts of it. SpiRegister supplies the register addresses, and
// ReadDescriptorRecord fetches the descriptor records from which GetFlashRomBase works out where
// the flash starts below 4 GB. The two protect functions build a value with the base block in the
// low half and the limit block in the high half, then leave SetProtectedRange to find a slot for
// it. They have to run before the controller is locked. Nothing is cached between calls.
EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SpsChipsetLib.h>
#include <Library/SpsUpdateLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// Flash component densities by code: 512 KB << code.
STATIC CONST UINT64 mComponentDensity[] = {
  0x80000, 0x100000, 0x200000, 0x400000, 0x800000, 0x1000000, 0x2000000, 0x4000000
};

/// Address of a controller register. The BAR is read (and written back
/// masked) before every access, as the register block may move.
STATIC UINTN SpiRegister (IN UINT32 Offset)
{
  UINT32 SpiBar;

  // PciExpressAnd32 returns the value it wrote, so this one call both masks the BAR in place and
  // yields the base address.
  SpiBar = PciExpressAnd32 (
             PCI_EXPRESS_LIB_ADDRESS (PCH_SPI_BUS, PCH_SPI_DEVICE, PCH_SPI_FUNCTION, R_PCH_SPI_CFG_BAR0),
             B_PCH_SPI_CFG_BAR0_MASK
             );
  return (UINTN)(UINT32)(SpiBar + Offset);
}

// Selecting a record and reading it are two separate accesses that share one selector register.
// Another selection made between them would change which record the data register returns.
STATIC UINT32 ReadDescriptorRecord (IN UINT32 Selector)
{
  MmioAndThenOr32 (SpiRegister (R_PCH_SPI_FDOC), B_PCH_SPI_FDOC_KEEP, Selector);
  return MmioRead32 (SpiRegister (R_PCH_SPI_FDOD));
}

// The flash is mapped so that it ends at 4 GB, so its base is 4 GB less the size of the fitted
// components. One component with code 5 (16 MB) gives 0xFF000000; two with code 6 (32 MB each)
// give 0xFC000000. RomBase is written only on success.
EFI_STATUS EFIAPI GetFlashRomBase (OUT UINT64 *RomBase)
{
  UINT32 Signature;
  UINT32 FlashMap0;
  UINT32 Components;
  UINT32 NumberOfComponents;
  UINT32 Code0;
  UINT32 Code1;
  UINT64 Density0;
  UINT64 Density1;

  if (RomBase == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // The signature is checked first because the map and component records mean nothing without a
  // valid descriptor.
  Signature = ReadDescriptorRecord (FDOC_FLVALSIG);
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: Flash Valid Signature Register : 0x%08x\n", Signature));
  if (Signature != FLASH_VALID_SIGNATURE) {
    DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: Not config in descriptor mode, unsupported!\n"));
    return EFI_NOT_FOUND;
  }

  FlashMap0 = ReadDescriptorRecord (FDOC_FLMAP0);
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: Flash Map 0 Register : 0x%08x\n", FlashMap0));
  // The field holds the number of components minus one; values above 1 are refused.
  switch ((FlashMap0 & B_FLMAP0_NC_MASK) >> N_FLMAP0_NC) {
    case 0:
      NumberOfComponents = 1;
      break;
    case 1:
      NumberOfComponents = 2;
      break;
    default:
      DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: Could not recognize the # of flash components!\n"));
      return EFI_NOT_FOUND;
  }
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: Number Of Components : %d\n", NumberOfComponents));

  Components = ReadDescriptorRecord (FDOC_FLCOMP);
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: Flash Components Record Register : 0x%08x\n", Components));
  Code0 = Components & 0x0F;
  // The field is four bits wide but the table has eight entries, so codes 8 to 15 would index past
  // its end.
  if (Code0 >= ARRAY_SIZE (mComponentDensity)) {
    DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: Could not recognize the density of flash component 0, unsupported!\n"));
    DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: Flash Components Record Register : 0x%08x\n", Components));
    return EFI_UNSUPPORTED;
  }
  Density0 = mComponentDensity[Code0];
  Density1 = 0;
  // The second density code is looked at only when a second component exists, so leftover bits
  // there cannot fail a single-chip board.
  if (NumberOfComponents == 2) {
    Code1 = (Components >> 4) & 0x0F;
    if (Code1 >= ARRAY_SIZE (mComponentDensity)) {
      DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: Could not recognize the density of flash component 1, unsupported!\n"));
      DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: Flash Components Record Register : 0x%08x\n", Components));
      return EFI_UNSUPPORTED;
    }
    Density1 = mComponentDensity[Code1];
  }

  *RomBase = 0x100000000ULL - Density0 - Density1;
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: ROM Base Address : 0x%08x\n", (UINT32)*RomBase));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFlashMeRegion (OUT UINT64 *Base, OUT UINT64 *Limit)
{
  UINT32 Region;

  if (Base == NULL || Limit == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The base and limit fields share one register, so a single read gives a matching pair.
  Region = MmioRead32 (SpiRegister (R_PCH_SPI_FREG2_ME));
  *Base = FLASH_REGION_BASE (Region);
  *Limit = FLASH_REGION_LIMIT (Region);
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: ME Region Base  : 0x%08x\n", (UINT32)*Base));
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: ME Region Limit : 0x%08x\n", (UINT32)*Limit));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFlashRegion (IN UINT8 Index, OUT UINT64 *Base, OUT UINT64 *Limit)
{
  UINT32 Offset;
  UINT32 Region;

  if (Base == NULL || Limit == NULL || Index >= SPI_REGION_COUNT) {
    return EFI_INVALID_PARAMETER;
  }
  // The region registers lie in two separate blocks: indexes 0 to 11 count from FREG0, the later
  // ones from FREG12. Index 13, for example, is read at R_PCH_SPI_FREG12 + 4.
  if (Index < 12) {
    Offset = R_PCH_SPI_FREG0 + 4u * Index;
  } else {
    Offset = R_PCH_SPI_FREG12 + 4u * (Index - 12u);
  }
  Region = MmioRead32 (SpiRegister (Offset));
  *Base = FLASH_REGION_BASE (Region);
  *Limit = FLASH_REGION_LIMIT (Region);
  return EFI_SUCCESS;
}

// Hands back both permission registers as raw values; picking out the bit of a given region is
// left to the caller.
EFI_STATUS EFIAPI GetFlashBiosMasterAccess (OUT UINT32 *Read, OUT UINT32 *Write)
{
  if (Read == NULL || Write == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Read = MmioRead32 (SpiRegister (R_PCH_SPI_BM_RAP));
  *Write = MmioRead32 (SpiRegister (R_PCH_SPI_BM_WAP));
  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: BIOS master access permission: Read = 0x%x; Write = 0x%x\n", *Read, *Write));
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsDescriptorBiosReadable (VOID)
{
  return (MmioRead32 (SpiRegister (R_PCH_SPI_FRAP)) & B_PCH_SPI_FRAP_BRRA_DESC) != 0 ? TRUE : FALSE;
}

BOOLEAN EFIAPI IsDescriptorBiosWritable (VOID)
{
  return (MmioRead32 (SpiRegister (R_PCH_SPI_FRAP)) & B_PCH_SPI_FRAP_BRWA_DESC) != 0 ? TRUE : FALSE;
}

/**
  Puts Value into the protected ranges: a range that already holds it ends
  the walk, otherwise the first free one receives it. The register is read
  back, since a locked controller drops the write.
**/
STATIC EFI_STATUS SetProtectedRange (IN UINT32 Value)
{
  UINT32 Index;
  UINTN Register;
  UINT32 Current;

  for (Index = 0; Index < PCH_SPI_PR_COUNT; Index++) {
    Register = SpiRegister (R_PCH_SPI_PR0 + 4u * Index);
    Current = MmioRead32 (Register);
    // Finding the value already in place counts as success, so protecting the same region twice
    // does not use up a second range. Both callers set the write-protect bit, so Value is never 0
    // and cannot be mistaken for a free slot.
    if (Current == Value) {
      return EFI_SUCCESS;
    }
    if (Current == 0) {
      MmioWrite32 (SpiRegister (R_PCH_SPI_PR0 + 4u * Index), Value);
      Current = MmioRead32 (SpiRegister (R_PCH_SPI_PR0 + 4u * Index));
      if (Current != Value) {
        DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: Protected Range %d did not take 0x%08x - Access Denied!\n", Index, Value));
        return EFI_ACCESS_DENIED;
      }
      return EFI_SUCCESS;
    }
  }
  // Reached when every range holds some other value; none of them is overwritten.
  return EFI_NOT_FOUND;
}

// Success does not by itself mean that a range was set: when BIOS has both read and write access
// to the descriptor, the function returns before touching the ranges.
EFI_STATUS EFIAPI SpiProtectDescriptorRegion (VOID)
{
  UINT32 Value;

  if (IsDescriptorBiosWritable () && IsDescriptorBiosReadable ()) {
    return EFI_SUCCESS;
  }
  // A region register has its base and limit fields where a protected range has them, so FREG0 can
  // be reused as it is. Clearing the read-protect bit keeps the descriptor readable; only writes
  // are blocked.
  Value = (MmioRead32 (SpiRegister (R_PCH_SPI_FREG0)) & ~B_PCH_SPI_PR_RPE) | B_PCH_SPI_PR_WPE;
  return SetProtectedRange (Value);
}

// Offset is in bytes from the start of the ME region, and Size is in bytes. With a region of
// blocks 0x100 to 0x4FF, offset 0x1000 and size 0x2000 give base block 0x101, end 0x102FFF and
// limit block 0x102, so the value is 0x01020101 plus the write-protect bit.
EFI_STATUS EFIAPI SpiProtectMeRegion (IN UINT32 Offset, IN UINT32 Size)
{
  UINT32 Region;
  UINT32 Base;
  UINT64 End;
  UINT32 LimitField;
  UINT32 Value;

  if ((MmioRead32 (SpiRegister (R_PCH_SPI_HSFSC)) & B_PCH_SPI_HSFSC_FLOCKDN) != 0) {
    DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: SPI has been locked - Access Denied!\n"));
    return EFI_ACCESS_DENIED;
  }
  // With a size of 0 the end computed below would fall one byte before the base.
  if (Size == 0) {
    DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: ME region size is 0, unsupported!\n"));
    return EFI_UNSUPPORTED;
  }

  Region = MmioRead32 (SpiRegister (R_PCH_SPI_FREG2_ME));
  Base = (Region & 0x7FFFu) + (Offset >> 12);
  // The sum is done in 64 bits so that a large Size shows up in the check below instead of
  // wrapping to a small address. The end is inclusive, and a partly covered last block is
  // protected whole.
  End = (UINT64)Base * 4096u + Size - 1u;
  // A range the register cannot hold, or one that leaves the ME region, is
  // refused: masked, its base would run into the read-protect bit and its
  // limit wrap onto other blocks.
  if (Base > 0x7FFFu || End > 0xFFFFFFFFull || (End >> 12) > ((Region >> 16) & 0x7FFFu)) {
    DEBUG ((DEBUG_ERROR, "[SPS ME CHIPSET LIB] ERROR: Protect range (offset 0x%x, size 0x%x) lies outside the ME region, unsupported!\n", Offset, Size));
    return EFI_INVALID_PARAMETER;
  }
  LimitField = (UINT32)(End >> 12) << 16;
  Value = Base | LimitField | B_PCH_SPI_PR_WPE;

  DEBUG ((DEBUG_INFO, "[SPS ME CHIPSET LIB] INFO: SPS ME Spi Protect ME Region\n"));
  return SetProtectedRange (Value);
}

EXTERN_C_END

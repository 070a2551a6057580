/** @file
  Chipset library, SPI half: the PCH SPI controller at PCI 0:31.5 as the
  module reads it (descriptor records, ROM base, flash regions, BIOS master
  permissions) and its protected-range registers.

  Messages carry the tag "[SPS ME CHIPSET LIB]".
**/
#ifndef QUORVEL_SPS_CHIPSET_LIB_H_
#define QUORVEL_SPS_CHIPSET_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
EXTERN_C_END

EXTERN_C_BEGIN

//
// SPI controller: PCI 0:31.5, register block at the BAR in configuration
// register 0x10 (bits 11:0 masked off). All registers are 32-bit MMIO.
//
#define PCH_SPI_BUS 0
#define PCH_SPI_DEVICE 31
#define PCH_SPI_FUNCTION 5
#define R_PCH_SPI_CFG_BAR0 0x10
#define B_PCH_SPI_CFG_BAR0_MASK 0xFFFFF000u

#define R_PCH_SPI_HSFSC 0x04        ///< flash status and control
#define B_PCH_SPI_HSFSC_FLOCKDN BIT15 ///< configuration locked
#define R_PCH_SPI_FRAP 0x50         ///< region access permissions
#define B_PCH_SPI_FRAP_BRRA_DESC BIT0 ///< BIOS may read region 0
#define B_PCH_SPI_FRAP_BRWA_DESC BIT8 ///< BIOS may write region 0
#define R_PCH_SPI_FREG0 0x54        ///< regions 0 ... 11 at 0x54 + 4 n
#define R_PCH_SPI_FREG2_ME 0x5C
#define R_PCH_SPI_FREG12 0xE0       ///< regions 12 ... 15 at 0xE0 + 4 (n - 12)
#define R_PCH_SPI_PR0 0x84          ///< protected ranges 0 ... 4 at 0x84 + 4 n
#define PCH_SPI_PR_COUNT 5
#define B_PCH_SPI_PR_RPE BIT15      ///< read-protect enable
#define B_PCH_SPI_PR_WPE BIT31      ///< write-protect enable
#define R_PCH_SPI_FDOC 0xB4         ///< descriptor record select
#define B_PCH_SPI_FDOC_KEEP 0xFFFF8003u
#define R_PCH_SPI_FDOD 0xB8         ///< descriptor record data
#define R_PCH_SPI_BM_RAP 0x118      ///< BIOS master read permissions
#define R_PCH_SPI_BM_WAP 0x11C      ///< BIOS master write permissions

//
// Descriptor records (FDOC selector: section in bits 14:12, index in 11:2).
//
#define FDOC_FLVALSIG 0x0000        ///< flash valid signature
#define FDOC_FLMAP0 0x0004          ///< flash map 0
#define FDOC_FLCOMP 0x1000          ///< flash components
#define FLASH_VALID_SIGNATURE 0x0FF0A55Au
#define B_FLMAP0_NC_MASK 0x00000300u ///< number of components - 1
#define N_FLMAP0_NC 8

/// ROM base: 4 GB minus the densities of the flash components.
EFI_STATUS EFIAPI GetFlashRomBase (OUT UINT64 *RomBase);

/// ME region (region 2) base and limit as linear flash offsets.
EFI_STATUS EFIAPI GetFlashMeRegion (OUT UINT64 *Base, OUT UINT64 *Limit);

/// Region Index (0 ... 15) as linear flash offsets, limit inclusive.
EFI_STATUS EFIAPI GetFlashRegion (IN UINT8 Index, OUT UINT64 *Base, OUT UINT64 *Limit);

/// BIOS master read and write permission words.
EFI_STATUS EFIAPI GetFlashBiosMasterAccess (OUT UINT32 *Read, OUT UINT32 *Write);

BOOLEAN EFIAPI IsDescriptorBiosReadable (VOID);
BOOLEAN EFIAPI IsDescriptorBiosWritable (VOID);

/// Write-protects the descriptor region with a protected range, unless the BIOS may read and write it.
EFI_STATUS EFIAPI SpiProtectDescriptorRegion (VOID);

/// Write-protects Size bytes of the ME region from the 4 KB block holding
/// Offset. EFI_INVALID_PARAMETER for a range that does not end inside the ME
/// region or that the protected-range register cannot hold.
EFI_STATUS EFIAPI SpiProtectMeRegion (IN UINT32 Offset, IN UINT32 Size);

EXTERN_C_END

#endif

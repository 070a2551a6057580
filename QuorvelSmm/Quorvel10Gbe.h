/** @file
  10GbE region (flash region 11) preservation across a flash update: at
  start-up the first NVM bank is restored from the second when its header is
  gone and the per-board data are entered into the SPI protect map; at the
  end of an update the header words and the software checksum are put right.

  All flash access goes through QuorvelSpiRead/Erase/Write in 4 KB blocks.
  Built into the module only with Pcd10GbeSupport.
**/
#ifndef QUORVEL_10GBE_H_
#define QUORVEL_10GBE_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <Protocol/QuorvelSupport.h>
EXTERN_C_END

EXTERN_C_BEGIN

/**
  Finds region 11, restores its first bank when needed and appends the
  per-board ranges to the protect map. A region the BIOS may not read or
  write becomes one entry over the whole region and is not touched; so does
  a region whose board data cannot be found (no bank to restore from, a word
  index outside the first bank, a region too small, a failed read).

  @retval EFI_SUCCESS            The twelve per-board entries were appended.
  @retval EFI_ACCESS_DENIED      The BIOS cannot handle the region: one whole-region entry.
  @retval other errors after the region was found
                                 The board data were not found: one whole-region entry.
  @retval EFI_NOT_FOUND          Region 11 is not in use.
  @retval EFI_UNSUPPORTED        The region cannot hold two banks, or the image is not one of the controller's.
  @retval EFI_OUT_OF_RESOURCES   No buffer.
  @retval EFI_VOLUME_CORRUPTED   A word index of the image points outside the bank,
                                 or no valid bank to restore from.
  @retval EFI_INVALID_PARAMETER  Map or Count is NULL.
  @retval other                  Region query, permission query or flash service errors.
**/
EFI_STATUS EFIAPI QuorvelInit10GbeRegion (IN OUT SPI_PROTECT_MAP_ENTRY *Map, IN OUT UINT8 *Count);

/// Restores the first bank from the second unless the first starts with its header.
EFI_STATUS EFIAPI QuorvelSync10GbeBank (VOID);

/// Writes the header words (control word 1, RO command version) back when they differ.
EFI_STATUS EFIAPI QuorvelOverride10GbeControlWord (VOID);

/// Recomputes the software checksum of the first bank and writes its first 4 KB back with it.
EFI_STATUS EFIAPI QuorvelUpdate10GbeChecksum (VOID);

EXTERN_C_END

#endif

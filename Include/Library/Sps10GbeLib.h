/** @file
  Update library, 10GbE half: the software checksum of the 10GbE
  controller's NVM image in flash region 11 and the byte ranges of its
  per-board data that the flash-update caller must leave alone.

  Both operations take the first 64 KB bank of the NVM image in memory.
  Word W[i] is the little-endian 16-bit value at byte 2 * i of the bank.
  Word indices taken from the image are checked against the bank before
  they are read; an index outside it gives EFI_VOLUME_CORRUPTED.

  Messages carry the tag "[SPS UPDATE LIB]".
**/
#ifndef QUORVEL_SPS_10GBE_LIB_H_
#define QUORVEL_SPS_10GBE_LIB_H_

#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Uefi.h>
#include <Protocol/QuorvelSupport.h>
EXTERN_C_END

EXTERN_C_BEGIN

/// One bank of the NVM image; the region holds two, the second a copy of the first.
#define GBE_NVM_BANK_SIZE 0x10000u
#define GBE_NVM_BANK_WORDS (GBE_NVM_BANK_SIZE / 2)

/// First 32 bits of a valid first bank: control word 1 (0x0249), RO command version (0xFFFF).
#define GBE_NVM_VALID_HEADER 0xFFFF0249u
#define GBE_NVM_CONTROL_WORD_1 0x0249u
#define GBE_NVM_RO_COMMAND_VERSION 0xFFFFu

/// Word indices of the words the driver reads.
#define GBE_NVM_WORD_BOARD_POINTER 0x07     ///< J: board-data pointers at J + 7 ... J + 14
#define GBE_NVM_WORD_CHECKSUM_SPLIT 0x2F    ///< N: end of the first summed range, start of the skipped 1 KB
#define GBE_NVM_WORD_CHECKSUM_END 0x3E      ///< end of the second summed range (exclusive)
#define GBE_NVM_WORD_CHECKSUM 0x3F          ///< software checksum
#define GBE_NVM_WORD_PCIE_POINTER 0x48      ///< P: device identifier at P + 7, pointers at P + 0x17, P + 0x18

/// Words from N on that the checksum leaves out.
#define GBE_NVM_CHECKSUM_SKIP_WORDS 0x200u
/// The covered words, checksum included, sum to this value.
#define GBE_NVM_CHECKSUM_TARGET 0xBABAu

/// PCI device identifiers of the controller's images.
#define GBE_NVM_DEVICE_ID_FIRST 0x37CCu
#define GBE_NVM_DEVICE_ID_LAST 0x37D3u

/// Entries QuorvelGet10GbeProtectRanges appends.
#define GBE_NVM_PROTECT_RANGE_COUNT 12

/**
  Software checksum of the first bank: the value for W[0x3F] that makes the
  16-bit sum of W[0] ... W[N - 1] and W[N + 0x200] ... W[W[0x3E] - 1] come
  to 0xBABA (N = W[0x2F]; W[0x3F] itself is left out of the sum).

  @param[in]  Image     The first bank, GBE_NVM_BANK_SIZE bytes.
  @param[out] Checksum  The checksum word.

  @retval EFI_SUCCESS            Checksum set.
  @retval EFI_INVALID_PARAMETER  Image or Checksum is NULL.
  @retval EFI_VOLUME_CORRUPTED   The summed ranges do not lie inside the bank
                                 (W[0x3E] below N + 0x200 or beyond the bank).
**/
EFI_STATUS EFIAPI QuorvelCalc10GbeChecksum (IN VOID *Image, OUT UINT16 *Checksum);

/**
  Appends at Map[*Count] the twelve ranges of per-board data of the first
  bank (board addresses and related areas), each as flash addresses
  RegionAddress + first byte ... RegionAddress + last byte, Attribute 0.
  Nothing is appended unless all twelve can be found.

  @param[in]     Image          The first bank, GBE_NVM_BANK_SIZE bytes.
  @param[in]     RegionAddress  Flash address of the region's first byte.
  @param[in,out] Map            Room for GBE_NVM_PROTECT_RANGE_COUNT more entries.
  @param[in,out] Count          Entries in Map; advanced by one per entry.

  @retval EFI_SUCCESS            Twelve entries appended.
  @retval EFI_INVALID_PARAMETER  Image, Map or Count is NULL.
  @retval EFI_UNSUPPORTED        The device identifier W[W[0x48] + 7] is not 0x37CC ... 0x37D3.
  @retval EFI_VOLUME_CORRUPTED   A word index taken from the image lies outside the bank,
                                 or an area's ranges run past its end.
**/
EFI_STATUS EFIAPI QuorvelGet10GbeProtectRanges (
  IN VOID *Image,
  IN UINT64 RegionAddress,
  IN OUT SPI_PROTECT_MAP_ENTRY *Map,
  IN OUT UINT8 *Count);

EXTERN_C_END

#endif

// Update library, 10GbE half: the software checksum of the 10GbE NVM image
// and the ranges of its per-board data. Both work on the first 64 KB bank in
// memory and never read outside it: every word index taken from the image is
// checked against the bank before use.
#include <QuorvelExternC.h>

EXTERN_C_BEGIN
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/Sps10GbeLib.h>
EXTERN_C_END

#if FixedPcdGetBool (Pcd10GbeSupport)

EXTERN_C_BEGIN

/// W[Index] of the bank; Index must lie inside it.
STATIC UINT16 NvmWord (IN CONST UINT8 *Image, IN UINT32 Index)
{
  return (UINT16)(Image[2 * Index] | (Image[2 * Index + 1] << 8));
}

/// W[Index] for an index computed from the image; FALSE (and an error line) when outside the bank.
STATIC BOOLEAN NvmWordChecked (IN CONST UINT8 *Image, IN UINT16 Index, OUT UINT16 *Value)
{
  if (Index >= GBE_NVM_BANK_WORDS) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: 10 GBE word index 0x%x is outside the first 64KB\n", Index));
    return FALSE;
  }
  *Value = NvmWord (Image, Index);
  return TRUE;
}

EFI_STATUS EFIAPI QuorvelCalc10GbeChecksum (IN VOID *Image, OUT UINT16 *Checksum)
{
  CONST UINT8 *Bank;
  UINT32 Split;
  UINT32 End;
  UINT32 Index;
  UINT16 Sum;

  if (Image == NULL || Checksum == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Bank = (CONST UINT8 *)Image;

  // Summed: [0, Split) without the checksum word, then [Split + 0x200, End).
  // A second range that would start beyond its end, or an end beyond the
  // bank, is a broken image rather than a count to wrap around.
  Split = NvmWord (Bank, GBE_NVM_WORD_CHECKSUM_SPLIT);
  End = NvmWord (Bank, GBE_NVM_WORD_CHECKSUM_END);
  if (Split + GBE_NVM_CHECKSUM_SKIP_WORDS > End || End > GBE_NVM_BANK_WORDS) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: 10 GBE checksum range is outside the first 64KB (W[0x2F] = 0x%x, W[0x3E] = 0x%x)\n", Split, End));
    return EFI_VOLUME_CORRUPTED;
  }

  Sum = 0;
  for (Index = 0; Index < Split; Index++) {
    if (Index != GBE_NVM_WORD_CHECKSUM) {
      Sum = (UINT16)(Sum + NvmWord (Bank, Index));
    }
  }
  for (Index = Split + GBE_NVM_CHECKSUM_SKIP_WORDS; Index < End; Index++) {
    Sum = (UINT16)(Sum + NvmWord (Bank, Index));
  }

  *Checksum = (UINT16)(GBE_NVM_CHECKSUM_TARGET - Sum);
  DEBUG ((DEBUG_INFO, "[SPS UPDATE LIB] INFO: Checksum =  0x%x\n", *Checksum));
  return EFI_SUCCESS;
}

/// Byte offset 2 * (W[Index] + 1 + Index): a pointer relative to the word after it, in 16 bits.
STATIC BOOLEAN RelativeArea (IN CONST UINT8 *Image, IN UINT16 Index, OUT UINT16 *Offset)
{
  UINT16 Value;

  if (!NvmWordChecked (Image, Index, &Value)) {
    return FALSE;
  }
  *Offset = (UINT16)(2 * (UINT16)(Value + 1 + Index));
  return TRUE;
}

/// Byte offset 2 * (W[Index] + W[Index + 1]), in 16 bits.
STATIC BOOLEAN PairArea (IN CONST UINT8 *Image, IN UINT16 Index, OUT UINT16 *Offset)
{
  UINT16 First;
  UINT16 Second;

  if (!NvmWordChecked (Image, Index, &First) || !NvmWordChecked (Image, (UINT16)(Index + 1), &Second)) {
    return FALSE;
  }
  *Offset = (UINT16)(2 * (UINT16)(First + Second));
  return TRUE;
}

/// Bytes from each area's offset to the end of its last protected range (areas 1 to 6).
STATIC CONST UINT32 mAreaSpan[6] = { 3 * 8 + 6, 16, 3 * 4 + 2, 24, 4, 2 };

/// Bytes of the two header words at the start of the bank.
#define GBE_NVM_HEADER_BYTES 4u

STATIC VOID AppendRange (
  IN OUT SPI_PROTECT_MAP_ENTRY *Map,
  IN OUT UINT8 *Count,
  IN UINT64 RegionAddress,
  IN UINT32 Offset,
  IN UINT32 Length)
{
  Map[*Count].Base = RegionAddress + Offset;
  Map[*Count].Limit = RegionAddress + Offset + Length - 1;
  Map[*Count].Attribute = SPI_PROTECT_ATTRIBUTE_REGION;
  *Count = (UINT8)(*Count + 1);
}

EFI_STATUS EFIAPI QuorvelGet10GbeProtectRanges (
  IN VOID *Image,
  IN UINT64 RegionAddress,
  IN OUT SPI_PROTECT_MAP_ENTRY *Map,
  IN OUT UINT8 *Count)
{
  CONST UINT8 *Bank;
  UINT16 Pcie;
  UINT16 Board;
  UINT16 DeviceId;
  UINT16 Area[6];
  UINT32 Step;

  if (Image == NULL || Map == NULL || Count == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Bank = (CONST UINT8 *)Image;

  Pcie = NvmWord (Bank, GBE_NVM_WORD_PCIE_POINTER);
  if (!NvmWordChecked (Bank, (UINT16)(Pcie + 7), &DeviceId)) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (DeviceId < GBE_NVM_DEVICE_ID_FIRST || DeviceId > GBE_NVM_DEVICE_ID_LAST) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: It's not X722 Image\n"));
    return EFI_UNSUPPORTED;
  }

  // Find all six areas before appending anything, so that a broken pointer
  // leaves the map as it was.
  Board = NvmWord (Bank, GBE_NVM_WORD_BOARD_POINTER);
  if (!RelativeArea (Bank, (UINT16)(Pcie + 0x18), &Area[0]) ||
      !PairArea (Bank, (UINT16)(Board + 11), &Area[1]) ||
      !PairArea (Bank, (UINT16)(Board + 13), &Area[2]) ||
      !RelativeArea (Bank, (UINT16)(Pcie + 0x17), &Area[3]) ||
      !PairArea (Bank, (UINT16)(Board + 7), &Area[4]) ||
      !PairArea (Bank, (UINT16)(Board + 9), &Area[5]))
  {
    return EFI_VOLUME_CORRUPTED;
  }
  // Board data running past the end of the bank are not the board's: they
  // are not found, rather than protected in part. Nor are board data over
  // the header words or the checksum word: the end of an update rewrites
  // those, so they could be neither kept nor repaired.
  for (Step = 0; Step < 6; Step++) {
    if ((UINT32)Area[Step] + mAreaSpan[Step] > GBE_NVM_BANK_SIZE) {
      DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: 10 GBE board data at 0x%x (0x%x bytes) run past the first 64KB\n", Area[Step], mAreaSpan[Step]));
      return EFI_VOLUME_CORRUPTED;
    }
    if (Area[Step] < GBE_NVM_HEADER_BYTES ||
        (Area[Step] < 2 * GBE_NVM_WORD_CHECKSUM + 2 && (UINT32)Area[Step] + mAreaSpan[Step] > 2 * GBE_NVM_WORD_CHECKSUM))
    {
      DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: 10 GBE board data at 0x%x (0x%x bytes) cover the header or the checksum word\n", Area[Step], mAreaSpan[Step]));
      return EFI_VOLUME_CORRUPTED;
    }
  }

  for (Step = 0; Step < 4; Step++) {
    AppendRange (Map, Count, RegionAddress, Area[0] + 8 * Step, 6);
  }
  AppendRange (Map, Count, RegionAddress, Area[1], 16);
  for (Step = 0; Step < 4; Step++) {
    AppendRange (Map, Count, RegionAddress, Area[2] + 4 * Step, 2);
  }
  AppendRange (Map, Count, RegionAddress, Area[3], 24);
  AppendRange (Map, Count, RegionAddress, Area[4], 4);
  AppendRange (Map, Count, RegionAddress, Area[5], 2);
  return EFI_SUCCESS;
}

EXTERN_C_END

#endif

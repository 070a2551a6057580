// The Flash Partition Table and the region-info records built from it.
// Everything here works on memory only; none of it touches the flash.
#include <QuorvelExternC.h>

// Finds a Flash Partition Table in a buffer and turns its entries into an array of sub-region
// records, which can then be looked up by signature, compared between two images and printed.
// QuorvelCreateRegionInfo builds the array and hands it over in RegionInfo; the records hold
// addresses into the source buffer, so that buffer must outlive their use. A separate group reads
// a manifest's version and the ME region's bounds from a full image's descriptor. There,
// QuorvelCheckPassedImage has to succeed before QuorvelGetPassedImageMeRegionSize is called,
// because the latter reads without bounds checks.
EXTERN_C_BEGIN
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SpsUpdateLib.h>
EXTERN_C_END

EXTERN_C_BEGIN

//
// Flash formats are read byte-wise: tables and manifests may lie at any
// alignment in a buffer.
//
STATIC UINT32 ReadLe32 (IN CONST UINT8 *Address)
{
  UINT32 Value;

  // The bytes are copied unswapped, which gives the little-endian value because UEFI processors
  // run little-endian.
  CopyMem (&Value, Address, sizeof (Value));
  return Value;
}

STATIC UINT16 ReadLe16 (IN CONST UINT8 *Address)
{
  UINT16 Value;

  CopyMem (&Value, Address, sizeof (Value));
  return Value;
}

/// A partition name as NUL-terminated text.
STATIC VOID NameToText (IN UINT32 Signature, OUT CHAR8 Text[5])
{
  // The lowest byte of the signature becomes the first character: 0x54504624 gives "$FPT". A name
  // padded with zero bytes simply ends early.
  CopyMem (Text, &Signature, 4);
  Text[4] = '\0';
}

//
// The table search looks for the marker's four bytes at any position. It
// compares sixteen positions at a time (the compiler's vector type: one
// instruction per compare where the processor has them, plain words where
// not), in blocks of 128 positions: first with '$', then, in a block that
// holds one, with "$F", and compares the whole marker position by position
// only in a block where "$F" begins, lowest position first.
//
#define FPT_MARKER_OFFSET     OFFSET_OF (FPT_HEADER, Signature)
#define FPT_SEARCH_LANES      16
// Must stay a multiple of FPT_SEARCH_LANES, since the block loops step by one vector and load
// aligned: 128 / 16 = 8 loads per pass.
#define FPT_SEARCH_BLOCK      128
// Distance in bytes ahead of the current block; it affects speed only, not the result.
#define FPT_SEARCH_PREFETCH   1024

// may_alias permits reading the buffer through this type whatever type its contents were stored
// as.
typedef UINT8 FPT_SEARCH_VECTOR __attribute__ ((vector_size (FPT_SEARCH_LANES), may_alias));

/// The sixteen bytes at Address.
STATIC inline FPT_SEARCH_VECTOR FptLoadVector (IN CONST UINT8 *Address)
{
  FPT_SEARCH_VECTOR Vector;

  // A copy has no alignment demand, which the load at Block + Index + 1 relies on: that address is
  // never a multiple of sixteen.
  __builtin_memcpy (&Vector, Address, sizeof (Vector));
  return Vector;
}

/// The sixteen bytes at Address, a multiple of sixteen.
STATIC inline FPT_SEARCH_VECTOR FptLoadAlignedVector (IN CONST UINT8 *Address)
{
  // The alignment is a promise to the compiler, not a check. The byte loop at the start of
  // QuorvelSearchFpt makes it true, and steps of 128 keep it so.
  return *(CONST FPT_SEARCH_VECTOR *)__builtin_assume_aligned (Address, FPT_SEARCH_LANES);
}

STATIC inline BOOLEAN FptVectorIsZero (IN FPT_SEARCH_VECTOR Vector)
{
  UINT64 Halves[2];

  __builtin_memcpy (Halves, &Vector, sizeof (Halves));
  return (BOOLEAN)((Halves[0] | Halves[1]) == 0);
}

/**
  TRUE when "$F" begins at one of the FPT_SEARCH_BLOCK positions from
  Block. Reads one byte past the last position.
**/
STATIC inline BOOLEAN FptBlockMayHoldMarker (IN CONST UINT8 *Block)
{
  // Adding a scalar to a zero vector puts that byte in all sixteen lanes.
  CONST FPT_SEARCH_VECTOR Dollar = (FPT_SEARCH_VECTOR){} + (UINT8)'$';
  CONST FPT_SEARCH_VECTOR LetterF = (FPT_SEARCH_VECTOR){} + (UINT8)'F';
  FPT_SEARCH_VECTOR Any;
  UINTN Index;

  Any = (FPT_SEARCH_VECTOR){};
  for (Index = 0; Index < FPT_SEARCH_BLOCK; Index += FPT_SEARCH_LANES) {
    // A compare yields 0xFF in a matching lane and 0 elsewhere, so the OR over the block is
    // nonzero exactly when some lane matched.
    Any |= (FPT_SEARCH_VECTOR)(FptLoadAlignedVector (Block + Index) == Dollar);
  }
  // Blocks without '$' leave here and are spared the second pass with its unaligned loads.
  if (FptVectorIsZero (Any)) {
    return FALSE;
  }
  Any = (FPT_SEARCH_VECTOR){};
  for (Index = 0; Index < FPT_SEARCH_BLOCK; Index += FPT_SEARCH_LANES) {
    // Lane n survives when byte n is '$' and byte n + 1 is 'F'. For the last position, 127, the
    // second load reaches Block[128], so a marker straddling two blocks is still seen in the block
    // where it begins.
    Any |= (FPT_SEARCH_VECTOR)((FptLoadAlignedVector (Block + Index) == Dollar) & (FptLoadVector (Block + Index + 1) == LetterF));
  }
  return (BOOLEAN)!FptVectorIsZero (Any);
}

STATIC inline BOOLEAN FptMarkerAt (IN CONST UINT8 *Address)
{
  return (BOOLEAN)(Address[0] == '$' && Address[1] == 'F' && Address[2] == 'P' && Address[3] == 'T');
}

// Returns the table's start, not the marker's, for the lowest marker position in the buffer.
// *FptAddress is NULL when nothing is found.
EFI_STATUS EFIAPI QuorvelSearchFpt (IN VOID *Buffer, IN UINT64 Length, OUT VOID **FptAddress)
{
  CONST UINT8 *Start;
  CONST UINT8 *Block;
  UINT64 Marker;
  UINT64 LastMarker;
  UINTN Index;

  if (FptAddress == NULL || Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *FptAddress = NULL;

  // Also keeps the subtraction for LastMarker from wrapping. The shortest buffer accepted, 0x14
  // bytes, has a single candidate position, 0x10.
  if (Length < FPT_MARKER_OFFSET + sizeof (UINT32)) {
    return EFI_NOT_FOUND;
  }
  Start = (CONST UINT8 *)Buffer;
  //
  // A table at position P has its marker at P + 0x10; the marker's last
  // byte must lie in the buffer.
  //
  Marker = FPT_MARKER_OFFSET;
  // Starting at FPT_MARKER_OFFSET means the address returned can never lie before the buffer.
  LastMarker = Length - sizeof (UINT32);

  //
  // Byte by byte up to a 16-byte boundary, then whole blocks while every
  // marker that begins in the block ends in the buffer, then the rest.
  //
  while (Marker <= LastMarker && ((UINTN)(Start + Marker) % FPT_SEARCH_LANES) != 0) {
    if (FptMarkerAt (Start + Marker)) {
      *FptAddress = (VOID *)(Start + Marker - FPT_MARKER_OFFSET);
      return EFI_SUCCESS;
    }
    Marker++;
  }
  // The block's last position, Marker + 127, must not pass LastMarker; the three bytes after
  // LastMarker then cover the reads beyond the block. With Marker at 16, a LastMarker of 143
  // allows a block and 142 does not. The first condition has to come first, as the unsigned
  // difference would wrap.
  while (Marker <= LastMarker && LastMarker - Marker >= FPT_SEARCH_BLOCK - 1) {
    Block = Start + Marker;
    // Prefetches only while the target block still lies in the buffer; the second hint covers the
    // block's other half.
    if (LastMarker - Marker >= FPT_SEARCH_PREFETCH + FPT_SEARCH_BLOCK) {
      __builtin_prefetch (Block + FPT_SEARCH_PREFETCH);
      __builtin_prefetch (Block + FPT_SEARCH_PREFETCH + FPT_SEARCH_BLOCK / 2);
    }
    // TRUE only promises "$F". The loop may find no full marker, and the search then goes on with
    // the next block.
    if (FptBlockMayHoldMarker (Block)) {
      for (Index = 0; Index < FPT_SEARCH_BLOCK; Index++) {
        if (FptMarkerAt (Block + Index)) {
          *FptAddress = (VOID *)(Block + Index - FPT_MARKER_OFFSET);
          return EFI_SUCCESS;
        }
      }
    }
    Marker += FPT_SEARCH_BLOCK;
  }
  // At most 127 positions are left here, too few for a whole block.
  while (Marker <= LastMarker) {
    if (FptMarkerAt (Start + Marker)) {
      *FptAddress = (VOID *)(Start + Marker - FPT_MARKER_OFFSET);
      return EFI_SUCCESS;
    }
    Marker++;
  }
  return EFI_NOT_FOUND;
}

// RegionInfo->MeRegionBase must be set beforehand, as Start and End are computed from it. Buffer
// has to begin where the ME region begins, because entry offsets are applied to Buffer and not to
// the place where the table was found. On success SubRegion points to a pool allocation that
// passes to the holder of RegionInfo.
EFI_STATUS EFIAPI QuorvelCreateRegionInfo (IN VOID *Buffer, IN UINT64 Length, IN OUT SPS_ME_REGION_INFO *RegionInfo)
{
  EFI_STATUS Status;
  VOID *Found;
  CONST UINT8 *Table;
  UINT64 TableOffset;
  UINT64 NumberOfEntries;
  UINT64 EntriesRead;
  UINT64 Index;
  UINT64 MeRegionBase;
  SPS_ME_SUB_REGION *SubRegion;
  FPT_ENTRY Entry;
  UINT64 EntryOffset;
  UINT64 EntryLength;

  if (Buffer == NULL || Length == 0 || RegionInfo == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  Status = QuorvelSearchFpt (Buffer, Length, &Found);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Flash Partition Table Not Found\n"));
    // SubRegion keeps its former value on failure; the zero count is what makes later lookups and
    // dumps skip it.
    RegionInfo->NumberOfSubRegion = 0;
    return EFI_NOT_FOUND;
  }

  Table = (CONST UINT8 *)Found;
  TableOffset = (UINT64)(Table - (CONST UINT8 *)Buffer);
  NumberOfEntries = ReadLe32 (Table + OFFSET_OF (FPT_HEADER, NumberOfEntries));
  DEBUG ((DEBUG_INFO, "[SPS UPDATE LIB] INFO: Flash Partition Table Found\n"));
  DEBUG ((DEBUG_INFO, "[SPS UPDATE LIB] INFO: Number of Flash Partition Table Entries : %x\n", (UINT32)NumberOfEntries));

  //
  // The entries, and the first entry that gives the size of the table's own
  // area, must lie inside the buffer: the count comes from the buffer and
  // may be anything.
  //
  EntriesRead = (NumberOfEntries == 0) ? 1 : NumberOfEntries;
  // The room for the header is tested first so that the second subtraction cannot wrap. Dividing
  // the remaining room avoids multiplying an arbitrary count: room for three entries refuses a
  // count of four. A count of 0 still needs one entry, since element 0 takes its size from it.
  if (Length - TableOffset < sizeof (FPT_HEADER) ||
      (Length - TableOffset - sizeof (FPT_HEADER)) / sizeof (FPT_ENTRY) < EntriesRead)
  {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Flash Partition Table entries run past the end of the buffer\n"));
    RegionInfo->NumberOfSubRegion = 0;
    return EFI_VOLUME_CORRUPTED;
  }

  // One more than the table's count, because element 0 describes the table itself and entry n goes
  // to element n + 1.
  SubRegion = (SPS_ME_SUB_REGION *)AllocateZeroPool ((UINTN)((NumberOfEntries + 1) * sizeof (SPS_ME_SUB_REGION)));
  if (SubRegion == NULL) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Allocate buffer for SPS ME sub region failed!\n"));
    RegionInfo->NumberOfSubRegion = 0;
    return EFI_BUFFER_TOO_SMALL;
  }

  MeRegionBase = RegionInfo->MeRegionBase;

  //
  // Element 0: the table's own area, up to the first partition.
  //
  CopyMem (&Entry, Table + sizeof (FPT_HEADER), sizeof (Entry));
  SubRegion[0].Signature = ReadLe32 (Table + OFFSET_OF (FPT_HEADER, Signature));
  SubRegion[0].Offset = 0;
  // Uses the first entry in table order, which need not have the lowest offset. An offset of
  // 0x1000 gives a size of 0x1000 and an End of MeRegionBase + 0xFFF.
  SubRegion[0].Size = Entry.Offset;
  SubRegion[0].Valid = TRUE;
  SubRegion[0].Start = MeRegionBase;
  SubRegion[0].End = MeRegionBase + SubRegion[0].Size - 1;
  if (SubRegion[0].Size <= Length) {
    SubRegion[0].DataValid = TRUE;
    SubRegion[0].Data = (UINT64)(UINTN)Buffer;
  } else {
    SubRegion[0].DataValid = FALSE;
    SubRegion[0].Data = 0;
  }

  for (Index = 0; Index < NumberOfEntries; Index++) {
    CopyMem (&Entry, Table + sizeof (FPT_HEADER) + Index * sizeof (FPT_ENTRY), sizeof (Entry));
    EntryOffset = Entry.Offset;
    EntryLength = Entry.Length;
    SubRegion[Index + 1].Signature = Entry.Name;
    SubRegion[Index + 1].Size = EntryLength;
    SubRegion[Index + 1].Offset = EntryOffset;
    SubRegion[Index + 1].Valid = TRUE;
    SubRegion[Index + 1].Start = MeRegionBase + EntryOffset;
    // End is the last byte, inclusive; a zero-length entry therefore has an End one below its
    // Start.
    SubRegion[Index + 1].End = MeRegionBase + EntryOffset + EntryLength - 1;
    // An entry reaching past the buffer is still recorded with Valid set; only its data address is
    // withheld. Offset 0x1000 with length 0x2000 needs a Length of at least 0x3000.
    if (EntryOffset + EntryLength <= Length) {
      SubRegion[Index + 1].DataValid = TRUE;
      SubRegion[Index + 1].Data = (UINT64)(UINTN)Buffer + EntryOffset;
    } else {
      SubRegion[Index + 1].DataValid = FALSE;
      SubRegion[Index + 1].Data = 0;
    }
  }

  // Published only after all elements are filled, so a failed call never exposes a partial array.
  RegionInfo->NumberOfSubRegion = NumberOfEntries + 1;
  RegionInfo->SubRegion = SubRegion;
  return EFI_SUCCESS;
}

// Copies out the first record with this signature, so a later duplicate is never returned. Element
// 0 is tried first and answers to the table's own marker. The copy's Data still points into the
// original buffer.
EFI_STATUS EFIAPI QuorvelGetSubRegionInfo (
  IN UINT32 Signature,
  IN SPS_ME_REGION_INFO *RegionInfo,
  OUT SPS_ME_SUB_REGION *SubRegion)
{
  SPS_ME_SUB_REGION *Array;
  UINT64 Count;
  UINT64 Index;

  if (RegionInfo == NULL || SubRegion == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Array = RegionInfo->SubRegion;
  Count = RegionInfo->NumberOfSubRegion;
  if (Array == NULL) {
    return EFI_NOT_FOUND;
  }
  for (Index = 0; Index < Count; Index++) {
    if (Array[Index].Signature == Signature) {
      CopyMem (SubRegion, &Array[Index], sizeof (SPS_ME_SUB_REGION));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Both flags start as TRUE and drop only on a difference actually seen, so they mean something
// only when the status is success. A signature missing from either side gives EFI_NOT_FOUND with
// both flags still TRUE.
EFI_STATUS EFIAPI QuorvelCompareSubRegion (
  IN UINT32 Signature,
  IN SPS_ME_REGION_INFO *OldInfo,
  IN SPS_ME_REGION_INFO *NewInfo,
  OUT BOOLEAN *OffsetMatch,
  OUT BOOLEAN *SizeMatch)
{
  EFI_STATUS Status;
  SPS_ME_SUB_REGION OldSub;
  SPS_ME_SUB_REGION NewSub;
  CHAR8 Name[5];

  if (OldInfo == NULL || NewInfo == NULL || OffsetMatch == NULL || SizeMatch == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *OffsetMatch = TRUE;
  *SizeMatch = TRUE;

  Status = QuorvelGetSubRegionInfo (Signature, NewInfo, &NewSub);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // A record not marked valid, on either side, counts as nothing to compare: success, with both
  // flags TRUE.
  if (!NewSub.Valid) {
    return EFI_SUCCESS;
  }
  Status = QuorvelGetSubRegionInfo (Signature, OldInfo, &OldSub);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (!OldSub.Valid) {
    return EFI_SUCCESS;
  }

  NameToText (Signature, Name);
  // Offset and size are judged independently: 0x1000/0x2000 against 0x1000/0x3000 leaves
  // OffsetMatch TRUE and clears SizeMatch.
  if (OldSub.Offset != NewSub.Offset) {
    DEBUG ((DEBUG_INFO, "[SPS UPDATE LIB] INFO: Sub Region (%a) => Offset not match. Old(0x%08x):New(0x%08x)\n",
            Name, (UINT32)OldSub.Offset, (UINT32)NewSub.Offset));
    *OffsetMatch = FALSE;
  }
  if (OldSub.Size != NewSub.Size) {
    DEBUG ((DEBUG_INFO, "[SPS UPDATE LIB] INFO: Sub Region (%a) => Size not match. Old(0x%08x):New(0x%08x)\n",
            Name, (UINT32)OldSub.Size, (UINT32)NewSub.Size));
    *SizeMatch = FALSE;
  }
  return EFI_SUCCESS;
}

// Diagnostic output only, so a NULL argument or a missing array still returns success. Addresses
// and sizes are printed as their low 32 bits.
EFI_STATUS EFIAPI QuorvelDumpRegionInfo (IN SPS_ME_REGION_INFO *RegionInfo)
{
  SPS_ME_SUB_REGION Sub;
  UINT64 Count;
  UINT64 Index;
  CHAR8 Name[5];

  if (RegionInfo == NULL) {
    return EFI_SUCCESS;
  }
  Count = RegionInfo->NumberOfSubRegion;
  DEBUG ((DEBUG_INFO, "[SPS UPDATE LIB] INFO: SPS ME region info:\n"));
  DEBUG ((DEBUG_INFO, "  MeRegionBase      = 0x%08x\n", (UINT32)RegionInfo->MeRegionBase));
  DEBUG ((DEBUG_INFO, "  MeRegionLimit     = 0x%08x\n", (UINT32)RegionInfo->MeRegionLimit));
  DEBUG ((DEBUG_INFO, "  MeRegionSize      = 0x%08x\n", (UINT32)RegionInfo->MeRegionSize));
  DEBUG ((DEBUG_INFO, "  Valid             = %x\n", (UINT32)RegionInfo->Valid));
  DEBUG ((DEBUG_INFO, "  NumberOfSubRegion = 0x%x\n", (UINT32)Count));
  if (RegionInfo->SubRegion == NULL) {
    return EFI_SUCCESS;
  }
  for (Index = 0; Index < Count; Index++) {
    CopyMem (&Sub, &RegionInfo->SubRegion[Index], sizeof (Sub));
    NameToText (Sub.Signature, Name);
    DEBUG ((DEBUG_INFO, "SPS ME Sub region...\n"));
    DEBUG ((DEBUG_INFO, "  Signature = %a\n", Name));
    DEBUG ((DEBUG_INFO, "  Offset    = 0x%08x\n", (UINT32)Sub.Offset));
    DEBUG ((DEBUG_INFO, "  Start     = 0x%08x\n", (UINT32)Sub.Start));
    DEBUG ((DEBUG_INFO, "  End       = 0x%08x\n", (UINT32)Sub.End));
    DEBUG ((DEBUG_INFO, "  Size      = 0x%08x\n", (UINT32)Sub.Size));
    DEBUG ((DEBUG_INFO, "  Valid     = %x\n", (UINT32)Sub.Valid));
    DEBUG ((DEBUG_INFO, "  DataValid = %x\n", (UINT32)Sub.DataValid));
    if (Sub.DataValid) {
      DEBUG ((DEBUG_INFO, "  Data      = 0x%08x\n", (UINT32)Sub.Data));
    }
    DEBUG ((DEBUG_INFO, "\n"));
  }
  return EFI_SUCCESS;
}

// Takes no length, so the caller must ensure that a whole SPS_MANIFEST_HEADER is readable at
// Manifest. Each output may be NULL on its own.
EFI_STATUS EFIAPI QuorvelGetManifestVersion (
  IN VOID *Manifest,
  OUT UINT16 *MajorNumber OPTIONAL,
  OUT UINT16 *MinorNumber OPTIONAL,
  OUT UINT16 *PatchNumber OPTIONAL,
  OUT UINT16 *BuildNumber OPTIONAL)
{
  CONST UINT8 *Bytes;

  if (Manifest == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Bytes = (CONST UINT8 *)Manifest;
  // Both the vendor and the signature must match before any output is written; on EFI_NOT_FOUND
  // the outputs keep their old values.
  if (ReadLe16 (Bytes + OFFSET_OF (SPS_MANIFEST_HEADER, VendorId)) != SPS_MANIFEST_VENDOR_ID ||
      ReadLe32 (Bytes + OFFSET_OF (SPS_MANIFEST_HEADER, Signature)) != SPS_MANIFEST_SIGNATURE)
  {
    return EFI_NOT_FOUND;
  }
  if (MajorNumber != NULL) {
    *MajorNumber = ReadLe16 (Bytes + OFFSET_OF (SPS_MANIFEST_HEADER, MajorNumber));
  }
  if (MinorNumber != NULL) {
    *MinorNumber = ReadLe16 (Bytes + OFFSET_OF (SPS_MANIFEST_HEADER, MinorNumber));
  }
  if (PatchNumber != NULL) {
    *PatchNumber = ReadLe16 (Bytes + OFFSET_OF (SPS_MANIFEST_HEADER, PatchNumber));
  }
  if (BuildNumber != NULL) {
    *BuildNumber = ReadLe16 (Bytes + OFFSET_OF (SPS_MANIFEST_HEADER, BuildNumber));
  }
  return EFI_SUCCESS;
}

/// The ME region's entry in the descriptor of a full image.
STATIC UINT32 PassedImageMeRegionEntry (IN CONST UINT8 *Image)
{
  UINT64 RegionSection;

  // The descriptor byte counts units of 16 bytes: 0x04 puts the region section at 0x40. No bounds
  // are checked here; QuorvelCheckPassedImage does that before it calls this.
  RegionSection = (UINT64)Image[FLASH_DESCRIPTOR_FRBA_BYTE] * 16;
  return ReadLe32 (Image + RegionSection + FLASH_DESCRIPTOR_ME_REGION_ENTRY);
}

UINT64 EFIAPI QuorvelGetPassedImageMeRegionSize (IN VOID *Image)
{
  UINT32 Entry;
  UINT64 Base;
  UINT64 Limit;

  Entry = PassedImageMeRegionEntry ((CONST UINT8 *)Image);
  Base = FLASH_REGION_BASE (Entry);
  Limit = FLASH_REGION_LIMIT (Entry);
  DEBUG ((DEBUG_INFO, "The Passed Image ME Region Base  = 0x%08x\n", (UINT32)Base));
  DEBUG ((DEBUG_INFO, "The Passed Image ME Region Limit = 0x%08x\n", (UINT32)Limit));
  DEBUG ((DEBUG_INFO, "The Passed Image ME Region Size  = 0x%x\n", (UINT32)(Limit - Base + 1)));
  // Limit is the region's last byte, hence the + 1: 0x3000 to 0x6FFF is 0x4000 bytes. The result
  // relies on Base lying below Limit, which QuorvelCheckPassedImage establishes.
  return Limit - Base + 1;
}

// The tests run in dependency order: each one proves that the bytes or values used by the next
// exist, so they cannot be rearranged.
EFI_STATUS EFIAPI QuorvelCheckPassedImage (IN VOID *Image, IN UINT64 ImageSize, IN VOID *FptAddress OPTIONAL)
{
  CONST UINT8 *Bytes;
  UINT64 RegionSection;
  UINT32 Entry;
  UINT64 Base;
  UINT64 Limit;
  UINT64 FptOffset;

  if (Image == NULL || ImageSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Bytes = (CONST UINT8 *)Image;

  if (ImageSize <= FLASH_DESCRIPTOR_FRBA_BYTE) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: New image too small for a flash descriptor (Size : 0x%x)\n", (UINT32)ImageSize));
    return EFI_BAD_BUFFER_SIZE;
  }

  RegionSection = (UINT64)Bytes[FLASH_DESCRIPTOR_FRBA_BYTE] * 16;
  // The section offset is at most 255 * 16 = 4080, so this sum cannot overflow. All four bytes of
  // the entry must lie in the image.
  if (RegionSection + FLASH_DESCRIPTOR_ME_REGION_ENTRY + sizeof (UINT32) > ImageSize) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Flash descriptor region section (0x%x) lies outside the new image (Size : 0x%x)\n",
            (UINT32)RegionSection, (UINT32)ImageSize));
    return EFI_VOLUME_CORRUPTED;
  }

  Entry = PassedImageMeRegionEntry (Bytes);
  Base = FLASH_REGION_BASE (Entry);
  Limit = FLASH_REGION_LIMIT (Entry);
  // A flash descriptor marks an unused region with a base above its limit; equal values are
  // refused as well.
  if (Base >= Limit) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: New image has no ME region (Base : 0x%08x, Limit : 0x%08x)\n",
            (UINT32)Base, (UINT32)Limit));
    return EFI_NOT_FOUND;
  }
  // Limit is inclusive, so it must be strictly below the size: an image of 0x7000 bytes accepts
  // 0x6FFF and refuses 0x7000.
  if (Limit >= ImageSize) {
    DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: ME region of the new image (0x%08x - 0x%08x) runs past its end (Size : 0x%x)\n",
            (UINT32)Base, (UINT32)Limit, (UINT32)ImageSize));
    return EFI_BAD_BUFFER_SIZE;
  }

  if (FptAddress != NULL) {
    // An address before Image wraps to a huge offset and so fails the comparison with Base, which
    // is already known to lie inside the image. A NULL FptAddress skips this check altogether.
    FptOffset = (UINT64)((UINTN)FptAddress - (UINTN)Image);
    if (FptOffset != Base) {
      DEBUG ((DEBUG_ERROR, "[SPS UPDATE LIB] ERROR: Flash Partition Table (0x%08x) does not begin the ME region (0x%08x) of the new image\n",
              (UINT32)FptOffset, (UINT32)Base));
      return EFI_VOLUME_CORRUPTED;
    }
  }
  return EFI_SUCCESS;
}

EXTERN_C_END
